// The query path against a real HTTP server on 127.0.0.1: the request the
// asset server sees, the reply dump, and how failures reach the response.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pkg/plugin/datasource/datasource.h"
#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/scratch_dir_test_util.h"
#include "sdk/data/arrow.h"
#include "sdk/httpclient/transfer_internal.h"
#include "sdk/testing/http_server.h"

namespace plugin {
namespace {

using sdk::backend::DataQuery;
using sdk::backend::DataResponse;
using sdk::testing::HttpServer;
using sdk::testing::Reply;

constexpr const char* kChannels =
    R"([{"Target":"Flow","Unit":"m3/h","Datapoints":[{"T":1000,"V":2.5}]}])";

class QueryTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    auto started = HttpServer::Start([](const sdk::testing::Request&) {
      return Reply::Make(200, kChannels);
    });
    ASSERT_TRUE(started.Ok()) << started.error().Message();
    server_ = std::move(started).value();
  }

  // run sends one query with the given JSON model to url (the test server's
  // by default) and returns its response.
  DataResponse run(const std::string& json, int64_t fromMs = 1'700'000'000'000,
                   int64_t toMs = 1'700'000'360'000, const std::string* url = nullptr,
                   const sdk::backend::CallContext& ctx = sdk::backend::CallContext()) {
    sdk::backend::DataSourceInstanceSettings settings;
    settings.ID = 1;
    settings.URL = url ? *url : server_->URL();
    settings.JSONData = jsonData_;
    auto made = NewDatasource(settings);
    EXPECT_TRUE(made.Ok());
    const auto* ds = dynamic_cast<const Datasource*>(made.value().get());
    sdk::backend::QueryDataRequest req;
    req.PluginContext.DataSourceInstanceSettings = settings;
    DataQuery q;
    q.RefID = "A";
    q.MaxDataPoints = maxDataPoints_;
    q.TimeRange = {fromMs, toMs};
    q.JSON = json;
    req.Queries.push_back(q);
    auto answer = ds->QueryData(ctx, req);
    EXPECT_TRUE(answer.Ok());
    EXPECT_EQ(1u, answer.value().Responses.count("A"));
    return std::move(answer.value().Responses["A"]);
  }

  std::unique_ptr<HttpServer> server_;
  // The host's maximum number of data points for the queries run sends.
  int64_t maxDataPoints_ = 0;
  std::string jsonData_;
};

