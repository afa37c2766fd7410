// Where redirects go and what travels with them, read as libcurl reads the
// reply head: malformed heads are written as raw bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/redirect_internal.h"
#include "sdk/httpclient/transfer_internal.h"
#include "sdk/testing/http_server.h"

namespace sdk::httpclient {
namespace {

using sdk::testing::HttpServer;
using sdk::testing::Reply;
using sdk::testing::Request;

std::unique_ptr<HttpServer> startServer(sdk::testing::Handler h) {
  auto server = HttpServer::Start(std::move(h));
  EXPECT_TRUE(server.Ok()) << server.error().Message();
  return server.Ok() ? std::move(server).value() : nullptr;
}

Reply raw(const std::string& head) {
  return Reply::RawBytes(head + "Content-Length: 0\r\n\r\n", Reply::End::KeepAlive);
}

// leaks lists the marks found anywhere in a request: its line, a header,
// its body.
std::vector<std::string> leaks(const Request& req, const std::vector<std::string>& marks) {
  std::string all = req.RequestLine + "\n" + req.Body;
  for (const auto& [name, value] : req.Headers) all += "\n" + name + ": " + value;
  std::vector<std::string> found;
  for (const std::string& mark : marks) {
    if (all.find(mark) != std::string::npos) found.push_back(mark);
  }
  return found;
}

TEST(Post, KeepsSecretsAndTheBodyFromEveryOtherOrigin) {
  std::unique_ptr<HttpServer> origin;
  auto other = startServer([&](const Request& req) {
    if (req.Target == "/back") return Reply::Make(307, "", {{"Location", origin->URL() + "/home"}});
    return Reply::Make(200, "[]");
  });
  ASSERT_TRUE(other);
  const std::string away = "http://127.0.0.1:" + std::to_string(other->Port());
  origin = startServer([&](const Request& req) {
    const std::string& p = req.Target;
    if (p == "/two-locations") {
      return raw("HTTP/1.1 302 Found\r\nLocation: " + away + "/x\r\nLocation: /home\r\n");
    }
    if (p == "/empty-second") {
      return raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + away + "/x\r\nLocation:\r\n");
    }
    if (p == "/tab") return raw("HTTP/1.1 302\tFound\r\nLocation: " + away + "/x\r\n");
    if (p == "/302X") return raw("HTTP/1.1 302X\r\nLocation: " + away + "/x\r\n");
    if (p == "/there-and-back") return Reply::Make(307, "", {{"Location", away + "/back"}});
    // /chain/<first>/<second>: first on the origin, then second away.
    if (p.rfind("/chain/", 0) == 0) {
      return Reply::Make(std::stoi(p.substr(7, 3)), "", {{"Location", "/hop/" + p.substr(11)}});
    }
    if (p.rfind("/hop/", 0) == 0) {
      return Reply::Make(std::stoi(p.substr(5)), "", {{"Location", away + "/x"}});
    }
    return Reply::Make(200, "[]");
  });
  ASSERT_TRUE(origin);

