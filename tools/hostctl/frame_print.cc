#include "tools/hostctl/frame_print.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "sdk/json/escape.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "tools/hostctl/json_scan.h"
#include "tools/hostctl/time_arg.h"

namespace hostctl {

namespace {

// The parts of a field configuration shown; the names are the JSON ones.
struct thresholdStep {
  double value = 0;
  std::string color, state;
};
SDK_JSON_FIELDS(thresholdStep, value, color, state);

struct thresholdsConfig {
  std::string mode;
  std::vector<thresholdStep> steps;
};
SDK_JSON_FIELDS(thresholdsConfig, mode, steps);

struct fieldConfig {
  std::string displayNameFromDS;
  std::string unit;
  thresholdsConfig thresholds;
};
SDK_JSON_FIELDS(fieldConfig, displayNameFromDS, unit, thresholds);

template <typename T>
std::string shortest(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

size_t rowCount(const Column& c) {
  return std::visit([](const auto& v) { return v.size(); }, c.Values);
}

// utf8Width counts code points, close enough to terminal columns here.
size_t utf8Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(const std::string& s, size_t width) {
  size_t w = utf8Width(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string clip(const std::string& s, size_t max) {
  if (utf8Width(s) <= max) return s;
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++n > max - 1) break;
    out.push_back(s[i]);
  }
  return out + "…";
}

}  // namespace

std::string DescribeConfig(const Column& column) {
  auto it = column.Metadata.find("config");
  if (it == column.Metadata.end()) return "";
  fieldConfig cfg;
  if (sdk::Error err = sdk::json::Unmarshal(it->second, &cfg); !err.Ok()) {
    return "config=" + it->second;
  }
  std::string out;
  if (!cfg.displayNameFromDS.empty()) {
    std::string quoted;
    sdk::json::AppendQuoted(&quoted, cfg.displayNameFromDS);
    out += "display=" + quoted;
  }
  if (!cfg.unit.empty()) out += (out.empty() ? "unit=" : " unit=") + cfg.unit;
  if (!cfg.thresholds.mode.empty() || !cfg.thresholds.steps.empty()) {
    if (!out.empty()) out += " ";
    out += "thresholds(" + cfg.thresholds.mode + ")=[";
    for (size_t i = 0; i < cfg.thresholds.steps.size(); ++i) {
      const thresholdStep& s = cfg.thresholds.steps[i];
      if (i > 0) out += ", ";
      out += shortest(s.value);
      if (!s.color.empty()) out += " " + s.color;
      if (!s.state.empty()) out += " " + s.state;
    }
    out += "]";
  }
  return out;
}

std::string FormatValue(const Column& column, size_t i) {
  if (!column.Valid.empty() && !column.Valid[i]) return "null";
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<int64_t>>) {
          return column.IsTime() ? FormatTimeNs(v[i]) : std::to_string(v[i]);
        } else if constexpr (std::is_same_v<V, std::vector<uint64_t>>) {
          return std::to_string(v[i]);
        } else if constexpr (std::is_same_v<V, std::vector<float>> ||
                             std::is_same_v<V, std::vector<double>>) {
          return shortest(v[i]);
        } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
          return v[i] ? "true" : "false";
        } else {
          return v[i];
        }
      },
      column.Values);
}

