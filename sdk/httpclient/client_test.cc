#include "sdk/httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/testing/http_server.h"
#include "sdk/tls/autotls.h"

namespace sdk::httpclient {
namespace {

using sdk::testing::HttpServer;
using sdk::testing::Reply;
using sdk::testing::Request;
using namespace std::chrono_literals;

std::unique_ptr<HttpServer> startServer(sdk::testing::Handler h = nullptr) {
  auto server = HttpServer::Start(std::move(h));
  EXPECT_TRUE(server.Ok()) << server.error().Message();
  return server.Ok() ? std::move(server).value() : nullptr;
}

Response post(const std::string& url, std::string_view body = R"({"a":1})",
              Options opts = Options()) {
  return Post(url, body, opts);
}

std::string base64(std::string_view in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  ::close(fd);
  return ntohs(addr.sin_port);
}

// envGuard sets environment variables for one test and puts them back.
class envGuard {
 public:
  envGuard() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unset(name);
    }
  }
  ~envGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void expectFailure(const Response& r, Outcome kind, int status, bool haveReply) {
  EXPECT_EQ(OutcomeName(kind), OutcomeName(r.Kind)) << r.Err.Message();
  EXPECT_FALSE(r.Err.Ok());
  EXPECT_EQ(status, r.ErrStatus);
  EXPECT_EQ(haveReply, r.HaveReply);
}

TEST(Post, SendsOnlyTheBodyAndTheNecessaryHeaders) {
  auto server = startServer([](const Request&) { return Reply::Make(200, R"([{"x":1}])"); });
  ASSERT_TRUE(server);
  // The large body is over libcurl's threshold for adding "Expect: 100-continue".
  const std::string large(2 << 20, 'b');
  for (const std::string& body : {std::string(R"({"QueryAsset":"a"})"), large}) {
    SCOPED_TRACE(body.size());
    Response r = post(server->URL() + "/grafana/api/query2", body);
    EXPECT_TRUE(r.Err.Ok()) << r.Err.Message();
    EXPECT_EQ(Outcome::Ok, r.Kind);
    EXPECT_TRUE(r.HaveReply);
    EXPECT_EQ(200, r.StatusCode);
    EXPECT_EQ("200 OK", r.StatusLine);
    EXPECT_EQ(0, r.ErrStatus);
    EXPECT_EQ(R"([{"x":1}])", r.Body.view());

    Request req = server->Requests().back();
    EXPECT_EQ("POST /grafana/api/query2 HTTP/1.1", req.RequestLine);
    EXPECT_EQ(body, req.Body);
    EXPECT_EQ(std::to_string(body.size()), req.Header("Content-Length").value_or("none"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(server->Port()), req.Header("Host").value_or("none"));
    EXPECT_EQ("gzip", req.Header("Accept-Encoding").value_or("none"));
    for (const char* absent : {"Content-Type", "Expect", "User-Agent", "Accept",
                               "Authorization", "Transfer-Encoding"}) {
      EXPECT_FALSE(req.Header(absent).has_value()) << absent << " was sent";
    }
    EXPECT_EQ(3u, req.Headers.size()) << "Host, Content-Length, Accept-Encoding and nothing else";
  }
}

TEST(Post, SendsThePathAsGiven) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const char* paths[] = {"//grafana/api/query2", "/a/../b/./c//grafana/api/query2",
                         "/x?y=1&z=//w"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    Response r = post(server->URL() + path);
    EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    EXPECT_EQ(path, server->Requests().back().Target);
  }
}

TEST(Post, FollowsRedirectsWithTheRightMethod) {
  struct Case {
    int code;
    const char* wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto server = startServer([&](const Request& req) {
      if (req.Target == "/start") {
        return Reply::Make(c.code, "moving on", {{"Location", "/end"}});
      }
      return Reply::Make(200, "arrived");
    });
    ASSERT_TRUE(server);
    Response r = post(server->URL() + "/start", "payload");
    EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    EXPECT_EQ("arrived", r.Body.view());
    std::vector<Request> reqs = server->Requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("POST", reqs[0].Method);
    EXPECT_EQ("/end", reqs[1].Target);
    EXPECT_EQ(c.wantMethod, reqs[1].Method);
    EXPECT_EQ(c.wantBody ? "payload" : "", reqs[1].Body);
    EXPECT_EQ(c.wantBody, reqs[1].Header("Content-Length").has_value());
  }
}

TEST(Post, KeepsARedirectWithoutATargetAsTheReply) {
  const sdk::testing::HeaderList cases[] = {{}, {{"Location", ""}}};
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.size());
    auto server = startServer([&](const Request&) {
      return Reply::Make(302, "stay here", headers);
    });
    ASSERT_TRUE(server);
    Response r = post(server->URL() + "/q");
    EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    EXPECT_EQ(302, r.StatusCode);
    EXPECT_EQ("stay here", r.Body.view());
    EXPECT_EQ(1u, server->Requests().size());
  }
}

