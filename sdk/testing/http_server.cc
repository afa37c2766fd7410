#include "sdk/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <algorithm>
#include <cstring>

#include "sdk/httpclient/ascii_internal.h"
#include "sdk/httpclient/status_text.h"

namespace sdk::testing {
namespace {

using sdk::httpclient::internal::EqualFold;
using sdk::httpclient::internal::TrimSpace;

constexpr std::size_t maxHeaderBytes = 64 * 1024;

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// conn reads from and writes to one accepted socket, through TLS when the
// server speaks https; every wait also watches the server's wake descriptor
// so a stopping server ends it promptly.
class conn {
 public:
  conn(int fd, int wakeFd, SSL_CTX* tls) : fd_(fd), wakeFd_(wakeFd) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    ready_ = false;
    if (ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1) {
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      for (;;) {
        int r = SSL_accept(ssl_);
        if (r == 1) {
          ready_ = true;
          const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
          if (name != nullptr) serverName_ = name;
          resumed_ = SSL_session_reused(ssl_) == 1;
          break;
        }
        if (!waitFor(SSL_get_error(ssl_, r))) break;
      }
    }
    // A refused handshake (the client does not trust the certificate, say)
    // leaves reasons in this thread's error queue that nobody reads.
    ERR_clear_error();
  }
  ~conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  const std::string& serverName() const { return serverName_; }
  bool resumed() const { return resumed_; }

  // ready is false when a TLS handshake failed.
  bool ready() const { return ready_; }

  // fill reads more bytes into buf_; false on end of stream, error or stop.
  bool fill() {
    char chunk[16384];
    if (ssl_ != nullptr) {
      for (;;) {
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n > 0) {
          buf_.append(chunk, static_cast<std::size_t>(n));
          return true;
        }
        if (!waitFor(SSL_get_error(ssl_, n))) return false;
      }
    }
    for (;;) {
      if (!wait(POLLIN)) return false;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
  }

  // line takes one CRLF-terminated line (without the CRLF) off the buffer.
  // A control byte in the line means the peer does not speak HTTP (a TLS
  // hello, say): false at once rather than waiting for a line end.
  bool line(std::string* out) {
    for (std::size_t checked = 0;;) {
      std::size_t end = buf_.find("\r\n");
      std::size_t stop = end == std::string::npos ? buf_.size() : end;
      for (; checked < stop; ++checked) {
        auto c = static_cast<unsigned char>(buf_[checked]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      }
      if (end != std::string::npos) {
        out->assign(buf_, 0, end);
        buf_.erase(0, end + 2);
        return true;
      }
      if (buf_.size() > maxHeaderBytes || !fill()) return false;
    }
  }

  // take removes exactly n bytes from the stream and appends them to *out.
  bool take(std::size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  // write sends data whole. more says that further bytes follow at once, so
  // the kernel holds a short piece back to share a segment with them.
  bool write(std::string_view data, bool more = false) {
    if (ssl_ != nullptr) {
      while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        int n = SSL_write(ssl_, data.data(), chunk);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (!waitFor(SSL_get_error(ssl_, n))) return false;
      }
      return true;
    }
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), flags);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!wait(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // hang waits, reading and dropping whatever arrives, until the client
  // closes the connection or the server stops.
  void hang() {
    while (fill()) buf_.clear();
  }

 private:
  bool wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  // waitFor waits as a TLS call that could not go on asks; false when it
  // failed for good.
  bool waitFor(int sslError) {
    if (sslError == SSL_ERROR_WANT_READ) return wait(POLLIN);
    if (sslError == SSL_ERROR_WANT_WRITE) return wait(POLLOUT);
    return false;
  }

  const int fd_;
  const int wakeFd_;
  SSL* ssl_ = nullptr;
  bool ready_ = true;
  std::string serverName_;
  bool resumed_ = false;
  std::string buf_;
};

bool parseSize(std::string_view text, int base, std::size_t* out) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// readRequest reads one request; false when the connection ended before a
// whole request or the bytes are not HTTP.
bool readRequest(conn* c, Request* req) {
  std::string line;
  do {
    if (!c->line(&line)) return false;
  } while (line.empty());  // tolerate blank lines between requests
  req->RequestLine = line;
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->Method = line.substr(0, sp1);
  req->Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req->Version = line.substr(sp2 + 1);
  if (req->Version.rfind("HTTP/", 0) != 0) return false;

  for (;;) {
    if (!c->line(&line)) return false;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    req->Headers.emplace_back(line.substr(0, colon),
                              std::string(TrimSpace(std::string_view(line).substr(colon + 1))));
  }

  if (auto expect = req->Header("Expect"); expect && EqualFold(*expect, "100-continue")) {
    if (!c->write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }

  if (auto te = req->Header("Transfer-Encoding"); te && EqualFold(*te, "chunked")) {
    req->Chunked = true;
    for (;;) {
      if (!c->line(&line)) return false;
      std::string_view sizeText = line;
      sizeText = sizeText.substr(0, sizeText.find(';'));
      std::size_t size = 0;
      if (!parseSize(sizeText, 16, &size)) return false;
      if (size == 0) break;
      std::string crlf;
      if (!c->take(size, &req->Body) || !c->take(2, &crlf) || crlf != "\r\n") return false;
    }
    do {  // trailer section
      if (!c->line(&line)) return false;
    } while (!line.empty());
    return true;
  }
  if (auto length = req->Header("Content-Length")) {
    std::size_t size = 0;
    if (!parseSize(*length, 10, &size)) return false;
    return c->take(size, &req->Body);
  }
  return true;
}

std::string_view replyBody(const Reply& reply) {
  return reply.SharedBody ? std::string_view(*reply.SharedBody) : std::string_view(reply.Body);
}

// renderHead gives the status line and headers of a normal reply, up to and
// including the blank line; the body is written after it as it stands.
std::string renderHead(const Reply& reply) {
  std::string_view reason = sdk::httpclient::StatusText(reply.Status);
  std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " +
                    std::string(reason.empty() ? "Unknown" : reason) + "\r\n";
  for (const auto& h : reply.Headers) out += h.first + ": " + h.second + "\r\n";
  if (!hasHeader(reply.Headers, "Content-Length") &&
      !hasHeader(reply.Headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(replyBody(reply).size()) + "\r\n";
  }
  if (reply.Then == Reply::End::Close && !hasHeader(reply.Headers, "Connection")) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (EqualFold(h.first, name)) return h.second;
  }
  return std::nullopt;
}

std::size_t Request::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : Headers) {
    if (EqualFold(h.first, name)) ++n;
  }
  return n;
}

Reply Reply::Make(int status, std::string body, HeaderList headers) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

Reply Reply::Shared(int status, std::shared_ptr<const std::string> body, HeaderList headers) {
  Reply r;
  r.Status = status;
  r.SharedBody = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

Reply Reply::RawBytes(std::string bytes, End then) {
  Reply r;
  r.Raw = std::move(bytes);
  r.Then = then;
  return r;
}

sdk::Result<std::unique_ptr<HttpServer>> HttpServer::StartTls(std::string_view certPem,
                                                              std::string_view keyPem,
                                                              Handler handler,
                                                              std::string_view clientCAPem) {
  // OpenSSL writes to the socket with write(), which raises SIGPIPE when the
  // client has gone (a handshake the client broke off, say): the test
  // process must not die of it.
  static const bool sigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_server_method()),
                                                   SSL_CTX_free);
  auto bio = [](std::string_view pem) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  };
  auto certBio = bio(certPem);
  auto keyBio = bio(keyPem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  const bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1;
  ERR_clear_error();
  if (!ok) return sdk::Error::Make("TLS set-up: certificate or key does not load");
  // Sessions may be resumed, also with client certificates required.
  static const unsigned char sessionContext[] = "sdk-testing";
  SSL_CTX_set_session_id_context(ctx.get(), sessionContext, sizeof sessionContext - 1);
  if (!clientCAPem.empty()) {
    auto caBio = bio(clientCAPem);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int loaded = 0;
    while (X509* ca = caBio ? PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr) : nullptr) {
      loaded += X509_STORE_add_cert(store, ca);
      X509_free(ca);
    }
    ERR_clear_error();
    if (loaded == 0) return sdk::Error::Make("TLS set-up: no client CA certificate loads");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return start(std::move(handler), std::move(ctx));
}

