#include "pkg/plugin/datasource/datasource.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sdk/backend/query_guard.h"
#include "sdk/data/arrow.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"

namespace plugin {
namespace {

// The connection members of a data source's JSON settings, under the names
// Grafana's HTTP data sources use (matched without regard to letter case).
struct jsonSettings {
  bool TlsAuthWithCACert = false;
  bool TlsSkipVerify = false;
};
SDK_JSON_FIELDS(jsonSettings, TlsAuthWithCACert, TlsSkipVerify);

const std::string* secureValue(const sdk::backend::DataSourceInstanceSettings& s,
                               const char* name) {
  auto it = s.DecryptedSecureJSONData.find(name);
  return it == s.DecryptedSecureJSONData.end() ? nullptr : &it->second;
}

// readConnection fills opts from the settings; on a fault it returns the
// message for the user, which never holds a secret.
std::string readConnection(const sdk::backend::DataSourceInstanceSettings& s,
                           sdk::httpclient::Options* opts) {
  jsonSettings js;
  if (!s.JSONData.empty()) {
    if (sdk::Error err = sdk::json::Unmarshal(s.JSONData, &js); !err.Ok()) {
      return "data source settings: json unmarshal: " + err.Message();
    }
  }
  if (s.BasicAuthEnabled) {
    opts->BasicAuth = true;
    opts->BasicAuthUser = s.BasicAuthUser;
    if (const std::string* password = secureValue(s, "basicAuthPassword")) {
      opts->BasicAuthPassword = *password;
    }
  }
  opts->InsecureSkipVerify = js.TlsSkipVerify;
  if (js.TlsAuthWithCACert) {
    const std::string* pem = secureValue(s, "tlsCACert");
    if (pem == nullptr || pem->empty()) {
      return "data source settings: \"With CA certificate\" is on but no CA certificate is saved";
    }
    sdk::Result<std::string> certs = sdk::httpclient::ParseCACertificates(*pem);
    if (!certs.Ok()) return "data source settings: " + certs.error().Message();
    opts->CACertificates = std::move(certs).value();
  }
  return {};
}

}  // namespace

Datasource::Datasource(sdk::backend::DataSourceInstanceSettings s)
    : settings(std::move(s)), settingsFault(readConnection(settings, &connection)) {}

sdk::Result<std::unique_ptr<sdk::backend::Instance>> NewDatasource(
    const sdk::backend::DataSourceInstanceSettings& settings) {
  return std::unique_ptr<sdk::backend::Instance>(std::make_unique<Datasource>(settings));
}

sdk::Result<sdk::backend::CheckHealthResult> Datasource::CheckHealth(
    const sdk::backend::CallContext& /*ctx*/, const sdk::backend::CheckHealthRequest& /*req*/) const {
  auto fault = [](std::string message) {
    return sdk::backend::CheckHealthResult{sdk::backend::HealthStatus::Error, std::move(message),
                                           ""};
  };
  if (settings.URL.empty()) {
    return fault(
        "The data source URL is empty: enter the asset server's address, such as "
        "http://asset-server:8080");
  }
  if (sdk::Error err = sdk::httpclient::CheckURL(settings.URL); !err.Ok()) {
    std::string message = "The data source URL cannot be used: " + err.Message();
    if (settings.URL.find("://") == std::string::npos) {
      message += " (it must start with http:// or https://)";
    }
    return fault(std::move(message));
  }
  if (!settingsFault.empty()) return fault(settingsFault);
  return sdk::backend::CheckHealthResult{sdk::backend::HealthStatus::Ok, "Data source is working", ""};
}

sdk::Result<sdk::backend::QueryDataResponse> Datasource::QueryData(
    const sdk::backend::CallContext& ctx, const sdk::backend::QueryDataRequest& req) const {
  sdk::backend::QueryDataResponse answer;
  // What the frames filed so far take (as ArrowFileSizeBound counts them),
  // per RefID: a later query with the same RefID replaces its entry.
  std::map<std::string, uint64_t> taken;
  uint64_t total = 0;
  for (const sdk::backend::DataQuery& q : req.Queries) {
    if (auto it = taken.find(q.RefID); it != taken.end()) {
      total -= it->second;
      taken.erase(it);
    }
    const uint64_t budget = std::min(sdk::backend::MaxQueryFrameBytes,
                                     sdk::backend::MaxAnswerFrameBytes - total);
    sdk::backend::DataResponse response =
        sdk::backend::GuardQuery([&] { return query(ctx, req.PluginContext, q, budget); });
    uint64_t bytes = 0;
    for (const sdk::data::Frame& frame : response.Frames) bytes += sdk::data::ArrowFileSizeBound(frame);
    taken[q.RefID] = bytes;
    total += bytes;
    answer.Responses[q.RefID] = std::move(response);
  }
  return answer;
}

}  // namespace plugin