TEST_F(QueryTest, RequestBodyIsTheModelWithTheRangeInWholeSeconds) {
  struct Case {
    const char* name;
    std::string model;
    int64_t fromMs, toMs;
    std::string wantBody;
  };
  const Case cases[] = {
      {"empty object", "{}", 1'700'000'000'000, 1'700'000'360'000,
       R"({"QueryAsset":"","QueryProperty":"","QueryText":"","QueryStyle":"","QueryContext":"","RefId":"","MaxDataPoints":0,"IntervalMs":0,"Start":1700000000,"End":1700000360})"},
      {"lower case names",
       R"({"queryAsset":"Pump 1","queryProperty":"Flow","queryText":"t","queryStyle":"Line","queryContext":"c","refId":"B","intervalMs":60000})",
       0, 1000,
       R"({"QueryAsset":"Pump 1","QueryProperty":"Flow","QueryText":"t","QueryStyle":"Line","QueryContext":"c","RefId":"B","MaxDataPoints":0,"IntervalMs":60000,"Start":0,"End":1})"},
      {"upper case names", R"({"QUERYASSET":"P","QUERYSTYLE":"Events","INTERVALMS":5})", 0, 0,
       R"({"QueryAsset":"P","QueryProperty":"","QueryText":"","QueryStyle":"Events","QueryContext":"","RefId":"","MaxDataPoints":0,"IntervalMs":5,"Start":0,"End":0})"},
      {"MaxDataPoints is never forwarded", R"({"MaxDataPoints":500})", 0, 0,
       R"({"QueryAsset":"","QueryProperty":"","QueryText":"","QueryStyle":"","QueryContext":"","RefId":"","MaxDataPoints":0,"IntervalMs":0,"Start":0,"End":0})"},
      {"the point rule and state names stay with the plug-in",
       R"({"QueryAsset":"P","Points":"Fit","StateNames":true,"points":"changes","STATENAMES":false})",
       0, 0,
       R"({"QueryAsset":"P","QueryProperty":"","QueryText":"","QueryStyle":"","QueryContext":"","RefId":"","MaxDataPoints":0,"IntervalMs":0,"Start":0,"End":0})"},
      {"999 ms past a second, and before 1970 with a fraction", "{}", 7999, -1500,
       R"({"QueryAsset":"","QueryProperty":"","QueryText":"","QueryStyle":"","QueryContext":"","RefId":"","MaxDataPoints":0,"IntervalMs":0,"Start":7,"End":-2})"},
      {"whole negative second", "{}", -2000, -1,
       R"({"QueryAsset":"","QueryProperty":"","QueryText":"","QueryStyle":"","QueryContext":"","RefId":"","MaxDataPoints":0,"IntervalMs":0,"Start":-2,"End":-1})"},
      {"texts escaped for the wire",
       "{\"QueryText\":\"a<b>&c \u2028 \xff\",\"QueryAsset\":\"\\\"q\\\"\"}", 0, 0,
       // The invalid byte was read as U+FFFD, which is then written as it is.
       R"({"QueryAsset":"\"q\"","QueryProperty":"","QueryText":"a\u003cb\u003e\u0026c \u2028 )"
       "\xef\xbf\xbd"
       R"(","QueryStyle":"","QueryContext":"","RefId":"","MaxDataPoints":0,"IntervalMs":0,"Start":0,"End":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_->Requests().size();
    const DataResponse r = run(c.model, c.fromMs, c.toMs);
    EXPECT_EQ("", r.Error);
    const auto requests = server_->Requests();
    ASSERT_EQ(before + 1, requests.size());
    EXPECT_EQ(c.wantBody, requests.back().Body);
  }
}

TEST_F(QueryTest, RequestLineAndHeaders) {
  const DataResponse r = run(R"({"QueryStyle":"Line"})");
  EXPECT_EQ("", r.Error);
  EXPECT_EQ(0, r.Status);
  const auto requests = server_->Requests();
  ASSERT_EQ(1u, requests.size());
  const sdk::testing::Request& got = requests[0];
  EXPECT_EQ("POST /grafana/api/query2 HTTP/1.1", got.RequestLine);
  std::vector<std::string> names;
  for (const auto& h : got.Headers) names.push_back(h.first);
  EXPECT_EQ((std::vector<std::string>{"Host", "Accept-Encoding", "Content-Length"}), names);
  EXPECT_EQ("gzip", got.Header("Accept-Encoding").value_or(""));
  EXPECT_EQ(std::to_string(got.Body.size()), got.Header("Content-Length").value_or(""));
  // The raw reply dump holds the body as it came.
  EXPECT_EQ(kChannels, readFile(kRawReplyDump).value_or("<missing>"));
  ASSERT_EQ(1u, r.Frames.size());
}

TEST_F(QueryTest, UrlIsTakenVerbatim) {
  const std::string url = server_->URL() + "/base/";
  EXPECT_EQ("", run("{}", 0, 0, &url).Error);
  const auto requests = server_->Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/base//grafana/api/query2", requests[0].Target);
}

TEST_F(QueryTest, ModelThatCannotBeReadIsABadRequest) {
  const char* models[] = {"", "{", "not json", R"({"IntervalMs":1.5})", R"({"IntervalMs":"12"})",
                          R"({"MaxDataPoints":4294967296})", "[]", R"({"StateNames":"yes"})",
                          R"({"Points":2})"};
  for (const char* model : models) {
    SCOPED_TRACE(model);
    const DataResponse r = run(model);
    EXPECT_EQ(400, r.Status);
    // The model is the query editor's, so the plug-in's own fault.
    EXPECT_EQ(sdk::backend::ErrorSource::Plugin, r.Source);
    EXPECT_EQ(0u, r.Error.rfind("json unmarshal: ", 0)) << r.Error;
    EXPECT_GT(r.Error.size(), std::string("json unmarshal: ").size());
    EXPECT_TRUE(r.Frames.empty());
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(readFile(kRawReplyDump).has_value());
}

TEST_F(QueryTest, StyleSelectsTheDecoder) {
  server_->SetHandler([](const sdk::testing::Request& req) {
    if (req.Body.find("\"QueryStyle\":\"Events\"") != std::string::npos) {
      return Reply::Make(200, R"([{"AlertID":1,"Time":2,"TimeEnd":3,"Text":"t","Tags":"g"}])");
    }
    return Reply::Make(200, kChannels);
  });
  const DataResponse events = run(R"({"QueryStyle":"Events"})");
  ASSERT_EQ(1u, events.Frames.size());
  EXPECT_EQ(5u, events.Frames[0].Fields.size());
  EXPECT_EQ("[{1 2 3 t g}]", readFile(kEventDump).value_or("<missing>"));

  // Only the exact text "Events" selects events; other spellings are channels.
  const DataResponse lower = run(R"({"QueryStyle":"events"})");
  ASSERT_EQ(1u, lower.Frames.size());
  EXPECT_EQ(2u, lower.Frames[0].Fields.size());
  EXPECT_EQ("Flow", lower.Frames[0].Fields[1].Name);
}

// With the dumps switched off nothing at all is written, for small and large
// replies of both kinds, and what was there stays as it was.
TEST_F(QueryTest, DumpsSwitchedOffWriteNothing) {
  std::string large = R"([{"Target":"Big","Datapoints":[)";
  for (int i = 0; large.size() < (std::size_t{2} << 20); ++i) {
    large += (i ? "," : "") + std::string(R"({"T":)") + std::to_string(i) + R"(,"V":1})";
  }
  large += "]}]";
  server_->SetHandler([&](const sdk::testing::Request& req) {
    if (req.Body.find("\"QueryStyle\":\"Events\"") != std::string::npos) {
      return Reply::Make(200, R"([{"AlertID":1,"Time":2,"TimeEnd":3,"Text":"t","Tags":"g"}])");
    }
    if (req.Body.find("large") != std::string::npos) return Reply::Make(200, large);
    return Reply::Make(200, kChannels);
  });
  std::filesystem::create_directory("keep");
  jsonData_ = R"({"diagnosticDumps":false})";
  EXPECT_EQ(1u, run(R"({"QueryStyle":"Events"})").Frames.size());
  EXPECT_EQ(1u, run(R"({"QueryStyle":"Trend"})").Frames.size());
  EXPECT_EQ(1u, run(R"({"QueryStyle":"Trend","QueryText":"large"})").Frames.size());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"keep"}, names);

  ASSERT_TRUE(writeDump(kRawReplyDump, "previous").Ok());
  EXPECT_EQ(1u, run(R"({"QueryStyle":"Trend"})").Frames.size());
  EXPECT_EQ("previous", readFile(kRawReplyDump).value_or("<missing>"));

  jsonData_ = R"({"diagnosticDumps":true})";
  EXPECT_EQ(1u, run(R"({"QueryStyle":"Events"})").Frames.size());
  EXPECT_EQ("[{1 2 3 t g}]", readFile(kEventDump).value_or("<missing>"));
}

