// hostctl: runs a Grafana backend plug-in the way the Grafana server does and
// makes one call to it (health, query, metrics), printing the answer for a
// person or, with --json, for a program. See kUsage in options.cc.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sdk/json/escape.h"
#include "tools/hostctl/arrow_reader.h"
#include "tools/hostctl/frame_print.h"
#include "tools/hostctl/options.h"
#include "tools/hostctl/session.h"

namespace {

using hostctl::Options;

void setDeadline(grpc::ClientContext* ctx, const Options& opts) {
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::milliseconds(opts.CallTimeoutMs));
}

// readFile reads a file named by option; the error names both, never the
// content.
sdk::Error readFile(const char* option, const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string where = std::string(option) + ": \"" + path + "\"";
  if (!in) return sdk::Error::Make(where + " cannot be read");
  if (text.str().empty()) return sdk::Error::Make(where + " is empty");
  *out = text.str();
  return sdk::Error();
}

// readSecrets fills in the secure settings before the call: the password,
// header values and the user's identity from the environment, the
// certificates, the key and header values from their files.
sdk::Error readSecrets(Options* opts) {
  if (opts->BasicAuth) {
    const char* password = std::getenv(hostctl::kBasicAuthPasswordEnv);
    if (password == nullptr) {
      return sdk::Error::Make(std::string("--basic-auth: set the password in ") +
                              hostctl::kBasicAuthPasswordEnv);
    }
    opts->BasicAuthPassword = password;
  }
  sdk::Error err;
  if (!opts->CACertFile.empty()) err = readFile("--ca-cert", opts->CACertFile, &opts->CACertPem);
  if (err.Ok() && !opts->ClientCertFile.empty()) {
    err = readFile("--client-cert", opts->ClientCertFile, &opts->ClientCertPem);
  }
  if (err.Ok() && !opts->ClientKeyFile.empty()) {
    err = readFile("--client-key", opts->ClientKeyFile, &opts->ClientKeyPem);
  }
  for (hostctl::HeaderArg& h : opts->Headers) {
    if (!err.Ok()) break;
    if (!h.File.empty()) {
      err = readFile("--header-file", h.File, &h.Value);
      // A value file usually ends in a line break, which no header value holds.
      while (!h.Value.empty() && (h.Value.back() == '\n' || h.Value.back() == '\r')) {
        h.Value.pop_back();
      }
      continue;
    }
    const std::string env = hostctl::HeaderEnvName(h.Name);
    const char* value = std::getenv(env.c_str());
    if (value == nullptr) {
      return sdk::Error::Make("--header " + h.Name + ": set its value in " + env +
                              " or use --header-file " + h.Name + "=FILE");
    }
    h.Value = value;
  }
  if (opts->OAuthPassThru) {
    const char* authorization = std::getenv(hostctl::kAuthorizationEnv);
    const char* idToken = std::getenv(hostctl::kIdTokenEnv);
    if (authorization != nullptr) opts->Authorization = authorization;
    if (idToken != nullptr) opts->IdToken = idToken;
  }
  return err;
}

// jsonData gives the data source's JSON settings. Members beyond the first
// two appear only when their option is given.
std::string jsonData(const Options& opts) {
  std::string out = std::string("{\"tlsAuthWithCACert\":") +
                    (opts.CACertFile.empty() ? "false" : "true") +
                    ",\"tlsSkipVerify\":" + (opts.TLSSkipVerify ? "true" : "false");
  if (!opts.ClientCertFile.empty()) out += ",\"tlsAuth\":true";
  if (!opts.ServerName.empty()) {
    out += ",\"serverName\":";
    sdk::json::AppendQuoted(&out, opts.ServerName);
  }
  if (opts.DatasourceTimeoutSeconds > 0) {
    out += ",\"timeout\":" + std::to_string(opts.DatasourceTimeoutSeconds);
  }
  if (opts.OAuthPassThru) out += ",\"oauthPassThru\":true";
  for (size_t i = 0; i < opts.Headers.size(); ++i) {
    out += ",\"httpHeaderName" + std::to_string(i + 1) + "\":";
    sdk::json::AppendQuoted(&out, opts.Headers[i].Name);
  }
  return out + "}";
}

