// A small HTTP/1.1 server on a loopback TCP port, enough for the demo asset
// server: requests with a Content-Length body (up to 1 MiB), keep-alive,
// "Expect: 100-continue", one thread per connection (at most 32 at once),
// plain http or, after UseTls, https with an optional client certificate.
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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace demo {

struct HttpRequest {
  std::string Method;
  std::string Path;  // the request target as sent
  // In the order received; names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // Header returns the value of the first header called name (any letter
  // case), or null when there is none.
  const std::string* Header(std::string_view name) const;
};

// TlsFiles names the PEM files for serving https.
struct TlsFiles {
  std::string CertFile;      // the server's certificate, any chain after it
  std::string KeyFile;       // its private key, not encrypted
  std::string ClientCAFile;  // when set: clients must present a certificate issued by one of these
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

  // UseTls makes the server speak https from Start on. Fails, naming the
  // file, when a file cannot be read, holds no certificate or key, or the key
  // does not match the certificate. Called before Start.
  sdk::Error UseTls(const TlsFiles& files);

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
  SSL_CTX* tls_ = nullptr;  // owned; null for plain http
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
