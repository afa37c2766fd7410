#include "sdk/backend/convert.h"

#include <utility>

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

}  // namespace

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

void ToProto(QueryDataResponse&& in, pluginv2::QueryDataResponse* out,
             const FrameEncoder& encode) {
  auto* responses = out->mutable_responses();
  for (auto& [refID, resp] : in.Responses) {
    pluginv2::DataResponse& dst = (*responses)[refID];
    std::string encodingError;
    dst.mutable_frames()->Reserve(static_cast<int>(resp.Frames.size()));
    for (sdk::data::Frame& frame : resp.Frames) {
      if (frame.RefID.empty()) frame.RefID = refID;
      sdk::Result<std::string> bytes = encode(frame);
      // The columns are no longer needed; release them before the next frame
      // so a large answer is not held twice.
      frame = sdk::data::Frame();
      if (!bytes.Ok()) {
        if (encodingError.empty()) encodingError = "frame encoding: " + bytes.error().Message();
        continue;
      }
      dst.add_frames(std::move(bytes).value());
    }
    resp.Frames.clear();
    resp.Frames.shrink_to_fit();

    std::string error = std::move(resp.Error);
    int32_t status = resp.Status;
    if (!encodingError.empty()) {
      if (error.empty()) {
        error = std::move(encodingError);
        status = StatusInternal;
      } else {
        error += "; " + encodingError;
      }
    }
    dst.set_status(WireStatus(!error.empty(), status));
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
  out->set_message(in.Message);
  out->set_jsondetails(in.JSONDetails);
}

}  // namespace sdk::backend
