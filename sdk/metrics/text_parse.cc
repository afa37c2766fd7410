#include "sdk/metrics/text_parse.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace sdk::metrics {

namespace {

bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool validLabelName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool parseValue(std::string_view s, double* out) {
  if (s == "+Inf" || s == "Inf") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-Inf") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "NaN" || s == "Nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s.empty()) return false;
  std::string text(s);
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// parseSample reads `name{a="x",b="y"} value [timestamp]`.
Error parseSample(std::string_view line, Sample* out) {
  size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  out->Name = std::string(line.substr(0, i));
  if (!validMetricName(out->Name)) return Error::Make("invalid metric name");
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (true) {
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      size_t eq = line.find('=', i);
      if (eq == std::string_view::npos) return Error::Make("label without '='");
      std::string name(line.substr(i, eq - i));
      if (!validLabelName(name)) return Error::Make("invalid label name \"" + name + "\"");
      i = eq + 1;
      if (i >= line.size() || line[i] != '"') return Error::Make("label value not quoted");
      ++i;
      std::string value;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= line.size()) return Error::Make("dangling escape");
          char e = line[i++];
          if (e == 'n') {
            value += '\n';
          } else if (e == '\\' || e == '"') {
            value += e;
          } else {
            return Error::Make("invalid escape in label value");
          }
        } else {
          value += c;
        }
      }
      if (!closed) return Error::Make("unterminated label value");
      if (!out->Labels.emplace(name, value).second) return Error::Make("repeated label " + name);
      if (i < line.size() && line[i] == ',') ++i;
    }
  }
  if (i >= line.size() || line[i] != ' ') return Error::Make("missing value");
  std::string_view rest = line.substr(i + 1);
  size_t space = rest.find(' ');
  std::string_view value = rest.substr(0, space);
  if (!parseValue(value, &out->Value)) return Error::Make("invalid value");
  if (space != std::string_view::npos) {
    double ts = 0;
    if (!parseValue(rest.substr(space + 1), &ts)) return Error::Make("invalid timestamp");
  }
  return Error();
}

bool sampleBelongs(const Family& f, const std::string& sample) {
  if (sample == f.Name) return f.Type != "histogram";
  if (f.Type == "histogram" || f.Type == "summary") {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (f.Type == "summary" && std::string_view(suffix) == "_bucket") continue;
      if (sample == f.Name + suffix) return true;
    }
  }
  return false;
}

Error checkHistogram(const Family& f) {
  // Group the samples by their labels other than "le".
  struct series {
    std::vector<std::pair<double, double>> buckets;
    std::optional<double> sum, count;
  };
  std::map<std::map<std::string, std::string>, series> all;
  for (const Sample& s : f.Samples) {
    std::map<std::string, std::string> key = s.Labels;
    if (s.Name == f.Name + "_bucket") {
      auto le = key.find("le");
      if (le == key.end()) return Error::Make(f.Name + ": bucket without le");
      double bound = 0;
      if (!parseValue(le->second, &bound)) return Error::Make(f.Name + ": bad le");
      key.erase(le);
      all[key].buckets.emplace_back(bound, s.Value);
    } else if (s.Name == f.Name + "_sum") {
      all[key].sum = s.Value;
    } else {
      all[key].count = s.Value;
    }
  }
  for (const auto& [labels, h] : all) {
    if (h.buckets.empty() || !h.sum || !h.count) {
      return Error::Make(f.Name + ": series without buckets, _sum or _count");
    }
    for (size_t i = 1; i < h.buckets.size(); ++i) {
      if (!(h.buckets[i].first > h.buckets[i - 1].first)) {
        return Error::Make(f.Name + ": le not rising");
      }
      if (h.buckets[i].second < h.buckets[i - 1].second) {
        return Error::Make(f.Name + ": bucket counts not cumulative");
      }
    }
    if (!std::isinf(h.buckets.back().first) || h.buckets.back().first < 0) {
      return Error::Make(f.Name + ": last bucket is not +Inf");
    }
    if (h.buckets.back().second != *h.count) {
      return Error::Make(f.Name + ": _count differs from the +Inf bucket");
    }
  }
  return Error();
}

Error checkFamily(const Family& f) {
  if (f.Type == "histogram") return checkHistogram(f);
  if (f.Type == "counter") {
    for (const Sample& s : f.Samples) {
      if (s.Value < 0) return Error::Make(f.Name + ": negative counter");
    }
  }
  return Error();
}

}  // namespace

Error ParseText(std::string_view text, std::vector<Family>* out) {
  out->clear();
  std::set<std::string> seen;
  size_t pos = 0;
  int lineNo = 0;
  auto fail = [&](const std::string& what) {
    return Error::Make("line " + std::to_string(lineNo) + ": " + what);
  };
  bool typeSeen = false;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return fail("last line not terminated");
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++lineNo;
    if (line.empty()) continue;
    if (line.substr(0, 7) == "# HELP ") {
      if (!out->empty()) {
        if (!typeSeen) return fail("family without TYPE");
        if (Error err = checkFamily(out->back()); !err.Ok()) return fail(err.Message());
      }
      std::string_view rest = line.substr(7);
      size_t space = rest.find(' ');
      Family f;
      f.Name = std::string(rest.substr(0, space));
      if (space != std::string_view::npos) f.Help = std::string(rest.substr(space + 1));
      if (!validMetricName(f.Name)) return fail("invalid family name");
      if (!seen.insert(f.Name).second) return fail("family " + f.Name + " repeated");
      if (!out->empty() && !(out->back().Name < f.Name)) return fail("families not sorted");
      out->push_back(std::move(f));
      typeSeen = false;
      continue;
    }
    if (line.substr(0, 7) == "# TYPE ") {
      std::string_view rest = line.substr(7);
      size_t space = rest.find(' ');
      if (out->empty() || typeSeen || space == std::string_view::npos ||
          rest.substr(0, space) != out->back().Name) {
        return fail("TYPE line does not follow its HELP line");
      }
      std::string type(rest.substr(space + 1));
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
          type != "untyped") {
        return fail("unknown type " + type);
      }
      out->back().Type = type;
      typeSeen = true;
      continue;
    }
    if (line.front() == '#') continue;
    if (out->empty() || !typeSeen) return fail("sample before HELP and TYPE");
    Sample s;
    if (Error err = parseSample(line, &s); !err.Ok()) return fail(err.Message());
    if (!sampleBelongs(out->back(), s.Name)) {
      return fail("sample " + s.Name + " outside its family " + out->back().Name);
    }
    out->back().Samples.push_back(std::move(s));
  }
  if (!out->empty()) {
    if (!typeSeen) return fail("family without TYPE");
    if (Error err = checkFamily(out->back()); !err.Ok()) return fail(err.Message());
  }
  return Error();
}

std::optional<double> FindSample(const std::vector<Family>& families, std::string_view name,
                                 const std::map<std::string, std::string>& labels) {
  for (const Family& f : families) {
    for (const Sample& s : f.Samples) {
      if (s.Name != name) continue;
      bool match = true;
      for (const auto& [k, v] : labels) {
        auto it = s.Labels.find(k);
        if (it == s.Labels.end() || it->second != v) {
          match = false;
          break;
        }
      }
      if (match) return s.Value;
    }
  }
  return std::nullopt;
}

}  // namespace sdk::metrics