  struct Case {
    std::string path;
    bool bodyGone;  // the body never reaches the other origin
  };
  std::vector<Case> cases = {{"/two-locations", true},
                             {"/empty-second", false},
                             {"/tab", true},
                             {"/302X", true},
                             {"/there-and-back", false}};
  for (const char* first : {"301", "302", "303"}) {
    for (const char* second : {"307", "308"}) {
      cases.push_back({std::string("/chain/") + first + "/" + second, true});
    }
  }
  // A custom header, the forwarded identity and basic authentication.
  Options opts;
  opts.Headers = {{"X-Api-Key", "key-mark"}, {"X-Id-Token", "token-mark"}};
  opts.BasicAuth = true;
  opts.BasicAuthUser = "u";
  opts.BasicAuthPassword = "basic-mark";
  const std::string basic = "dTpiYXNpYy1tYXJr";  // base64 of "u:basic-mark"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t seenAway = other->Requests().size();
    const std::size_t seenHome = origin->Requests().size();
    Response r = Post(origin->URL() + c.path, "body-mark", opts);
    EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    EXPECT_EQ("[]", r.Body.view());
    std::vector<Request> awayReqs = other->Requests();
    ASSERT_GT(awayReqs.size(), seenAway) << "libcurl's reading goes to the other port";
    for (std::size_t i = seenAway; i < awayReqs.size(); ++i) {
      std::vector<std::string> marks = {"key-mark", "token-mark", basic};
      if (c.bodyGone) marks.push_back("body-mark");
      EXPECT_EQ(std::vector<std::string>{}, leaks(awayReqs[i], marks)) << awayReqs[i].RequestLine;
      if (c.bodyGone) {
        EXPECT_EQ("GET", awayReqs[i].Method);
      }
    }
    // The first request had them all; one back home after leaving has none.
    std::vector<Request> homeReqs = origin->Requests();
    ASSERT_GT(homeReqs.size(), seenHome);
    EXPECT_EQ("key-mark", homeReqs[seenHome].Header("X-Api-Key").value_or("none"));
    EXPECT_EQ("Basic " + basic, homeReqs[seenHome].Header("Authorization").value_or("none"));
    if (c.path == "/there-and-back") {
      ASSERT_EQ(seenHome + 2, homeReqs.size());
      EXPECT_EQ("/home", homeReqs.back().Target);
      EXPECT_EQ(std::vector<std::string>{},
                leaks(homeReqs.back(), {"key-mark", "token-mark", basic}));
    }
  }
}

TEST(Post, TakesTheOriginAsTheURLNamesIt) {
  // The default port written out, the host in capitals: still the origin, so
  // the custom header goes along.
  auto server = startServer([](const Request& req) {
    if (req.Target == "/start") {
      const std::string port = req.Header("Host").value_or("").substr(10);
      return Reply::Make(307, "", {{"Location", "http://LOCALHOST:" + port + "/end"}});
    }
    return Reply::Make(200, "[]");
  });
  ASSERT_TRUE(server);
  Options opts;
  opts.Headers = {{"X-Api-Key", "k"}};
  const std::string url = "http://localhost:" + std::to_string(server->Port()) + "/start";
  Response r = Post(url, "{}", opts);
  ASSERT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
  ASSERT_EQ(2u, server->Requests().size());
  EXPECT_EQ("k", server->Requests()[1].Header("X-Api-Key").value_or("none"));
}

TEST(SameOrigin, ComparesSchemeHostAndPortWithDefaults) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"http://h/a", "http://h:80/b", true},
      {"https://h/", "https://h:443/x", true},
      {"http://H.Example/", "http://h.example/", true},
      {"http://[::1]:80/", "http://[::1]/", true},
      {"http://h/", "https://h:80/", false},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://h/", "http://h.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    sdk::Result<internal::Target> a = internal::ParseTarget(c.a);
    sdk::Result<internal::Target> b = internal::ParseTarget(c.b);
    ASSERT_TRUE(a.Ok() && b.Ok());
    EXPECT_EQ(c.same, internal::SameOrigin(*a, *b));
  }
}

TEST(Post, ReadsTheStatusLineAsLibcurlDoes) {
  struct Case {
    std::string head;
    Outcome kind;
    int status;
    std::string statusLine;
  };
  const Case cases[] = {
      {"HTTP/1.1 200\tOK", Outcome::Ok, 200, "200 OK"},
      {"HTTP/1.1 200 OK", Outcome::Ok, 200, "200 OK"},
      {"HTTP/1.1 500\tInternal Server Error", Outcome::HttpError, 500, "500 Internal Server Error"},
      {"HTTP/1.1 503", Outcome::HttpError, 503, "503 Service Unavailable"},
      {"HTTP/1.1 404 Gone Fishing", Outcome::HttpError, 404, "404 Gone Fishing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto server = startServer([&](const Request&) {
      return Reply::RawBytes(c.head + "\r\nContent-Length: 2\r\n\r\n[]", Reply::End::KeepAlive);
    });
    ASSERT_TRUE(server);
    Response r = Post(server->URL() + "/q", "{}", Options());
    EXPECT_EQ(OutcomeName(c.kind), OutcomeName(r.Kind)) << r.Err.Message();
    EXPECT_TRUE(r.HaveReply);
    EXPECT_EQ("[]", r.Body.view());
    EXPECT_EQ(c.status, r.StatusCode);
    EXPECT_EQ(c.statusLine, r.StatusLine);
    if (c.kind == Outcome::HttpError) {
      EXPECT_EQ("asset server replied " + c.statusLine, r.Err.Message());
    }
  }
}

