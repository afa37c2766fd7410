// demo-asset-server: a stand-in for the asset server, answering the plug-in's
// POST /grafana/api/query2 with generated readings or events. See kUsage.
//
// Listens on 127.0.0.1 (port 0 or none: any free port), prints its URL on
// standard output once listening, logs one line per request on standard
// error, and stops on SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "tools/demo-asset-server/handler.h"
#include "tools/demo-asset-server/http_server.h"

namespace {

// kHeaderValueEnv holds the value --require-header expects: a key given on
// the command line would be seen by every user of the machine.
constexpr const char* kHeaderValueEnv = "DEMO_ASSET_SERVER_HEADER_VALUE";

constexpr const char kUsage[] = R"(usage: demo-asset-server [options]

  --port N               port on 127.0.0.1 (default 0: one the system picks)
  --require-header NAME  answer 401 to requests without the header NAME
                         carrying the value in the environment variable
                         DEMO_ASSET_SERVER_HEADER_VALUE
  --tls-cert FILE        serve https with this certificate (PEM, any chain
                         after it); needs --tls-key
  --tls-key FILE         the certificate's private key (PEM, not encrypted)
  --client-ca FILE       with --tls-cert: accept only clients presenting a
                         certificate issued by a CA in FILE (PEM)
  -h, --help             this text
)";

struct options {
  uint16_t Port = 0;
  std::string RequiredHeader;
  demo::TlsFiles Tls;
};

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// parse reads the command line; the message says what is wrong. Sets *help
// for -h.
std::string parse(int argc, char** argv, options* o, bool* help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    const size_t eq = arg.find('=');
    const bool hasInline = arg.substr(0, 2) == "--" && eq != std::string_view::npos;
    if (hasInline) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "-h" || arg == "--help") {
      *help = true;
      return {};
    }
    if (arg != "--port" && arg != "--require-header" && arg != "--tls-cert" &&
        arg != "--tls-key" && arg != "--client-ca") {
      return "unknown option " + std::string(arg);
    }
    if (!hasInline) {
      if (i + 1 >= argc) return std::string(arg) + " needs a value";
      value = argv[++i];
    }
    if (arg == "--port") {
      auto res = std::from_chars(value.data(), value.data() + value.size(), o->Port);
      if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size()) {
        return "--port: not a port number: \"" + std::string(value) + "\"";
      }
    } else if (arg == "--require-header") {
      // Never echo the argument: it may be a key typed in by mistake.
      if (value.find('=') != std::string_view::npos || value.find(':') != std::string_view::npos) {
        return std::string("--require-header takes only the header's name; its value comes from ") +
               kHeaderValueEnv;
      }
      if (!isToken(value)) return "--require-header: not a header name";
      o->RequiredHeader = std::string(value);
    } else if (value.empty()) {
      return std::string(arg) + " needs a file name";
    } else if (arg == "--tls-cert") {
      o->Tls.CertFile = value;
    } else if (arg == "--tls-key") {
      o->Tls.KeyFile = value;
    } else {
      o->Tls.ClientCAFile = value;
    }
  }
  if (o->Tls.CertFile.empty() != o->Tls.KeyFile.empty()) {
    return "--tls-cert and --tls-key go together";
  }
  if (!o->Tls.ClientCAFile.empty() && o->Tls.CertFile.empty()) {
    return "--client-ca needs --tls-cert and --tls-key: client certificates come with https";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  bool help = false;
  if (std::string fault = parse(argc, argv, &opts, &help); !fault.empty()) {
    std::fprintf(stderr, "demo-asset-server: %s\n\n%s", fault.c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  demo::HttpHandler handler = demo::HandleRequest;
  if (!opts.RequiredHeader.empty()) {
    const char* value = std::getenv(kHeaderValueEnv);
    if (value == nullptr || *value == '\0') {
      std::fprintf(stderr, "demo-asset-server: --require-header: set the expected value in %s\n",
                   kHeaderValueEnv);
      return 1;
    }
    handler = demo::RequireHeader(opts.RequiredHeader, value, std::move(handler));
  }
  demo::HttpServer server(std::move(handler));
  if (!opts.Tls.CertFile.empty()) {
    if (sdk::Error err = server.UseTls(opts.Tls); !err.Ok()) {
      std::fprintf(stderr, "demo-asset-server: %s\n", err.Message().c_str());
      return 1;
    }
  }

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (sdk::Error err = server.Start("127.0.0.1", opts.Port); !err.Ok()) {
    std::fprintf(stderr, "demo-asset-server: %s\n", err.Message().c_str());
    return 1;
  }
  const std::string url = std::string(opts.Tls.CertFile.empty() ? "http" : "https") +
                          "://127.0.0.1:" + std::to_string(server.Port());
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  std::string demands;
  if (!opts.RequiredHeader.empty()) demands += ", requiring the header " + opts.RequiredHeader;
  if (!opts.Tls.ClientCAFile.empty()) demands += ", requiring a client certificate";
  std::fprintf(stderr, "demo-asset-server: listening on %s%s%s\n", url.c_str(),
               std::string(demo::kQueryPath).c_str(), demands.c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::fprintf(stderr, "demo-asset-server: %s, stopping\n", strsignal(sig));
  server.Stop();
  return 0;
}
