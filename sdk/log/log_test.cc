#include "sdk/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "sdk/base/civil_time.h"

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

// zoneCase is one way a process may find, or not find, its time zone.
struct zoneCase {
  const char* name;
  std::optional<std::string> tz;  // TZ; nullopt: unset
  // With TZ unset: what /etc/localtime holds (nullopt: there is none),
  // in a mount namespace of the child's own.
  std::optional<std::string> localtime;
  const char* wantZone;  // the timestamp's ending
};

// logInChild writes one entry from a child process set up as c says and
// returns the line; 77 as the child's status means it could not hide /etc.
std::string logInChild(const zoneCase& c, int* status) {
  FILE* f = std::tmpfile();
  EXPECT_NE(nullptr, f);
  if (f == nullptr) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // glibc reads the zone again only when TZ differs from the last time.
    ::setenv("TZ", "XYZ0", 1);
    ::tzset();
    if (c.tz) {
      ::setenv("TZ", c.tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/etc", "tmpfs", 0, "size=1m") != 0) {
        ::_exit(77);
      }
      if (c.localtime) {
        const int fd = ::open("/etc/localtime", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, c.localtime->data(), c.localtime->size()) !=
                          static_cast<ssize_t>(c.localtime->size())) {
          ::_exit(1);
        }
        ::close(fd);
      }
    }
    ::tzset();
    Logger(fileno(f)).Info("zone");
    std::fflush(f);
    ::_exit(0);
  }
  EXPECT_GT(pid, 0);
  *status = -1;
  if (pid > 0) {
    EXPECT_EQ(pid, ::waitpid(pid, status, 0));
  }
  std::string text = readAll(f);
  std::fclose(f);
  return text;
}

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The time stamp is local time by TZ or /etc/localtime; without zone data,
// or with zone data that cannot be read, it is UTC marked "Z", never an
// offset of zero passed off as local time, and the line stays whole JSON.
TEST(Logger, TimestampZoneFromTzOrLocaltimeElseUtc) {
  const std::string kolkata = fileText("/usr/share/zoneinfo/Asia/Kolkata");
  const std::string junk = "TZif? not really\n";
  char junkPath[] = "/tmp/log_test_zone.XXXXXX";
  const int junkFd = ::mkstemp(junkPath);
  ASSERT_GE(junkFd, 0);
  ASSERT_EQ(static_cast<ssize_t>(junk.size()), ::write(junkFd, junk.data(), junk.size()));
  ::close(junkFd);

  std::vector<zoneCase> cases = {
      {"POSIX rule in TZ", "<+0530>-5:30", std::nullopt, "+05:30"},
      {"POSIX rule west of UTC", "<-03>3", std::nullopt, "-03:00"},
      {"TZ names a missing file", "/nonexistent/zone", std::nullopt, "Z"},
      {"TZ names a missing file with a colon", ":/nonexistent/zone", std::nullopt, "Z"},
      {"TZ names a missing zone", "Nowhere/Zone", std::nullopt, "Z"},
      {"TZ names a file that is no zone", std::string(junkPath), std::nullopt, "Z"},
      {"TZ empty", "", std::nullopt, "Z"},
      {"no TZ and no /etc/localtime", std::nullopt, std::nullopt, "Z"},
      {"no TZ and an /etc/localtime that is no zone", std::nullopt, junk, "Z"},
  };
  if (!kolkata.empty()) {
    cases.push_back({"zone name in TZ", "Asia/Kolkata", std::nullopt, "+05:30"});
    cases.push_back({"no TZ, zone in /etc/localtime", std::nullopt, kolkata, "+05:30"});
  }
  for (const zoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = sdk::UnixNanosNow() / 1000000000;
    int status = 0;
    const std::string text = logInChild(c, &status);
    const int64_t after = sdk::UnixNanosNow() / 1000000000;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      std::printf("  %s: skipped, /etc cannot be hidden here\n", c.name);
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex("\\{\"@level\":\"info\",\"@message\":\"zone\",\"@timestamp\":\""
                   R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}(Z|[+-]\d\d:\d\d))"
                   "\"\\}\n")))
        << text;
    EXPECT_EQ(c.wantZone, m[7].str());
    // The digits are the local time of that offset: back to UTC they give now.
    const std::string zone = m[7].str();
    int64_t offset = 0;
    if (zone != "Z") {
      offset = (std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60) *
               (zone[0] == '-' ? -1 : 1);
    }
    const int64_t local = sdk::DaysFromCivil(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])) *
                              86400 +
                          std::stoi(m[4]) * 3600 + std::stoi(m[5]) * 60 + std::stoi(m[6]);
    EXPECT_LE(before, local - offset);
    EXPECT_GE(after, local - offset);
  }
  ::unlink(junkPath);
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
