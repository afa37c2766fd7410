#include "pkg/plugin/datasource/datasource.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "pkg/plugin/datasource/reply.h"
#include "sdk/backend/query_guard.h"
#include "sdk/base/ascii.h"
#include "sdk/base/civil_time.h"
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
  bool TlsAuth = false;
  std::string ServerName;
  bool OauthPassThru = false;
  // The diagnostic dumps; on unless switched off.
  bool DiagnosticDumps = true;
};
SDK_JSON_FIELDS(jsonSettings, TlsAuthWithCACert, TlsSkipVerify, TlsAuth, ServerName, OauthPassThru,
                DiagnosticDumps);

// jsonData.timeout is a number of seconds; provisioning files may write it
// as a text.
struct timeoutNumber {
  double Timeout = 0;
};
SDK_JSON_FIELDS(timeoutNumber, Timeout);
struct timeoutText {
  std::string Timeout;
};
SDK_JSON_FIELDS(timeoutText, Timeout);

constexpr std::chrono::seconds kDefaultTimeout{60};
// Far beyond any sensible exchange, and small enough that its milliseconds
// fit in every integer they pass through.
constexpr double kMaxTimeoutSeconds = 2147483647;

const std::string* secureValue(const sdk::backend::DataSourceInstanceSettings& s,
                               const std::string& name) {
  auto it = s.DecryptedSecureJSONData.find(name);
  return it == s.DecryptedSecureJSONData.end() ? nullptr : &it->second;
}

// readTimeout reads jsonData.timeout: absent, null, empty or 0 keep the
// default; otherwise it must be a positive whole number of seconds.
std::string readTimeout(std::string_view jsonData, std::chrono::milliseconds* timeout) {
  *timeout = kDefaultTimeout;
  double seconds = 0;
  timeoutNumber number;
  timeoutText text;
  const std::string fault =
      "data source settings: the timeout must be a whole number of seconds above 0 (empty or "
      "0 for 60 seconds)";
  if (sdk::json::Unmarshal(jsonData, &number).Ok()) {
    seconds = number.Timeout;
  } else if (sdk::json::Unmarshal(jsonData, &text).Ok()) {
    // A text is read as the number it holds, so "5.0" is 5 seconds as 5.0
    // is, and "1.5" is refused as 1.5 is.
    const std::string_view t = sdk::TrimSpace(text.Timeout);
    if (t.empty()) return {};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (ec != std::errc() || end != t.data() + t.size()) return fault;
  } else {
    return fault;
  }
  if (seconds == 0) return {};
  if (!(seconds > 0) || seconds != std::floor(seconds)) return fault;
  if (seconds > kMaxTimeoutSeconds) return "data source settings: the timeout is too large";
  *timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000);
  return {};
}

// readHeaders reads the custom headers as Grafana's HTTP client does:
// jsonData.httpHeaderName1, 2, ... up to the first number without a name,
// each with secureJsonData.httpHeaderValue<n>. A row whose name is empty is
// skipped.
std::string readHeaders(const sdk::backend::DataSourceInstanceSettings& s,
                        sdk::httpclient::Options* opts) {
  // Every member as text; members of other kinds read as empty, which is
  // all that matters here.
  std::map<std::string, std::string> members;
  (void)sdk::json::Unmarshal(s.JSONData, &members);
  for (int row = 1;; ++row) {
    const std::string number = std::to_string(row);
    auto name = members.find("httpHeaderName" + number);
    if (name == members.end()) break;
    if (name->second.empty()) continue;
    const std::string* value = secureValue(s, "httpHeaderValue" + number);
    const std::string where = "data source settings: custom HTTP header " + number + ": ";
    if (sdk::Error err = sdk::httpclient::CheckHeader(name->second, value ? *value : "");
        !err.Ok()) {
      return where + err.Message();
    }
    if (value == nullptr) {
      return where + "\"" + name->second + "\" has no saved value";
    }
    opts->Headers.emplace_back(name->second, *value);
  }
  return {};
}

// readClientCertificate reads the TLS client certificate and its key.
std::string readClientCertificate(const sdk::backend::DataSourceInstanceSettings& s,
                                  sdk::httpclient::Options* opts) {
  const std::string* cert = secureValue(s, "tlsClientCert");
  const std::string* key = secureValue(s, "tlsClientKey");
  if (cert == nullptr || cert->empty()) {
    return "data source settings: \"TLS client auth\" is on but no client certificate "
           "is saved";
  }
  if (key == nullptr || key->empty()) {
    return "data source settings: \"TLS client auth\" is on but no client key is saved";
  }
  sdk::Result<sdk::httpclient::ClientIdentity> id =
      sdk::httpclient::ParseClientCertificate(*cert, *key, sdk::UnixNanosNow() / 1000000000);
  if (!id.Ok()) return "data source settings: " + id.error().Message();
  opts->ClientCertificate = std::move(id->CertificatePem);
  opts->ClientKey = std::move(id->KeyPem);
  return {};
}