// callHeaders puts the signed-in user's identity on a call, under the keys
// Grafana uses, when the data source forwards it and there is one.
void callHeaders(const Options& opts, google::protobuf::Map<std::string, std::string>* headers) {
  if (!opts.OAuthPassThru) return;
  if (!opts.Authorization.empty()) (*headers)["http_Authorization"] = opts.Authorization;
  if (!opts.IdToken.empty()) (*headers)["http_X-Id-Token"] = opts.IdToken;
}

pluginv2::PluginContext pluginContext(const Options& opts) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid(opts.PluginId);
  pc.mutable_user()->set_login("admin");
  pc.mutable_user()->set_role("Admin");
  pluginv2::DataSourceInstanceSettings* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(opts.DatasourceId);
  ds->set_uid("hostctl-" + std::to_string(opts.DatasourceId));
  ds->set_name("hostctl");
  ds->set_url(opts.URL);
  ds->set_jsondata(jsonData(opts));
  auto& secure = *ds->mutable_decryptedsecurejsondata();
  if (opts.BasicAuth) {
    ds->set_basicauthenabled(true);
    ds->set_basicauthuser(opts.BasicAuthUser);
    secure["basicAuthPassword"] = opts.BasicAuthPassword;
  }
  if (!opts.CACertFile.empty()) secure["tlsCACert"] = opts.CACertPem;
  if (!opts.ClientCertFile.empty()) {
    secure["tlsClientCert"] = opts.ClientCertPem;
    secure["tlsClientKey"] = opts.ClientKeyPem;
  }
  for (size_t i = 0; i < opts.Headers.size(); ++i) {
    secure["httpHeaderValue" + std::to_string(i + 1)] = opts.Headers[i].Value;
  }
  ds->set_lastupdatedms(1);
  return pc;
}

std::string callError(const char* method, const grpc::Status& status) {
  return std::string(method) + " failed: rpc error: code = " + std::to_string(status.error_code()) +
         " desc = " + status.error_message();
}

// Each command returns the text for standard output and whether it
// succeeded; a failure's message goes to standard error.
struct outcome {
  std::string Out;
  std::string Error;
};

outcome health(hostctl::Session& s, const Options& opts) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = pluginContext(opts);
  callHeaders(opts, req.mutable_headers());
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext ctx;
  setDeadline(&ctx, opts);
  grpc::Status st = s.Diagnostics().CheckHealth(&ctx, req, &resp);
  if (!st.ok()) return {"", callError("CheckHealth", st)};
  const std::string status = pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status());
  outcome out;
  if (opts.JSON) {
    out.Out = "{\"status\":";
    sdk::json::AppendQuoted(&out.Out, status);
    out.Out += ",\"message\":";
    sdk::json::AppendQuoted(&out.Out, resp.message());
    out.Out += ",\"jsonDetails\":";
    sdk::json::AppendQuoted(&out.Out, resp.jsondetails());
    out.Out += "}\n";
  } else {
    out.Out = "health: " + status + "\nmessage: " + resp.message() + "\n";
    if (!resp.jsondetails().empty()) out.Out += "details: " + resp.jsondetails() + "\n";
  }
  if (resp.status() != pluginv2::CheckHealthResponse::OK) {
    out.Error = "health check did not say OK";
  }
  return out;
}

