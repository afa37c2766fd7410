#include "tools/demo-asset-server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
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

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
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

HttpServer::~HttpServer() { Stop(); }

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
      sendAll(fd, render(plain(503, "too many connections"), false));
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
  const int fd = conn->Fd;
  std::string buf;
  char chunk[8192];
  auto fill = [&]() {
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (true) {
    size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes) {
        sendAll(fd, render(plain(431, "header too large"), false));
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
      sendAll(fd, render(plain(400, "bad request line"), false));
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
      std::string name = lower(std::string(header.substr(0, colon)));
      std::string value = trim(header.substr(colon + 1));
      if (name == "content-length") {
        auto res = std::from_chars(value.data(), value.data() + value.size(), contentLength);
        if (res.ec != std::errc() || res.ptr != value.data() + value.size()) {
          sendAll(fd, render(plain(400, "bad Content-Length"), false));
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
      sendAll(fd, render(plain(411, "send a Content-Length"), false));
      conn->Done = true;
      return;
    }
    if (contentLength > kMaxBodyBytes) {
      sendAll(fd, render(plain(413, "request body too large"), false));
      conn->Done = true;
      return;
    }
    buf.erase(0, headerEnd + 4);
    if (expectContinue && buf.size() < contentLength) {
      sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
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
    if (!sendAll(fd, render(reply, keepAlive)) || !keepAlive) {
      conn->Done = true;
      return;
    }
  }
}

}  // namespace demo
