/*
 * Turns a time given as text into milliseconds since the epoch, and prints instants back as UTC
 * text. Parsing picks one of three readings from the leading characters (relative to now, calendar
 * date, plain integer) and puts the result through one shared range check. The helpers report only
 * the reason for a failure; the entry point puts the offending text in front of it. Printing works
 * in nanoseconds, and the millisecond form scales up and delegates to it.
 */
#include "tools/hostctl/time_arg.h"

#include <charconv>
#include <cstdio>

#include "sdk/base/civil_time.h"

namespace hostctl {

namespace {

// The host's instants are int64 nanoseconds: about 1677-09-21 to 2262-04-11.
constexpr int64_t kMinMs = -9223372036854;
// Cut to whole milliseconds so that a value within the limits can be multiplied by 1000000:
// 9223372036854000000 still fits in int64, one millisecond more would not.
constexpr int64_t kMaxMs = 9223372036854;

// Writes *out only on success. The length test comes first, so a field that runs past the end is
// refused before any character is read.
bool digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool daysInMonthOk(int64_t y, int64_t m, int64_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + ((m == 2 && leap) ? 1 : 0);
}

sdk::Result<int64_t> parseRfc3339(std::string_view s) {
  int64_t y, mo, d;
  if (!digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || !daysInMonthOk(y, mo, d)) {
    return sdk::Error::Make("bad date");
  }
  // Negative before 1970, while the time of day is still added forward: 1969-12-31T23:59:59.5Z is
  // -86400000 + 86399000 + 500 = -500.
  int64_t ms = sdk::DaysFromCivil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400000;
  if (s.size() == 10) return ms;
  int64_t h, mi, sec;
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, &h) ||
      s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &sec) ||
      h > 23 || mi > 59 || sec > 60) {
    return sdk::Error::Make("bad time of day");
  }
  // Second 60 is let through and rolls into the next minute, so 23:59:60 equals 00:00:00 of the
  // next day.
  ms += ((h * 60 + mi) * 60 + sec) * 1000;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    // Worth of the next digit in milliseconds: 100, 10, 1, then 0, so .5 gives 500 and a long
    // fraction cannot overflow.
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;  // digits below a millisecond are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return sdk::Error::Make("bad fraction of a second");
    ms += frac;
  }
  if (pos >= s.size()) return sdk::Error::Make("missing zone (Z or +HH:MM)");
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return ms;
  int64_t oh, om;
  if ((s[pos] != '+' && s[pos] != '-') || s.size() != pos + 6 || !digits(s, pos + 1, 2, &oh) ||
      s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
    return sdk::Error::Make("bad zone offset");
  }
  const int64_t offset = (oh * 60 + om) * 60000;
  // A plus offset means local time is ahead of UTC, so it is subtracted: 14:00+02:00 becomes
  // 12:00Z.
  return s[pos] == '+' ? ms - offset : ms + offset;
}

sdk::Result<int64_t> parseRelative(std::string_view s, int64_t nowMs) {
  int64_t ms = nowMs;
  size_t pos = 3;  // after "now"
  while (pos < s.size()) {
    const char sign = s[pos];
    if (sign != '+' && sign != '-') return sdk::Error::Make("expected + or - after now");
    ++pos;
    size_t start = pos;
    int64_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Tested before each multiplication, so n stays below 10^14 however many digits follow.
      if (n > kMaxMs) return sdk::Error::Make("offset too large");
      n = n * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return sdk::Error::Make("expected a number");
    size_t unitStart = pos;
    while (pos < s.size() && s[pos] != '+' && s[pos] != '-') ++pos;
    std::string_view unit = s.substr(unitStart, pos - unitStart);
    int64_t scale;
    if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1000;
    } else if (unit == "m") {
      scale = 60000;
    } else if (unit == "h") {
      scale = 3600000;
    } else if (unit == "d") {
      scale = 86400000;
    } else if (unit == "w") {
      scale = 7 * 86400000LL;
    } else {
      return sdk::Error::Make("unknown unit \"" + std::string(unit) + "\" (ms, s, m, h, d, w)");
    }
    // Bounds the product before it is formed, using the width of the whole range: for weeks the
    // limit is 30500, so now-300000w stops here.
    if (n > (kMaxMs - kMinMs) / scale) return sdk::Error::Make("offset too large");
    ms += sign == '+' ? n * scale : -n * scale;
    // Tested after every offset, so a sum that leaves the range midway is refused even if a later
    // offset would bring it back.
    if (ms < kMinMs || ms > kMaxMs) return sdk::Error::Make("outside the host's range");
  }
  return ms;
}

}  // namespace

sdk::Result<int64_t> ParseTimeArg(std::string_view text, int64_t nowMs) {
  auto fail = [&](const std::string& why) {
    return sdk::Error::Make("time \"" + std::string(text) + "\": " + why);
  };
  sdk::Result<int64_t> ms = sdk::Error::Make("unreadable");
  if (text.substr(0, 3) == "now") {
    ms = parseRelative(text, nowMs);
  } else if (text.size() > 4 && text[4] == '-' && text[0] != '-') {
    ms = parseRfc3339(text);
  } else {
    int64_t v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so 12abc yields 12; the end pointer
    // shows the leftover and the text is refused.
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      return fail("not now[+-offset], milliseconds or RFC 3339");
    }
    ms = v;
  }
  if (!ms.Ok()) return fail(ms.error().Message());
  if (*ms < kMinMs || *ms > kMaxMs) return fail("outside the host's range (years 1678 to 2262)");
  return ms;
}

std::string FormatTimeNs(int64_t ns) {
  // Seconds and the remainder without a product that could overflow near
  // the ends of the int64 range (where clamped instants lie).
  int64_t sec = ns / 1000000000;
  int64_t sub = ns % 1000000000;
  // Division truncates toward zero, so a negative remainder borrows one second: -1 ns becomes
  // second -1 plus 999999999 ns.
  if (sub < 0) {
    sub += 1000000000;
    --sec;
  }
  const sdk::CivilTime t = sdk::CivilFromUnixSeconds(sec);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03lld",
                        static_cast<long long>(t.Year), t.Month, t.Day, t.Hour, t.Minute,
                        t.Second, static_cast<long long>(sub / 1000000));
  std::string out(buf, static_cast<size_t>(n));
  if (sub % 1000000 != 0) {
    // Reuses buf, whose first content is already copied into out. Padding to six digits keeps the
    // place value: 1 ns appends 000001.
    std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(sub % 1000000));
    out += buf;
  }
  return out + "Z";
}

std::string FormatTimeMs(int64_t ms) {
  if (ms > kMaxMs || ms < kMinMs) return std::to_string(ms) + "ms";
  return FormatTimeNs(ms * 1000000);
}

}  // namespace hostctl