TEST_F(QueryTest, FailedExchangesAreReportedInTheResponse) {
  struct Case {
    const char* name;
    std::function<Reply(const sdk::testing::Request&)> handler;
    int wantStatus;
    const char* wantErrorPart;
    std::string wantDump;  // "previous": the dump was left as it was
  };
  const std::string html = "<html><body>Internal Server Error</body></html>";
  const Case cases[] = {
      {"500 with an HTML body",
       [&](const sdk::testing::Request&) { return Reply::Make(500, html); }, 502,
       "500 Internal Server Error", html},
      {"redirect loop",
       [](const sdk::testing::Request&) {
         return Reply::Make(307, "", {{"Location", "/grafana/api/query2"}});
       },
       502, "redirect", "previous"},
      {"reply cut off mid-body",
       [](const sdk::testing::Request&) {
         return Reply::RawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Target\":\"x\"",
                                Reply::End::Close);
       },
       502, "", "[{\"Target\":\"x\""},
      {"200 whose body is not JSON",
       [&](const sdk::testing::Request&) { return Reply::Make(200, html); }, 502,
       "reply is not valid JSON", html},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeDump(kRawReplyDump, "previous").Ok());
    server_->SetHandler(c.handler);
    const DataResponse r = run("{}");
    EXPECT_EQ(c.wantStatus, r.Status);
    EXPECT_NE(std::string::npos, r.Error.find(c.wantErrorPart)) << r.Error;
    EXPECT_EQ(sdk::backend::ErrorSource::Downstream, r.Source);
    EXPECT_TRUE(r.Frames.empty());
    EXPECT_EQ(c.wantDump, readFile(kRawReplyDump).value_or("<missing>"));
  }
}

