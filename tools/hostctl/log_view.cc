#include "tools/hostctl/log_view.h"

#include "tools/hostctl/json_scan.h"

#include <cctype>
#include <cstdint>

namespace hostctl {

namespace {

bool timestampOk(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS.ffffff then Z or ±HH:MM
  auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  const char* layout = "dddd-dd-ddTdd:dd:dd.dddddd";
  for (size_t i = 0; layout[i] != '\0'; ++i) {
    if (layout[i] == 'd' ? !digit(i) : (i >= t.size() || t[i] != layout[i])) return false;
  }
  std::string_view zone = t.substr(26);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digit(27) && digit(28) &&
         zone[3] == ':' && digit(30) && digit(31);
}

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool levelFromName(std::string_view name, LogLevel* out) {
  std::string l = lowerTrim(name);
  if (l == "trace" || l == "debug") {
    *out = LogLevel::Debug;
  } else if (l == "info") {
    *out = LogLevel::Info;
  } else if (l == "warn") {
    *out = LogLevel::Warn;
  } else if (l == "error") {
    *out = LogLevel::Error;
  } else {
    return false;
  }
  return true;
}

LogLine raw(std::string_view line, std::string fault = "") {
  LogLine out;
  out.Raw = true;
  out.Message = std::string(line);
  out.Fault = std::move(fault);
  struct prefix {
    std::string_view Text;
    LogLevel Level;
  };
  static const prefix prefixes[] = {{"[TRACE]", LogLevel::Debug}, {"[DEBUG]", LogLevel::Debug},
                                    {"[INFO]", LogLevel::Info},   {"[WARN]", LogLevel::Warn},
                                    {"[ERROR]", LogLevel::Error}};
  for (const prefix& p : prefixes) {
    if (line.substr(0, p.Text.size()) == p.Text) out.Level = p.Level;
  }
  return out;
}

void appendLogfmtValue(std::string* out, std::string_view v) {
  bool quote = v.empty();
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) quote = true;
  }
  if (!quote) {
    out->append(v);
    return;
  }
  out->push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

}  // namespace

LogLine ParseLogLine(std::string_view line) {
  JsonScanner s(line);
  if (s.peek() != '{') return raw(line);
  s.eat('{');
  LogLine out;
  bool haveLevel = false;
  bool first = true;
  while (!s.eat('}')) {
    if (!first && !s.eat(',')) return raw(line);
    first = false;
    std::string key;
    if (!s.string(&key) || !s.eat(':')) return raw(line);
    const bool isString = s.peek() == '"';
    std::string text;
    std::string_view rawValue;
    if (isString) {
      if (!s.string(&text)) return raw(line);
    } else if (!s.value(&rawValue)) {
      return raw(line);
    } else {
      text = std::string(rawValue);
    }
    if (key == "@message") {
      if (!isString) return raw(line, "@message is not a string");
      out.Message = text;
    } else if (key == "@level") {
      if (!isString) return raw(line, "@level is not a string");
      if (!levelFromName(text, &out.Level)) return raw(line, "unknown @level");
      haveLevel = true;
    } else if (key == "@timestamp") {
      if (!isString || !timestampOk(text)) return raw(line, "@timestamp not in the host's layout");
      out.Timestamp = text;
    } else if (key != "timestamp") {  // the host drops the library's own "timestamp"
      out.Args.emplace_back(std::move(key), std::move(text));
    }
  }
  if (!s.atEnd()) return raw(line);
  if (!haveLevel) return raw(line, "no @level");
  return out;
}

std::string FormatLogLine(const LogLine& entry, std::string_view pluginId) {
  static const char* const names[] = {"debug", "info", "warn", "error"};
  std::string out;
  if (!entry.Timestamp.empty()) out += "t=" + entry.Timestamp + " ";
  out += "level=";
  out += names[static_cast<int>(entry.Level)];
  out += " logger=plugin.";
  out += pluginId;
  out += " msg=";
  appendLogfmtValue(&out, entry.Message);
  for (const auto& [k, v] : entry.Args) {
    out.push_back(' ');
    out += k;
    out.push_back('=');
    appendLogfmtValue(&out, v);
  }
  if (!entry.Fault.empty()) {
    out += " hostctl_warning=";
    appendLogfmtValue(&out, entry.Fault);
  }
  return out;
}

bool ParseLogLevel(std::string_view text, LogLevel* out) {
  std::string l = lowerTrim(text);
  if (l == "trace") return false;
  return levelFromName(l, out);
}

}  // namespace hostctl
