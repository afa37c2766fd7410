// Logger writes the serving layer's and the plug-in's log entries the way the
// host reads them: one JSON object per line, members sorted by key
// ("@level", "@message", "@timestamp", then the arguments), local time with
// six fraction digits and the zone's offset. The zone comes from TZ, else
// /etc/localtime; where neither is there or readable (a bare container), the
// time is UTC, written with "Z". Entries below debug (trace) are dropped.
//
// A Logger is safe to use from any number of threads: each entry is formatted
// on the calling thread and written with one write(2) under a lock, so lines
// never interleave.
#ifndef SDK_LOG_LOG_H_
#define SDK_LOG_LOG_H_

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/base/error.h"

namespace sdk::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The text the host expects under "@level": "trace" ... "error".
std::string_view LevelName(Level level);

// Arg is one key or value of an entry's argument list. Keys are texts; values
// may be texts, booleans, integers, doubles, text lists or errors (written as
// their text).
class Arg {
 public:
  using Value = std::variant<std::string, bool, int64_t, uint64_t, double,
                             std::vector<std::string>>;

  Arg(const char* s) : value_(std::string(s)) {}         // NOLINT(google-explicit-constructor)
  Arg(std::string s) : value_(std::move(s)) {}           // NOLINT(google-explicit-constructor)
  Arg(std::string_view s) : value_(std::string(s)) {}    // NOLINT(google-explicit-constructor)
  Arg(bool b) : value_(b) {}                             // NOLINT(google-explicit-constructor)
  Arg(double d) : value_(d) {}                           // NOLINT(google-explicit-constructor)
  Arg(float f) : value_(static_cast<double>(f)) {}       // NOLINT(google-explicit-constructor)
  Arg(std::vector<std::string> v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Arg(const sdk::Error& err) : value_(err.Message()) {}  // NOLINT(google-explicit-constructor)
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>,
                             int> = 0>
  Arg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// FormatTimestamp writes a local time the way the host parses "@timestamp":
// YYYY-MM-DDTHH:MM:SS.ffffff followed by "Z" for a zero offset, else ±HH:MM.
// unixSeconds/micros give the instant, utcOffsetSeconds the zone's offset at
// that instant (east of UTC positive).
std::string FormatTimestamp(int64_t unixSeconds, int32_t micros, int32_t utcOffsetSeconds);

// FormatEntry returns one complete log line (ending in "\n") for the given
// parts. args alternate key and value; a key that is not a text is written as
// its JSON text; a trailing key without value is stored under
// "EXTRA_VALUE_AT_END". An argument named like a reserved member ("@level",
// "@message", "@timestamp") is dropped so those stay texts; of repeated keys
// the last one wins.
std::string FormatEntry(Level level, std::string_view message, std::string_view timestamp,
                        const std::vector<Arg>& args);

class Logger {
 public:
  // A logger writing to fd, which it borrows (the caller keeps it open for the
  // logger's life).
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view message, std::vector<Arg> args) const;

  template <typename... A>
  void Trace(std::string_view message, A&&... args) const {
    Log(Level::Trace, message, {Arg(std::forward<A>(args))...});
  }
  template <typename... A>
  void Debug(std::string_view message, A&&... args) const {
    Log(Level::Debug, message, {Arg(std::forward<A>(args))...});
  }
  template <typename... A>
  void Info(std::string_view message, A&&... args) const {
    Log(Level::Info, message, {Arg(std::forward<A>(args))...});
  }
  template <typename... A>
  void Warn(std::string_view message, A&&... args) const {
    Log(Level::Warn, message, {Arg(std::forward<A>(args))...});
  }
  template <typename... A>
  void Error(std::string_view message, A&&... args) const {
    Log(Level::Error, message, {Arg(std::forward<A>(args))...});
  }

 private:
  int fd_;
  mutable std::mutex mu_;
};

// DefaultLogger is the process-wide logger. On first use it duplicates fd 2
// (standard error), so later redirections of fd 2 do not move the log.
const Logger& DefaultLogger();

}  // namespace sdk::log

#endif  // SDK_LOG_LOG_H_
