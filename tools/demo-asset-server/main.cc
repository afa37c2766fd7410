// demo-asset-server: a stand-in for the asset server, answering the plug-in's
// POST /grafana/api/query2 with generated readings or events.
//
//   demo-asset-server [--port N]
//
// Listens on 127.0.0.1 (port 0 or none: any free port), prints
// "http://127.0.0.1:<port>" on standard output once listening, logs one line
// per request on standard error, and stops on SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/demo-asset-server/handler.h"
#include "tools/demo-asset-server/http_server.h"

namespace {

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--port N]\n", argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (arg.substr(0, 7) == "--port=") {
      value = arg.substr(7);
    } else if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      usage(argv[0]);
      return 0;
    } else {
      return usage(argv[0]);
    }
    auto res = std::from_chars(value.data(), value.data() + value.size(), port);
    if (res.ec != std::errc() || res.ptr != value.data() + value.size()) return usage(argv[0]);
  }

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  demo::HttpServer server(demo::HandleRequest);
  if (sdk::Error err = server.Start("127.0.0.1", port); !err.Ok()) {
    std::fprintf(stderr, "demo-asset-server: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  std::fprintf(stderr, "demo-asset-server: listening on http://127.0.0.1:%u%s\n",
               static_cast<unsigned>(server.Port()), std::string(demo::kQueryPath).c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::fprintf(stderr, "demo-asset-server: %s, stopping\n", strsignal(sig));
  server.Stop();
  return 0;
}