TEST_F(QueryTest, AFailureWhileReadingAReplyEndsOnlyItsQuery) {
  // The asset server marks the reply to the "boom" asset; reading that mark
  // fails as if memory had run out.
  server_->SetHandler([](const sdk::testing::Request& req) {
    if (req.Body.find("\"QueryAsset\":\"boom\"") != std::string::npos) {
      return Reply::Make(200, kChannels, {{"X-Boom", "1"}});
    }
    return Reply::Make(200, kChannels);
  });
  sdk::httpclient::internal::HeaderHookForTesting.store([](std::string_view line) {
    if (line.find("X-Boom") != std::string_view::npos) throw std::bad_alloc();
  });
  sdk::backend::DataSourceInstanceSettings settings;
  settings.ID = 1;
  settings.URL = server_->URL();
  auto made = NewDatasource(settings);
  ASSERT_TRUE(made.Ok());
  sdk::backend::QueryDataRequest req;
  req.PluginContext.DataSourceInstanceSettings = settings;
  for (const char* refId : {"A", "B", "C"}) {
    DataQuery q;
    q.RefID = refId;
    q.TimeRange = {0, 1000};
    q.JSON = std::string(R"({"queryAsset":")") + (refId[0] == 'B' ? "boom" : "pump") + "\"}";
    req.Queries.push_back(q);
  }
  const auto* ds = dynamic_cast<const Datasource*>(made.value().get());
  ASSERT_NE(nullptr, ds);
  auto answer = ds->QueryData(sdk::backend::CallContext(), req);
  sdk::httpclient::internal::HeaderHookForTesting.store(nullptr);
  ASSERT_TRUE(answer.Ok());
  auto& responses = answer.value().Responses;
  const DataResponse& failed = responses["B"];
  EXPECT_EQ(500, failed.Status);
  EXPECT_EQ(0u, failed.Error.find("reading the reply failed: out of memory")) << failed.Error;
  EXPECT_EQ(sdk::backend::ErrorSource::Plugin, failed.Source);
  for (const char* refId : {"A", "C"}) {
    SCOPED_TRACE(refId);
    EXPECT_TRUE(responses[refId].Error.empty()) << responses[refId].Error;
    EXPECT_FALSE(responses[refId].Frames.empty());
  }
}

TEST_F(QueryTest, NoReplyAtAll) {
  // A port nobody listens on: bind one, then close it.
  std::string refused;
  {
    auto other = HttpServer::Start();
    ASSERT_TRUE(other.Ok());
    refused = other.value()->URL();
  }
  const std::string empty;
  const std::string noScheme = "asset-server:8080";
  using sdk::backend::ErrorSource;
  struct Case {
    const char* name;
    const std::string* url;
    int wantStatus;
    ErrorSource wantSource;  // a URL that cannot be used is the data source's own setting
  };
  const Case cases[] = {
      {"empty URL", &empty, 500, ErrorSource::Plugin},
      {"URL without a scheme", &noScheme, 500, ErrorSource::Plugin},
      {"refused connection", &refused, 502, ErrorSource::Downstream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataResponse r = run(R"({"QueryStyle":"Events"})", 0, 0, c.url);
    EXPECT_EQ(c.wantStatus, r.Status);
    EXPECT_EQ(c.wantSource, r.Source);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_TRUE(r.Frames.empty());
  }
  EXPECT_FALSE(readFile(kRawReplyDump).has_value());
}

TEST_F(QueryTest, ExchangeFollowsTheCallsCancellation) {
  server_->SetHandler([](const sdk::testing::Request&) {
    return Reply::RawBytes("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[", Reply::End::Hang);
  });
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled = true;
  });
  const sdk::backend::CallContext ctx(&cancelled);
  const DataResponse r = run("{}", 0, 0, nullptr, ctx);
  canceller.join();
  EXPECT_EQ(504, r.Status);
  EXPECT_EQ(sdk::backend::ErrorSource::Downstream, r.Source);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(r.Frames.empty());
}