std::string FormatFrame(const DecodedFrame& frame, size_t head, size_t tail) {
  std::string out = "frame \"" + frame.Name + "\" refId=" + frame.RefID + " rows=" +
                    std::to_string(frame.Rows) + " fields=" + std::to_string(frame.Columns.size()) +
                    "\n";
  for (const auto& [k, v] : frame.Metadata) {
    if (k != "name" && k != "refId") out += "  meta " + k + "=" + v + "\n";
  }
  for (const Column& c : frame.Columns) {
    out += "  field \"" + c.Name + "\" " + c.Type + (c.Nullable ? " nullable" : "");
    std::string config = DescribeConfig(c);
    if (!config.empty()) out += " " + config;
    auto labels = c.Metadata.find("labels");
    if (labels != c.Metadata.end()) out += " labels=" + labels->second;
    out += "\n";
  }
  if (frame.Columns.empty() || frame.Rows == 0) return out;

  const size_t rows = static_cast<size_t>(frame.Rows);
  std::vector<size_t> shown;
  for (size_t i = 0; i < rows && i < head; ++i) shown.push_back(i);
  const size_t tailStart = rows > tail ? rows - tail : 0;
  for (size_t i = tailStart > head ? tailStart : head; i < rows; ++i) shown.push_back(i);

  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> header{"#"};
  for (const Column& c : frame.Columns) header.push_back(clip(c.Name, 40));
  cells.push_back(header);
  for (size_t r : shown) {
    std::vector<std::string> line{std::to_string(r)};
    for (const Column& c : frame.Columns) {
      line.push_back(r < rowCount(c) ? clip(FormatValue(c, r), 40) : "");
    }
    cells.push_back(std::move(line));
  }
  std::vector<size_t> widths(header.size(), 0);
  for (const auto& line : cells) {
    for (size_t k = 0; k < line.size(); ++k) widths[k] = std::max(widths[k], utf8Width(line[k]));
  }
  for (size_t n = 0; n < cells.size(); ++n) {
    if (n > 0 && n - 1 < shown.size() && n >= 2 && shown[n - 1] != shown[n - 2] + 1) {
      out += "  … " + std::to_string(shown[n - 1] - shown[n - 2] - 1) + " rows not shown\n";
    }
    std::string line = " ";
    for (size_t k = 0; k < cells[n].size(); ++k) line += " " + pad(cells[n][k], widths[k]);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

void AppendFrameJson(std::string* out, const DecodedFrame& frame) {
  auto appendMeta = [&](const std::map<std::string, std::string>& meta, const char* key) {
    auto it = meta.find(key);
    if (it == meta.end()) {
      out->append("null");
    } else if (IsWellFormedJson(it->second)) {
      out->append(it->second);
    } else {
      sdk::json::AppendQuoted(out, it->second);
    }
  };
  out->append("{\"name\":");
  sdk::json::AppendQuoted(out, frame.Name);
  out->append(",\"refId\":");
  sdk::json::AppendQuoted(out, frame.RefID);
  out->append(",\"meta\":");
  appendMeta(frame.Metadata, "meta");
  out->append(",\"rows\":" + std::to_string(frame.Rows) + ",\"fields\":[");
  for (size_t f = 0; f < frame.Columns.size(); ++f) {
    const Column& c = frame.Columns[f];
    if (f > 0) out->push_back(',');
    out->append("{\"name\":");
    sdk::json::AppendQuoted(out, c.Name);
    out->append(",\"type\":");
    sdk::json::AppendQuoted(out, c.Type);
    out->append(c.Nullable ? ",\"nullable\":true" : ",\"nullable\":false");
    out->append(",\"config\":");
    appendMeta(c.Metadata, "config");
    out->append(",\"labels\":");
    appendMeta(c.Metadata, "labels");
    out->append(",\"values\":[");
    const size_t n = rowCount(c);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out->push_back(',');
      if (!c.Valid.empty() && !c.Valid[i]) {
        out->append("null");
        continue;
      }
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::vector<int64_t>>) {
              if (c.IsTime()) {
                const int64_t ms = v[i] / 1000000;
                const int64_t sub = v[i] % 1000000;
                if (sub == 0) {
                  out->append(std::to_string(ms));
                } else {
                  out->append(shortest(static_cast<double>(v[i]) / 1e6));
                }
              } else {
                out->append(std::to_string(v[i]));
              }
            } else if constexpr (std::is_same_v<V, std::vector<uint64_t>>) {
              out->append(std::to_string(v[i]));
            } else if constexpr (std::is_same_v<V, std::vector<float>> ||
                                 std::is_same_v<V, std::vector<double>>) {
              if (std::isfinite(v[i])) {
                out->append(shortest(v[i]));
              } else {
                out->append("null");
              }
            } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
              out->append(v[i] ? "true" : "false");
            } else {
              sdk::json::AppendQuoted(out, v[i]);
            }
          },
          c.Values);
    }
    out->append("]}");
  }
  out->append("]}");
}

}  // namespace hostctl
