#include "sdk/log/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "sdk/base/civil_time.h"
#include "sdk/base/fd_io.h"
#include "sdk/json/escape.h"

namespace sdk::log {
namespace {

constexpr std::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";

bool isReserved(std::string_view key) {
  return key == "@level" || key == "@message" || key == "@timestamp";
}

void appendNumber(std::string* out, double d) {
  if (std::isnan(d)) {
    out->append("\"NaN\"");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out->append(buf, res.ptr);
}

template <typename I>
void appendInteger(std::string* out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

void appendValue(std::string* out, const Arg::Value& v) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          sdk::json::AppendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, x);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out->push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out->push_back(',');
            sdk::json::AppendQuoted(out, x[i]);
          }
          out->push_back(']');
        } else {
          appendInteger(out, x);
        }
      },
      v);
}

std::string keyText(const Arg& a) {
  if (const auto* s = std::get_if<std::string>(&a.value())) return *s;
  std::string text;
  appendValue(&text, a.value());
  return text;
}

void append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

std::string nowTimestamp() {
  const int64_t nanos = sdk::UnixNanosNow();
  int64_t secs = nanos / 1000000000;
  int64_t sub = nanos % 1000000000;
  if (sub < 0) {
    sub += 1000000000;
    --secs;
  }
  return FormatTimestamp(secs, static_cast<int32_t>(sub / 1000), sdk::LocalUtcOffsetSeconds(secs));
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "error";
}

std::string FormatTimestamp(int64_t unixSeconds, int32_t micros, int32_t utcOffsetSeconds) {
  const sdk::CivilTime t = sdk::CivilFromUnixSeconds(unixSeconds + utcOffsetSeconds);
  const int64_t y = t.Year;
  const int m = t.Month;
  const int d = t.Day;
  const int64_t secOfDay = t.Hour * 3600 + t.Minute * 60 + t.Second;

  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%06d",
                        static_cast<long long>(y), static_cast<int>(m), static_cast<int>(d),
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60), static_cast<int>(micros % 1000000));
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (utcOffsetSeconds == 0) {
    out.push_back('Z');
    return out;
  }
  int32_t off = utcOffsetSeconds;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  append2(&out, off / 3600);
  out.push_back(':');
  append2(&out, off / 60 % 60);
  return out;
}

std::string FormatEntry(Level level, std::string_view message, std::string_view timestamp,
                        const std::vector<Arg>& args) {
  // Member name -> rendered JSON value; std::map orders names by bytes, as
  // the host's reference encoder does.
  std::map<std::string, std::string> members;
  std::size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    std::string key = keyText(args[i]);
    if (isReserved(key)) continue;
    std::string value;
    appendValue(&value, args[i + 1].value());
    members[std::move(key)] = std::move(value);
  }
  if (i < args.size()) {
    std::string value;
    appendValue(&value, args[i].value());
    members[std::string(kExtraValueKey)] = std::move(value);
  }
  std::string rendered;
  sdk::json::AppendQuoted(&rendered, LevelName(level));
  members["@level"] = std::move(rendered);
  rendered.clear();
  sdk::json::AppendQuoted(&rendered, message);
  members["@message"] = std::move(rendered);
  rendered.clear();
  sdk::json::AppendQuoted(&rendered, timestamp);
  members["@timestamp"] = std::move(rendered);

  std::string out;
  out.reserve(96 + message.size());
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    sdk::json::AppendQuoted(&out, key);
    out.push_back(':');
    out.append(value);
  }
  out.append("}\n");
  return out;
}

void Logger::Log(Level level, std::string_view message, std::vector<Arg> args) const {
  if (level < Level::Debug) return;
  std::string line = FormatEntry(level, message, nowTimestamp(), args);
  std::lock_guard<std::mutex> lock(mu_);
  // Nowhere left to report a broken log stream.
  static_cast<void>(sdk::WriteAll(fd_, line));
}

const Logger& DefaultLogger() {
  static const Logger* logger = [] {
    int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    return new Logger(fd >= 0 ? fd : 2);
  }();
  return *logger;
}

}  // namespace sdk::log