TEST_F(QueryTest, GzipReplyAndConnectionReuse) {
  server_->SetHandler([](const sdk::testing::Request&) {
    return Reply::Make(200, sdk::testing::Gzip(kChannels), {{"Content-Encoding", "gzip"}});
  });
  for (int i = 0; i < 3; ++i) {
    const DataResponse r = run("{}");
    EXPECT_EQ("", r.Error);
    ASSERT_EQ(1u, r.Frames.size());
    EXPECT_EQ("Flow", r.Frames[0].Fields[1].Name);
  }
  EXPECT_EQ(kChannels, readFile(kRawReplyDump).value_or("<missing>"));
  EXPECT_EQ(3u, server_->Requests().size());
  EXPECT_EQ(1, server_->ConnectionCount());
}

// Large replies are put into the raw reply dump while they are decoded; the
// dumps are whole when the query returns.
TEST_F(QueryTest, LargeRepliesAreDumpedWholeByTheTimeTheQueryReturns) {
  std::string channels = R"([{"Target":"Flow","Datapoints":[)";
  for (int i = 0; i < 80000; ++i) {
    channels += (i ? "," : "") + std::string(R"({"T":1700000000000,"V":12.5})");
  }
  channels += "]}]";
  std::string events = "[";
  std::string wantEvents = "[";
  for (int i = 0; i < 10000; ++i) {
    const std::string text = "Pump " + std::to_string(i) + " over 90 degrees, check the seal";
    events += (i ? "," : "") + std::string(R"({"AlertID":)") + std::to_string(i) +
              R"(,"Time":1700000000000,"TimeEnd":1700000001000,"Text":")" + text +
              R"(","Tags":"pump,heat"})";
    wantEvents += (i ? " {" : "{") + std::to_string(i) + " 1700000000000 1700000001000 " + text +
                  " pump,heat}";
  }
  events += "]";
  wantEvents += "]";
  ASSERT_GT(channels.size(), std::size_t{1} << 20);
  ASSERT_GT(events.size(), std::size_t{1} << 20);

  server_->SetHandler([&](const sdk::testing::Request& req) {
    return Reply::Make(200, req.Body.find("Events") != std::string::npos ? events : channels);
  });
  const DataResponse series = run("{}");
  EXPECT_EQ("", series.Error);
  ASSERT_EQ(1u, series.Frames.size());
  EXPECT_EQ(80000u, series.Frames[0].Rows());
  EXPECT_TRUE(channels == readFile(kRawReplyDump).value_or("<missing>"));

  const DataResponse list = run(R"({"QueryStyle":"Events"})");
  EXPECT_EQ("", list.Error);
  ASSERT_EQ(1u, list.Frames.size());
  EXPECT_EQ(10000u, list.Frames[0].Rows());
  EXPECT_TRUE(events == readFile(kRawReplyDump).value_or("<missing>"));
  EXPECT_TRUE(wantEvents == readFile(kEventDump).value_or("<missing>"));
}

// A reply with what every point rule and state names would change: states
// with and without colours, points out of time order, runs of one value,
// more points than the host's maximum, a channel of one point and one of none.
constexpr const char* kStatesReply = R"([
  {"Target":"Pump state","Unit":"","Map":{"2":"Tripped","0":"Stopped","1":"Running"},
   "Colours":{"2":"red","0":"#808080"},
   "Datapoints":[{"T":1000,"V":0},{"T":2000,"V":0},{"T":3000,"V":1},{"T":4000,"V":1},
                 {"T":5000,"V":2},{"T":6000,"V":2},{"T":7000,"V":0},{"T":8000,"V":0}]},
  {"Target":"Flow","Unit":"m3/h","Min":0,"Max":100,
   "Datapoints":[{"T":1000,"V":3.5},{"T":1500,"V":9},{"T":2500,"V":-1},{"T":3000,"V":4},
                 {"T":4500,"V":4},{"T":6000,"V":4},{"T":7500,"V":12.25},{"T":8000,"V":0.1}]},
  {"Target":"Flow","Map":{"10":"High"},
   "Datapoints":[{"T":5000,"V":1},{"T":2000,"V":2},{"T":9000,"V":2},{"T":1000,"V":3},
                 {"T":3000,"V":3},{"T":4000,"V":3}]},
  {"Target":"Level","Datapoints":[{"T":4000,"V":7}]},
  {"Target":"Idle","Map":{"0":"Off"},"Colours":{"0":"blue"}}
])";