sdk::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Handler handler) {
  return start(std::move(handler), {nullptr, SSL_CTX_free});
}

sdk::Result<std::unique_ptr<HttpServer>> HttpServer::start(
    Handler handler, std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sdk::Error::Make(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    sdk::Error err = sdk::Error::Make(std::string("listen on 127.0.0.1: ") + std::strerror(errno));
    ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    sdk::Error err = sdk::Error::Make(std::string("eventfd: ") + std::strerror(errno));
    ::close(fd);
    return err;
  }
  std::unique_ptr<HttpServer> server(
      new HttpServer(fd, wake, ntohs(addr.sin_port), std::move(handler), tls.release()));
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

HttpServer::HttpServer(int listenFd, int wakeFd, uint16_t port, Handler handler, SSL_CTX* tls)
    : listenFd_(listenFd), wakeFd_(wakeFd), port_(port), tls_(tls), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  uint64_t one = 1;
  // The descriptor is fresh and never read, so this write cannot fail in a
  // way worth reporting from a destructor.
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(connectionThreads_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string HttpServer::URL() const {
  if (tls_ != nullptr) return "https://localhost:" + std::to_string(port_);
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

Handler HttpServer::handler() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handler_;
}

std::vector<Request> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int HttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void HttpServer::acceptLoop() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    int id = ++connections_;
    connectionThreads_.emplace_back([this, fd, id] { serveConnection(fd, id); });
  }
}

void HttpServer::serveConnection(int fd, int connectionId) {
  conn c(fd, wakeFd_, tls_);
  if (!c.ready()) return;
  for (;;) {
    Request req;
    req.ConnectionId = connectionId;
    req.ServerName = c.serverName();
    req.TlsResumed = c.resumed();
    if (!readRequest(&c, &req)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    Handler h = handler();
    Reply reply = h ? h(req) : Reply::Make(200, "");
    // The body is written from where it lies: copying a large canned body
    // into one buffer with the head would cost more than the exchange.
    // A head without a body must not be held back for bytes that never come
    // (the kernel would wait 200 ms for them).
    const std::string_view body = reply.Raw ? std::string_view() : replyBody(reply);
    const bool written = reply.Raw ? c.write(*reply.Raw)
                                   : c.write(renderHead(reply), /*more=*/!body.empty()) &&
                                         c.write(body);
    if (!written) return;
    switch (reply.Then) {
      case Reply::End::Close:
        return;
      case Reply::End::Hang:
        c.hang();
        return;
      case Reply::End::KeepAlive:
        break;
    }
    if (auto connection = req.Header("Connection"); connection && EqualFold(*connection, "close")) {
      return;
    }
  }
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace sdk::testing
