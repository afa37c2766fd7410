#include "tools/hostctl/log_view.h"

#include <gtest/gtest.h>

#include "tools/hostctl/json_scan.h"

namespace hostctl {
namespace {

TEST(ParseLogLine, EntriesAsTheHostReadsThem) {
  LogLine e = ParseLogLine(
      R"({"@level":"info","@message":"Profiler","@timestamp":"2024-05-01T12:34:56.123456+02:00","enabled":false,"plugins":["data","diagnostics"],"n":3,"text":"a \"b\"\n"})");
  ASSERT_FALSE(e.Raw) << e.Fault;
  EXPECT_EQ(LogLevel::Info, e.Level);
  EXPECT_EQ("Profiler", e.Message);
  EXPECT_EQ("2024-05-01T12:34:56.123456+02:00", e.Timestamp);
  ASSERT_EQ(4u, e.Args.size());
  EXPECT_EQ("false", e.Args[0].second);
  EXPECT_EQ("[\"data\",\"diagnostics\"]", e.Args[1].second);
  EXPECT_EQ("a \"b\"\n", e.Args[3].second);
  EXPECT_EQ(
      "t=2024-05-01T12:34:56.123456+02:00 level=info logger=plugin.x msg=Profiler enabled=false "
      "plugins=\"[\\\"data\\\",\\\"diagnostics\\\"]\" n=3 text=\"a \\\"b\\\"\\n\"",
      FormatLogLine(e, "x"));
}

TEST(ParseLogLine, LevelsAndRawLines) {
  struct Case {
    const char* name;
    const char* line;
    bool raw;
    LogLevel level;
    bool fault;
  };
  const Case cases[] = {
      {"trace shows as debug", R"({"@level":"trace","@message":"m"})", false, LogLevel::Debug, false},
      {"level case and space", R"({"@level":" WARN ","@message":"m"})", false, LogLevel::Warn, false},
      {"Z timestamp", R"({"@level":"error","@message":"m","@timestamp":"2024-05-01T10:34:56.123456Z"})",
       false, LogLevel::Error, false},
      {"not JSON", "hello world", true, LogLevel::Debug, false},
      {"[WARN] prefix", "[WARN] disk low", true, LogLevel::Warn, false},
      {"[ERROR] prefix", "[ERROR] broken", true, LogLevel::Error, false},
      {"array, not object", R"(["@level","info"])", true, LogLevel::Debug, false},
      {"three fraction digits", R"({"@level":"info","@message":"m","@timestamp":"2024-05-01T12:34:56.123+02:00"})",
       true, LogLevel::Debug, true},
      {"offset without colon", R"({"@level":"info","@message":"m","@timestamp":"2024-05-01T12:34:56.123456+0200"})",
       true, LogLevel::Debug, true},
      {"message not a text", R"({"@level":"info","@message":42})", true, LogLevel::Debug, true},
      {"level not a text", R"({"@level":1,"@message":"m"})", true, LogLevel::Debug, true},
      {"unknown level", R"({"@level":"fatal","@message":"m"})", true, LogLevel::Debug, true},
      {"no level", R"({"@message":"m"})", true, LogLevel::Debug, true},
      {"trailing garbage", R"({"@level":"info","@message":"m"} x)", true, LogLevel::Debug, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLine e = ParseLogLine(c.line);
    EXPECT_EQ(c.raw, e.Raw);
    EXPECT_EQ(c.level, e.Level);
    EXPECT_EQ(c.fault, !e.Fault.empty()) << e.Fault;
    if (c.raw) {
      EXPECT_EQ(c.line, e.Message);
    }
  }
}

TEST(IsWellFormedJson, Syntax) {
  for (const char* good : {"{}", "[]", " 1 ", "-0.5e+3", "\"x\\u00e9\"", "null", "true",
                           R"({"a":[1,{"b":null}],"c":"d"})"}) {
    EXPECT_TRUE(IsWellFormedJson(good)) << good;
  }
  for (const char* bad : {"", "{", "[1,]", "01", "1.", "-", "1e", "nul", "{\"a\"}", "{\"a\":1,}",
                          "\"\\x\"", "1 2", "'a'"}) {
    EXPECT_FALSE(IsWellFormedJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace hostctl
