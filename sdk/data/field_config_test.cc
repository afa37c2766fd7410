#include "sdk/data/field_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sdk/data/field_config_internal.h"

namespace sdk::data {
namespace {

std::string goFloat(double v) {
  std::string s;
  internal::AppendGoFloat(&s, v);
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

ThresholdsConfig steps(std::initializer_list<ThresholdStep> s) {
  ThresholdsConfig t;
  t.Steps = s;
  return t;
}

TEST(FieldConfigJSON, WritesMembersInHostOrderAndLeavesOutEmptyOnes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    FieldConfig config;
    const char* want;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"unit only", {"kWh", std::nullopt}, R"({"unit":"kWh"})"},
      {"non-ASCII unit", {"\xC2\xB0" "C", std::nullopt}, "{\"unit\":\"\xC2\xB0" "C\"}"},
      {"product thresholds, zero written explicitly",
       {"kWh", steps({{0, "", "Normal"}, {10, "red", "High"}})},
       R"({"unit":"kWh","thresholds":{"mode":"absolute","steps":[{"value":0,"state":"Normal"},{"value":10,"color":"red","state":"High"}]}})"},
      {"thresholds without unit, values of every form",
       {"", steps({{-5, "blue", ""}, {-0.0, "", ""}, {0.5, "", "half"}, {1234567, "", ""},
                   {2147483647, "", ""}, {1e-05, "", ""}})},
       R"({"thresholds":{"mode":"absolute","steps":[{"value":-5,"color":"blue"},{"value":-0},{"value":0.5,"state":"half"},{"value":1.234567e+06},{"value":2.147483647e+09},{"value":1e-05}]}})"},
      {"values that JSON cannot hold",
       {"", steps({{std::nan(""), "", ""}, {-inf, "green", ""}, {inf, "", "x"}})},
       R"({"thresholds":{"mode":"absolute","steps":[{"value":null},{"value":null,"color":"green"},{"value":null,"state":"x"}]}})"},
      {"percentage mode, no steps",
       {"", ThresholdsConfig{ThresholdsMode::Percentage, {}}},
       R"({"thresholds":{"mode":"percentage","steps":[]}})"},
      {"escaping of unit, colour and state",
       {"<a&b>\xE2\x80\xA8", steps({{1, "\"q\"\\", "bad\xFF" "byte\xE2\x80\xA9"}})},
       R"({"unit":"\u003ca\u0026b\u003e\u2028","thresholds":{"mode":"absolute","steps":[{"value":1,"color":"\"q\"\\","state":"bad\ufffdbyte\u2029"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    AppendFieldConfigJSON(&out, c.config);
    EXPECT_EQ(std::string("prefix:") + c.want, out);
  }
}

}  // namespace
}  // namespace sdk::data
