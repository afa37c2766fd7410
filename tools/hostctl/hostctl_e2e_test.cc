// The built hostctl against the built plug-in executable, through the real
// handshake and gRPC, with the demo asset server on 127.0.0.1 in this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "sdk/backend/hostclient/host_client.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "sdk/metrics/text_parse.h"
#include "sdk/testing/http_server.h"
#include "sdk/tls/autotls.h"
#include "tools/demo-asset-server/handler.h"
#include "tools/demo-asset-server/http_server.h"

extern char** environ;

namespace {

struct ran {
  int Status = -1;  // exit status, or -1 when killed
  std::string Out, Err;
};

using envList = std::vector<std::pair<std::string, std::string>>;

// childEnv is this process's environment with extra set on top.
std::vector<std::string> childEnv(const envList& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      replaced = replaced || entry.substr(0, name.size() + 1) == name + "=";
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// run starts argv with extra environment variables, collects its output and
// waits for it (killing it after timeoutSeconds).
ran run(std::vector<std::string> argv, int timeoutSeconds = 60, const envList& env = {}) {
  ran r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args = pointers(argv);
  std::vector<std::string> envTexts = childEnv(env);
  std::vector<char*> envp = pointers(envTexts);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int n = poll(fds, 2, 200);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (n <= 0) continue;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got <= 0) {
        (k == 0 ? outOpen : errOpen) = false;
      } else {
        (k == 0 ? r.Out : r.Err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The --json answers, read back.
struct jsonField {
  std::string name, type;
  std::vector<double> values;  // only for number and time fields
};
SDK_JSON_FIELDS(jsonField, name, type);
struct jsonFrame {
  std::string name, refId;
  int64_t rows = 0;
  std::vector<jsonField> fields;
};
SDK_JSON_FIELDS(jsonFrame, name, refId, rows, fields);
struct jsonResponse {
  int32_t status = 0;
  std::string error;
  std::vector<jsonFrame> frames;
};
SDK_JSON_FIELDS(jsonResponse, status, error, frames);
struct jsonAnswer {
  std::map<std::string, jsonResponse> responses;
};
SDK_JSON_FIELDS(jsonAnswer, responses);
struct jsonHealth {
  std::string status, message;
};
SDK_JSON_FIELDS(jsonHealth, status, message);
struct jsonMetrics {
  std::string prometheus;
};
SDK_JSON_FIELDS(jsonMetrics, prometheus);

class HostctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("127.0.0.1", 0).Ok());
    url_ = "http://127.0.0.1:" + std::to_string(server_.Port());
    char tmpl[] = "/tmp/hostctl_e2e_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    server_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // hostctl against the plug-in, in the scratch directory.
  ran hostctl(std::vector<std::string> args, const envList& env = {}) {
    std::vector<std::string> argv{HOSTCTL_PATH, "--plugin", PLUGIN_PATH, "--cwd", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 60, env);
  }

  demo::HttpServer server_{demo::HandleRequest};
  std::string url_;
  std::string dir_;
};

TEST_F(HostctlTest, Health) {
  ran r = hostctl({"health", "--url", url_});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ("health: OK\nmessage: Data source is working\n", r.Out);
  // The plug-in's own log, shown as the host shows it.
  EXPECT_NE(std::string::npos,
            r.Err.find("level=info logger=plugin.kestrova-velmobinary-datasource msg=Profiler"))
      << r.Err;

  r = hostctl({"health", "--url", url_, "--json", "--log-level", "error"});
  EXPECT_EQ(0, r.Status) << r.Err;
  jsonHealth h;
  ASSERT_TRUE(sdk::json::Unmarshal(r.Out, &h).Ok()) << r.Out;
  EXPECT_EQ("OK", h.status);
  EXPECT_EQ("Data source is working", h.message);
  EXPECT_EQ("", r.Err);

  // A data source without a URL is not working: the check says why.
  r = hostctl({"health", "--log-level", "error"});
  EXPECT_EQ(1, r.Status) << r.Err;
  EXPECT_EQ(0u, r.Out.find("health: ERROR\nmessage: The data source URL is empty")) << r.Out;
}

TEST_F(HostctlTest, QueryTimeSeriesAndEventsInOneRequest) {
  ran r = hostctl({"query", "--json", "--url", url_, "--from", "now-1h", "--to", "now",
                   "--ref-id", "A", "--query", R"({"QueryAsset":"Boiler","QueryStyle":"Trend"})",
                   "--ref-id", "B", "--query", R"({"QueryStyle":"Events"})"});
  ASSERT_EQ(0, r.Status) << r.Err;
  jsonAnswer answer;
  sdk::Error err = sdk::json::Unmarshal(r.Out, &answer);
  ASSERT_TRUE(err.Ok()) << err.Message() << "\n" << r.Out;
  ASSERT_EQ(2u, answer.responses.size()) << r.Out;
  for (const char* refId : {"A", "B"}) {
    SCOPED_TRACE(refId);
    const jsonResponse& resp = answer.responses[refId];
    EXPECT_EQ(200, resp.status);
    EXPECT_EQ("", resp.error);
    // Frames, where the plug-in gives any, have the shapes of their style.
    for (const jsonFrame& f : resp.frames) {
      EXPECT_EQ("results", f.name);
      EXPECT_EQ(refId, f.refId);
      if (std::string(refId) == "A") {
        ASSERT_EQ(2u, f.fields.size());
        EXPECT_EQ("time", f.fields[0].type);
        EXPECT_EQ("Boiler 1 temperature", f.fields[1].name);
        EXPECT_EQ("float64", f.fields[1].type);
        EXPECT_GT(f.rows, 0);
      } else {
        ASSERT_EQ(5u, f.fields.size());
        EXPECT_EQ("text", f.fields[3].name);
      }
    }
  }

  // The same answer for a person.
  r = hostctl({"query", "--url", url_, "--ref-id", "A", "--query", R"({"QueryAsset":"Boiler"})"});
  ASSERT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ(0u, r.Out.find("response A: status 200, ")) << r.Out;
}

TEST_F(HostctlTest, ConnectionSettingsReachAnHttpsAssetServer) {
  sdk::Result<sdk::tls::Certificate> cert = sdk::tls::GenerateCertificate();
  ASSERT_TRUE(cert.Ok()) << cert.error().Message();
  auto started = sdk::testing::HttpServer::StartTls(
      cert->CertPem, cert->KeyPem,
      [](const sdk::testing::Request&) { return sdk::testing::Reply::Make(200, "[]"); });
  ASSERT_TRUE(started.Ok()) << started.error().Message();
  auto server = std::move(started).value();
  const std::string caFile = dir_ + "/ca.pem";
  std::ofstream(caFile) << cert->CertPem;
  const std::string password = "pw-hostctl-41";
  ASSERT_EQ(0, ::setenv("HOSTCTL_BASIC_AUTH_PASSWORD", password.c_str(), 1));

  struct Case {
    const char* name;
    std::vector<std::string> settings;
    int wantStatus;       // hostctl's exit status
    const char* wantOut;  // start of standard output
  };
  const Case cases[] = {
      {"CA certificate", {"--ca-cert", caFile, "--basic-auth", "grafana"}, 0,
       "response A: status 200, "},
      {"verification skipped", {"--tls-skip-verify", "--basic-auth", "grafana"}, 0,
       "response A: status 200, "},
      {"system roots", {"--basic-auth", "grafana"}, 0,
       "response A: status 502, 0 frame(s), error: TLS failure"},
      {"unreadable CA file", {"--ca-cert", dir_ + "/none.pem"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"query", "--url", server->URL(), "--query", "{}"};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    ran r = hostctl(args);
    EXPECT_EQ(c.wantStatus, r.Status) << r.Err;
    EXPECT_EQ(0u, r.Out.find(c.wantOut)) << r.Out;
    EXPECT_EQ(std::string::npos, r.Out.find(password));
    EXPECT_EQ(std::string::npos, r.Err.find(password)) << r.Err;
  }
  std::vector<sdk::testing::Request> seen = server->Requests();
  ASSERT_EQ(2u, seen.size());
  for (const sdk::testing::Request& req : seen) {
    EXPECT_EQ("Basic Z3JhZmFuYTpwdy1ob3N0Y3RsLTQx",  // grafana:pw-hostctl-41
              req.Header("Authorization").value_or("none"));
  }

  // The password is only ever taken from the environment.
  ASSERT_EQ(0, ::unsetenv("HOSTCTL_BASIC_AUTH_PASSWORD"));
  ran r = hostctl({"query", "--url", server->URL(), "--basic-auth", "grafana", "--query", "{}"});
  EXPECT_EQ(1, r.Status);
  EXPECT_NE(std::string::npos, r.Err.find("HOSTCTL_BASIC_AUTH_PASSWORD")) << r.Err;
}

// demoServer runs the demo asset server's executable with options and extra
// environment variables, its log going to logFile, and stops it by its PID
// when it goes.
class demoServer {
 public:
  demoServer(std::vector<std::string> options, const envList& env, std::string logFile)
      : logFile_(std::move(logFile)) {
    std::vector<std::string> argv{DEMO_SERVER_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> envTexts = childEnv(env);
    std::vector<char*> envp = pointers(envTexts);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // Its first line of output is its URL, once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') != std::string::npos) url_ = line.substr(0, line.find('\n'));
  }
  ~demoServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  demoServer(const demoServer&) = delete;
  demoServer& operator=(const demoServer&) = delete;

  // Empty when the server did not start.
  const std::string& URL() const { return url_; }
  std::string Log() const {
    std::ifstream in(logFile_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string logFile_;
  pid_t pid_ = -1;
  std::string url_;
};

constexpr const char* kBoilerQuery = R"({"QueryAsset":"Boiler","QueryStyle":"Trend"})";
constexpr const char* kServed = "response A: status 200, 1 frame(s)";
constexpr const char* kRefused =
    "response A: status 502, 0 frame(s), error: asset server replied 401 Unauthorized";

TEST_F(HostctlTest, CustomHeaderReachesADemoServerRequiringIt) {
  const std::string key = "k3y-e2e-7781";
  demoServer server({"--require-header", "X-Api-Key"}, {{"DEMO_ASSET_SERVER_HEADER_VALUE", key}},
                    dir_ + "/server.log");
  ASSERT_EQ(0u, server.URL().find("http://127.0.0.1:")) << server.Log();
  const std::string keyFile = dir_ + "/api-key";
  std::ofstream(keyFile) << key << "\n";

  struct Case {
    const char* name;
    std::vector<std::string> settings;
    envList env;
    const char* wantOut;  // start of standard output
  };
  const Case cases[] = {
      {"no header", {}, {{"HOSTCTL_HEADER_X_API_KEY", key}}, kRefused},
      {"another value", {"--header", "X-Api-Key"}, {{"HOSTCTL_HEADER_X_API_KEY", "k3y"}},
       kRefused},
      {"value from the environment", {"--header", "X-Api-Key"},
       {{"HOSTCTL_HEADER_X_API_KEY", key}}, kServed},
      {"value from a file", {"--header-file", "X-Api-Key=" + keyFile}, {}, kServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"query", "--url", server.URL(), "--query", kBoilerQuery};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    ran r = hostctl(args, c.env);
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_EQ(0u, r.Out.find(c.wantOut)) << r.Out;
    EXPECT_EQ(std::string::npos, r.Out.find(key)) << r.Out;
    EXPECT_EQ(std::string::npos, r.Err.find(key)) << r.Err;
  }
  const std::string log = server.Log();
  EXPECT_NE(std::string::npos, log.find(" 401 X-Api-Key header missing")) << log;
  EXPECT_NE(std::string::npos, log.find(" 401 X-Api-Key header wrong")) << log;
  EXPECT_EQ(std::string::npos, log.find(key)) << log;

  // Without its value, hostctl says where it belongs and calls nothing.
  ran r = hostctl({"query", "--url", server.URL(), "--query", "{}", "--header", "X-Api-Key"});
  EXPECT_EQ(1, r.Status);
  EXPECT_NE(std::string::npos, r.Err.find("set its value in HOSTCTL_HEADER_X_API_KEY")) << r.Err;
  // Nor is a value taken from the command line.
  r = hostctl({"query", "--url", server.URL(), "--query", "{}", "--header", "X-Api-Key=" + key});
  EXPECT_EQ(2, r.Status);
  EXPECT_EQ(std::string::npos, r.Err.find(key)) << r.Err;
}

TEST_F(HostctlTest, ForwardedIdentityReachesADemoServerRequiringIt) {
  const envList user = {{"HOSTCTL_AUTHORIZATION", "Bearer t0ken-e2e"},
                        {"HOSTCTL_ID_TOKEN", "id-t0ken-e2e"}};
  for (const auto& [envName, value] : user) {
    const std::string name = envName == "HOSTCTL_AUTHORIZATION" ? "Authorization" : "X-Id-Token";
    SCOPED_TRACE(name);
    demoServer server({"--require-header", name}, {{"DEMO_ASSET_SERVER_HEADER_VALUE", value}},
                      dir_ + "/server.log");
    ASSERT_FALSE(server.URL().empty()) << server.Log();
    struct Case {
      const char* name;
      bool passThru;
      envList env;
      const char* wantOut;
    };
    const Case cases[] = {
        {"forwarded", true, user, kServed},
        {"forwarding off", false, user, kRefused},
        {"a call without a user", true, {}, kRefused},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = {"query", "--url", server.URL(), "--query", kBoilerQuery};
      if (c.passThru) args.push_back("--oauth-pass-thru");
      ran r = hostctl(args, c.env);
      EXPECT_EQ(0, r.Status) << r.Err;
      EXPECT_EQ(0u, r.Out.find(c.wantOut)) << r.Out;
      EXPECT_EQ(std::string::npos, (r.Out + r.Err).find("t0ken-e2e")) << r.Out << r.Err;
    }
  }
}

TEST_F(HostctlTest, ClientCertificateReachesADemoServerRequiringOne) {
  sdk::Result<sdk::tls::Certificate> serverCert = sdk::tls::GenerateCertificate();
  sdk::Result<sdk::tls::Certificate> clientCert = sdk::tls::GenerateCertificate();
  sdk::Result<sdk::tls::Certificate> strangerCert = sdk::tls::GenerateCertificate();
  ASSERT_TRUE(serverCert.Ok() && clientCert.Ok() && strangerCert.Ok());
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  };
  const std::string serverPem = write("server.pem", serverCert->CertPem);
  const std::string serverKey = write("server.key", serverCert->KeyPem);
  const std::string clientPem = write("client.pem", clientCert->CertPem);
  const std::string clientKey = write("client.key", clientCert->KeyPem);
  const std::string strangerPem = write("stranger.pem", strangerCert->CertPem);
  const std::string strangerKey = write("stranger.key", strangerCert->KeyPem);
  // The client certificate is self-signed, so it is its own CA.
  demoServer server({"--tls-cert", serverPem, "--tls-key", serverKey, "--client-ca", clientPem},
                    {}, dir_ + "/server.log");
  ASSERT_EQ(0u, server.URL().find("https://127.0.0.1:")) << server.Log();

  struct Case {
    const char* name;
    std::vector<std::string> settings;
    const char* wantAlert;  // empty: served
  };
  const Case cases[] = {
      // With TLS 1.3 the server refuses a certificate after the client's
      // side of the handshake is done: the reply breaks off with its alert.
      {"no client certificate", {}, "certificate required"},
      {"a certificate of another CA", {"--client-cert", strangerPem, "--client-key", strangerKey},
       "unknown ca"},
      {"the client certificate", {"--client-cert", clientPem, "--client-key", clientKey}, ""},
  };
  // The server's certificate is made out to localhost, its URL names 127.0.0.1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"query", "--url", server.URL(), "--ca-cert", serverPem,
                                     "--server-name", "localhost", "--query", kBoilerQuery};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    ran r = hostctl(args);
    EXPECT_EQ(0, r.Status) << r.Err;
    if (*c.wantAlert == '\0') {
      EXPECT_EQ(0u, r.Out.find(kServed)) << r.Out;
    } else {
      EXPECT_EQ(0u, r.Out.find("response A: status 502, 0 frame(s), error: ")) << r.Out;
      EXPECT_NE(std::string::npos, r.Out.find(c.wantAlert)) << r.Out;
    }
    EXPECT_EQ(std::string::npos, (r.Out + r.Err).find("PRIVATE KEY")) << r.Out << r.Err;
  }
  EXPECT_NE(std::string::npos, server.Log().find("TLS handshake refused")) << server.Log();

  // The key must match the certificate: a settings fault, found before any
  // exchange.
  ran r = hostctl({"health", "--url", server.URL(), "--client-cert", clientPem, "--client-key",
                   strangerKey, "--log-level", "error"});
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ(0u, r.Out.find("health: ERROR\nmessage: data source settings: ")) << r.Out;
  EXPECT_EQ(std::string::npos, (r.Out + r.Err).find("PRIVATE KEY")) << r.Out << r.Err;
}

TEST_F(HostctlTest, DataSourceTimeoutEndsAHungExchange) {
  auto started = sdk::testing::HttpServer::Start([](const sdk::testing::Request&) {
    return sdk::testing::Reply::RawBytes("", sdk::testing::Reply::End::Hang);
  });
  ASSERT_TRUE(started.Ok()) << started.error().Message();
  auto server = std::move(started).value();
  const auto start = std::chrono::steady_clock::now();
  ran r = hostctl({"query", "--url", server->URL(), "--query", "{}", "--http-timeout", "1"});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ(0u, r.Out.find("response A: status 504, ")) << r.Out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(HostctlTest, MetricsAreWellFormedPrometheusText) {
  ran r = hostctl({"metrics", "--json"});
  ASSERT_EQ(0, r.Status) << r.Err;
  jsonMetrics m;
  ASSERT_TRUE(sdk::json::Unmarshal(r.Out, &m).Ok()) << r.Out;
  std::vector<sdk::metrics::Family> families;
  sdk::Error err = sdk::metrics::ParseText(m.prometheus, &families);
  EXPECT_TRUE(err.Ok()) << err.Message() << "\n" << m.prometheus;
}

TEST_F(HostctlTest, StartFailuresAreReportedWithExitStatus1) {
  const std::string silent = dir_ + "/silent.sh";
  const std::string chatty = dir_ + "/chatty.sh";
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 30\n";
  std::ofstream(chatty) << "#!/bin/sh\necho hello from a plug-in\nexec sleep 30\n";
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  std::filesystem::permissions(chatty, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string wantInErr;
  };
  const Case cases[] = {
      // Under an emulator the spawn itself succeeds and the child ends with 127.
      {"no such executable", {HOSTCTL_PATH, "--plugin", dir_ + "/none", "health"},
       std::string(PLUGIN_TEST_EMULATOR).empty() ? "start " : "(exit status 127)"},
      {"exits before the handshake", {HOSTCTL_PATH, "--plugin", "/bin/false", "health"},
       "plugin exited before we could connect (exit status 1)"},
      {"no handshake line in time",
       {HOSTCTL_PATH, "--plugin", silent, "--handshake-timeout", "1", "health"},
       "timeout while waiting for plugin to start"},
      {"not a handshake line", {HOSTCTL_PATH, "--plugin", chatty, "health"},
       "Unrecognized remote plugin message: hello from a plug-in"},
      {"nothing serving at the address",
       {HOSTCTL_PATH, "--attach", "127.0.0.1:1", "--timeout", "1", "health"}, "cannot connect"},
      {"usage", {HOSTCTL_PATH, "health"}, "exactly one of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    ran r = run(c.argv, 30);
    EXPECT_EQ(std::string(c.name) == "usage" ? 2 : 1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find(c.wantInErr)) << r.Err;
    EXPECT_EQ("", r.Out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace

// The serving entry's switches and metrics, seen from the host's side.
namespace {

namespace hc = sdk::backend::hostclient;
using std::chrono::milliseconds;

pluginv2::PluginContext context(const std::string& url) {
  pluginv2::PluginContext pc;
  pc.set_pluginid("kestrova-velmobinary-datasource");
  pc.mutable_datasourceinstancesettings()->set_id(1);
  pc.mutable_datasourceinstancesettings()->set_url(url);
  pc.mutable_datasourceinstancesettings()->set_lastupdatedms(1);
  return pc;
}

std::vector<sdk::metrics::Family> collect(hc::PluginProcess& p) {
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::ClientContext ctx;
  EXPECT_TRUE(p.Diagnostics().CollectMetrics(&ctx, req, &resp).ok());
  std::vector<sdk::metrics::Family> families;
  sdk::Error err = sdk::metrics::ParseText(resp.metrics().prometheus(), &families);
  EXPECT_TRUE(err.Ok()) << err.Message() << "\n" << resp.metrics().prometheus();
  return families;
}

double sample(const std::vector<sdk::metrics::Family>& f, const char* name,
              const std::map<std::string, std::string>& labels) {
  return sdk::metrics::FindSample(f, name, labels).value_or(0);
}

TEST_F(HostctlTest, CollectMetricsCountsQueriesAndExchanges) {
  hc::StartOptions opts;
  opts.Executable = PLUGIN_PATH;
  opts.WorkingDirectory = dir_;
  sdk::Result<std::unique_ptr<hc::PluginProcess>> p = hc::PluginProcess::Start(opts);
  ASSERT_TRUE(p.Ok()) << p.error().Message();
  std::vector<sdk::metrics::Family> before = collect(**p);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_start_time_seconds", "grpc_server_started_total"}) {
    EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                            [&](const sdk::metrics::Family& f) { return f.Name == name; }))
        << name;
  }
  for (int i = 0; i < 2; ++i) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = context(url_);
    pluginv2::DataQuery* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"QueryAsset":"Boiler"})");
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
    pluginv2::QueryDataResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE((*p)->Data().QueryData(&ctx, req, &resp).ok());
    EXPECT_EQ(1, resp.responses().at("A").frames_size());
  }
  std::vector<sdk::metrics::Family> after = collect(**p);
  const std::map<std::string, std::string> queryOk{
      {"grpc_service", "pluginv2.Data"}, {"grpc_method", "QueryData"}, {"grpc_code", "OK"},
      {"grpc_type", "unary"}};
  EXPECT_EQ(sample(before, "grpc_server_handled_total", queryOk) + 2,
            sample(after, "grpc_server_handled_total", queryOk));
  EXPECT_EQ(sample(before, "asset_exchange_requests_total", {{"outcome", "ok"}}) + 2,
            sample(after, "asset_exchange_requests_total", {{"outcome", "ok"}}));
  EXPECT_GT(sample(after, "asset_exchange_reply_bytes_total", {}),
            sample(before, "asset_exchange_reply_bytes_total", {}));
  (*p)->Shutdown().IgnoreError();
  EXPECT_TRUE((*p)->Wait(milliseconds(2000)).Ok());
}

TEST_F(HostctlTest, AutomaticMutualTls) {
  // Through hostctl: the whole host side.
  ran r = hostctl({"--mtls", "health", "--url", url_});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ("health: OK\nmessage: Data source is working\n", r.Out);
  EXPECT_NE(std::string::npos, r.Err.find("msg=\"configuring server automatic mTLS\"")) << r.Err;

  // By hand: the announced certificate works with the host's client
  // certificate and not with another one.
  sdk::Result<sdk::tls::Certificate> host = sdk::tls::GenerateCertificate();
  sdk::Result<sdk::tls::Certificate> other = sdk::tls::GenerateCertificate();
  ASSERT_TRUE(host.Ok() && other.Ok());
  hc::StartOptions opts;
  opts.Executable = PLUGIN_PATH;
  opts.WorkingDirectory = dir_;
  opts.Env["PLUGIN_CLIENT_CERT"] = host->CertPem;
  sdk::Result<std::unique_ptr<hc::PluginProcess>> p = hc::PluginProcess::Spawn(opts);
  ASSERT_TRUE(p.Ok()) << p.error().Message();
  std::string line;
  for (int i = 0; i < 1000 && line.empty(); ++i) {
    std::string out = (*p)->Stdout();
    if (out.find('\n') != std::string::npos) line = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(milliseconds(10));
  }
  sdk::Result<hc::Handshake> hs = hc::ParseHandshake(line);
  ASSERT_TRUE(hs.Ok()) << line;
  ASSERT_GT(hs->Certificate.size(), 50u);
  auto health = [&](const sdk::tls::Certificate& client) {
    auto creds = sdk::tls::NewClientCredentials(client, hs->Certificate);
    EXPECT_TRUE(creds.Ok());
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(sdk::tls::kServerName);
    auto channel = grpc::CreateCustomChannel("unix:" + hs->Address, *creds, args);
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = context("");
    pluginv2::CheckHealthResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&ctx, req, &resp);
  };
  EXPECT_TRUE(health(*host).ok());
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE, health(*other).error_code());
  (*p)->Kill();
}

TEST_F(HostctlTest, StandaloneDebuggerModeAndLocator) {
  // A copy of the plug-in with its plugin.json, as a debugger session has it.
  const std::string exe = dir_ + "/gpx_velmobinary_linux_amd64";
  if (std::string(PLUGIN_TEST_EMULATOR).empty()) {
    std::filesystem::copy_file(PLUGIN_PATH, exe);
  } else {
    // Under an emulator the program's own path is the binary the emulator
    // runs: copy that too, so the plug-in finds its folder where the host
    // would see it.
    const std::string binary = dir_ + "/gpx_velmobinary_binary";
    std::filesystem::copy_file(PLUGIN_BINARY, binary);
    std::ofstream(exe) << "#!/bin/sh\nexec " PLUGIN_TEST_EMULATOR " -0 \"$0\" \"" << binary
                       << "\" \"$@\"\n";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }
  std::ofstream(dir_ + "/plugin.json") << R"({"id":"kestrova-velmobinary-datasource"})";
  hc::StartOptions opts;
  opts.Executable = exe;
  opts.Args = {"-standalone", "-debug"};
  opts.HostEnvironment = false;
  opts.WorkingDirectory = dir_;
  sdk::Result<std::unique_ptr<hc::PluginProcess>> server = hc::PluginProcess::Spawn(opts);
  ASSERT_TRUE(server.Ok()) << server.error().Message();

  const std::string addressFile = dir_ + "/standalone.txt";
  const std::string pidFile = dir_ + "/pid.txt";
  for (int i = 0; i < 500 && !std::filesystem::exists(pidFile); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(pidFile)) << (*server)->Stderr();
  std::ifstream in(addressFile);
  std::string address((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0u, address.find("127.0.0.1:")) << address;  // loopback only
  for (const std::string& f : {addressFile, pidFile}) {
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(f).permissions()) << f;
  }

  // The debugger's plug-in answers directly...
  ran r = run({HOSTCTL_PATH, "--attach", address, "--url", url_, "health"});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ("health: OK\nmessage: Data source is working\n", r.Out);
  // ...and the executable the host starts only points the host at it.
  r = run({HOSTCTL_PATH, "--plugin", exe, "--cwd", dir_, "--url", url_, "--ds-id", "2", "query",
           "--query", "{}"});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_NE(std::string::npos, r.Err.find("msg=\"Running dummy plugin locator\" addr=" + address))
      << r.Err;
  EXPECT_EQ(0u, r.Out.find("response A: status 200, 5 frame(s)")) << r.Out;

  ::kill((*server)->Pid(), SIGTERM);
  sdk::Result<hc::Exit> ended = (*server)->Wait(milliseconds(5000));
  ASSERT_TRUE(ended.Ok());
  EXPECT_EQ(0, ended->Status.value_or(-1)) << (*server)->Stderr();
  EXPECT_FALSE(std::filesystem::exists(addressFile));
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  EXPECT_NE(std::string::npos,
            (*server)->Stderr().find("Cleaning up standalone address and pid files"));
}

}  // namespace

