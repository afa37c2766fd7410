/*
 * Turns a FieldConfig into compact JSON in one pass, appending to the caller's string without
 * building a tree first. Keys and punctuation are written literally, texts go through
 * json::AppendQuoted and finite step values through sdk::AppendGoFloat. What the string already
 * holds stays in front of the object.
 */
#include "sdk/data/field_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "sdk/base/go_float.h"
#include "sdk/json/escape.h"

namespace sdk::data {

void AppendFieldConfigJSON(std::string* out, const FieldConfig& c) {
  out->push_back('{');
  bool first = true;
  // Writes the comma and the key, so it may be called only once the member is known to have a
  // value to follow. The name is not escaped and must be a plain literal.
  auto member = [&](std::string_view name) {
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    out->append(name);
    out->append("\":");
  };
  if (!c.DisplayNameFromDS.empty()) {
    member("displayNameFromDS");
    json::AppendQuoted(out, c.DisplayNameFromDS);
  }
  if (!c.Unit.empty()) {
    member("unit");
    json::AppendQuoted(out, c.Unit);
  }
  if (!c.Mappings.empty()) {
    member("mappings");
    out->push_back('[');
    for (std::size_t i = 0; i < c.Mappings.size(); ++i) {
      const ValueMapping& m = c.Mappings[i];
      if (i > 0) out->push_back(',');
      out->append("{\"type\":\"value\",\"options\":{");
      json::AppendQuoted(out, m.Value);
      out->append(":{");
      if (!m.Text.empty()) {
        out->append("\"text\":");
        json::AppendQuoted(out, m.Text);
        out->push_back(',');
      }
      if (!m.Color.empty()) {
        out->append("\"color\":");
        json::AppendQuoted(out, m.Color);
        out->push_back(',');
      }
      // The index is written for every mapping and comes last, so text and color can each end with
      // their own comma: with both empty the object is still valid, as in {"index":7}.
      out->append("\"index\":");
      char digits[16];
      // A uint32_t has at most 10 digits (4294967295), so 16 bytes are enough and the error code
      // needs no check. to_chars writes no terminating null, hence the append by range.
      const auto end = std::to_chars(digits, digits + sizeof digits, m.Index).ptr;
      out->append(digits, end);
      out->append("}}}");
    }
    out->push_back(']');
  }
  if (c.Thresholds) {
    member("thresholds");
    out->append(c.Thresholds->Mode == ThresholdsMode::Percentage ? "{\"mode\":\"percentage\""
                                                                  : "{\"mode\":\"absolute\"");
    out->append(",\"steps\":[");
    bool firstStep = true;
    for (const ThresholdStep& step : c.Thresholds->Steps) {
      if (!firstStep) out->push_back(',');
      firstStep = false;
      out->append("{\"value\":");
      if (std::isfinite(step.Value)) {
        sdk::AppendGoFloat(out, step.Value);
      } else {
        out->append("null");
      }
      if (!step.Color.empty()) {
        out->append(",\"color\":");
        json::AppendQuoted(out, step.Color);
      }
      if (!step.State.empty()) {
        out->append(",\"state\":");
        json::AppendQuoted(out, step.State);
      }
      out->push_back('}');
    }
    out->append("]}");
  }
  out->push_back('}');
}

}  // namespace sdk::data