TEST(Post, StopsAfterTenRequestsInARow) {
  auto server = startServer([](const Request& req) {
    std::string next = "/hop" + std::to_string(req.Target.size());
    return Reply::Make(302, "redirect body", {{"Location", next}});
  });
  ASSERT_TRUE(server);
  Response r = post(server->URL() + "/");
  expectFailure(r, Outcome::RedirectLimit, 502, true);
  EXPECT_NE(std::string::npos, r.Err.Message().find("redirect limit")) << r.Err.Message();
  EXPECT_NE(std::string::npos, r.Err.Message().find("10 requests")) << r.Err.Message();
  EXPECT_TRUE(r.Body.empty());
  EXPECT_EQ(302, r.StatusCode);
  EXPECT_EQ("302 Found", r.StatusLine);
  EXPECT_EQ(10u, server->Requests().size());
}

TEST(Post, UndoesGzip) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += R"({"T":)" + std::to_string(i) + "},";
  auto server = startServer([&](const Request&) {
    return Reply::Make(200, sdk::testing::Gzip(text), {{"Content-Encoding", "gzip"}});
  });
  ASSERT_TRUE(server);
  Response r = post(server->URL() + "/q");
  EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
  EXPECT_EQ(text, r.Body.view());
}

TEST(Post, ReusesConnections) {
  auto server = startServer([](const Request& req) { return Reply::Make(200, req.Body); });
  ASSERT_TRUE(server);
  for (int i = 0; i < 5; ++i) {
    Response r = post(server->URL() + "/q", std::to_string(i));
    EXPECT_EQ(std::to_string(i), r.Body.view());
  }
  std::vector<Request> reqs = server->Requests();
  ASSERT_EQ(5u, reqs.size());
  for (const Request& req : reqs) EXPECT_EQ(reqs[0].ConnectionId, req.ConnectionId);
  EXPECT_EQ(1, server->ConnectionCount());
}

TEST(Post, ReusesConnectionsAcrossThreads) {
  auto server = startServer([](const Request& req) { return Reply::Make(200, req.Body); });
  ASSERT_TRUE(server);
  std::atomic<int> good{0};
  auto work = [&](int id) {
    for (int i = 0; i < 10; ++i) {
      std::string body = std::to_string(id) + "/" + std::to_string(i);
      Response r = post(server->URL() + "/q", body);
      if (r.Kind == Outcome::Ok && r.Body.view() == body) ++good;
    }
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  EXPECT_EQ(20, good.load());
  std::set<int> connections;
  for (const Request& req : server->Requests()) connections.insert(req.ConnectionId);
  EXPECT_EQ(20u, server->Requests().size());
  EXPECT_LE(connections.size(), 2u);
  EXPECT_LE(server->ConnectionCount(), 2);
}

// closeWaits counts this machine's TCP connections to 127.0.0.1:port that
// the server closed and the client did not yet (CLOSE_WAIT).
int closeWaits(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
  int count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, st;
    fields >> slot >> local >> peer >> st;
    if (peer == remote && st == "08") ++count;
  }
  return count;
}

