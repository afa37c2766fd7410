#include "tools/hostctl/options.h"

#include <charconv>
#include <string_view>

#include "tools/hostctl/time_arg.h"

namespace hostctl {

const char kUsage[] = R"(usage: hostctl (--plugin PATH | --attach ADDR) [options] COMMAND [command options]

Runs a Grafana backend plug-in the way the Grafana server does and calls it.

Commands:
  health                  CheckHealth
  query                   QueryData with one or more queries (see below)
  metrics                 CollectMetrics: the plug-in's Prometheus text

The plug-in:
  --plugin PATH           start PATH as the host does: handshake environment,
                          handshake line on standard output, gRPC over the
                          announced socket, broker and stdio streams, Shutdown
                          at the end (SIGKILL after 2 s)
  --attach ADDR           call a plug-in that is already serving, e.g. one
                          started with -standalone: HOST:PORT or unix:PATH
  --cwd DIR               the started plug-in's working directory
  --env NAME=VALUE        add to the plug-in's environment (repeatable), e.g.
                          GF_PLUGIN_GRPC_ADDRESS_<ID>=127.0.0.1:PORT for the
                          locator mode
  --mtls                  automatic mutual TLS: pass a fresh client
                          certificate in PLUGIN_CLIENT_CERT and accept only
                          the server certificate of the handshake line
  --handshake-timeout S   seconds to wait for the handshake line (default 60)
  --timeout S             seconds the call may take (default 30, or the
                          --http-timeout and 10 more when that is longer)

The call:
  --plugin-id ID          plug-in id in the plug-in context and the log
                          (default kestrova-velmobinary-datasource)
  --url URL               the data source URL (default empty)
  --ds-id N               the data source's numeric id (default 1)
  --basic-auth USER       basic authentication from the settings as USER; the
                          password is taken from the environment variable
                          HOSTCTL_BASIC_AUTH_PASSWORD
  --ca-cert FILE          verify an https asset server against the CA
                          certificate(s) in FILE (PEM) instead of the
                          system's trusted roots
  --tls-skip-verify       do not verify an https asset server at all
  --client-cert FILE      TLS client authentication: present the certificate
  --client-key FILE       in FILE (PEM) with its key (PEM, not encrypted) to
                          an https asset server; the two go together
  --server-name NAME      verify the server's certificate against NAME
                          instead of the URL's host
  --http-timeout S        seconds an exchange with the asset server may take
                          (the data source's timeout; plug-in default 60)
  --header NAME           a custom HTTP header sent with every request
                          (repeatable); its value is taken from the
                          environment variable HOSTCTL_HEADER_<NAME>, NAME in
                          capitals with '_' for each other character, e.g.
                          HOSTCTL_HEADER_X_API_KEY for X-Api-Key
  --header-file NAME=FILE the same, the value read from FILE (line breaks at
                          its end dropped)
  --oauth-pass-thru       forward the signed-in user's identity: the call
                          carries Authorization and X-Id-Token as Grafana
                          sets them from an OAuth login, taken from the
                          environment variables HOSTCTL_AUTHORIZATION (e.g.
                          "Bearer <token>") and HOSTCTL_ID_TOKEN (unset: a
                          call without a user, as an alert rule's)
  Secret values (password, header values, key, tokens) are never read from
  the command line, and hostctl never prints them.

query options:
  --from TIME, --to TIME  time range (default now-1h and now): now, now-6h,
                          now-1d+2h, milliseconds since the epoch, or RFC 3339
                          such as 2024-05-01T12:00:00Z
  --ref-id ID             RefID of the next --query (default A, B, C, ...)
  --query JSON            one query's JSON model (repeatable: all go in one
                          request)
  --max-data-points N     (default 500)
  --interval-ms N         (default: the range divided by max data points)

Output:
  --json                  answers as JSON on standard output
  --rows N                rows shown at each end of a frame (default 3)
  --log-level LEVEL       lowest level of the plug-in's log shown on standard
                          error: debug, info, warn, error (default debug)
  -h, --help              this text

Exit status: 0 when the call succeeded (and the health check said OK), 1 when
the plug-in could not be started or reached, the call failed, a frame could
not be read or the health check did not say OK, 2 for a usage error.
)";

namespace {

bool parseInt(std::string_view s, int64_t* out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// valueRefused is the message for a header's value given on the command line;
// it never repeats the value.
std::string valueRefused(std::string_view option, std::string_view name) {
  return std::string(option) + " takes only a header's name: its value is a secret, taken from " +
         HeaderEnvName(name) + " or a file (--header-file " + std::string(name) +
         "=FILE), never from the command line";
}

}  // namespace

std::string HeaderEnvName(std::string_view name) {
  std::string out = "HOSTCTL_HEADER_";
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? c : '_');
  }
  return out;
}

