// The whole path as the host sees it: a query model goes in through gRPC, the
// plug-in asks a real asset server on 127.0.0.1, and the Arrow frames that come
// back are read by an independent reader (apache-arrow under Node.js).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/backend/hostclient/host_client.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "sdk/testing/http_server.h"

namespace {

using sdk::backend::hostclient::PluginProcess;
using sdk::backend::hostclient::StartOptions;

// What the reader prints for one Arrow file (the members this test reads).
struct arrowType {
  std::string id;
  std::string unit;
  std::string precision;
};
SDK_JSON_FIELDS(arrowType, id, unit, precision);

struct arrowField {
  std::string name;
  arrowType type;
  bool nullable = true;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> values;
};
SDK_JSON_FIELDS(arrowField, name, type, nullable, metadata, values);

struct arrowFile {
  std::string format;
  std::map<std::string, std::string> metadata;
  std::vector<arrowField> fields;
  int64_t rows = -1;
  bool streamMatchesFile = false;
};
SDK_JSON_FIELDS(arrowFile, format, metadata, fields, rows, streamMatchesFile);

// Replies of the asset server, chosen by the request's RefId.
const std::map<std::string, std::string> kReplies = {
    {"two-channels",
     R"([{"Refid":"x","Target":"Boiler \"B2\" temp","Unit":"celsius","Min":-5,"Max":95,"Places":2,
          "Map":{"10":"High","0":"Normal"},"Colours":{"10":"red"},
          "Datapoints":[{"T":1700000000000,"V":21.5},{"T":-1,"V":-0.25},{"T":0,"V":0.1}]},
         {"Target":"Pressure","Unit":"bar","Map":{"high":"High"},
          "Datapoints":[{"T":"soon","V":1},{"T":1000,"V":"a lot"}]}])"},
    {"no-points", R"([{"Target":"Flow","Unit":"m3/h","Min":"x","Places":99999}])"},
    {"same-name", R"([{"Target":"Pump","Datapoints":[{"T":1,"V":1}]},{"Target":"Pump"},{"Target":"Pump"}])"},
    {"empty-array", "[]"},
    {"null", "null"},
    {"html", "<html><body><h1>502 Bad Gateway</h1></body></html>"},
    {"events",
     R"([{"AlertID":7,"Time":500,"TimeEnd":900,"Text":"Boiler 2 over 90 °C","Tags":"boiler,heat"},
         {"AlertID":8,"Time":-1500,"Text":"no end","Tags":""}])"},
    {"no-events", "[]"},
    {"states",
     R"([{"Target":"Pump 1 state","Map":{"2":"Tripped","0":"Stopped","1":"Running","-1":"Fault"},
          "Colours":{"2":"red","0":"#808080","-1":"#C4162A"},
          "Datapoints":[{"T":1700000000000,"V":0},{"T":1700000001000,"V":0},{"T":1700000002000,"V":2},
                        {"T":1700000003000,"V":2},{"T":1700000004000,"V":1},{"T":1700000005000,"V":1}]}])"},
    {"events-html", "<html>oops</html>"},
};

