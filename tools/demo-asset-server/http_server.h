// A small HTTP/1.1 server on a loopback TCP port, enough for the demo asset
// server: requests with a Content-Length body (up to 1 MiB), keep-alive,
// "Expect: 100-continue", one thread per connection (at most 32 at once).
//
// Start() and Stop() are called from one thread; the handler runs on the
// connection threads, several at once.
#ifndef TOOLS_DEMO_ASSET_SERVER_HTTP_SERVER_H_
#define TOOLS_DEMO_ASSET_SERVER_HTTP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/base/error.h"

namespace demo {

struct HttpRequest {
  std::string Method;
  std::string Path;  // the request target as sent
  std::string Body;
};

struct HttpReply {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Start listens on host:port (port 0: any free one) and serves in the
  // background. Fails when the address cannot be bound.
  sdk::Error Start(const std::string& host, uint16_t port);

  // The port listened on; 0 before Start.
  uint16_t Port() const { return port_; }

  // Stop closes the listener, cuts open connections and waits for their
  // threads. Safe to call more than once.
  void Stop();

 private:
  struct connection {
    int Fd = -1;
    std::thread Thread;
    std::atomic<bool> Done{false};
  };

  void acceptLoop();
  void serve(connection* conn);
  void reap(bool all);

  HttpHandler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<std::unique_ptr<connection>> connections_;
};

// StatusText returns the reason phrase for the codes this server sends.
const char* StatusText(int status);

}  // namespace demo

#endif  // TOOLS_DEMO_ASSET_SERVER_HTTP_SERVER_H_
