/*
 * Compares the exact output of AppendFieldConfigJSON with literal JSON, one table row per
 * configuration, all run by a single loop. The match is byte for byte, so a change in member
 * order, number form, escaping or white space makes a row fail. EXPECT_EQ does not stop the loop,
 * so one run reports every failing row.
 */
#include "sdk/data/field_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace sdk::data {
namespace {

// Leaves Mode at its default, Absolute; the percentage row therefore builds its ThresholdsConfig
// directly.
ThresholdsConfig steps(std::initializer_list<ThresholdStep> s) {
  ThresholdsConfig t;
  t.Steps = s;
  return t;
}

TEST(FieldConfigJSON, WritesMembersInHostOrderAndLeavesOutEmptyOnes) {
  const double inf = std::numeric_limits<double>::infinity();
  // The rows fill config by position, in the declaration order of FieldConfig: Unit, Thresholds,
  // DisplayNameFromDS, Mappings. That differs from the output order, where the display name comes
  // first. Unit and DisplayNameFromDS are both strings, so swapping their declarations would still
  // compile and would change what the rows mean.
  struct Case {
    const char* name;
    FieldConfig config;
    const char* want;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"unit only", {"kWh", std::nullopt, "", {}}, R"({"unit":"kWh"})"},
      {"non-ASCII unit", {"\xC2\xB0" "C", std::nullopt, "", {}}, "{\"unit\":\"\xC2\xB0" "C\"}"},
      {"product thresholds, zero written explicitly",
       {"kWh", steps({{0, "", "Normal"}, {10, "red", "High"}}), "", {}},
       R"({"unit":"kWh","thresholds":{"mode":"absolute","steps":[{"value":0,"state":"Normal"},{"value":10,"color":"red","state":"High"}]}})"},
      {"thresholds without unit, values of every form",
       {"", steps({{-5, "blue", ""}, {-0.0, "", ""}, {0.5, "", "half"}, {1234567, "", ""},
                   {2147483647, "", ""}, {1e-05, "", ""}}), "", {}},
       R"({"thresholds":{"mode":"absolute","steps":[{"value":-5,"color":"blue"},{"value":-0},{"value":0.5,"state":"half"},{"value":1.234567e+06},{"value":2.147483647e+09},{"value":1e-05}]}})"},
      {"values that JSON cannot hold",
       {"", steps({{std::nan(""), "", ""}, {-inf, "green", ""}, {inf, "", "x"}}), "", {}},
       R"({"thresholds":{"mode":"absolute","steps":[{"value":null},{"value":null,"color":"green"},{"value":null,"state":"x"}]}})"},
      {"percentage mode, no steps",
       {"", ThresholdsConfig{ThresholdsMode::Percentage, {}}, "", {}},
       R"({"thresholds":{"mode":"percentage","steps":[]}})"},
      {"display name first, escaped like every text",
       {"bar", std::nullopt, "Pump \"P1\" <inlet>", {}},
       R"({"displayNameFromDS":"Pump \"P1\" \u003cinlet\u003e","unit":"bar"})"},
      {"value mappings after the unit and before the thresholds, one object each",
       {"", steps({{0, "#808080", "Stopped"}, {2, "red", "Tripped"}}), "Pump",
        {{"0", "Stopped", "#808080", 0}, {"1", "Running", "", 1}, {"2", "Tripped", "red", 2}}},
       R"({"displayNameFromDS":"Pump","mappings":[{"type":"value","options":{"0":{"text":"Stopped","color":"#808080","index":0}}},{"type":"value","options":{"1":{"text":"Running","index":1}}},{"type":"value","options":{"2":{"text":"Tripped","color":"red","index":2}}}],"thresholds":{"mode":"absolute","steps":[{"value":0,"color":"#808080","state":"Stopped"},{"value":2,"color":"red","state":"Tripped"}]}})"},
      {"a mapping without text keeps its colour; texts escaped",
       {"A", std::nullopt, "", {{"-1", "", "blue", 4294967295u}, {"<1>", "\"on\"", "", 7}}},
       R"({"unit":"A","mappings":[{"type":"value","options":{"-1":{"color":"blue","index":4294967295}}},{"type":"value","options":{"\u003c1\u003e":{"text":"\"on\"","index":7}}}]})"},
      {"escaping of unit, colour and state",
       {"<a&b>\xE2\x80\xA8", steps({{1, "\"q\"\\", "bad\xFF" "byte\xE2\x80\xA9"}}), "", {}},
       R"({"unit":"\u003ca\u0026b\u003e\u2028","thresholds":{"mode":"absolute","steps":[{"value":1,"color":"\"q\"\\","state":"bad\ufffdbyte\u2029"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that the function appends and keeps earlier text, and
    // that its first member gets no comma on account of that text.
    std::string out = "prefix:";
    AppendFieldConfigJSON(&out, c.config);
    EXPECT_EQ(std::string("prefix:") + c.want, out);
  }
}

}  // namespace
}  // namespace sdk::data
