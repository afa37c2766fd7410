#include "sdk/base/civil_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace sdk {
namespace {

TEST(CivilTime, DatesAcrossTheWholeRange) {
  struct Case {
    const char* name;
    int64_t seconds;
    CivilTime want;
  };
  const Case cases[] = {
      {"epoch", 0, {1970, 1, 1, 0, 0, 0}},
      {"a second before", -1, {1969, 12, 31, 23, 59, 59}},
      {"leap day", 951782400, {2000, 2, 29, 0, 0, 0}},
      {"past 32-bit time_t", 2147483648, {2038, 1, 19, 3, 14, 8}},
      {"year 2100 is no leap year", 4107542400, {2100, 3, 1, 0, 0, 0}},
      {"int64 nanosecond floor", -9223372037, {1677, 9, 21, 0, 12, 43}},
      {"int64 minimum", std::numeric_limits<int64_t>::min(),
       {-292277022657, 1, 27, 8, 29, 52}},
      {"int64 maximum", std::numeric_limits<int64_t>::max(), {292277026596, 12, 4, 15, 30, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CivilTime t = CivilFromUnixSeconds(c.seconds);
    EXPECT_EQ(c.want.Year, t.Year);
    EXPECT_EQ(c.want.Month, t.Month);
    EXPECT_EQ(c.want.Day, t.Day);
    EXPECT_EQ(c.want.Hour, t.Hour);
    EXPECT_EQ(c.want.Minute, t.Minute);
    EXPECT_EQ(c.want.Second, t.Second);
    if (c.seconds > -(int64_t{1} << 40) && c.seconds < (int64_t{1} << 40)) {
      const int64_t back = DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 +
                           t.Minute * 60 + t.Second;
      EXPECT_EQ(c.seconds, back);
    }
  }
}

// The clock and the zone rules work in 64 bits also where the C library's
// time_t has 32: an instant past 2038 keeps its zone offset.
TEST(CivilTime, ClockAndZoneOffsetPast2038) {
  EXPECT_GT(UnixNanosNow(), int64_t{1'700'000'000} * 1'000'000'000);
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(3600, LocalUtcOffsetSeconds(4102444800));   // 2100-01-01, winter
  EXPECT_EQ(7200, LocalUtcOffsetSeconds(4118083200));   // 2100-07-01, summer
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace sdk
