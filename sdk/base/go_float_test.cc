#include "sdk/base/go_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace sdk {
namespace {

std::string goFloat(double v) {
  std::string s;
  AppendGoFloat(&s, v);
  return s;
}

TEST(GoFloat, MatchesGoPercentV) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {10, "10"},
      {-5, "-5"},
      {0.5, "0.5"},
      {0, "0"},
      {-0.0, "-0"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {2147483647, "2.147483647e+09"},
      {-2147483648.0, "-2.147483648e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e-300, "1.5e-300"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.25, "100.25"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, goFloat(c.v));
  }
}

}  // namespace
}  // namespace sdk
