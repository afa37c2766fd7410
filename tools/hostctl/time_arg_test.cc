/*
 * Checks parsing and printing around one fixed instant at noon UTC, so many expected values are
 * plain offsets from it. One table pairs accepted texts with their milliseconds, the next lists
 * texts that must be refused with a message quoting them, and the last test prints instants next
 * to the epoch and at both ends of int64.
 */
#include "tools/hostctl/time_arg.h"

#include <gtest/gtest.h>

namespace hostctl {
namespace {

constexpr int64_t kNow = 1714564800000;  // 2024-05-01T12:00:00Z

TEST(ParseTimeArg, ReadsTheForms) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"now", kNow},
      {"now-1h", kNow - 3600000},
      {"now-1d+2h", kNow - 86400000 + 7200000},
      {"now+30s", kNow + 30000},
      {"now-2w", kNow - 14 * 86400000LL},
      {"now-500ms", kNow - 500},
      {"1714564800000", kNow},
      {"-1500", -1500},
      {"0", 0},
      {"2024-05-01T12:00:00Z", kNow},
      {"2024-05-01t12:00:00z", kNow},
      {"2024-05-01 12:00:00Z", kNow},
      {"2024-05-01T14:00:00+02:00", kNow},
      {"2024-05-01T09:30:00-02:30", kNow},
      {"2024-05-01T12:00:00.250Z", kNow + 250},
      {"2024-05-01T12:00:00.2509999Z", kNow + 250},
      {"2024-05-01", kNow - 12 * 3600000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2100-03-01T00:00:00Z", 4107542400000},  // past 2038, past a non-leap 2100
      {"1700-01-01", -8520336000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sdk::Result<int64_t> got = ParseTimeArg(c.text, kNow);
    // Stops before a failed result is dereferenced; this also ends the whole test, so later cases
    // do not run.
    ASSERT_TRUE(got.Ok()) << got.error().Message();
    EXPECT_EQ(c.want, *got);
  }
}

TEST(ParseTimeArg, RefusesOtherText) {
  // Some of these are well formed and fail on range alone: 9999999999999999 reads as an integer
  // and 1600-01-01 as a date, but both lie outside the limits.
  for (const char* bad :
       {"", "yesterday", "now-", "now-1", "now-1M", "now-1y", "now*2", "12abc", "2024-13-01",
        "2024-02-30", "2023-02-29", "2024-05-01T25:00:00Z", "2024-05-01T12:00:00",
        "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00.Z", "9999999999999999",
        "now-300000w", "1600-01-01", "2300-01-01"}) {
    SCOPED_TRACE(bad);
    sdk::Result<int64_t> got = ParseTimeArg(bad, kNow);
    ASSERT_FALSE(got.Ok());
    EXPECT_NE(std::string::npos, got.error().Message().find(bad));
  }
}

TEST(FormatTime, Utc) {
  EXPECT_EQ("2024-05-01T12:00:00.000Z", FormatTimeMs(kNow));
  EXPECT_EQ("1969-12-31T23:59:59.999Z", FormatTimeMs(-1));
  EXPECT_EQ("1970-01-01T00:00:00.000000001Z", FormatTimeNs(1));
  EXPECT_EQ("1969-12-31T23:59:59.999999999Z", FormatTimeNs(-1));
  EXPECT_EQ("2262-04-11T23:47:16.854775807Z", FormatTimeNs(INT64_MAX));
  // The remainder here is -854775808, which borrows a second and prints as 145224192.
  EXPECT_EQ("1677-09-21T00:12:43.145224192Z", FormatTimeNs(INT64_MIN));
}

}  // namespace
}  // namespace hostctl