namespace {

TEST_F(HostctlTest, UnreadableClientCertIsLoggedAndRefusesEveryone) {
  hc::StartOptions opts;
  opts.Executable = PLUGIN_PATH;
  opts.WorkingDirectory = dir_;
  opts.Env["PLUGIN_CLIENT_CERT"] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  sdk::Result<std::unique_ptr<hc::PluginProcess>> p = hc::PluginProcess::Spawn(opts);
  ASSERT_TRUE(p.Ok()) << p.error().Message();
  std::string line;
  for (int i = 0; i < 1000 && line.empty(); ++i) {
    std::string out = (*p)->Stdout();
    if (out.find('\n') != std::string::npos) line = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(milliseconds(10));
  }
  sdk::Result<hc::Handshake> hs = hc::ParseHandshake(line);
  ASSERT_TRUE(hs.Ok()) << line;
  ASSERT_GT(hs->Certificate.size(), 50u);  // still TLS, never plaintext
  EXPECT_NE(std::string::npos,
            (*p)->Stderr().find(R"("@level":"error","@message":"client cert provided but failed to parse")"))
      << (*p)->Stderr();
  sdk::Result<sdk::tls::Certificate> client = sdk::tls::GenerateCertificate();
  ASSERT_TRUE(client.Ok());
  auto creds = sdk::tls::NewClientCredentials(*client, hs->Certificate);
  ASSERT_TRUE(creds.Ok());
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(sdk::tls::kServerName);
  auto channel = grpc::CreateCustomChannel("unix:" + hs->Address, *creds, args);
  pluginv2::CheckHealthRequest req;
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE,
            pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&ctx, req, &resp).error_code());
  (*p)->Kill();
}

}  // namespace