TEST(Post, ClosesPooledConnectionsTheServerClosed) {
  // Each reply is kept alive as far as the client knows, and then the
  // server closes the connection; the replies overlap, so that several
  // pooled handles keep a connection each.
  auto closing = startServer([](const Request&) {
    std::this_thread::sleep_for(100ms);
    return Reply::RawBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", Reply::End::Close);
  });
  ASSERT_TRUE(closing);
  std::vector<std::thread> posts;
  for (int i = 0; i < 4; ++i) {
    posts.emplace_back([&] { EXPECT_EQ(Outcome::Ok, post(closing->URL() + "/q").Kind); });
  }
  for (std::thread& t : posts) t.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(closeWaits(closing->Port()), 0) << "the test sees half-closed connections";
  // The next exchange, wherever it goes, closes them all.
  auto other = startServer(nullptr);
  ASSERT_TRUE(other);
  EXPECT_EQ(Outcome::Ok, post(other->URL() + "/q").Kind);
  EXPECT_EQ(0, closeWaits(closing->Port()));
}

TEST(Post, RefusesInvalidUrls) {
  const char* urls[] = {"", "ftp://x/grafana/api/query2", "not a url/grafana/api/query2",
                        "http://", "/grafana/api/query2", "http://host name/x"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    Response r = post(url);
    expectFailure(r, Outcome::InvalidUrl, 500, false);
    EXPECT_NE(std::string::npos, r.Err.Message().find("invalid URL")) << r.Err.Message();
  }
  Response r = post("http://user:s3cret@[::1/x");
  expectFailure(r, Outcome::InvalidUrl, 500, false);
  EXPECT_EQ(std::string::npos, r.Err.Message().find("s3cret")) << r.Err.Message();
  EXPECT_NE(std::string::npos, r.Err.Message().find("user:xxxxx@")) << r.Err.Message();
}

// No error text shows the password, whatever the URL looks like: characters
// a password should have escaped make the URL's parts fall apart differently.
TEST(Post, ErrorTextsNeverShowThePassword) {
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string urls[] = {
      "http://user:se#cret@" + closed + "/q",
      "http://user:se/cret@" + closed + "/q",
      "http://user:se?cret@" + closed + "/q",
      "http://user:sec@ret@" + closed + "/q",
      "http://user:se%23cret@" + closed + "/q",
      "http://user:sec:ret@" + closed + "/q",
      "user:secret@" + closed + "/q",
      "http://user:se#cret@asset.invalid/q",
      "http://user:s#ecret@[::1/q",
  };
  envGuard env;  // no proxy for asset.invalid
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Response r = post(url);
    ASSERT_FALSE(r.Err.Ok());
    for (const char* secret : {"secret", "cret", "se#c", "se/c", "se?c", "sec@", "se%23", "ecret"}) {
      EXPECT_EQ(std::string::npos, r.Err.Message().find(secret)) << r.Err.Message();
    }
  }
}