// checkServerName accepts a DNS name or an IP address.
std::string checkServerName(std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_' || c == ':';
  });
  if (plain) return {};
  return "data source settings: the TLS server name must be a host name or an IP address, such "
         "as assets.example.com";
}

// readConnection fills opts from the settings; on a fault it returns the
// message for the user, which never holds a secret.
std::string readConnection(const sdk::backend::DataSourceInstanceSettings& s,
                           sdk::httpclient::Options* opts, bool* forwardIdentity, bool* dumps) {
  jsonSettings js;
  if (!s.JSONData.empty()) {
    if (sdk::Error err = sdk::json::Unmarshal(s.JSONData, &js); !err.Ok()) {
      return "data source settings: json unmarshal: " + err.Message();
    }
    if (std::string fault = readTimeout(s.JSONData, &opts->Timeout); !fault.empty()) return fault;
    if (std::string fault = readHeaders(s, opts); !fault.empty()) return fault;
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
  if (js.TlsAuth) {
    if (std::string fault = readClientCertificate(s, opts); !fault.empty()) return fault;
  }
  const std::string_view serverName = sdk::TrimSpace(js.ServerName);
  if (std::string fault = checkServerName(serverName); !fault.empty()) return fault;
  opts->ServerName = std::string(serverName);
  *forwardIdentity = js.OauthPassThru;
  *dumps = js.DiagnosticDumps;
  return {};
}

// forwardedHeader finds a header the host forwarded with the call: under
// "http_<name>" as the host writes it today, else under the bare name as
// older hosts did; letter case does not matter.
std::string forwardedHeader(const std::map<std::string, std::string>& headers,
                            std::string_view name) {
  const std::string prefixed = "http_" + std::string(name);
  const std::string* bare = nullptr;
  for (const auto& [key, value] : headers) {
    if (sdk::EqualFold(key, prefixed)) return value;
    if (sdk::EqualFold(key, name)) bare = &value;
  }
  return bare != nullptr ? *bare : std::string();
}

}  // namespace

void wipe(std::string* secret) {
  if (!secret->empty()) ::explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

void wipeSecrets(sdk::httpclient::Options* opts) {
  wipe(&opts->BasicAuthPassword);
  wipe(&opts->ClientKey);
  for (auto& header : opts->Headers) wipe(&header.second);
  opts->Headers.clear();
}

Datasource::Datasource(sdk::backend::DataSourceInstanceSettings s)
    : baseURL(std::move(s.URL)),
      settingsFault(readConnection(s, &connection, &forwardIdentity, &dumps)) {
  // What is needed was taken out; the decrypted secrets of this copy go.
  for (auto& [name, value] : s.DecryptedSecureJSONData) wipe(&value);
}

Datasource::~Datasource() { wipeSecrets(&connection); }

sdk::httpclient::Options Datasource::exchangeOptions(
    const std::map<std::string, std::string>& callHeaders) const {
  sdk::httpclient::Options opts = connection;
  if (!forwardIdentity) return opts;
  // The signed-in user's identity comes last, so it takes the place of a
  // custom header of the same name and of basic authentication. A call
  // without a user (an alert rule) carries none, and adds nothing.
  for (const char* name : {"Authorization", "X-Id-Token"}) {
    std::string value = forwardedHeader(callHeaders, name);
    if (!value.empty()) opts.Headers.emplace_back(name, std::move(value));
  }
  return opts;
}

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
  if (baseURL.empty()) {
    return fault(
        "The data source URL is empty: enter the asset server's address, such as "
        "http://asset-server:8080");
  }
  if (sdk::Error err = sdk::httpclient::CheckURL(baseURL); !err.Ok()) {
    std::string message = "The data source URL cannot be used: " + err.Message();
    if (baseURL.find("://") == std::string::npos) {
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
  // What the frames filed so far take, as ArrowFileSizeBound counts them.
  callBudget frames(sdk::backend::MaxQueryFrameBytes, sdk::backend::MaxAnswerFrameBytes);
  for (const sdk::backend::DataQuery& q : req.Queries) {
    const uint64_t budget = frames.Next(q.RefID);
    sdk::backend::DataResponse response =
        sdk::backend::GuardQuery([&] { return query(ctx, req, q, budget); });
    uint64_t bytes = 0;
    for (const sdk::data::Frame& frame : response.Frames) bytes += sdk::data::ArrowFileSizeBound(frame);
    frames.Filed(q.RefID, bytes);
    answer.Responses[q.RefID] = std::move(response);
  }
  return answer;
}

}  // namespace plugin