class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plugin-frames-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    auto server = sdk::testing::HttpServer::Start([](const sdk::testing::Request& req) {
      if (req.Body.find(R"("RefId":"bad-reason")") != std::string::npos) {
        // A reason phrase in Latin-1, as some servers send it.
        return sdk::testing::Reply::RawBytes(
            "HTTP/1.1 400 Ung\xFCltig\r\nContent-Length: 2\r\n\r\n[]",
            sdk::testing::Reply::End::Close);
      }
      if (req.Body.find(R"("RefId":"comma-run")") != std::string::npos) {
        // An array that turns into a long run of commas.
        static const auto commas = std::make_shared<const std::string>(
            R"([{"Target":"x"})" + std::string(20'000'000, ',') + "]");
        return sdk::testing::Reply::Shared(200, commas);
      }
      if (req.Body.find(R"("RefId":"many-empty")") != std::string::npos) {
        // A small reply whose channels would take gigabytes as frames.
        static const auto empty = [] {
          std::string body = "[{}";
          for (int i = 1; i < 2'600'000; ++i) body += ",{}";
          return std::make_shared<const std::string>(body + "]");
        }();
        return sdk::testing::Reply::Shared(200, empty);
      }
      for (const auto& [ref, body] : kReplies) {
        if (req.Body.find("\"RefId\":\"" + ref + "\"") != std::string::npos) {
          return sdk::testing::Reply::Make(ref.find("html") != std::string::npos ? 502 : 200, body);
        }
      }
      return sdk::testing::Reply::Make(404, "no such case");
    });
    ASSERT_TRUE(server.Ok()) << server.error().Message();
    server_ = std::move(server).value();

    start(dir_);
  }

  // start starts the plug-in in workDir, replacing one already running.
  // addressSpace, when not empty, limits the plug-in's virtual memory
  // (prlimit --as), as a 32-bit board's address space would.
  void start(const std::string& workDir, const std::string& addressSpace = "") {
    if (plugin_) {
      plugin_->Shutdown().ok();
      plugin_->Wait(std::chrono::milliseconds(3000)).Ok();
      plugin_.reset();
    }
    StartOptions opts;
    opts.Executable = PLUGIN_EXECUTABLE_PATH;
    if (!addressSpace.empty()) {
      opts.Executable = "/usr/bin/prlimit";
      opts.Args = {"--as=" + addressSpace, "--", PLUGIN_EXECUTABLE_PATH};
    }
    opts.WorkingDirectory = workDir;
    auto plugin = PluginProcess::Start(opts);
    ASSERT_TRUE(plugin.Ok()) << plugin.error().Message();
    plugin_ = std::move(plugin).value();
  }

  void TearDown() override {
    if (plugin_) {
      plugin_->Shutdown().ok();
      plugin_->Wait(std::chrono::milliseconds(3000)).Ok();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // query sends one QueryData call with a query per (refID, style) and
  // returns the host's view of the answer. extraModel is added to each
  // query's JSON model (",\"Points\":\"Fit\""), maxDataPoints is the host's.
  pluginv2::QueryDataResponse query(const std::vector<std::pair<std::string, std::string>>& queries,
                                    const std::string& extraModel = "", int64_t maxDataPoints = 0) {
    pluginv2::QueryDataRequest req;
    auto* s = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
    s->set_id(1);
    s->set_url(server_->URL());
    s->set_lastupdatedms(1);
    for (const auto& [ref, style] : queries) {
      auto* q = req.add_queries();
      q->set_refid(ref);
      q->mutable_timerange()->set_fromepochms(1700000000000);
      q->mutable_timerange()->set_toepochms(1700003600000);
      q->set_maxdatapoints(maxDataPoints);
      q->set_json(R"({"RefId":")" + ref + R"(","QueryStyle":")" + style + "\"" + extraModel + "}");
    }
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = plugin_->Data().QueryData(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // read runs the independent reader over the frames of one response.
  std::vector<arrowFile> read(const pluginv2::DataResponse& r) {
    std::string cmd = std::string("'") + NODE_EXECUTABLE + "' '" ARROW_READER "'";
    for (int i = 0; i < r.frames_size(); ++i) {
      const std::string path = dir_ + "/frame" + std::to_string(files_++) + ".arrow";
      std::ofstream(path, std::ios::binary) << r.frames(i);
      cmd += " '" + path + "'";
    }
    std::vector<arrowFile> out;
    if (r.frames_size() == 0) return out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
      ADD_FAILURE() << "cannot start " << cmd;
      return out;
    }
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the Arrow reader failed (it needs Node.js and the packages that "
                       "scripts/install-deps.sh installs):\n"
                    << text;
      return out;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      arrowFile f;
      sdk::Error err = sdk::json::Unmarshal(line, &f);
      EXPECT_TRUE(err.Ok()) << err.Message() << "\n" << line;
      EXPECT_EQ("file", f.format);
      EXPECT_TRUE(f.streamMatchesFile);
      out.push_back(std::move(f));
    }
    return out;
  }

  std::string dir_;
  int files_ = 0;
  std::unique_ptr<sdk::testing::HttpServer> server_;
  std::unique_ptr<PluginProcess> plugin_;
};

std::vector<std::string> names(const arrowFile& f) {
  std::vector<std::string> out;
  for (const arrowField& field : f.fields) out.push_back(field.name);
  return out;
}

TEST_F(FramesTest, TimeSeriesFrames) {
  const pluginv2::QueryDataResponse resp = query({{"two-channels", "Values"},
                                                  {"no-points", "events"},
                                                  {"empty-array", "Values"},
                                                  {"null", "Values"},
                                                  {"same-name", "Values"}});
  ASSERT_EQ(5u, resp.responses().size());

  const pluginv2::DataResponse& two = resp.responses().at("two-channels");
  EXPECT_EQ(200, two.status());
  EXPECT_EQ("", two.error());
  const std::vector<arrowFile> frames = read(two);
  ASSERT_EQ(2u, frames.size());
  for (const arrowFile& f : frames) {
    EXPECT_EQ("results", f.metadata.at("name"));
    EXPECT_EQ("two-channels", f.metadata.at("refId"));
    EXPECT_EQ(R"({"type":"timeseries-multi","typeVersion":[0,1]})", f.metadata.at("meta"));
    ASSERT_EQ(2u, f.fields.size());
    EXPECT_EQ("Timestamp", f.fields[0].type.id);
    EXPECT_EQ("NANOSECOND", f.fields[0].type.unit);
    EXPECT_FALSE(f.fields[0].nullable);
    EXPECT_EQ((std::map<std::string, std::string>{{"tstype", "time"}}), f.fields[0].metadata);
    // 64-bit floats: the host's expressions and alert rules take them as
    // they are.
    EXPECT_EQ("Float", f.fields[1].type.id);
    EXPECT_EQ("DOUBLE", f.fields[1].type.precision);
    EXPECT_EQ("number", f.fields[1].metadata.at("tstype"));
  }
  EXPECT_EQ((std::vector<std::string>{"time", "Boiler \"B2\" temp"}), names(frames[0]));
  EXPECT_EQ(3, frames[0].rows);
  EXPECT_EQ((std::vector<std::string>{"1700000000000000000", "-1000000", "0"}),
            frames[0].fields[0].values);
  // The values as the reply reads them, 32-bit floats: 0.1 is 0.100000001490116...
  EXPECT_EQ((std::vector<std::string>{"21.5", "-0.25", "0.10000000149011612"}),
            frames[0].fields[1].values);
  EXPECT_EQ(R"({"channel":"Boiler \"B2\" temp"})", frames[0].fields[1].metadata.at("labels"));
  // The channel's name for display; steps in ascending order of value; the
  // step at 0 keeps its value.
  EXPECT_EQ(
      R"({"displayNameFromDS":"Boiler \"B2\" temp","unit":"celsius","thresholds":{"mode":"absolute","steps":[{"value":0,"state":"Normal"},{"value":10,"color":"red","state":"High"}]}})",
      frames[0].fields[1].metadata.at("config"));
  // The second channel: a map entry that is not an integer gives no
  // thresholds; points of the wrong kind keep zero members.
  EXPECT_EQ((std::vector<std::string>{"time", "Pressure"}), names(frames[1]));
  EXPECT_EQ(R"({"channel":"Pressure"})", frames[1].fields[1].metadata.at("labels"));
  EXPECT_EQ(R"({"displayNameFromDS":"Pressure","unit":"bar"})",
            frames[1].fields[1].metadata.at("config"));
  EXPECT_EQ((std::vector<std::string>{"0", "1000000000"}), frames[1].fields[0].values);
  EXPECT_EQ((std::vector<std::string>{"1", "0"}), frames[1].fields[1].values);

  // A channel without points is a frame with no rows; Min, Max and Places of
  // any kind change nothing. The style "events" is not "Events".
  const std::vector<arrowFile> noPoints = read(resp.responses().at("no-points"));
  ASSERT_EQ(1u, noPoints.size());
  EXPECT_EQ(0, noPoints[0].rows);
  EXPECT_EQ((std::vector<std::string>{"time", "Flow"}), names(noPoints[0]));
  EXPECT_EQ("DOUBLE", noPoints[0].fields[1].type.precision);
  EXPECT_EQ(R"({"displayNameFromDS":"Flow","unit":"m3/h"})", noPoints[0].fields[1].metadata.at("config"));

  // Channels of one name: labels of their own, the name for display.
  const std::vector<arrowFile> same = read(resp.responses().at("same-name"));
  ASSERT_EQ(3u, same.size());
  const char* wantLabels[] = {R"({"channel":"Pump"})", R"({"channel":"Pump","occurrence":"2"})",
                              R"({"channel":"Pump","occurrence":"3"})"};
  for (std::size_t i = 0; i < same.size(); ++i) {
    EXPECT_EQ(wantLabels[i], same[i].fields[1].metadata.at("labels"));
    EXPECT_EQ(R"({"displayNameFromDS":"Pump"})", same[i].fields[1].metadata.at("config"));
  }

  for (const char* ref : {"empty-array", "null"}) {
    SCOPED_TRACE(ref);
    const pluginv2::DataResponse& r = resp.responses().at(ref);
    EXPECT_EQ(0, r.frames_size());
    EXPECT_EQ(200, r.status());
    EXPECT_EQ("", r.error());
  }
}

