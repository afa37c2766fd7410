#include "tools/demo-asset-server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "tools/demo-asset-server/handler.h"

namespace demo {
namespace {

// A raw HTTP client on 127.0.0.1, so the test sees exactly what is sent.
class client {
 public:
  explicit client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval t{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(fd_, data.data(), data.size(), 0));
  }

  // Reads one reply: status line, headers, Content-Length body.
  std::string reply(int* status) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    std::string head = buf_.substr(0, end);
    *status = std::stoi(head.substr(9, 3));
    size_t cl = head.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    buf_.erase(0, end + 4);
    while (buf_.size() < len) {
      if (!fill()) return "";
    }
    std::string body = buf_.substr(0, len);
    buf_.erase(0, len);
    return body;
  }

  // True when the server ended the connection (closed or reset it), false
  // when it is still open after the receive timeout.
  bool endedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

class DemoServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start("127.0.0.1", 0).Ok()); }
  HttpServer server_{HandleRequest};
};

TEST_F(DemoServerTest, AnswersQueriesOnAKeptAliveConnection) {
  client c(server_.Port());
  ASSERT_TRUE(c.connected());
  const std::string query =
      R"({"QueryAsset":"boiler","QueryStyle":"","RefId":"A","Start":1700000000,"End":1700003600})";
  int status = 0;
  c.send(post("/grafana/api/query2", query));
  std::string first = c.reply(&status);
  EXPECT_EQ(200, status);
  EXPECT_EQ(0u, first.find("[{\"Refid\":\"A\",\"Target\":\"Boiler 1 temperature\""));
  // libcurl sends the head first and waits for "100 Continue".
  const std::string second = post("/grafana/api/query2", query, "Expect: 100-continue\r\n");
  c.send(second.substr(0, second.size() - query.size()));
  c.reply(&status);
  EXPECT_EQ(100, status);
  c.send(query);
  EXPECT_TRUE(first == c.reply(&status));
  EXPECT_EQ(200, status);
}

TEST_F(DemoServerTest, ErrorReplies) {
  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  const Case cases[] = {
      {"other path", post("/grafana/api/query", "{}"), 404},
      {"doubled slash", post("//grafana/api/query2", "{}"), 404},
      {"GET on the query path", "GET /grafana/api/query2 HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"body not JSON", post("/grafana/api/query2", "{\"Start\":"), 400},
      {"Start not an integer", post("/grafana/api/query2", "{\"Start\":1.5}"), 400},
      {"chunked body", "POST /grafana/api/query2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"body too large", "POST /grafana/api/query2 HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(server_.Port());
    ASSERT_TRUE(cl.connected());
    cl.send(c.request);
    int status = 0;
    std::string body = cl.reply(&status);
    EXPECT_EQ(c.want, status);
    if (c.want == 400) {
      EXPECT_EQ(0u, body.find("{\"error\":\"request body: "));
    }
  }
}

TEST_F(DemoServerTest, StopCutsIdleConnections) {
  client c(server_.Port());
  ASSERT_TRUE(c.connected());
  c.send("POST /grafana/api/query2 HTTP/1.1\r\n");  // a request that never ends
  server_.Stop();
  EXPECT_TRUE(c.endedByPeer());
  client late(server_.Port());
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace demo
