// End-to-end: starts the built plug-in executable as the host does (handshake
// environment, handshake line on standard output, gRPC over the announced
// Unix socket) and checks what the host sees.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/backend/hostclient/host_client.h"
#include "sdk/testing/http_server.h"

namespace {

using sdk::backend::hostclient::Exit;
using sdk::backend::hostclient::PluginProcess;
using sdk::backend::hostclient::StartOptions;
using std::chrono::milliseconds;

const char* const kExecutable = PLUGIN_EXECUTABLE_PATH;
const char* const kCookieNotice =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// scratchDir is a fresh directory removed with everything in it at the end.
class scratchDir {
 public:
  scratchDir() {
    char tmpl[] = "/tmp/plugin-e2e-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~scratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// expectLogLine checks one standard-error line the way the host reads it and
// returns the parsed object.
google::protobuf::Struct expectLogLine(const std::string& line) {
  google::protobuf::Struct obj;
  if (!google::protobuf::util::JsonStringToMessage(line, &obj).ok()) {
    // A half-parsed message is not safe to read: report and move on.
    ADD_FAILURE() << "not a JSON object: " << line;
    return {};
  }
  for (const char* key : {"@level", "@message", "@timestamp"}) {
    auto it = obj.fields().find(key);
    if (it == obj.fields().end() || !it->second.has_string_value()) {
      ADD_FAILURE() << key << " missing or not a text in: " << line;
    }
  }
  if (auto it = obj.fields().find("@timestamp"); it != obj.fields().end()) {
    EXPECT_TRUE(std::regex_match(it->second.string_value(),
                                 std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$)")))
        << line;
  }
  return obj;
}

std::string field(const google::protobuf::Struct& obj, const char* key) {
  auto it = obj.fields().find(key);
  return it == obj.fields().end() ? "" : it->second.string_value();
}

pluginv2::PluginContext contextWithSettings(int64_t id, int64_t lastUpdated, const std::string& url) {
  pluginv2::PluginContext ctx;
  ctx.set_orgid(1);
  ctx.set_pluginid("kestrova-velmobinary-datasource");
  auto* s = ctx.mutable_datasourceinstancesettings();
  s->set_id(id);
  s->set_uid("uid-" + std::to_string(id));
  s->set_name("Velmo");
  s->set_url(url);
  s->set_lastupdatedms(lastUpdated);
  s->set_jsondata("{}");
  return ctx;
}

// Runs the plug-in to completion when it is expected to end by itself.
struct runResult {
  Exit exit;
  std::string out, err;
};
runResult runToExit(StartOptions opts) {
  auto p = PluginProcess::Spawn(opts);
  EXPECT_TRUE(p.Ok()) << p.error().Message();
  if (!p.Ok()) return {};
  auto e = p.value()->Wait(milliseconds(10000));
  EXPECT_TRUE(e.Ok()) << e.error().Message();
  return {e.Ok() ? e.value() : Exit{}, p.value()->Stdout(), p.value()->Stderr()};
}

TEST(Start, WithoutTheCookieTheNoticeFollowsTheStartEntriesAndNothingOnStdout) {
  scratchDir dir;
  for (const char* cookie : {"", "Datasource", "unset"}) {
    SCOPED_TRACE(cookie);
    StartOptions opts;
    opts.Executable = kExecutable;
    opts.WorkingDirectory = dir.path();
    opts.HostEnvironment = false;
    opts.Env["grafana_plugin_type"] =
        std::string(cookie) == "unset" ? std::optional<std::string>() : std::optional<std::string>(cookie);
    runResult r = runToExit(opts);
    EXPECT_EQ(1, r.exit.Status.value_or(-1));
    EXPECT_EQ("", r.out);
    std::string err = r.err;
    ASSERT_GE(err.size(), std::strlen(kCookieNotice));
    EXPECT_EQ(kCookieNotice, err.substr(err.size() - std::strlen(kCookieNotice)));
    std::vector<std::string> logLines = lines(err.substr(0, err.size() - std::strlen(kCookieNotice)));
    ASSERT_EQ(2u, logLines.size()) << err;
    auto profiler = expectLogLine(logLines[0]);
    EXPECT_EQ("info", field(profiler, "@level"));
    EXPECT_EQ("Profiler", field(profiler, "@message"));
    EXPECT_TRUE(profiler.fields().at("enabled").has_bool_value());
    auto serving = expectLogLine(logLines[1]);
    EXPECT_EQ("debug", field(serving, "@level"));
    EXPECT_EQ("Serving plugin", field(serving, "@message"));
    EXPECT_EQ(4, serving.fields().at("plugins").list_value().values_size());
  }
}

TEST(Start, FlagsAreReadBeforeAnythingElse) {
  scratchDir dir;
  struct Case {
    const char* arg;
    int status;
    std::string errPrefix;
  };
  const std::string usage = std::string("Usage of ") + kExecutable + ":\n";
  const Case cases[] = {
      {"-nope", 2, "flag provided but not defined: -nope\n" + usage},
      {"-h", 0, usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    StartOptions opts;
    opts.Executable = kExecutable;
    opts.Args = {c.arg};
    opts.WorkingDirectory = dir.path();
    runResult r = runToExit(opts);
    EXPECT_EQ(c.status, r.exit.Status.value_or(-1));
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.errPrefix, r.err.substr(0, c.errPrefix.size())) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Profiler"));
  }
}

TEST(Start, ProfilingSwitchAddsThePortEntry) {
  scratchDir dir;
  StartOptions opts;
  opts.Executable = kExecutable;
  opts.WorkingDirectory = dir.path();
  opts.HostEnvironment = false;
  opts.Env["grafana_plugin_type"] = std::nullopt;
  opts.Env["GF_PLUGINS_PROFILER"] = "kestrova-velmobinary-datasource";
  opts.Env["GF_PLUGINS_PROFILER_PORT"] = "6161";
  runResult r = runToExit(opts);
  EXPECT_EQ(1, r.exit.Status.value_or(-1));
  std::vector<std::string> l = lines(r.err);
  ASSERT_GE(l.size(), 2u);
  auto first = expectLogLine(l[0]);
  EXPECT_TRUE(first.fields().at("enabled").bool_value());
  auto second = expectLogLine(l[1]);
  EXPECT_EQ("Profiler", field(second, "@message"));
  EXPECT_EQ("6161", field(second, "port"));
}

// A start-up check of the serving entry that fails makes the entry log the
// error once, with no further members, and exit 1; no endpoint is announced.
TEST(Start, ServingEntryErrorsAreLoggedOnceAndEndWithStatusOne) {
  scratchDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* clientCert;
    const char* wantInMessage;
  };
  const Case cases[] = {
      {"standalone without an address", {"-standalone"}, nullptr,
       "standalone address must be specified"},
      {"debugger mode without plugin.json", {"-standalone", "-debug"}, nullptr, "plugin.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions opts;
    opts.Executable = kExecutable;
    opts.Args = c.args;
    opts.WorkingDirectory = dir.path();
    opts.Env["PLUGIN_UNIX_SOCKET_DIR"] = dir.path();
    opts.Env["GF_PLUGIN_GRPC_ADDRESS_KESTROVA_VELMOBINARY_DATASOURCE"] = std::nullopt;
    if (c.clientCert) opts.Env["PLUGIN_CLIENT_CERT"] = c.clientCert;
    runResult r = runToExit(opts);
    EXPECT_EQ(1, r.exit.Status.value_or(-1));
    EXPECT_EQ("", r.out);
    std::vector<std::string> l = lines(r.err);
    ASSERT_GE(l.size(), 2u) << r.err;
    EXPECT_EQ("Profiler", field(expectLogLine(l.front()), "@message"));
    int errors = 0;
    for (const std::string& line : l) {
      if (field(expectLogLine(line), "@level") == "error") ++errors;
    }
    EXPECT_EQ(1, errors) << r.err;
    auto last = expectLogLine(l.back());
    EXPECT_EQ("error", field(last, "@level"));
    EXPECT_NE(std::string::npos, field(last, "@message").find(c.wantInMessage)) << l.back();
    EXPECT_EQ(3, last.fields_size()) << l.back();
  }
}

TEST(Start, ListenerFailureIsLoggedAndEndsWithStatusZero) {
  scratchDir dir;
  StartOptions opts;
  opts.Executable = kExecutable;
  opts.WorkingDirectory = dir.path();
  opts.Env["PLUGIN_UNIX_SOCKET_DIR"] = dir.path() + "/missing";
  runResult r = runToExit(opts);
  EXPECT_EQ(0, r.exit.Status.value_or(-1));
  EXPECT_EQ("", r.out);
  bool found = false;
  for (const std::string& l : lines(r.err)) {
    auto obj = expectLogLine(l);
    if (field(obj, "@message") == "plugin init error") {
      found = true;
      EXPECT_EQ("error", field(obj, "@level"));
      EXPECT_FALSE(field(obj, "error").empty());
    }
  }
  EXPECT_TRUE(found) << r.err;
}

// Serving: one started plug-in per test, stopped as the host stops it.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    StartOptions opts;
    opts.Executable = kExecutable;
    opts.WorkingDirectory = dir_.path();
    opts.Env["PLUGIN_UNIX_SOCKET_DIR"] = dir_.path();
    auto p = PluginProcess::Start(opts);
    ASSERT_TRUE(p.Ok()) << p.error().Message();
    plugin_ = std::move(p).value();
  }

  // stop does what the host does at stop, with its streams open, and checks
  // the process is gone within the host's 2 s, with status 0 and the socket
  // removed. Returns the time from Shutdown to exit.
  milliseconds stop() {
    auto start = std::chrono::steady_clock::now();
    grpc::Status s = plugin_->Shutdown();
    EXPECT_TRUE(s.ok() || s.error_code() == grpc::StatusCode::UNAVAILABLE) << s.error_message();
    auto e = plugin_->Wait(milliseconds(2000));
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(e.Ok()) << "still running 2 s after Shutdown";
    if (e.Ok()) {
      EXPECT_EQ(0, e.value().Status.value_or(-1));
    }
    struct stat st {};
    EXPECT_NE(0, ::lstat(plugin_->handshake().Address.c_str(), &st)) << "socket file left behind";
    stopped_ = true;
    return took;
  }

  void TearDown() override {
    if (!plugin_) return;
    if (!stopped_) stop();
    // Standard output held the handshake line and nothing else.
    EXPECT_EQ(plugin_->handshake().Line + "\n", plugin_->Stdout());
    std::vector<std::string> l = lines(plugin_->Stderr());
    ASSERT_FALSE(l.empty());
    for (const std::string& line : l) expectLogLine(line);
    EXPECT_EQ("Plugin server exited", field(expectLogLine(l.back()), "@message"));
  }

  scratchDir dir_;
  std::unique_ptr<PluginProcess> plugin_;
  bool stopped_ = false;
};

TEST_F(Serving, HandshakeLineAnnouncesAUnixSocketInTheSocketDirectory) {
  const auto& h = plugin_->handshake();
  EXPECT_TRUE(std::regex_match(h.Line, std::regex(R"(^1\|2\|unix\|(/[^|]+/plugin\d+)\|grpc\|$)"))) << h.Line;
  EXPECT_EQ(dir_.path(), std::filesystem::path(h.Address).parent_path().string());
  struct stat st {};
  ASSERT_EQ(0, ::lstat(h.Address.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // The debug "plugin address" entry names the same socket.
  bool found = false;
  for (const std::string& l : lines(plugin_->Stderr())) {
    auto obj = expectLogLine(l);
    if (field(obj, "@message") == "plugin address") {
      found = true;
      EXPECT_EQ("unix", field(obj, "network"));
      EXPECT_EQ(h.Address, field(obj, "address"));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Serving, HealthServiceReportsPluginServing) {
  struct Case {
    const char* service;
    grpc::StatusCode code;
  };
  for (const Case& c : {Case{"plugin", grpc::StatusCode::OK}, Case{"", grpc::StatusCode::OK},
                        Case{"other", grpc::StatusCode::NOT_FOUND}}) {
    SCOPED_TRACE(c.service);
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(c.service);
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status s = plugin_->Health().Check(&ctx, req, &resp);
    EXPECT_EQ(c.code, s.error_code()) << s.error_message();
    if (s.ok()) {
      EXPECT_EQ(grpc::health::v1::HealthCheckResponse::SERVING, resp.status());
    }
  }
}

TEST_F(Serving, CheckHealthJudgesTheURLOrReportsMissingSettings) {
  struct Case {
    const char* url;
    pluginv2::CheckHealthResponse::HealthStatus status;
    const char* message;
  };
  const Case cases[] = {
      // Nothing listens there: the check makes no exchange.
      {"http://127.0.0.1:1", pluginv2::CheckHealthResponse::OK, "Data source is working"},
      {"", pluginv2::CheckHealthResponse::ERROR,
       "The data source URL is empty: enter the asset server's address, such as "
       "http://asset-server:8080"},
  };
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = contextWithSettings(id++, 1000, c.url);
    pluginv2::CheckHealthResponse resp;
    ASSERT_TRUE(plugin_->Diagnostics().CheckHealth(&ctx, req, &resp).ok());
    EXPECT_EQ(c.status, resp.status());
    EXPECT_EQ(c.message, resp.message());
    EXPECT_EQ("", resp.jsondetails());
  }
  {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    req.mutable_plugincontext()->set_pluginid("kestrova-velmobinary-datasource");
    pluginv2::CheckHealthResponse resp;
    ASSERT_TRUE(plugin_->Diagnostics().CheckHealth(&ctx, req, &resp).ok());
    EXPECT_EQ(pluginv2::CheckHealthResponse::ERROR, resp.status());
    EXPECT_EQ("data source instance settings cannot be nil", resp.message());
  }
}

// A time-series reply with one channel of two points.
const char* const kChannelReply =
    "[{\"Target\":\"boiler.temp\",\"Unit\":\"celsius\",\"Datapoints\":"
    "[{\"T\":1700000000000,\"V\":1.5},{\"T\":1700000060000,\"V\":2.5}]}]";

std::unique_ptr<sdk::testing::HttpServer> assetServer() {
  auto server = sdk::testing::HttpServer::Start(
      [](const sdk::testing::Request&) { return sdk::testing::Reply::Make(200, kChannelReply); });
  EXPECT_TRUE(server.Ok()) << server.error().Message();
  return server.Ok() ? std::move(server).value() : nullptr;
}

pluginv2::QueryDataRequest queriesFor(const pluginv2::PluginContext& ctx,
                                      const std::vector<std::string>& refIDs) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = ctx;
  for (const std::string& ref : refIDs) {
    auto* q = req.add_queries();
    q->set_refid(ref);
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
    q->set_json("{\"refId\":\"" + ref + "\",\"QueryStyle\":\"Values\"}");
  }
  return req;
}

TEST_F(Serving, QueryDataFansOutInOrderAndKeysByRefID) {
  auto server = assetServer();
  ASSERT_NE(nullptr, server);
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  grpc::Status s = plugin_->Data().QueryData(
      &ctx, queriesFor(contextWithSettings(2, 1000, server->URL()), {"A", "B", "A"}), &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();

  // Every query was sent, one after another in request order.
  std::vector<sdk::testing::Request> sent = server->Requests();
  ASSERT_EQ(3u, sent.size());
  const char* order[] = {"A", "B", "A"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("POST", sent[i].Method);
    EXPECT_EQ("/grafana/api/query2", sent[i].Target);
    EXPECT_NE(std::string::npos, sent[i].Body.find("\"RefId\":\"" + std::string(order[i]) + "\""))
        << sent[i].Body;
  }

  ASSERT_EQ(2u, resp.responses().size());
  for (const char* ref : {"A", "B"}) {
    SCOPED_TRACE(ref);
    ASSERT_EQ(1u, resp.responses().count(ref));
    const pluginv2::DataResponse& r = resp.responses().at(ref);
    EXPECT_EQ(200, r.status());
    EXPECT_EQ("", r.error());
    ASSERT_EQ(1, r.frames_size());
    const std::string& f = r.frames(0);
    EXPECT_EQ(std::string("ARROW1\0\0", 8), f.substr(0, 8));
    EXPECT_NE(std::string::npos, f.find("boiler.temp"));
  }

  // No queries: an empty answer, not a failure, and no exchange.
  grpc::ClientContext ctx2;
  pluginv2::QueryDataResponse empty;
  ASSERT_TRUE(
      plugin_->Data().QueryData(&ctx2, queriesFor(contextWithSettings(2, 1000, server->URL()), {}), &empty)
          .ok());
  EXPECT_EQ(0u, empty.responses().size());
  EXPECT_EQ(3u, server->Requests().size());
}

TEST_F(Serving, SecretsFromTheSettingsReachTheAssetServerOnly) {
  auto server = assetServer();
  ASSERT_NE(nullptr, server);
  const std::string password = "pw-7f3a9c";
  const std::string caText = "-----BEGIN CERTIFICATE-----\nc2VjcmV0Q0E=\n-----END CERTIFICATE-----\n";
  pluginv2::PluginContext withAuth = contextWithSettings(3, 1000, server->URL());
  auto* s = withAuth.mutable_datasourceinstancesettings();
  s->set_basicauthenabled(true);
  s->set_basicauthuser("grafana");
  (*s->mutable_decryptedsecurejsondata())["basicAuthPassword"] = password;

  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(plugin_->Data().QueryData(&ctx, queriesFor(withAuth, {"A"}), &resp).ok());
  EXPECT_EQ(200, resp.responses().at("A").status()) << resp.responses().at("A").error();
  EXPECT_EQ("Basic Z3JhZmFuYTpwdy03ZjNhOWM=",  // grafana:pw-7f3a9c
            server->Requests().back().Header("Authorization").value_or("none"));

  // Unusable settings holding both secrets: health and query name the fault
  // but show neither secret.
  pluginv2::PluginContext bad = withAuth;
  s = bad.mutable_datasourceinstancesettings();
  s->set_id(4);
  s->set_jsondata(R"({"tlsAuthWithCACert":true})");
  (*s->mutable_decryptedsecurejsondata())["tlsCACert"] = caText;
  grpc::ClientContext hctx;
  pluginv2::CheckHealthRequest hreq;
  *hreq.mutable_plugincontext() = bad;
  pluginv2::CheckHealthResponse hresp;
  ASSERT_TRUE(plugin_->Diagnostics().CheckHealth(&hctx, hreq, &hresp).ok());
  EXPECT_EQ(pluginv2::CheckHealthResponse::ERROR, hresp.status());
  grpc::ClientContext qctx;
  pluginv2::QueryDataResponse qresp;
  ASSERT_TRUE(plugin_->Data().QueryData(&qctx, queriesFor(bad, {"B"}), &qresp).ok());
  const std::string& err = qresp.responses().at("B").error();
  EXPECT_NE("", err);
  for (const std::string& text : {hresp.message(), err, plugin_->Stderr()}) {
    EXPECT_EQ(std::string::npos, text.find(password)) << text;
    EXPECT_EQ(std::string::npos, text.find("c2VjcmV0Q0E")) << text;
    EXPECT_EQ(std::string::npos, text.find("Z3JhZmFuYTpwdy03ZjNhOWM")) << text;
  }
}

TEST_F(Serving, HeaderSecretsAndTheForwardedIdentityReachTheAssetServerOnly) {
  auto server = assetServer();
  ASSERT_NE(nullptr, server);
  const std::string apiKey = "key-5d1e77";
  const std::string userToken = "Bearer tok-93c2aa";
  const std::string keyText = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0S2V5\n-----END PRIVATE KEY-----\n";
  pluginv2::PluginContext good = contextWithSettings(5, 1000, server->URL());
  auto* s = good.mutable_datasourceinstancesettings();
  s->set_jsondata(R"({"httpHeaderName1":"X-Api-Key","oauthPassThru":true})");
  (*s->mutable_decryptedsecurejsondata())["httpHeaderValue1"] = apiKey;
  pluginv2::QueryDataRequest req = queriesFor(good, {"A"});
  (*req.mutable_headers())["http_Authorization"] = userToken;
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(plugin_->Data().QueryData(&ctx, req, &resp).ok());
  EXPECT_EQ(200, resp.responses().at("A").status()) << resp.responses().at("A").error();
  EXPECT_EQ(apiKey, server->Requests().back().Header("X-Api-Key").value_or("none"));
  EXPECT_EQ(userToken, server->Requests().back().Header("Authorization").value_or("none"));

  // A failed exchange (the server's reply is not JSON) and unusable settings
  // holding the same secrets and a client key.
  server->SetHandler([](const sdk::testing::Request&) { return sdk::testing::Reply::Make(500, "<html>"); });
  grpc::ClientContext fctx;
  pluginv2::QueryDataResponse fresp;
  ASSERT_TRUE(plugin_->Data().QueryData(&fctx, req, &fresp).ok());
  pluginv2::PluginContext bad = good;
  s = bad.mutable_datasourceinstancesettings();
  s->set_id(6);
  s->set_jsondata(R"({"httpHeaderName1":"X-Api-Key","oauthPassThru":true,"tlsAuth":true})");
  (*s->mutable_decryptedsecurejsondata())["tlsClientCert"] = keyText;
  (*s->mutable_decryptedsecurejsondata())["tlsClientKey"] = keyText;
  grpc::ClientContext hctx;
  pluginv2::CheckHealthRequest hreq;
  *hreq.mutable_plugincontext() = bad;
  (*hreq.mutable_headers())["http_Authorization"] = userToken;
  pluginv2::CheckHealthResponse hresp;
  ASSERT_TRUE(plugin_->Diagnostics().CheckHealth(&hctx, hreq, &hresp).ok());
  EXPECT_EQ(pluginv2::CheckHealthResponse::ERROR, hresp.status());
  EXPECT_NE(std::string::npos, hresp.message().find("TLS client certificate")) << hresp.message();
  pluginv2::QueryDataRequest badReq = queriesFor(bad, {"B"});
  (*badReq.mutable_headers())["http_Authorization"] = userToken;
  grpc::ClientContext qctx;
  pluginv2::QueryDataResponse qresp;
  ASSERT_TRUE(plugin_->Data().QueryData(&qctx, badReq, &qresp).ok());
  grpc::ClientContext mctx;
  pluginv2::CollectMetricsResponse mresp;
  ASSERT_TRUE(plugin_->Diagnostics().CollectMetrics(&mctx, pluginv2::CollectMetricsRequest(), &mresp).ok());
  const std::string& failed = fresp.responses().at("A").error();
  const std::string& refused = qresp.responses().at("B").error();
  EXPECT_NE("", failed);
  EXPECT_NE("", refused);
  for (const std::string& text :
       {hresp.message(), failed, refused, mresp.metrics().prometheus(), plugin_->Stderr()}) {
    EXPECT_EQ(std::string::npos, text.find(apiKey)) << text;
    EXPECT_EQ(std::string::npos, text.find("tok-93c2aa")) << text;
    EXPECT_EQ(std::string::npos, text.find("c2VjcmV0S2V5")) << text;
  }
}

TEST_F(Serving, NewSettingsRenewTheInstanceSameSettingsReuseIt) {
  auto first = assetServer();
  auto second = assetServer();
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  auto query = [&](int64_t lastUpdated, const std::string& url) {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status s =
        plugin_->Data().QueryData(&ctx, queriesFor(contextWithSettings(5, lastUpdated, url), {"A"}), &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
  };
  query(1, first->URL());
  EXPECT_EQ(1u, first->Requests().size());
  // The URL changed in the host: a new last-update time, a new instance.
  query(2, second->URL());
  EXPECT_EQ(1u, second->Requests().size());
  // The cached instance is keyed by the last-update time alone: settings that
  // claim no update keep the instance made with the second URL.
  query(2, first->URL());
  EXPECT_EQ(1u, first->Requests().size());
  EXPECT_EQ(2u, second->Requests().size());
}

TEST_F(Serving, ReceivesMessagesUpTo16MiB) {
  struct Case {
    const char* name;
    std::size_t jsonBytes;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"above the 4 MiB gRPC default", 6u << 20, grpc::StatusCode::OK},
      {"above 16 MiB", 17u << 20, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = contextWithSettings(2, 1000, "http://127.0.0.1:1");
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json("{\"pad\":\"" + std::string(c.jsonBytes, 'x') + "\"}");
    pluginv2::QueryDataResponse resp;
    EXPECT_EQ(c.code, plugin_->Data().QueryData(&ctx, req, &resp).error_code());
  }
}

TEST_F(Serving, CallsWithoutSettingsFailWithUnknown) {
  pluginv2::PluginContext bare;
  bare.set_pluginid("kestrova-velmobinary-datasource");
  const std::string text = "data source instance settings cannot be nil";
  std::vector<std::pair<const char*, grpc::Status>> got;
  {
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = bare;
    req.add_queries()->set_refid("A");
    pluginv2::QueryDataResponse resp;
    got.emplace_back("QueryData", plugin_->Data().QueryData(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = bare;
    auto reader = plugin_->Resource().CallResource(&ctx, req);
    pluginv2::CallResourceResponse resp;
    while (reader->Read(&resp)) {
    }
    got.emplace_back("CallResource", reader->Finish());
  }
  {
    grpc::ClientContext ctx;
    pluginv2::SubscribeStreamRequest req;
    *req.mutable_plugincontext() = bare;
    pluginv2::SubscribeStreamResponse resp;
    got.emplace_back("SubscribeStream", plugin_->Stream().SubscribeStream(&ctx, req, &resp));
  }
  for (const auto& [name, s] : got) {
    SCOPED_TRACE(name);
    EXPECT_EQ(grpc::StatusCode::UNKNOWN, s.error_code());
    EXPECT_EQ(text, s.error_message());
  }
}

TEST_F(Serving, ResourceAndStreamCallsAreUnimplemented) {
  const auto ctxPb = contextWithSettings(3, 1000, "http://127.0.0.1:1");
  std::vector<std::pair<const char*, grpc::Status>> got;
  {
    grpc::ClientContext ctx;
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = ctxPb;
    req.set_path("x");
    auto reader = plugin_->Resource().CallResource(&ctx, req);
    pluginv2::CallResourceResponse resp;
    EXPECT_FALSE(reader->Read(&resp));
    got.emplace_back("CallResource", reader->Finish());
  }
  {
    grpc::ClientContext ctx;
    pluginv2::SubscribeStreamRequest req;
    *req.mutable_plugincontext() = ctxPb;
    pluginv2::SubscribeStreamResponse resp;
    got.emplace_back("SubscribeStream", plugin_->Stream().SubscribeStream(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    pluginv2::PublishStreamRequest req;
    *req.mutable_plugincontext() = ctxPb;
    pluginv2::PublishStreamResponse resp;
    got.emplace_back("PublishStream", plugin_->Stream().PublishStream(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    pluginv2::RunStreamRequest req;
    *req.mutable_plugincontext() = ctxPb;
    auto reader = plugin_->Stream().RunStream(&ctx, req);
    pluginv2::StreamPacket packet;
    EXPECT_FALSE(reader->Read(&packet));
    got.emplace_back("RunStream", reader->Finish());
  }
  for (const auto& [name, s] : got) {
    SCOPED_TRACE(name);
    EXPECT_EQ(grpc::StatusCode::UNIMPLEMENTED, s.error_code());
    EXPECT_EQ("unimplemented", s.error_message());
  }

  // Methods and services nobody registered.
  for (const char* method : {"/pluginv2.Data/QueryChunkedData", "/pluginv2.AdmissionControl/ValidateAdmission",
                             "/pluginv2.ResourceConversion/ConvertObjects"}) {
    SCOPED_TRACE(method);
    grpc::GenericStub generic(std::shared_ptr<grpc::ChannelInterface>(plugin_->Channel()));
    grpc::ClientContext ctx;
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1);
    grpc::ByteBuffer resp;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                      [&done](grpc::Status s) { done.set_value(s); });
    EXPECT_EQ(grpc::StatusCode::UNIMPLEMENTED, done.get_future().get().error_code());
  }
}

TEST_F(Serving, CollectMetricsAnswersWithoutAnInstance) {
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsRequest req;  // no settings: not needed here
  pluginv2::CollectMetricsResponse resp;
  grpc::Status s = plugin_->Diagnostics().CollectMetrics(&ctx, req, &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(resp.has_metrics());
}

TEST_F(Serving, InterruptIsIgnored) {
  ASSERT_EQ(0, ::kill(plugin_->Pid(), SIGINT));
  std::this_thread::sleep_for(milliseconds(100));
  grpc::ClientContext ctx;
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  EXPECT_TRUE(plugin_->Health().Check(&ctx, req, &resp).ok());
  EXPECT_FALSE(plugin_->Wait(milliseconds(0)).Ok()) << "process ended on SIGINT";
}

// SIGTERM, as systemd sends it when it stops the host, ends the process as
// the host's Shutdown does: promptly, status 0, the socket file removed.
TEST_F(Serving, TerminateStopsLikeShutdown) {
  ASSERT_EQ(0, ::kill(plugin_->Pid(), SIGTERM));
  auto e = plugin_->Wait(milliseconds(2000));
  ASSERT_TRUE(e.Ok()) << "still running 2 s after SIGTERM";
  EXPECT_EQ(0, e.value().Status.value_or(-1)) << "signal " << e.value().Signal.value_or(0);
  struct stat st {};
  EXPECT_NE(0, ::lstat(plugin_->handshake().Address.c_str(), &st)) << "socket file left behind";
  stopped_ = true;
}

TEST_F(Serving, ShutdownWithTheHostsStreamsOpenEndsWellWithinTwoSeconds) {
  // As the host does at connect: broker and stdio streams, held open.
  grpc::ClientContext brokerCtx;
  auto broker = plugin_->Broker().StartStream(&brokerCtx);
  grpc::ClientContext stdioCtx;
  auto stdio = plugin_->Stdio().StreamStdio(&stdioCtx, google::protobuf::Empty());
  // A round trip makes sure both streams reached the server first.
  {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = contextWithSettings(4, 1, "");
    pluginv2::CheckHealthResponse resp;
    ASSERT_TRUE(plugin_->Diagnostics().CheckHealth(&ctx, req, &resp).ok());
  }
  milliseconds took = stop();
  EXPECT_LT(took.count(), 1500);
  // The streams ended with the server; neither carried an error at its start.
  plugin::StdioData data;
  EXPECT_FALSE(stdio->Read(&data));
  grpc::Status st = stdio->Finish();
  EXPECT_NE(grpc::StatusCode::UNIMPLEMENTED, st.error_code());
  broker->WritesDone();
  plugin::ConnInfo info;
  EXPECT_FALSE(broker->Read(&info));
  // The host ignores how its broker stream ends.
  (void)broker->Finish();
}

}  // namespace