// The field configuration as the host's SDK reads it: mappings of the kind
// "value", each with its options by value.
struct mappingResult {
  std::string text;
  std::string color;
  int64_t index = -1;
};
SDK_JSON_FIELDS(mappingResult, text, color, index);
struct valueMapping {
  std::string type;
  std::map<std::string, mappingResult> options;
};
SDK_JSON_FIELDS(valueMapping, type, options);
struct fieldConfig {
  std::vector<valueMapping> mappings;
};
SDK_JSON_FIELDS(fieldConfig, mappings);

// State names reach the host as value mappings it reads as its own; state
// changes only keep each change and the last point; the host's maximum
// number of data points fits a channel.
TEST_F(FramesTest, StateNamesAndPointRules) {
  const pluginv2::QueryDataResponse changes =
      query({{"states", "Trend"}}, R"(,"Points":"Changes","StateNames":true)");
  const std::vector<arrowFile> frames = read(changes.responses().at("states"));
  ASSERT_EQ(1u, frames.size());
  ASSERT_EQ(2u, frames[0].fields.size());
  EXPECT_EQ((std::vector<std::string>{"1700000000000000000", "1700000002000000000",
                                      "1700000004000000000", "1700000005000000000"}),
            frames[0].fields[0].values);
  EXPECT_EQ((std::vector<std::string>{"0", "2", "1", "1"}), frames[0].fields[1].values);

  fieldConfig config;
  const std::string text = frames[0].fields[1].metadata.at("config");
  ASSERT_TRUE(sdk::json::Unmarshal(text, &config).Ok()) << text;
  const struct {
    const char *value, *text, *color;
  } want[] = {{"-1", "Fault", "#C4162A"}, {"0", "Stopped", "#808080"}, {"1", "Running", ""},
              {"2", "Tripped", "red"}};
  ASSERT_EQ(4u, config.mappings.size()) << text;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("value", config.mappings[i].type);
    ASSERT_EQ(1u, config.mappings[i].options.size());
    auto option = config.mappings[i].options.find(want[i].value);
    ASSERT_NE(config.mappings[i].options.end(), option) << text;
    EXPECT_EQ(want[i].text, option->second.text);
    EXPECT_EQ(want[i].color, option->second.color);
    EXPECT_EQ(static_cast<int64_t>(i), option->second.index);
  }
  // The thresholds stay as they are.
  EXPECT_NE(std::string::npos,
            text.find(R"("thresholds":{"mode":"absolute","steps":[{"value":-1,"color":"#C4162A","state":"Fault"},)"))
      << text;

  // An hour in two columns: the first bucket holds every point and keeps
  // its first (and lowest), its highest and its last.
  const pluginv2::QueryDataResponse fit = query({{"states", "Trend"}}, R"(,"Points":"Fit")", 2);
  const std::vector<arrowFile> fitted = read(fit.responses().at("states"));
  ASSERT_EQ(1u, fitted.size());
  EXPECT_EQ((std::vector<std::string>{"1700000000000000000", "1700000002000000000",
                                      "1700000005000000000"}),
            fitted[0].fields[0].values);
  EXPECT_EQ((std::vector<std::string>{"0", "2", "1"}), fitted[0].fields[1].values);
  EXPECT_EQ(0u, fitted[0].fields[1].metadata.at("config").find(R"({"displayNameFromDS":"Pump 1 state","thresholds")"))
      << fitted[0].fields[1].metadata.at("config");
}

TEST_F(FramesTest, EventFrames) {
  const pluginv2::QueryDataResponse resp = query({{"events", "Events"}, {"no-events", "Events"}});
  const std::vector<arrowFile> frames = read(resp.responses().at("events"));
  ASSERT_EQ(1u, frames.size());
  const arrowFile& f = frames[0];
  EXPECT_EQ("results", f.metadata.at("name"));
  EXPECT_EQ("events", f.metadata.at("refId"));
  EXPECT_EQ((std::vector<std::string>{"time", "start", "end", "text", "tags"}), names(f));
  EXPECT_EQ(2, f.rows);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("Timestamp", f.fields[i].type.id);
    EXPECT_EQ("time", f.fields[i].metadata.at("tstype"));
    EXPECT_EQ(0u, f.fields[i].metadata.count("config"));
  }
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ("Utf8", f.fields[i].type.id);
    EXPECT_EQ((std::map<std::string, std::string>{{"tstype", "string"}}), f.fields[i].metadata);
  }
  EXPECT_EQ((std::vector<std::string>{"500000000", "-1500000000"}), f.fields[0].values);
  EXPECT_EQ(f.fields[0].values, f.fields[1].values);
  EXPECT_EQ((std::vector<std::string>{"900000000", "0"}), f.fields[2].values);
  EXPECT_EQ((std::vector<std::string>{"Boiler 2 over 90 °C", "no end"}), f.fields[3].values);
  EXPECT_EQ((std::vector<std::string>{"boiler,heat", ""}), f.fields[4].values);

  const std::vector<arrowFile> none = read(resp.responses().at("no-events"));
  ASSERT_EQ(1u, none.size());
  EXPECT_EQ(0, none[0].rows);
  EXPECT_EQ(5u, none[0].fields.size());
  // The event dump holds the last decoded list, in the plug-in's working directory.
  std::ifstream dump(dir_ + "/c:\\tmp\\grafana.xxx");
  std::stringstream text;
  text << dump.rdbuf();
  EXPECT_EQ("[]", text.str());
}

