// The host tool's command line. Stateless; safe from any thread.
#ifndef TOOLS_HOSTCTL_OPTIONS_H_
#define TOOLS_HOSTCTL_OPTIONS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/error.h"
#include "tools/hostctl/log_view.h"

namespace hostctl {

inline constexpr const char* kDefaultPluginId = "kestrova-velmobinary-datasource";

struct QueryArg {
  std::string RefID;
  std::string JSON;
};

struct Options {
  std::string Command;  // "health", "query" or "metrics"
  std::string Plugin;   // executable to start
  std::string Attach;   // or an address to use: host:port or unix:/path
  std::string WorkingDirectory;
  std::vector<std::pair<std::string, std::string>> Env;
  bool MTLS = false;
  int64_t HandshakeTimeoutMs = 60000;
  int64_t CallTimeoutMs = 30000;
  std::string PluginId = kDefaultPluginId;
  std::string URL;
  int64_t DatasourceId = 1;
  // Connection settings of the data source, under Grafana's names: basicAuth
  // with basicAuthUser; jsonData.tlsAuthWithCACert with the certificate file
  // read into secure tlsCACert; jsonData.tlsSkipVerify.
  bool BasicAuth = false;
  std::string BasicAuthUser;
  std::string CACertFile;
  bool TLSSkipVerify = false;
  // The secure values for the settings above; ParseOptions leaves them empty
  // for the caller to fill in (from kBasicAuthPasswordEnv and CACertFile).
  std::string BasicAuthPassword;
  std::string CACertPem;
  LogLevel MinLogLevel = LogLevel::Debug;
  bool JSON = false;
  size_t Rows = 3;
  // query
  int64_t FromMs = 0;
  int64_t ToMs = 0;
  std::vector<QueryArg> Queries;
  int64_t MaxDataPoints = 500;
  int64_t IntervalMs = -1;  // -1: range / MaxDataPoints, at least 1 ms
  bool Help = false;
};

// Usage is the help text.
extern const char kUsage[];

// kBasicAuthPasswordEnv names the environment variable that holds the
// password for --basic-auth: a password on the command line would be seen by
// every user of the machine.
inline constexpr const char* kBasicAuthPasswordEnv = "HOSTCTL_BASIC_AUTH_PASSWORD";

// ParseOptions reads argv[1..argc). nowMs is the instant "now" stands for in
// --from/--to. Fails with a message for the user on unknown options, missing
// values, values that do not read, a missing or unknown command, neither or
// both of --plugin and --attach, --mtls with --attach, and a query command
// without --query.
sdk::Result<Options> ParseOptions(int argc, const char* const* argv, int64_t nowMs);

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_OPTIONS_H_
