// HttpServer is a small HTTP/1.1 server on 127.0.0.1 for tests, the C++
// counterpart of Go's httptest.NewServer. It records every request it reads
// and answers each with whatever the test's handler returns: a normal reply,
// or raw bytes written as they stand, after which the connection may be kept
// for further requests, closed at once (a reply cut off mid-body) or held open
// without a further byte until the server stops (a reply that never ends).
//
// Threads: one thread accepts connections and each connection is served on a
// thread of its own, so the handler may run on several threads at once and
// must be safe for that. Requests() and the other accessors may be called from
// any thread at any time: the record is kept under a mutex and handed out as
// a copy. The destructor stops every thread promptly, hung replies included.
#ifndef SDK_TESTING_HTTP_SERVER_H_
#define SDK_TESTING_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace sdk::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Request is one request as read off the wire.
struct Request {
  std::string RequestLine;  // e.g. "POST /a HTTP/1.1", without the line end
  std::string Method;       // "POST"
  std::string Target;       // "/a", or "http://host/a" when sent to a proxy
  std::string Version;      // "HTTP/1.1"
  HeaderList Headers;       // in the order received; names as sent, values without surrounding blanks
  std::string Body;         // after undoing a chunked transfer coding
  bool Chunked = false;     // the body came with Transfer-Encoding: chunked
  int ConnectionId = 0;     // 1 for the first connection accepted, 2 for the next, ...
  std::string ServerName;   // the TLS server name (SNI) the client sent; empty without one
  bool TlsResumed = false;  // the connection's TLS handshake resumed an earlier session

  // Header returns the value of the first header called name (any letter
  // case), or nullopt when there is none.
  std::optional<std::string> Header(std::string_view name) const;
  // HeaderCount returns how many headers are called name (any letter case).
  std::size_t HeaderCount(std::string_view name) const;
};

// Reply is what the handler answers with.
struct Reply {
  // What happens to the connection once the reply's bytes are written.
  enum class End {
    KeepAlive,  // serve the next request on it (unless the request said Connection: close)
    Close,      // close it at once
    Hang,       // keep it open and silent until the client goes or the server stops
  };

  int Status = 200;
  HeaderList Headers;  // Content-Length is added unless given here or Transfer-Encoding is
  std::string Body;
  // When set, sent as the body instead of Body, without being copied: for a
  // large canned body answered many times (benchmarks).
  std::shared_ptr<const std::string> SharedBody;
  // When set, these bytes are written as they stand instead of Status,
  // Headers and Body.
  std::optional<std::string> Raw;
  End Then = End::KeepAlive;

  // Make returns a normal reply.
  static Reply Make(int status, std::string body, HeaderList headers = {});
  // Shared returns a normal reply whose body is *body, shared, not copied.
  static Reply Shared(int status, std::shared_ptr<const std::string> body, HeaderList headers = {});
  // RawBytes returns a reply whose bytes are written as given, then `then`.
  static Reply RawBytes(std::string bytes, End then);
};

using Handler = std::function<Reply(const Request&)>;

class HttpServer {
 public:
  // Start listens on 127.0.0.1 on a port the system chooses and serves on
  // background threads. A null handler answers every request with an empty
  // 200 reply. Fails when the socket cannot be set up.
  static sdk::Result<std::unique_ptr<HttpServer>> Start(Handler handler = nullptr);
  // StartTls is Start for https: every connection is served through TLS with
  // the given certificate and private key (PEM). URL() then names the host
  // "localhost", the name such test certificates are made out to. A client
  // that refuses the handshake is simply dropped. With clientCAPem, a
  // client must present a certificate issued by (or being) one of those
  // certificates, or the handshake fails.
  static sdk::Result<std::unique_ptr<HttpServer>> StartTls(std::string_view certPem,
                                                           std::string_view keyPem,
                                                           Handler handler = nullptr,
                                                           std::string_view clientCAPem = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops accepting, ends every connection (hung ones included) and joins all
  // threads.
  ~HttpServer();

  uint16_t Port() const { return port_; }
  // URL returns "http://127.0.0.1:<port>" ("https://localhost:<port>" for
  // a server made by StartTls).
  std::string URL() const;

  // SetHandler replaces the handler for requests read from now on.
  void SetHandler(Handler handler);

  // Requests returns a copy of every request read so far, in the order they
  // were read.
  std::vector<Request> Requests() const;
  // ConnectionCount returns how many connections were accepted so far.
  int ConnectionCount() const;

 private:
  HttpServer(int listenFd, int wakeFd, uint16_t port, Handler handler, SSL_CTX* tls);
  static sdk::Result<std::unique_ptr<HttpServer>> start(
      Handler handler, std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls);
  void acceptLoop();
  void serveConnection(int fd, int connectionId);
  Handler handler() const;

  const int listenFd_;
  const int wakeFd_;  // readable once the server is stopping
  const uint16_t port_;
  SSL_CTX* const tls_;  // owned; null for plain http

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  int connections_ = 0;
  std::vector<std::thread> connectionThreads_;

  std::thread acceptThread_;
};

// Gzip returns data compressed in the gzip format, for replies sent with
// Content-Encoding: gzip. Returns an empty text only when zlib cannot get
// memory for its state.
std::string Gzip(std::string_view data);

}  // namespace sdk::testing

#endif  // SDK_TESTING_HTTP_SERVER_H_