TEST_F(FramesTest, AnHtmlErrorPageIsReportedWithTheFramesOfAnEmptyReply) {
  const pluginv2::QueryDataResponse resp = query({{"html", "Values"}, {"events-html", "Events"}});
  const pluginv2::DataResponse& ts = resp.responses().at("html");
  EXPECT_EQ(502, ts.status());
  EXPECT_NE(std::string::npos, ts.error().find("502 Bad Gateway")) << ts.error();
  EXPECT_NE(std::string::npos, ts.error().find("reply is not valid JSON")) << ts.error();
  EXPECT_EQ("downstream", ts.errorsource());
  EXPECT_EQ(0, ts.frames_size());

  const pluginv2::DataResponse& ev = resp.responses().at("events-html");
  EXPECT_EQ(502, ev.status());
  const std::vector<arrowFile> frames = read(ev);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0, frames[0].rows);
  EXPECT_EQ(5u, frames[0].fields.size());
}

// Whatever goes wrong with one query's reply stays with that query: the other
// queries of the call keep their frames and the call itself succeeds.
TEST_F(FramesTest, OneBadReplyFailsOnlyItsOwnQuery) {
  // Under a 4 GiB address space, as on a 32-bit board, a reader that sized
  // the comma run's array ahead would run out of memory.
  const bool sanitized = std::getenv("PLUGIN_SANITIZED") != nullptr;
  if (std::string(PLUGIN_TEST_EMULATOR).empty() && !sanitized) start(dir_, "4294967296");
  const pluginv2::QueryDataResponse resp = query({{"two-channels", "Values"},
                                                  {"comma-run", "Values"},
                                                  {"bad-reason", "Values"},
                                                  {"many-empty", "Values"},
                                                  {"events", "Events"}});
  ASSERT_EQ(5u, resp.responses().size());
  EXPECT_EQ(2u, read(resp.responses().at("two-channels")).size());
  EXPECT_EQ(200, resp.responses().at("two-channels").status());
  EXPECT_EQ(1u, read(resp.responses().at("events")).size());

  const pluginv2::DataResponse& commas = resp.responses().at("comma-run");
  EXPECT_EQ(0, commas.frames_size());
  EXPECT_TRUE(commas.status() == 502 || commas.status() == 500) << commas.status();
  EXPECT_FALSE(commas.error().empty());

  // The reason phrase reaches the host as valid UTF-8.
  const pluginv2::DataResponse& reason = resp.responses().at("bad-reason");
  EXPECT_EQ(502, reason.status());
  EXPECT_EQ(0u, reason.error().find("asset server replied 400 Ung\xEF\xBF\xBDltig")) << reason.error();
  EXPECT_EQ("downstream", reason.errorsource());

  // 2.6 million empty channels in 7.8 MB would take gigabytes as frames.
  const pluginv2::DataResponse& many = resp.responses().at("many-empty");
  EXPECT_EQ(502, many.status());
  EXPECT_EQ(0, many.frames_size());
  EXPECT_NE(std::string::npos, many.error().find("2600000 channels")) << many.error();
  EXPECT_NE(std::string::npos, many.error().find("narrow the query")) << many.error();
  EXPECT_EQ("downstream", many.errorsource());
  // A query that succeeds carries no source.
  EXPECT_EQ("", resp.responses().at("two-channels").errorsource());

  ASSERT_TRUE(plugin_->Shutdown().ok());
  auto exit = plugin_->Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.Ok());
  EXPECT_EQ(0, exit.value().Status.value_or(-1));
  // Nothing but JSON lines on standard error.
  std::istringstream lines(plugin_->Stderr());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ('{', line.front()) << line;
    EXPECT_EQ('}', line.back()) << line;
  }
}

// A dump that cannot be written is logged once, at warning level, and does
// not touch the queries.
TEST_F(FramesTest, TheFirstDumpFailureIsLoggedOnce) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/c:\\tmp\\grafana.data"));
  for (int i = 0; i < 2; ++i) {
    const pluginv2::QueryDataResponse resp = query({{"two-channels", "Values"}});
    EXPECT_EQ(2, resp.responses().at("two-channels").frames_size());
  }
  ASSERT_TRUE(plugin_->Shutdown().ok());
  ASSERT_TRUE(plugin_->Wait(std::chrono::milliseconds(5000)).Ok());
  std::istringstream lines(plugin_->Stderr());
  int warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Diagnostic dump not written") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(std::string::npos, line.find(R"("@level":"warn")")) << line;
    EXPECT_NE(std::string::npos, line.find("grafana.data")) << line;
  }
  EXPECT_EQ(1, warnings) << plugin_->Stderr();
}

}  // namespace