sdk::Result<Options> ParseOptions(int argc, const char* const* argv, int64_t nowMs) {
  Options o;
  std::string from = "now-1h", to = "now";
  std::string pendingRefId;
  bool refIdPending = false;
  bool callTimeoutSet = false;
  // The name of a --header just read: an argument right after it that is
  // not an option or a command may well be the header's value.
  std::string headerJustNamed;
  for (int i = 0; i < argc; ++i) {
    const std::string headerBefore = std::move(headerJustNamed);
    headerJustNamed.clear();
    std::string_view arg = argv[i];
    std::string_view value;
    bool hasInline = false;
    if (arg.substr(0, 2) == "--") {
      size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInline = true;
      }
    }
    auto need = [&]() -> sdk::Result<std::string> {
      if (hasInline) return std::string(value);
      if (i + 1 >= argc) return sdk::Error::Make(std::string(arg) + " needs a value");
      return std::string(argv[++i]);
    };
    auto needInt = [&](int64_t min, int64_t* out) -> sdk::Error {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      if (!parseInt(*v, out) || *out < min) {
        return sdk::Error::Make(std::string(arg) + ": not a whole number of at least " +
                                std::to_string(min) + ": \"" + *v + "\"");
      }
      return sdk::Error();
    };
    sdk::Error err;
    if (arg == "-h" || arg == "--help") {
      o.Help = true;
      return o;
    } else if (arg == "--plugin") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      o.Plugin = *v;
    } else if (arg == "--attach") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      o.Attach = *v;
    } else if (arg == "--cwd") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      o.WorkingDirectory = *v;
    } else if (arg == "--env") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      size_t eq = v->find('=');
      if (eq == std::string::npos || eq == 0) {
        return sdk::Error::Make("--env: expected NAME=VALUE, got \"" + *v + "\"");
      }
      o.Env.emplace_back(v->substr(0, eq), v->substr(eq + 1));
    } else if (arg == "--mtls") {
      o.MTLS = true;
    } else if (arg == "--handshake-timeout" || arg == "--timeout") {
      int64_t seconds = 0;
      err = needInt(1, &seconds);
      if (err.Ok() && seconds > 86400) err = sdk::Error::Make(std::string(arg) + ": at most 86400");
      (arg == "--timeout" ? o.CallTimeoutMs : o.HandshakeTimeoutMs) = seconds * 1000;
      if (arg == "--timeout") callTimeoutSet = true;
    } else if (arg == "--plugin-id") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      o.PluginId = *v;
    } else if (arg == "--url") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      o.URL = *v;
    } else if (arg == "--basic-auth") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      o.BasicAuth = true;
      o.BasicAuthUser = *v;
    } else if (arg == "--ca-cert") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      if (v->empty()) return sdk::Error::Make("--ca-cert needs a file name");
      o.CACertFile = *v;
    } else if (arg == "--tls-skip-verify") {
      o.TLSSkipVerify = true;
    } else if (arg == "--client-cert" || arg == "--client-key" || arg == "--server-name") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      if (v->empty()) return sdk::Error::Make(std::string(arg) + " needs a value");
      if (arg == "--client-cert") {
        o.ClientCertFile = *v;
      } else if (arg == "--client-key") {
        o.ClientKeyFile = *v;
      } else {
        o.ServerName = *v;
      }
    } else if (arg == "--http-timeout") {
      err = needInt(1, &o.DatasourceTimeoutSeconds);
      if (err.Ok() && o.DatasourceTimeoutSeconds > 86400) {
        err = sdk::Error::Make("--http-timeout: at most 86400");
      }
    } else if (arg == "--header") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      const size_t sep = v->find_first_of("=:");
      if (sep != std::string::npos) return sdk::Error::Make(valueRefused(arg, v->substr(0, sep)));
      if (v->empty()) return sdk::Error::Make("--header needs a header name");
      o.Headers.push_back({*v, "", ""});
      headerJustNamed = *v;
    } else if (arg == "--header-file") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      const size_t eq = v->find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v->size()) {
        return sdk::Error::Make("--header-file: expected NAME=FILE");
      }
      o.Headers.push_back({v->substr(0, eq), v->substr(eq + 1), ""});
    } else if (arg == "--oauth-pass-thru") {
      o.OAuthPassThru = true;
    } else if (arg == "--ds-id") {
      err = needInt(INT64_MIN, &o.DatasourceId);
    } else if (arg == "--log-level") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      if (!ParseLogLevel(*v, &o.MinLogLevel)) {
        return sdk::Error::Make("--log-level: debug, info, warn or error, not \"" + *v + "\"");
      }
    } else if (arg == "--json") {
      o.JSON = true;
    } else if (arg == "--rows") {
      int64_t rows = 0;
      err = needInt(0, &rows);
      o.Rows = static_cast<size_t>(rows > 1000000 ? 1000000 : rows);
    } else if (arg == "--from" || arg == "--to") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      (arg == "--from" ? from : to) = *v;
    } else if (arg == "--ref-id") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      pendingRefId = *v;
      refIdPending = true;
    } else if (arg == "--query") {
      sdk::Result<std::string> v = need();
      if (!v.Ok()) return v.error();
      std::string refId = pendingRefId;
      if (!refIdPending) {
        // A, B, ..., Z, AA, AB, ... as Grafana names new queries.
        size_t n = o.Queries.size();
        refId.clear();
        do {
          refId.insert(refId.begin(), static_cast<char>('A' + n % 26));
          n = n / 26;
        } while (n-- > 0);
      }
      o.Queries.push_back({refId, *v});
      refIdPending = false;
    } else if (arg == "--max-data-points") {
      err = needInt(1, &o.MaxDataPoints);
    } else if (arg == "--interval-ms") {
      err = needInt(0, &o.IntervalMs);
    } else if (!headerBefore.empty() && arg != "health" && arg != "query" && arg != "metrics") {
      return sdk::Error::Make("unexpected argument after --header " + headerBefore + ": " +
                              valueRefused("--header", headerBefore));
    } else if (!arg.empty() && arg.front() == '-') {
      return sdk::Error::Make("unknown option " + std::string(arg));
    } else if (o.Command.empty()) {
      o.Command = std::string(arg);
      if (o.Command != "health" && o.Command != "query" && o.Command != "metrics") {
        return sdk::Error::Make("unknown command \"" + o.Command + "\" (health, query, metrics)");
      }
    } else {
      return sdk::Error::Make("unexpected argument \"" + std::string(arg) + "\"");
    }
    if (!err.Ok()) return err;
  }
  if (o.Command.empty()) return sdk::Error::Make("no command given (health, query, metrics)");
  if (o.Plugin.empty() == o.Attach.empty()) {
    return sdk::Error::Make("give exactly one of --plugin PATH and --attach ADDR");
  }
  if (o.MTLS && !o.Attach.empty()) {
    return sdk::Error::Make("--mtls needs --plugin: a standalone plug-in serves without TLS");
  }
  if (o.ClientCertFile.empty() != o.ClientKeyFile.empty()) {
    return sdk::Error::Make("--client-cert and --client-key go together");
  }
  if (!callTimeoutSet && o.DatasourceTimeoutSeconds + 10 > o.CallTimeoutMs / 1000) {
    o.CallTimeoutMs = (o.DatasourceTimeoutSeconds + 10) * 1000;
  }
  if (refIdPending) return sdk::Error::Make("--ref-id " + pendingRefId + " is not followed by --query");
  if (o.Command == "query") {
    if (o.Queries.empty()) return sdk::Error::Make("query: give at least one --query '<json>'");
    sdk::Result<int64_t> f = ParseTimeArg(from, nowMs);
    if (!f.Ok()) return sdk::Error::Make("--from: " + f.error().Message());
    sdk::Result<int64_t> t = ParseTimeArg(to, nowMs);
    if (!t.Ok()) return sdk::Error::Make("--to: " + t.error().Message());
    o.FromMs = *f;
    o.ToMs = *t;
    if (o.IntervalMs < 0) {
      const int64_t span = o.ToMs > o.FromMs ? o.ToMs - o.FromMs : 0;
      o.IntervalMs = span / o.MaxDataPoints > 0 ? span / o.MaxDataPoints : 1;
    }
  }
  return o;
}

}  // namespace hostctl