TEST(Post, ReportsExchangesWithoutAReply) {
  auto server = startServer([](const Request& req) {
    if (req.Target == "/garbage") return Reply::RawBytes("garbage\r\n\r\n", Reply::End::Close);
    if (req.Target == "/silent") return Reply::RawBytes("", Reply::End::Close);
    if (req.Target == "/to-ftp") return Reply::Make(307, "", {{"Location", "ftp://x/"}});
    return Reply::Make(307, "", {{"Location", "http://[::1"}});
  });
  ASSERT_TRUE(server);
  struct Case {
    std::string url;
    const char* cause;
  };
  const Case cases[] = {
      {"http://user:s3cret@127.0.0.1:" + std::to_string(closedPort()) + "/q",
       "connection refused"},
      {"http://asset.invalid/q", "unknown host"},
      {"https://127.0.0.1:" + std::to_string(server->Port()) + "/tls", "TLS failure"},
      {server->URL() + "/garbage", "malformed reply"},
      {server->URL() + "/silent", "connection closed without a reply"},
      {server->URL() + "/to-ftp", "invalid redirect target"},
      {server->URL() + "/to-bad-url", "invalid redirect target"},
  };
  envGuard env;  // no proxy for asset.invalid
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Response r = post(c.url);
    expectFailure(r, Outcome::TransportError, 502, false);
    EXPECT_EQ(0, r.Err.Message().find(c.cause)) << r.Err.Message();
    EXPECT_EQ(std::string::npos, r.Err.Message().find("s3cret")) << r.Err.Message();
    EXPECT_TRUE(r.Body.empty());
  }
}

TEST(Post, KeepsTheBodyOfAnErrorReply) {
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  auto server = startServer([&](const Request& req) {
    if (req.Target == "/custom") {
      return Reply::RawBytes("HTTP/1.1 503 Busy Right Now\r\nContent-Length: 4\r\n\r\nbusy",
                             Reply::End::KeepAlive);
    }
    return Reply::Make(500, html, {{"Content-Type", "text/html"}});
  });
  ASSERT_TRUE(server);
  Response r = post(server->URL() + "/grafana/api/query2");
  expectFailure(r, Outcome::HttpError, 502, true);
  EXPECT_EQ("asset server replied 500 Internal Server Error", r.Err.Message());
  EXPECT_EQ(500, r.StatusCode);
  EXPECT_EQ(html, r.Body.view());

  r = post(server->URL() + "/custom");
  expectFailure(r, Outcome::HttpError, 502, true);
  EXPECT_EQ("asset server replied 503 Busy Right Now", r.Err.Message());
  EXPECT_EQ("busy", r.Body.view());
}

TEST(Post, KeepsWhatArrivedOfACutOffReply) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"short of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
       "partial"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n wo", "hello wo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer([&](const Request&) {
      return Reply::RawBytes(c.raw, Reply::End::Close);
    });
    ASSERT_TRUE(server);
    Response r = post(server->URL() + "/q");
    expectFailure(r, Outcome::CutOff, 502, true);
    EXPECT_EQ(0, r.Err.Message().find("reply cut off")) << r.Err.Message();
    EXPECT_EQ(200, r.StatusCode);
    EXPECT_EQ(c.want, r.Body.view());
  }
}

