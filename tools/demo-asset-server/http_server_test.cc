#include "tools/demo-asset-server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "sdk/httpclient/client.h"
#include "sdk/tls/autotls.h"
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

TEST(DemoServerRequiredHeader, RefusesRequestsWithoutTheValue) {
  HttpServer server(RequireHeader("X-Api-Key", "k3y", HandleRequest));
  ASSERT_TRUE(server.Start("127.0.0.1", 0).Ok());
  struct Case {
    const char* name;
    const char* header;
    int want;
  };
  const Case cases[] = {
      {"none", "", 401},
      {"another value", "X-Api-Key: k3\r\n", 401},
      {"a longer value", "X-Api-Key: k3yy\r\n", 401},
      {"another header", "X-Api-Token: k3y\r\n", 401},
      {"the value", "X-Api-Key: k3y\r\n", 200},
      {"any letter case, blanks around", "x-api-KEY:   k3y \r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(server.Port());
    ASSERT_TRUE(cl.connected());
    cl.send(post("/grafana/api/query2", "{}", c.header));
    int status = 0;
    const std::string body = cl.reply(&status);
    EXPECT_EQ(c.want, status);
    if (c.want == 401) {
      EXPECT_EQ(R"({"error":"send the X-Api-Key header with the right value"})", body);
    }
  }
}

class DemoServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/demo_tls_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    for (const char* name : {"server", "client", "stranger"}) {
      sdk::Result<sdk::tls::Certificate> cert = sdk::tls::GenerateCertificate();
      ASSERT_TRUE(cert.Ok()) << cert.error().Message();
      std::ofstream(file(name, "pem")) << cert->CertPem;
      std::ofstream(file(name, "key")) << cert->KeyPem;
      pems_[name] = *cert;
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const char* ext) const {
    return dir_ + "/" + name + "." + ext;
  }

  std::string dir_;
  std::map<std::string, sdk::tls::Certificate> pems_;
};

TEST_F(DemoServerTlsTest, RequiresAClientCertificateIssuedByTheClientCA) {
  HttpServer server(HandleRequest);
  ASSERT_TRUE(
      server.UseTls({file("server", "pem"), file("server", "key"), file("client", "pem")}).Ok());
  ASSERT_TRUE(server.Start("127.0.0.1", 0).Ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) +
                          std::string(kQueryPath);
  struct Case {
    const char* name;
    const char* cert;  // the client's, or null
    sdk::httpclient::Outcome want;
  };
  const Case cases[] = {
      {"none", nullptr, sdk::httpclient::Outcome::TransportError},
      {"of another CA", "stranger", sdk::httpclient::Outcome::TransportError},
      {"issued by the client CA", "client", sdk::httpclient::Outcome::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::httpclient::Options opts;
    opts.CACertificates = pems_["server"].CertPem;
    opts.ServerName = "localhost";
    if (c.cert != nullptr) {
      opts.ClientCertificate = pems_[c.cert].CertPem;
      opts.ClientKey = pems_[c.cert].KeyPem;
    }
    sdk::httpclient::Response r = sdk::httpclient::Post(url, "{}", opts);
    EXPECT_EQ(c.want, r.Kind) << r.Err.Message();
    if (c.want == sdk::httpclient::Outcome::Ok) {
      EXPECT_EQ(200, r.StatusCode);
    }
  }
}

TEST_F(DemoServerTlsTest, SetUpFaultsNameTheFile) {
  const std::string none = dir_ + "/none.pem";
  struct Case {
    const char* name;
    TlsFiles files;
    std::string wantInError;
  };
  const Case cases[] = {
      {"no certificate file", {none, file("server", "key"), ""}, "cannot read \"" + none},
      {"a key as certificate", {file("server", "key"), file("server", "key"), ""},
       "TLS certificate \"" + file("server", "key")},
      {"another certificate's key", {file("server", "pem"), file("client", "key"), ""},
       "does not match the certificate"},
      {"no client CA file", {file("server", "pem"), file("server", "key"), none},
       "cannot read \"" + none + "\": No such file"},
      {"a key as client CA", {file("server", "pem"), file("server", "key"), file("server", "key")},
       "client CA \"" + file("server", "key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(HandleRequest);
    sdk::Error err = server.UseTls(c.files);
    ASSERT_FALSE(err.Ok());
    EXPECT_NE(std::string::npos, err.Message().find(c.wantInError)) << err.Message();
  }
}

}  // namespace
}  // namespace demo
