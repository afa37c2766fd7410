#include "sdk/backend/convert.h"

#include <exception>
#include <map>
#include <new>
#include <utility>

#include "sdk/json/utf8.h"

namespace sdk::backend {
namespace {

DataSourceInstanceSettings fromProto(const pluginv2::DataSourceInstanceSettings& in,
                                     const std::string& pluginID) {
  DataSourceInstanceSettings s;
  s.ID = in.id();
  s.UID = in.uid();
  s.Type = pluginID;  // not on the wire: the host names the plug-in itself
  s.Name = in.name();
  s.URL = in.url();
  s.User = in.user();
  s.Database = in.database();
  s.BasicAuthEnabled = in.basicauthenabled();
  s.BasicAuthUser = in.basicauthuser();
  s.JSONData = in.jsondata();
  s.DecryptedSecureJSONData.insert(in.decryptedsecurejsondata().begin(),
                                   in.decryptedsecurejsondata().end());
  s.LastUpdatedMs = in.lastupdatedms();
  return s;
}

bool validStatus(int32_t status) { return status >= 100 && status <= 599; }

// guardedEncode encodes frame; running out of memory on the way fails this
// frame only.
sdk::Result<std::string> guardedEncode(const FrameEncoder& encode, const sdk::data::Frame& frame) {
  try {
    return encode(frame);
  } catch (const std::bad_alloc&) {
    return sdk::Error::Make("out of memory for a frame of " + std::to_string(frame.Rows()) +
                            " rows");
  } catch (const std::exception& e) {
    return sdk::Error::Make(e.what());
  }
}

void makeValid(std::string* s) { sdk::json::MakeValidUTF8(s); }

}  // namespace

std::string FormatBytes(uint64_t n) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (n < kMiB) return std::to_string(n) + " bytes";
  if (n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  const uint64_t tenths = (n * 10 + kMiB / 2) / kMiB;  // n < 2^60 here in practice
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

void MakeFrameTextsValid(sdk::data::Frame* frame) {
  makeValid(&frame->Name);
  makeValid(&frame->RefID);
  if (frame->Meta) makeValid(&frame->Meta->Type);
  for (sdk::data::Field& field : frame->Fields) {
    makeValid(&field.Name);
    if (field.Labels) {
      bool valid = true;
      for (const auto& [key, value] : *field.Labels) {
        valid = valid && sdk::json::ValidUTF8(key) && sdk::json::ValidUTF8(value);
      }
      if (!valid) {
        std::map<std::string, std::string> labels;
        for (const auto& [key, value] : *field.Labels) {
          labels[sdk::json::ToValidUTF8(key)] = sdk::json::ToValidUTF8(value);
        }
        field.Labels = std::move(labels);
      }
    }
    if (field.Config) {
      makeValid(&field.Config->Unit);
      makeValid(&field.Config->DisplayNameFromDS);
      if (field.Config->Thresholds) {
        for (sdk::data::ThresholdStep& step : field.Config->Thresholds->Steps) {
          makeValid(&step.Color);
          makeValid(&step.State);
        }
      }
      for (sdk::data::ValueMapping& mapping : field.Config->Mappings) {
        makeValid(&mapping.Value);
        makeValid(&mapping.Text);
        makeValid(&mapping.Color);
      }
    }
    if (auto* texts = std::get_if<sdk::data::StringValues>(&field.Values)) {
      if (!sdk::json::ValidUTF8(texts->Bytes)) {
        sdk::data::StringValues valid;
        valid.Bytes.reserve(texts->Bytes.size());
        valid.Offsets.reserve(texts->Offsets.size());
        for (std::size_t i = 0; i + 1 < texts->Offsets.size(); ++i) {
          valid.Append(sdk::json::ToValidUTF8(texts->at(i)));
        }
        *texts = std::move(valid);
      }
    }
  }
}

PluginContext FromProto(const pluginv2::PluginContext& in) {
  PluginContext c;
  c.OrgID = in.orgid();
  c.PluginID = in.pluginid();
  if (in.has_user()) {
    c.User = User{in.user().login(), in.user().name(), in.user().email(), in.user().role()};
  }
  if (in.has_datasourceinstancesettings()) {
    c.DataSourceInstanceSettings = fromProto(in.datasourceinstancesettings(), in.pluginid());
  }
  c.PluginVersion = in.pluginversion();
  c.UserAgent = in.useragent();
  return c;
}

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& in) {
  QueryDataRequest r;
  r.PluginContext = FromProto(in.plugincontext());
  r.Headers.insert(in.headers().begin(), in.headers().end());
  r.Queries.reserve(static_cast<std::size_t>(in.queries_size()));
  for (const pluginv2::DataQuery& q : in.queries()) {
    DataQuery d;
    d.RefID = q.refid();
    d.QueryType = q.querytype();
    d.MaxDataPoints = q.maxdatapoints();
    d.IntervalMs = q.intervalms();
    d.TimeRange = TimeRange{q.timerange().fromepochms(), q.timerange().toepochms()};
    d.JSON = q.json();
    r.Queries.push_back(std::move(d));
  }
  return r;
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& in) {
  CheckHealthRequest r;
  r.PluginContext = FromProto(in.plugincontext());
  r.Headers.insert(in.headers().begin(), in.headers().end());
  return r;
}

int32_t WireStatus(bool hasError, int32_t status) {
  if (hasError) return validStatus(status) ? status : StatusInternal;
  if (status == 0) return StatusOK;
  return validStatus(status) ? status : 0;
}

std::string_view WireErrorSource(ErrorSource source) {
  return source == ErrorSource::Downstream ? "downstream" : "plugin";
}

void ToProto(QueryDataResponse&& in, pluginv2::QueryDataResponse* out, const FrameEncoder& encode,
             uint64_t maxAnswerBytes) {
  auto* responses = out->mutable_responses();
  uint64_t answerBytes = 0;
  for (auto& [refID, resp] : in.Responses) {
    pluginv2::DataResponse& dst = (*responses)[refID];
    std::string encodingError;
    uint64_t responseBytes = 0;
    bool tooLarge = false;
    dst.mutable_frames()->Reserve(static_cast<int>(resp.Frames.size()));
    for (sdk::data::Frame& frame : resp.Frames) {
      if (tooLarge) {
        frame = sdk::data::Frame();
        continue;
      }
      if (frame.RefID.empty()) frame.RefID = refID;
      MakeFrameTextsValid(&frame);
      sdk::Result<std::string> bytes = guardedEncode(encode, frame);
      // The columns are no longer needed; release them before the next frame
      // so a large answer is not held twice.
      frame = sdk::data::Frame();
      if (!bytes.Ok()) {
        if (encodingError.empty()) encodingError = "frame encoding: " + bytes.error().Message();
        continue;
      }
      const uint64_t size = bytes.value().size();
      if (size > maxAnswerBytes - answerBytes - responseBytes) {
        // Past the bound the host could not take the message at all: this
        // response loses its frames, the others keep theirs.
        tooLarge = true;
        dst.clear_frames();
        encodingError = "the answer is too large: with this query's frames it would take more than " +
                        FormatBytes(maxAnswerBytes) +
                        "; narrow the query (a shorter time range, a larger interval or fewer "
                        "assets) or spread its queries over several panels";
        continue;
      }
      responseBytes += size;
      dst.add_frames(std::move(bytes).value());
    }
    if (!tooLarge) answerBytes += responseBytes;
    resp.Frames.clear();
    resp.Frames.shrink_to_fit();

    std::string error = std::move(resp.Error);
    int32_t status = resp.Status;
    ErrorSource source = resp.Source;
    if (tooLarge) {
      // What was asked for is too large, not a fault of the plug-in.
      error = std::move(encodingError);
      status = StatusBadGateway;
      source = ErrorSource::Downstream;
    } else if (!encodingError.empty()) {
      if (error.empty()) {
        error = std::move(encodingError);
        status = StatusInternal;
        source = ErrorSource::Plugin;
      } else {
        error += "; " + encodingError;
      }
    }
    sdk::json::MakeValidUTF8(&error);
    dst.set_status(WireStatus(!error.empty(), status));
    if (!error.empty()) dst.set_errorsource(std::string(WireErrorSource(source)));
    dst.set_error(std::move(error));
  }
  in.Responses.clear();
}

void ToProto(const CheckHealthResult& in, pluginv2::CheckHealthResponse* out) {
  switch (in.Status) {
    case HealthStatus::Ok:
      out->set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::Error:
      out->set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    case HealthStatus::Unknown:
      out->set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
  }
  out->set_message(sdk::json::ToValidUTF8(in.Message));
  out->set_jsondetails(sdk::json::ToValidUTF8(in.JSONDetails));
}

}  // namespace sdk::backend