TEST(Post, TimesOutPromptly) {
  const char* raws[] = {"", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome of it"};
  for (const char* raw : raws) {
    SCOPED_TRACE(raw);
    auto server = startServer([&](const Request&) {
      return Reply::RawBytes(raw, Reply::End::Hang);
    });
    ASSERT_TRUE(server);
    Options opts;
    opts.Timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    Response r = post(server->URL() + "/q", "{}", opts);
    const auto took = std::chrono::steady_clock::now() - start;
    expectFailure(r, Outcome::Timeout, 504, false);
    EXPECT_EQ(0, r.Err.Message().find("timed out after 300 ms")) << r.Err.Message();
    EXPECT_TRUE(r.Body.empty());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(Post, StopsWhenCancelled) {
  auto server = startServer([](const Request&) {
    return Reply::RawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", Reply::End::Hang);
  });
  ASSERT_TRUE(server);
  const auto start = std::chrono::steady_clock::now();
  Options opts;
  // Cancelled once the request is in and the reply hangs: under an emulator
  // on a busy machine the request alone may take longer than 200 ms.
  opts.Cancelled = [&] {
    return !server->Requests().empty() && std::chrono::steady_clock::now() - start > 200ms;
  };
  Response r = post(server->URL() + "/q", "{}", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  expectFailure(r, Outcome::Cancelled, 504, false);
  EXPECT_EQ(0, r.Err.Message().find("cancelled")) << r.Err.Message();
  EXPECT_TRUE(r.Body.empty());
  EXPECT_LT(took, 2s);
  EXPECT_EQ(1u, server->Requests().size());

  opts.Cancelled = [] { return true; };
  r = post(server->URL() + "/q", "{}", opts);
  expectFailure(r, Outcome::Cancelled, 504, false);
  EXPECT_EQ(1u, server->Requests().size()) << "an exchange cancelled before it began sends nothing";
}

TEST(Post, RefusesBodiesOverTheLimit) {
  const std::string exact(1000, 'x');
  const std::string over(1001, 'y');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "64\r\n" + std::string(100, 'z') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    Outcome want;
  };
  const Case cases[] = {
      {"exactly at the limit", Reply::Make(200, exact), Outcome::Ok},
      {"Content-Length over the limit", Reply::Make(200, over), Outcome::TooLarge},
      {"Content-Length over the limit with no body following",
       Reply::RawBytes("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", Reply::End::Hang),
       Outcome::TooLarge},
      {"chunked body over the limit", Reply::RawBytes(chunked, Reply::End::KeepAlive),
       Outcome::TooLarge},
      {"gzip body that unpacks over the limit",
       Reply::Make(200, sdk::testing::Gzip(std::string(5000, 'g')),
                   {{"Content-Encoding", "gzip"}}),
       Outcome::TooLarge},
      {"error reply over the limit", Reply::Make(500, over), Outcome::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer([&](const Request&) { return c.reply; });
    ASSERT_TRUE(server);
    Options opts;
    opts.MaxBodyBytes = 1000;
    opts.Timeout = 10s;
    const auto start = std::chrono::steady_clock::now();
    Response r = post(server->URL() + "/q", "{}", opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    if (c.want == Outcome::Ok) {
      EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
      EXPECT_EQ(exact, r.Body.view());
      continue;
    }
    expectFailure(r, Outcome::TooLarge, 502, false);
    EXPECT_EQ(0, r.Err.Message().find("reply body too large")) << r.Err.Message();
    EXPECT_NE(std::string::npos, r.Err.Message().find("limit of 1000 bytes")) << r.Err.Message();
    EXPECT_TRUE(r.Body.empty());
  }
}

TEST(Post, SendsCredentialsOnlyToTheirOwnHost) {
  auto other = startServer([](const Request&) { return Reply::Make(200, "other"); });
  ASSERT_TRUE(other);
  auto server = startServer([&](const Request& req) {
    if (req.Target == "/to-other") {
      return Reply::Make(307, "", {{"Location", other->URL() + "/landed"}});
    }
    if (req.Target == "/to-localhost") {
      return Reply::Make(307, "", {
          {"Location", "http://localhost:" + std::to_string(other->Port()) + "/landed"}});
    }
    return Reply::Make(200, "home");
  });
  ASSERT_TRUE(server);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server->Port());

  // Credentials from the URL, and credentials from the settings, which win
  // over the URL's.
  Options fromSettings;
  fromSettings.BasicAuth = true;
  fromSettings.BasicAuthUser = "settings user";
  fromSettings.BasicAuthPassword = "pässword:1";
  struct Case {
    const char* name;
    Options opts;
    std::string want;
  };
  const Case cases[] = {
      {"URL", Options(), "Basic " + base64("asset user:p@ss:word")},
      {"settings", fromSettings, "Basic " + base64("settings user:pässword:1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = post("http://asset%20user:p%40ss:word@" + hostPort + "/q", "{}", c.opts);
    EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    EXPECT_EQ(c.want, server->Requests().back().Header("Authorization").value_or("none"));
    EXPECT_EQ(1u, server->Requests().back().HeaderCount("Authorization"));

    for (const char* path : {"/to-other", "/to-localhost"}) {
      SCOPED_TRACE(path);
      r = post("http://asset%20user:p%40ss:word@" + hostPort + path, "{}", c.opts);
      EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
      EXPECT_EQ("other", r.Body.view());
      EXPECT_EQ(c.want, server->Requests().back().Header("Authorization").value_or("none"));
      Request landed = other->Requests().back();
      EXPECT_EQ("/landed", landed.Target);
      EXPECT_EQ("POST", landed.Method);
      EXPECT_FALSE(landed.Header("Authorization").has_value());
    }
  }
  // Settings credentials without any in the URL.
  Response r = post(server->URL() + "/q", "{}", fromSettings);
  EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
  EXPECT_EQ(cases[1].want, server->Requests().back().Header("Authorization").value_or("none"));
}

// A fresh self-signed certificate (its own authority) for a TLS server.
sdk::tls::Certificate newCertificate() {
  sdk::Result<sdk::tls::Certificate> c = sdk::tls::GenerateCertificate();
  EXPECT_TRUE(c.Ok()) << c.error().Message();
  return c.Ok() ? std::move(c).value() : sdk::tls::Certificate();
}

TEST(Post, VerifiesHttpsPeersAgainstTheGivenAuthorities) {
  const sdk::tls::Certificate cert = newCertificate();
  const sdk::tls::Certificate stranger = newCertificate();
  auto started = HttpServer::StartTls(cert.CertPem, cert.KeyPem,
                                      [](const Request&) { return Reply::Make(200, "[]"); });
  ASSERT_TRUE(started.Ok()) << started.error().Message();
  auto server = std::move(started).value();

  auto authorities = [](const std::string& pem) {
    sdk::Result<std::string> parsed = ParseCACertificates(pem);
    EXPECT_TRUE(parsed.Ok()) << parsed.error().Message();
    return parsed.Ok() ? parsed.value() : std::string();
  };
  struct Case {
    const char* name;
    std::string ca;
    bool skipVerify;
    bool verified;
  };
  const Case cases[] = {
      {"system roots only", "", false, false},
      {"the server's authority", authorities(cert.CertPem), false, true},
      {"another authority", authorities(stranger.CertPem), false, false},
      {"both authorities", authorities(stranger.CertPem + cert.CertPem), false, true},
      {"verification skipped", "", true, true},
      {"verification skipped, another authority", authorities(stranger.CertPem), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.CACertificates = c.ca;
    opts.InsecureSkipVerify = c.skipVerify;
    Response r = post(server->URL() + "/grafana/api/query2", "{}", opts);
    if (c.verified) {
      EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
      EXPECT_EQ("[]", r.Body.view());
      continue;
    }
    expectFailure(r, Outcome::TransportError, 502, false);
    EXPECT_EQ(0, r.Err.Message().find("TLS failure")) << r.Err.Message();
    EXPECT_EQ(std::string::npos, r.Err.Message().find("BEGIN")) << r.Err.Message();
  }
}

TEST(ParseCACertificates, KeepsEveryCertificateAndSkipsTheRest) {
  const sdk::tls::Certificate a = newCertificate();
  const sdk::tls::Certificate b = newCertificate();
  struct Case {
    const char* name;
    std::string pem;
    int certificates;  // -1: refused
  };
  const Case cases[] = {
      {"one", a.CertPem, 1},
      {"two with text and a key around them",
       "issued by IT\n" + a.CertPem + a.KeyPem + "\n" + b.CertPem + "trailing", 2},
      {"empty", "", -1},
      {"a key only", a.KeyPem, -1},
      {"not PEM", "MIIB...", -1},
      {"a certificate block that is not a certificate",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Result<std::string> r = ParseCACertificates(c.pem);
    if (c.certificates < 0) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ("CA certificate: no certificate found in the PEM text", r.error().Message());
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.error().Message();
    std::size_t blocks = 0;
    for (std::size_t at = 0; (at = r->find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
         ++at) {
      ++blocks;
    }
    EXPECT_EQ(static_cast<std::size_t>(c.certificates), blocks);
    EXPECT_EQ(std::string::npos, r->find("PRIVATE KEY"));
  }
}

TEST(Post, UsesTheProxyFromTheEnvironment) {
  auto proxy = startServer([](const Request&) { return Reply::Make(200, "via proxy"); });
  auto server = startServer([](const Request&) { return Reply::Make(200, "direct"); });
  ASSERT_TRUE(proxy && server);
  const std::string portText = std::to_string(server->Port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    bool viaProxy;
  };
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy->URL()}}, "http://asset.invalid/grafana/api/query2",
       true},
      {"http_proxy without a scheme",
       {{"http_proxy", "127.0.0.1:" + std::to_string(proxy->Port())}},
       "http://asset.invalid:8080/x", true},
      {"HTTP_PROXY before http_proxy",
       {{"HTTP_PROXY", proxy->URL()}, {"http_proxy", "http://127.0.0.1:1"}},
       "http://asset.invalid/x", true},
      {"loopback address never proxied", {{"HTTP_PROXY", proxy->URL()}},
       server->URL() + "/grafana/api/query2", false},
      {"localhost never proxied", {{"HTTP_PROXY", proxy->URL()}},
       "http://localhost:" + portText + "/x", false},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxy->URL()}},
       server->URL() + "/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    envGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const std::size_t proxySaw = proxy->Requests().size();
    const std::size_t serverSaw = server->Requests().size();
    Response r = post(c.url, "{}");
    EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    EXPECT_EQ(c.viaProxy ? "via proxy" : "direct", r.Body.view());
    EXPECT_EQ(proxySaw + (c.viaProxy ? 1 : 0), proxy->Requests().size());
    EXPECT_EQ(serverSaw + (c.viaProxy ? 0 : 1), server->Requests().size());
    if (c.viaProxy) {
      EXPECT_EQ("POST " + c.url + " HTTP/1.1", proxy->Requests().back().RequestLine);
      EXPECT_EQ("{}", proxy->Requests().back().Body);
    }
  }

  // A host named in NO_PROXY is reached directly: here that fails to resolve.
  envGuard env;
  env.set("HTTP_PROXY", proxy->URL());
  env.set("NO_PROXY", "example.org,.invalid");
  const std::size_t proxySaw = proxy->Requests().size();
  Response r = post("http://asset.invalid/x", "{}");
  expectFailure(r, Outcome::TransportError, 502, false);
  EXPECT_EQ(proxySaw, proxy->Requests().size());
}

class recordingObserver final : public ExchangeObserver {
 public:
  void OnExchange(std::string_view outcome, int64_t replyBytes, double seconds) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({std::string(outcome), replyBytes, seconds});
  }
  struct entry {
    std::string outcome;
    int64_t bytes;
    double seconds;
  };
  std::mutex mu;
  std::vector<entry> seen;
};

TEST(Post, TellsTheObserver) {
  auto server = startServer([](const Request& req) {
    return Reply::Make(req.Target == "/bad" ? 404 : 200, "twelve bytes");
  });
  ASSERT_TRUE(server);
  recordingObserver obs;
  SetExchangeObserver(&obs);
  (void)post(server->URL() + "/good");
  (void)post(server->URL() + "/bad");
  (void)post("ftp://x/");
  SetExchangeObserver(nullptr);
  (void)post(server->URL() + "/good");

  ASSERT_EQ(3u, obs.seen.size());
  EXPECT_EQ("ok", obs.seen[0].outcome);
  EXPECT_EQ(12, obs.seen[0].bytes);
  EXPECT_GT(obs.seen[0].seconds, 0.0);
  EXPECT_LT(obs.seen[0].seconds, 10.0);
  EXPECT_EQ("http_error", obs.seen[1].outcome);
  EXPECT_EQ(12, obs.seen[1].bytes);
  EXPECT_EQ("invalid_url", obs.seen[2].outcome);
  EXPECT_EQ(0, obs.seen[2].bytes);
}

}  // namespace
}  // namespace sdk::httpclient