outcome query(hostctl::Session& s, const Options& opts) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(opts);
  callHeaders(opts, req.mutable_headers());
  for (const hostctl::QueryArg& q : opts.Queries) {
    pluginv2::DataQuery* dq = req.add_queries();
    dq->set_refid(q.RefID);
    dq->set_maxdatapoints(opts.MaxDataPoints);
    dq->set_intervalms(opts.IntervalMs);
    dq->mutable_timerange()->set_fromepochms(opts.FromMs);
    dq->mutable_timerange()->set_toepochms(opts.ToMs);
    dq->set_json(q.JSON);
  }
  pluginv2::QueryDataResponse resp;
  grpc::ClientContext ctx;
  setDeadline(&ctx, opts);
  grpc::Status st = s.Data().QueryData(&ctx, req, &resp);
  if (!st.ok()) return {"", callError("QueryData", st)};

  // Responses in RefID order, as a map gives them.
  std::map<std::string, const pluginv2::DataResponse*> sorted;
  for (const auto& [refId, r] : resp.responses()) sorted[refId] = &r;
  outcome out;
  if (opts.JSON) out.Out = "{\"responses\":{";
  bool firstResponse = true;
  for (const auto& [refId, r] : sorted) {
    if (opts.JSON) {
      if (!firstResponse) out.Out += ",";
      firstResponse = false;
      sdk::json::AppendQuoted(&out.Out, refId);
      out.Out += ":{\"status\":" + std::to_string(r->status()) + ",\"error\":";
      sdk::json::AppendQuoted(&out.Out, r->error());
      out.Out += ",\"errorSource\":";
      sdk::json::AppendQuoted(&out.Out, r->errorsource());
      out.Out += ",\"frames\":[";
    } else {
      out.Out += "response " + refId + ": status " + std::to_string(r->status()) + ", " +
                 std::to_string(r->frames_size()) + " frame(s)";
      if (!r->error().empty()) out.Out += ", error: " + r->error();
      if (!r->errorsource().empty()) out.Out += " (source " + r->errorsource() + ")";
      out.Out += "\n";
    }
    for (int i = 0; i < r->frames_size(); ++i) {
      sdk::Result<hostctl::DecodedFrame> frame = hostctl::ReadArrowFile(r->frames(i));
      if (!frame.Ok()) {
        out.Error = "response " + refId + ", frame " + std::to_string(i) + ": " +
                    frame.error().Message();
        if (!opts.JSON) out.Out += "  frame " + std::to_string(i) + ": unreadable\n";
        continue;
      }
      if (opts.JSON) {
        if (i > 0) out.Out += ",";
        hostctl::AppendFrameJson(&out.Out, *frame);
      } else {
        std::string text = hostctl::FormatFrame(*frame, opts.Rows, opts.Rows);
        // Indent the frame under its response.
        size_t pos = 0;
        while (pos < text.size()) {
          size_t eol = text.find('\n', pos);
          out.Out += "  " + text.substr(pos, eol - pos + 1);
          pos = eol + 1;
        }
      }
    }
    if (opts.JSON) out.Out += "]}";
  }
  if (opts.JSON) {
    out.Out += "}}\n";
  } else if (sorted.empty()) {
    out.Out = "no responses\n";
  }
  return out;
}

outcome metrics(hostctl::Session& s, const Options& opts) {
  pluginv2::CollectMetricsRequest req;
  *req.mutable_plugincontext() = pluginContext(opts);
  pluginv2::CollectMetricsResponse resp;
  grpc::ClientContext ctx;
  setDeadline(&ctx, opts);
  grpc::Status st = s.Diagnostics().CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) return {"", callError("CollectMetrics", st)};
  const std::string& text = resp.metrics().prometheus();
  if (!opts.JSON) return {text, ""};
  std::string json = "{\"prometheus\":";
  sdk::json::AppendQuoted(&json, text);
  return {json + "}\n", ""};
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  sdk::Result<Options> opts = hostctl::ParseOptions(argc - 1, argv + 1, nowMs);
  if (!opts.Ok()) {
    std::fprintf(stderr, "hostctl: %s\n\n%s", opts.error().Message().c_str(), hostctl::kUsage);
    return 2;
  }
  if (opts->Help) {
    std::fputs(hostctl::kUsage, stdout);
    return 0;
  }

  if (sdk::Error err = readSecrets(&*opts); !err.Ok()) {
    std::fprintf(stderr, "hostctl: %s\n", err.Message().c_str());
    return 1;
  }

  sdk::Result<std::unique_ptr<hostctl::Session>> session = hostctl::Session::Open(*opts);
  if (!session.Ok()) {
    std::fprintf(stderr, "hostctl: %s\n", session.error().Message().c_str());
    return 1;
  }
  hostctl::Session& s = **session;
  outcome result;
  if (opts->Command == "health") {
    result = health(s, *opts);
  } else if (opts->Command == "query") {
    result = query(s, *opts);
  } else {
    result = metrics(s, *opts);
  }
  s.FlushLog();
  sdk::Error closed = s.Close();
  std::fputs(result.Out.c_str(), stdout);
  std::fflush(stdout);
  bool failed = false;
  if (!result.Error.empty()) {
    std::fprintf(stderr, "hostctl: %s\n", result.Error.c_str());
    failed = true;
  }
  if (!closed.Ok()) {
    std::fprintf(stderr, "hostctl: %s\n", closed.Message().c_str());
    failed = true;
  }
  return failed ? 1 : 0;
}