// encodeFrames gives the frames of a response in the host's wire form, one
// Arrow file after the other.
std::string encodeFrames(const DataResponse& r) {
  std::string out;
  for (const sdk::data::Frame& f : r.Frames) {
    EXPECT_TRUE(sdk::data::AppendArrowFile(&out, f).Ok());
  }
  return out;
}

// A query written without the point rule or state names, or with either at
// its default (in any letter case, or a rule the plug-in does not know),
// gets the very frames it got before either existed. Set UPDATE_GOLDEN=1 to
// rewrite the file from the current code when a change is intended.
TEST_F(QueryTest, WithoutPointRuleOrStateNamesTheFramesAreAsBefore) {
  const std::string golden = std::string(PLUGIN_DATASOURCE_TESTDATA) + "/frames/series-all.bin";
  server_->SetHandler([](const sdk::testing::Request&) { return Reply::Make(200, kStatesReply); });
  maxDataPoints_ = 3;
  const char* models[] = {
      R"({"QueryStyle":"Trend"})",
      R"({"QueryStyle":"Trend","Points":"All","StateNames":false})",
      R"({"QueryStyle":"Trend","points":"ALL","statenames":null})",
      R"({"QueryStyle":"Trend","Points":"everything"})",
      R"({"QueryStyle":"Trend","Points":""})",
  };
  const char* update = std::getenv("UPDATE_GOLDEN");
  for (const char* model : models) {
    SCOPED_TRACE(model);
    const DataResponse r = run(model, 0, 10'000);
    EXPECT_EQ("", r.Error);
    ASSERT_EQ(5u, r.Frames.size());
    const std::string got = encodeFrames(r);
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(golden, std::ios::binary | std::ios::trunc) << got;
    }
    const std::optional<std::string> want = readFile(golden);
    ASSERT_TRUE(want.has_value()) << "missing golden file " << golden;
    EXPECT_EQ(want->size(), got.size());
    EXPECT_TRUE(*want == got) << "frames differ from " << golden;
  }
}

// Points and StateNames are read from the model in any letter case, like
// its other members; the panel's width is the host's maximum number of data
// points, never the model's copy of it.
TEST_F(QueryTest, ThePointRuleAndStateNamesComeFromTheModel) {
  server_->SetHandler([](const sdk::testing::Request&) { return Reply::Make(200, kStatesReply); });
  struct Case {
    const char* model;
    int64_t maxDataPoints;
    std::vector<std::size_t> wantRows;  // per channel
    bool wantMappings;
  };
  // The channels have 8, 8, 6 (out of time order), 1 and 0 points.
  const Case cases[] = {
      {R"({"Points":"Changes"})", 0, {5, 6, 4, 1, 0}, false},
      {R"({"points":"changes","stateNames":true})", 0, {5, 6, 4, 1, 0}, true},
      {R"({"POINTS":"Fit","STATENAMES":true})", 1, {3, 4, 6, 1, 0}, true},
      {R"({"Points":"fit"})", 3, {7, 8, 6, 1, 0}, false},
      {R"({"Points":"Fit"})", 0, {8, 8, 6, 1, 0}, false},
      {R"({"Points":"Fit","MaxDataPoints":1})", 0, {8, 8, 6, 1, 0}, false},
      {R"({"Points":"Fit"})", -5, {8, 8, 6, 1, 0}, false},
      {R"({"StateNames":true})", 1, {8, 8, 6, 1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    maxDataPoints_ = c.maxDataPoints;
    const DataResponse r = run(c.model, 0, 10'000);
    EXPECT_EQ("", r.Error);
    ASSERT_EQ(c.wantRows.size(), r.Frames.size());
    for (std::size_t i = 0; i < r.Frames.size(); ++i) {
      EXPECT_EQ(c.wantRows[i], r.Frames[i].Rows()) << i;
    }
    // The channels with states: the pump, the second flow, the idle one.
    EXPECT_EQ(c.wantMappings ? 3u : 0u, r.Frames[0].Fields[1].Config->Mappings.size());
    EXPECT_EQ(c.wantMappings ? 1u : 0u, r.Frames[2].Fields[1].Config->Mappings.size());
    EXPECT_EQ(c.wantMappings ? 1u : 0u, r.Frames[4].Fields[1].Config->Mappings.size());
    EXPECT_TRUE(r.Frames[1].Fields[1].Config->Mappings.empty());
  }
}

}  // namespace
}  // namespace plugin
