// The host tool's command line. Stateless; safe from any thread.
#ifndef TOOLS_HOSTCTL_OPTIONS_H_
#define TOOLS_HOSTCTL_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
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

// HeaderArg is one custom HTTP header of the data source.
struct HeaderArg {
  std::string Name;
  // The file holding the value; empty: the value is in the environment
  // variable HeaderEnvName(Name).
  std::string File;
  std::string Value;  // left empty by ParseOptions, see Options
};

struct Options {
  std::string Command;  // "health", "query" or "metrics"
  std::string Plugin;   // executable to start
  std::string Attach;   // or an address to use: host:port or unix:/path
  std::string WorkingDirectory;
  std::vector<std::pair<std::string, std::string>> Env;
  bool MTLS = false;
  int64_t HandshakeTimeoutMs = 60000;
  // Without --timeout: 30 s, or the data source's timeout and 10 s more when
  // that is longer, so the plug-in's own timeout is the one seen.
  int64_t CallTimeoutMs = 30000;
  std::string PluginId = kDefaultPluginId;
  std::string URL;
  int64_t DatasourceId = 1;
  // Connection settings of the data source, under Grafana's names: basicAuth
  // with basicAuthUser; jsonData.tlsAuthWithCACert with the certificate file
  // read into secure tlsCACert; jsonData.tlsSkipVerify; jsonData.tlsAuth
  // with the client certificate and key files read into secure
  // tlsClientCert and tlsClientKey; jsonData.serverName; jsonData.timeout
  // (0: not set); jsonData.oauthPassThru; jsonData.httpHeaderName<n> with
  // secure httpHeaderValue<n>, numbered from 1 in the order given.
  bool BasicAuth = false;
  std::string BasicAuthUser;
  std::string CACertFile;
  bool TLSSkipVerify = false;
  std::string ClientCertFile;
  std::string ClientKeyFile;
  std::string ServerName;
  int64_t DatasourceTimeoutSeconds = 0;
  bool OAuthPassThru = false;
  std::vector<HeaderArg> Headers;
  // The secure values for the settings above, and the signed-in user's
  // identity the call carries with OAuthPassThru; ParseOptions leaves them
  // empty for the caller to fill in from the environment (kBasicAuthPasswordEnv,
  // HeaderEnvName, kAuthorizationEnv, kIdTokenEnv) and the files named.
  std::string BasicAuthPassword;
  std::string CACertPem;
  std::string ClientCertPem;
  std::string ClientKeyPem;
  std::string Authorization;
  std::string IdToken;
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

// With --oauth-pass-thru, the call carries the Authorization and X-Id-Token
// headers of a user signed in with OAuth, as Grafana forwards them, taken
// from these environment variables (none set: a call without a user, such
// as an alert rule's).
inline constexpr const char* kAuthorizationEnv = "HOSTCTL_AUTHORIZATION";
inline constexpr const char* kIdTokenEnv = "HOSTCTL_ID_TOKEN";

// HeaderEnvName names the environment variable holding the value of the
// custom header name: HOSTCTL_HEADER_ and the name in capitals, with every
// character other than a letter or digit made '_' (X-Api-Key:
// HOSTCTL_HEADER_X_API_KEY).
std::string HeaderEnvName(std::string_view name);

// ParseOptions reads argv[1..argc). nowMs is the instant "now" stands for in
// --from/--to. Fails with a message for the user on unknown options, missing
// values, values that do not read, a missing or unknown command, neither or
// both of --plugin and --attach, --mtls with --attach, a query command
// without --query, and a secret's value on the command line (a header's
// value after its name), which the message never repeats.
sdk::Result<Options> ParseOptions(int argc, const char* const* argv, int64_t nowMs);

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_OPTIONS_H_
