#include "sdk/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace sdk::log {
namespace {

const char* const kTs = "2024-05-01T12:34:56.123456+02:00";

TEST(FormatEntry, ReservedMembersFirstThenArgumentsSortedByKey) {
  EXPECT_EQ(
      "{\"@level\":\"info\",\"@message\":\"Profiler\",\"@timestamp\":\"2024-05-01T12:34:56.123456+02:00\","
      "\"enabled\":false}\n",
      FormatEntry(Level::Info, "Profiler", kTs, {"enabled", false}));
  EXPECT_EQ(
      "{\"0first\":1,\"@level\":\"debug\",\"@message\":\"m\",\"@timestamp\":\"t\","
      "\"Zeta\":-7,\"alpha\":\"a\",\"plugins\":[\"data\",\"x\\u003cy\"]}\n",
      FormatEntry(Level::Debug, "m", "t",
                  {"plugins", std::vector<std::string>{"data", "x<y"}, "alpha", "a", "Zeta", -7,
                   "0first", 1u}));
}

TEST(FormatEntry, ValueKindsAndEscaping) {
  EXPECT_EQ(
      "{\"@level\":\"error\",\"@message\":\"a \\\"b\\\"\\n\\u0026\\ufffd\",\"@timestamp\":\"t\","
      "\"big\":18446744073709551615,\"d\":0.5,\"err\":\"boom\",\"nan\":\"NaN\",\"yes\":true}\n",
      FormatEntry(Level::Error, "a \"b\"\n&\xff", "t",
                  {"d", 0.5, "yes", true, "err", sdk::Error::Make("boom"), "big",
                   UINT64_MAX, "nan", std::nan("")}));
}

TEST(FormatEntry, OddTrailingArgumentReservedKeysAndRepeats) {
  EXPECT_EQ(
      "{\"@level\":\"warn\",\"@message\":\"m\",\"@timestamp\":\"t\",\"EXTRA_VALUE_AT_END\":\"lonely\","
      "\"k\":2}\n",
      FormatEntry(Level::Warn, "m", "t", {"k", 1, "@message", 5, "k", 2, "lonely"}));
}

TEST(FormatTimestamp, LayoutOffsetsAndDates) {
  struct Case {
    const char* name;
    int64_t secs;
    int32_t micros;
    int32_t offset;
    const char* want;
  };
  const Case cases[] = {
      {"utc is Z", 1714559696, 123456, 0, "2024-05-01T10:34:56.123456Z"},
      {"east of utc", 1714559696, 123456, 7200, "2024-05-01T12:34:56.123456+02:00"},
      {"west with half hour", 1714559696, 7, -(5 * 3600 + 1800), "2024-05-01T05:04:56.000007-05:30"},
      {"offset crosses midnight", 1709251199, 999999, 3600, "2024-03-01T00:59:59.999999+01:00"},
      {"leap day", 1709164800, 0, 0, "2024-02-29T00:00:00.000000Z"},
      {"before 1970", -1, 500000, 0, "1969-12-31T23:59:59.500000Z"},
      {"past 2038", 4102444800, 0, 0, "2100-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, FormatTimestamp(c.secs, c.micros, c.offset));
  }
}

// readAll returns what a logger wrote into a temporary file.
std::string readAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(Logger, WritesRealTimestampAndDropsTrace) {
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  {
    Logger logger(fileno(f));
    logger.Trace("hidden");
    logger.Debug("shown", "n", 3);
  }
  std::string text = readAll(f);
  std::fclose(f);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\\{\"@level\":\"debug\",\"@message\":\"shown\",\"@timestamp\":\"([^\"]*)\",\"n\":3\\}\n")))
      << text;
  EXPECT_TRUE(std::regex_match(
      m[1].str(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$)")))
      << m[1];
}

TEST(Logger, ConcurrentLongEntriesDoNotInterleave) {
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  constexpr int kThreads = 4;
  constexpr int kEntries = 50;
  {
    Logger logger(fileno(f));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // Longer than PIPE_BUF, so one unlocked write could be split.
        std::string msg(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) logger.Info(msg, "i", i);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream lines(readAll(f));
  std::fclose(f);
  // std::regex recurses per character; check the long lines by hand.
  const std::string head = "{\"@level\":\"info\",\"@message\":\"";
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    SCOPED_TRACE("line " + std::to_string(count) + ": " + l.substr(0, 80));
    ASSERT_EQ(head, l.substr(0, head.size()));
    std::string msg = l.substr(head.size(), 6000);
    ASSERT_EQ(std::string(6000, msg[0]), msg);
    ASSERT_TRUE(msg[0] >= 'a' && msg[0] < 'a' + kThreads);
    ASSERT_TRUE(std::regex_match(l.substr(head.size() + 6000),
                                 std::regex("\",\"@timestamp\":\"[^\"]+\",\"i\":\\d+\\}")));
  }
  EXPECT_EQ(kThreads * kEntries, count);
}

}  // namespace
}  // namespace sdk::log