TEST(Post, ShowsTheURLWithOnlyItsPasswordHidden) {
  // Nothing listens there: the error names the URL.
  auto server = startServer(nullptr);
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->Port());
  server.reset();
  for (const char* password : {"p", "api", "grafana", "127.0", "operator", "xxxxx"}) {
    SCOPED_TRACE(password);
    const std::string url =
        "http://operator:" + std::string(password) + "@127.0.0.1:" + port + "/grafana/api/query2";
    Response r = Post(url, "{}", Options());
    ASSERT_FALSE(r.Err.Ok());
    const std::string shown =
        "POST \"http://operator:xxxxx@127.0.0.1:" + port + "/grafana/api/query2\"";
    EXPECT_EQ(0u, r.Err.Message().find("connection refused: " + shown)) << r.Err.Message();
  }
}

TEST(Post, AFailureInsideAHeaderCallbackEndsOnlyItsExchange) {
  auto server = startServer([](const Request& req) {
    if (req.Target == "/boom") return Reply::Make(200, "[]", {{"X-Boom", "1"}});
    return Reply::Make(200, "fine");
  });
  ASSERT_TRUE(server);
  static std::atomic<int> which{0};
  internal::HeaderHookForTesting.store([](std::string_view line) {
    if (line.find("X-Boom") == std::string_view::npos) return;
    if (which.load() == 0) throw std::bad_alloc();
    throw std::runtime_error("broken");
  });
  std::atomic<bool> stop{false};
  std::atomic<int> fine{0}, notFine{0};
  std::thread neighbour([&] {
    while (!stop.load()) {
      Response r = Post(server->URL() + "/fine", "{}", Options());
      (r.Kind == Outcome::Ok && r.Body.view() == "fine" ? fine : notFine)++;
    }
  });
  struct Case {
    int which;
    const char* fault;
  };
  for (const Case& c : {Case{0, "out of memory"}, Case{1, "internal failure"}}) {
    which = c.which;
    for (int i = 0; i < 5; ++i) {
      Response r = Post(server->URL() + "/boom", "{}", Options());
      EXPECT_EQ(Outcome::TransportError, r.Kind);
      EXPECT_EQ(500, r.ErrStatus);
      EXPECT_FALSE(r.HaveReply);
      EXPECT_EQ(0u, r.Err.Message().find(std::string("reading the reply failed: ") + c.fault))
          << r.Err.Message();
      // The pooled handle goes on working.
      r = Post(server->URL() + "/fine", "{}", Options());
      EXPECT_EQ("fine", r.Body.view()) << r.Err.Message();
    }
  }
  stop = true;
  neighbour.join();
  internal::HeaderHookForTesting.store(nullptr);
  EXPECT_GT(fine.load(), 0);
  EXPECT_EQ(0, notFine.load());

  // A cancellation check that throws while the transfer runs ends it as
  // cancelled; the handle goes back to the pool fit for the next exchange.
  server->SetHandler([](const Request& req) {
    if (req.Target == "/hang") return Reply::RawBytes("", Reply::End::Hang);
    return Reply::Make(200, "fine");
  });
  Options throwing;
  int asked = 0;
  throwing.Cancelled = [&asked]() -> bool {
    if (++asked > 1) throw std::runtime_error("broken");
    return false;
  };
  Response r = Post(server->URL() + "/hang", "{}", throwing);
  EXPECT_EQ(Outcome::Cancelled, r.Kind) << r.Err.Message();
  r = Post(server->URL() + "/fine", "{}", Options());
  EXPECT_EQ("fine", r.Body.view()) << r.Err.Message();
}

}  // namespace
}  // namespace sdk::httpclient
