#include "sdk/testing/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>

namespace sdk::testing {
namespace {

// rawClient speaks bytes to the server over one connection.
class rawClient {
 public:
  explicit rawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~rawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd_, bytes.data(), bytes.size(), 0));
  }
  // readUntil reads until the received text contains want, the peer closes
  // or five seconds pass; returns everything read.
  std::string readUntil(const std::string& want) {
    while (got_.find(want) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // readToEnd reads until the peer closes (or five seconds pass); true when
  // it closed.
  bool readToEnd() {
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

std::unique_ptr<HttpServer> start(Handler h = nullptr) {
  auto server = HttpServer::Start(std::move(h));
  EXPECT_TRUE(server.Ok()) << server.error().Message();
  return server.Ok() ? std::move(server).value() : nullptr;
}

TEST(HttpServer, RecordsRequestsOnOneKeptAliveConnection) {
  auto server = start([](const Request& req) {
    return Reply::Make(201, "echo:" + req.Body, {{"X-Seen", req.Method}});
  });
  ASSERT_TRUE(server);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(server->Port()), server->URL());

  rawClient c(server->Port());
  ASSERT_TRUE(c.connected());
  c.send("POST /a//b?x=1 HTTP/1.1\r\nHost: h\r\nx-Lower:  spaced value \r\nContent-Length: 5\r\n"
         "\r\nhello");
  c.readUntil("echo:hello");
  c.send("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
         "Trailer: x\r\n\r\n");
  std::string got = c.readUntil("echo:abcde");

  EXPECT_NE(std::string::npos,
            got.find("HTTP/1.1 201 Created\r\nX-Seen: POST\r\nContent-Length: 10\r\n\r\n"
                     "echo:hello"));
  EXPECT_NE(std::string::npos, got.find("echo:abcde"));

  std::vector<Request> reqs = server->Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("POST /a//b?x=1 HTTP/1.1", reqs[0].RequestLine);
  EXPECT_EQ("POST", reqs[0].Method);
  EXPECT_EQ("/a//b?x=1", reqs[0].Target);
  EXPECT_EQ("HTTP/1.1", reqs[0].Version);
  HeaderList want = {{"Host", "h"}, {"x-Lower", "spaced value"}, {"Content-Length", "5"}};
  EXPECT_EQ(want, reqs[0].Headers);
  EXPECT_EQ("spaced value", reqs[0].Header("X-LOWER").value_or("absent"));
  EXPECT_FALSE(reqs[0].Header("Content-Type").has_value());
  EXPECT_EQ("hello", reqs[0].Body);
  EXPECT_FALSE(reqs[0].Chunked);

  EXPECT_EQ("abcde", reqs[1].Body);
  EXPECT_TRUE(reqs[1].Chunked);
  EXPECT_EQ(reqs[0].ConnectionId, reqs[1].ConnectionId);
  EXPECT_EQ(1, server->ConnectionCount());
}

TEST(HttpServer, SendsASharedBodyWholeOnEveryReply) {
  // Larger than a socket buffer, so the body goes out in many sends.
  std::string text(3 << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  auto body = std::make_shared<const std::string>(text);
  auto server = start([body](const Request&) {
    return Reply::Shared(200, body, {{"Content-Type", "application/json"}});
  });
  ASSERT_TRUE(server);

  rawClient c(server->Port());
  ASSERT_TRUE(c.connected());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(text.size()) + "\r\n\r\n";
  c.send("GET /1 HTTP/1.1\r\n\r\n");
  c.send("GET /2 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.readToEnd());
  EXPECT_EQ(head + text + head + text, c.got());
  EXPECT_EQ(text, *body) << "the shared body is left as it was";
}

TEST(HttpServer, GivesEachConnectionItsOwnId) {
  auto server = start();
  ASSERT_TRUE(server);
  for (int i = 0; i < 2; ++i) {
    rawClient c(server->Port());
    c.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.readToEnd()) << "the server closes after Connection: close";
    EXPECT_NE(std::string::npos, c.got().find("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"));
  }
  std::vector<Request> reqs = server->Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(1, reqs[0].ConnectionId);
  EXPECT_EQ(2, reqs[1].ConnectionId);
}

TEST(HttpServer, WritesRawRepliesAndClosesWhenAsked) {
  auto server = start([](const Request&) {
    return Reply::RawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", Reply::End::Close);
  });
  ASSERT_TRUE(server);
  rawClient c(server->Port());
  c.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.readToEnd());
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", c.got());
}

TEST(HttpServer, StopsPromptlyWhileAReplyHangs) {
  auto server = start([](const Request&) {
    return Reply::RawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnever", Reply::End::Hang);
  });
  ASSERT_TRUE(server);
  rawClient c(server->Port());
  c.send("GET / HTTP/1.1\r\n\r\n");
  c.readUntil("never");
  EXPECT_EQ(1u, server->Requests().size());
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(c.readToEnd()) << "the hung connection is closed when the server stops";
}

TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
  auto server = start();
  ASSERT_TRUE(server);
  rawClient c(server->Port());
  c.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  c.readUntil("100 Continue\r\n\r\n");
  c.send("ok");
  std::string got = c.readUntil("Content-Length: 0\r\n\r\n");
  EXPECT_EQ(0u, got.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  ASSERT_EQ(1u, server->Requests().size());
  EXPECT_EQ("ok", server->Requests()[0].Body);
}

TEST(HttpServer, DropsBytesThatAreNotHttp) {
  auto server = start();
  ASSERT_TRUE(server);
  rawClient c(server->Port());
  c.send("\x16\x03\x01 not a request line\r\n\r\n");
  EXPECT_TRUE(c.readToEnd());
  EXPECT_EQ("", c.got());
  EXPECT_TRUE(server->Requests().empty());
}

TEST(Gzip, RoundTripsThroughZlib) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string packed = Gzip(text);
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ('\x1f', packed[0]);
  EXPECT_EQ('\x8b', packed[1]);
  EXPECT_LT(packed.size(), text.size());

  std::string out(text.size() + 16, '\0');
  z_stream zs{};
  ASSERT_EQ(Z_OK, inflateInit2(&zs, 15 + 16));
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(text, out);
}

}  // namespace
}  // namespace sdk::testing
