#include "tools/demo-asset-server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "sdk/base/ascii.h"

namespace demo {

namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kMaxConnections = 32;
constexpr int kIdleSeconds = 30;

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(std::string_view s) { return std::string(sdk::TrimSpace(s)); }

std::string render(const HttpReply& reply, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " + StatusText(reply.Status) +
                    "\r\nContent-Type: " + reply.ContentType +
                    "\r\nContent-Length: " + std::to_string(reply.Body.size()) +
                    (keepAlive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n";
  out += reply.Body;
  return out;
}

HttpReply plain(int status, const std::string& text) {
  return HttpReply{status, "text/plain; charset=utf-8", text + "\n"};
}

// lastTlsError takes the reason of the newest OpenSSL error off this
// thread's queue and clears the rest.
std::string lastTlsError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown reason";
}

// stream reads and writes one accepted socket, through TLS when the server
// speaks https. The socket blocks, with the idle timeouts set on accept.
class stream {
 public:
  stream(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) {
      // A client without a certificate, or one that does not trust ours,
      // ends here; say why, as the person running the demo wants to know.
      std::fprintf(stderr, "TLS handshake refused: %s\n", lastTlsError().c_str());
      failed_ = true;
    }
  }
  ~stream() {
    if (ssl_ == nullptr) return;
    // Say goodbye properly, so the client sees an end rather than a cut.
    if (!failed_ && SSL_shutdown(ssl_) < 0) ERR_clear_error();
    SSL_free(ssl_);
  }
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // ready is false when the TLS handshake failed.
  bool ready() const { return !failed_; }

  // read appends what arrives next to *buf; false at the end of the stream,
  // on an error or after the idle timeout.
  bool read(std::string* buf) {
    char chunk[8192];
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) ERR_clear_error();
    } else {
      do {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool write(const std::string& data) {
    if (ssl_ == nullptr) return sendAll(fd_, data);
    size_t sent = 0;
    while (sent < data.size()) {
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data() + sent, data.size() - sent, &written) != 1) {
        ERR_clear_error();
        return false;
      }
      sent += written;
    }
    return true;
  }

 private:
  const int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (sdk::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

HttpServer::HttpServer(HttpHandler handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  Stop();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

sdk::Error HttpServer::UseTls(const TlsFiles& files) {
  // OpenSSL's own word for a file that cannot be opened is "system lib".
  for (const std::string* path : {&files.CertFile, &files.KeyFile, &files.ClientCAFile}) {
    if (path->empty() && path == &files.ClientCAFile) continue;
    FILE* f = std::fopen(path->c_str(), "rb");
    if (f == nullptr) {
      return sdk::Error::Make("cannot read \"" + *path + "\": " + std::strerror(errno));
    }
    std::fclose(f);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return sdk::Error::Make("TLS: " + lastTlsError());
  auto fail = [ctx](const std::string& what) {
    SSL_CTX_free(ctx);
    return sdk::Error::Make(what + ": " + lastTlsError());
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, files.CertFile.c_str()) != 1) {
    return fail("TLS certificate \"" + files.CertFile + "\"");
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, files.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      return fail("TLS key \"" + files.KeyFile + "\" does not match the certificate");
    }
    return fail("TLS key \"" + files.KeyFile + "\"");
  }
  if (!files.ClientCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.ClientCAFile.c_str(), nullptr) != 1) {
      return fail("client CA \"" + files.ClientCAFile + "\"");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // OpenSSL writes with write(), which raises SIGPIPE when a client has
  // gone; a server must not die of that.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  tls_ = ctx;
  return sdk::Error();
}

sdk::Error HttpServer::Start(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return sdk::Error::Make("not an IPv4 address: " + host);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sdk::Error::Make(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    sdk::Error err = sdk::Error::Make("listen on " + host + ":" + std::to_string(port) + ": " +
                            std::strerror(errno));
    ::close(fd);
    return err;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    const int err = errno;  // before close, which may change it
    ::close(fd);
    return sdk::Error::Make(std::string("pipe: ") + std::strerror(err));
  }
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return sdk::Error();
}

void HttpServer::Stop() {
  if (listenFd_ < 0) return;
  char byte = 0;
  while (::write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& conn : connections_) ::shutdown(conn->Fd, SHUT_RDWR);
  }
  reap(true);
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = -1;
}

void HttpServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    reap(false);
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (connections_.size() >= kMaxConnections) {
      // A TLS client would not read a plain reply.
      if (tls_ == nullptr) sendAll(fd, render(plain(503, "too many connections"), false));
      ::close(fd);
      continue;
    }
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    auto conn = std::make_unique<connection>();
    conn->Fd = fd;
    connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    raw->Thread = std::thread([this, raw] { serve(raw); });
  }
}

void HttpServer::reap(bool all) {
  std::list<std::unique_ptr<connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->Done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : finished) {
    if (conn->Thread.joinable()) conn->Thread.join();
    ::close(conn->Fd);
  }
}

void HttpServer::serve(connection* conn) {
  stream io(conn->Fd, tls_);
  if (!io.ready()) {
    conn->Done = true;
    return;
  }
  std::string buf;
  auto fill = [&]() { return io.read(&buf); };
  while (true) {
    size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes) {
        io.write(render(plain(431, "header too large"), false));
        conn->Done = true;
        return;
      }
      if (!fill()) {
        conn->Done = true;
        return;
      }
    }
    HttpRequest req;
    std::string_view head(buf.data(), headerEnd);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      io.write(render(plain(400, "bad request line"), false));
      conn->Done = true;
      return;
    }
    req.Method = std::string(line.substr(0, sp1));
    req.Path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const bool http10 = line.substr(sp2 + 1) == "HTTP/1.0";
    bool keepAlive = !http10;
    size_t contentLength = 0;
    bool expectContinue = false;
    bool chunked = false;
    size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view header = head.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = header.find(':');
      if (colon == std::string_view::npos) continue;
      req.Headers.emplace_back(std::string(header.substr(0, colon)),
                               trim(header.substr(colon + 1)));
      const std::string name = lower(req.Headers.back().first);
      const std::string& value = req.Headers.back().second;
      if (name == "content-length") {
        auto res = std::from_chars(value.data(), value.data() + value.size(), contentLength);
        if (res.ec != std::errc() || res.ptr != value.data() + value.size()) {
          io.write(render(plain(400, "bad Content-Length"), false));
          conn->Done = true;
          return;
        }
      } else if (name == "connection") {
        std::string v = lower(value);
        if (v == "close") keepAlive = false;
        if (v == "keep-alive") keepAlive = true;
      } else if (name == "expect") {
        expectContinue = lower(value) == "100-continue";
      } else if (name == "transfer-encoding") {
        chunked = true;
      }
    }
    if (chunked) {
      io.write(render(plain(411, "send a Content-Length"), false));
      conn->Done = true;
      return;
    }
    if (contentLength > kMaxBodyBytes) {
      io.write(render(plain(413, "request body too large"), false));
      conn->Done = true;
      return;
    }
    buf.erase(0, headerEnd + 4);
    if (expectContinue && buf.size() < contentLength) {
      io.write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (buf.size() < contentLength) {
      if (!fill()) {
        conn->Done = true;
        return;
      }
    }
    req.Body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);
    HttpReply reply = handler_(req);
    if (!io.write(render(reply, keepAlive)) || !keepAlive) {
      conn->Done = true;
      return;
    }
  }
}

}  // namespace demo
