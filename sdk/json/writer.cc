#include "sdk/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace sdk::json::internal {
namespace {

// Writes v in the host's number form from its shortest round-trip digits.
// to_chars in fixed form would print large values with all their exact
// digits ("100000002004087734272" for 1e20f), so the layout is done here.
template <typename Float>
void AppendShortest(std::string* out, Float v, bool exponentForm) {
  if (!std::isfinite(v)) {
    out->append("null");
    return;
  }
  char buf[64];
  const std::to_chars_result res =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exponentForm) {
    // "1e-07" -> "1e-7"; a positive exponent keeps its two digits ("1e+21").
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out->append(sci.substr(0, n - 2));
      out->push_back(sci[n - 1]);
    } else {
      out->append(sci);
    }
    return;
  }
  // Split "-d.ddde±xx" into sign, digits and exponent, then lay them out.
  std::size_t i = 0;
  if (sci[0] == '-') {
    out->push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // The value is 0.d1d2d3... * 10^(exp+1).
  const int point = exp + 1;
  const int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<std::size_t>(-point), '0');
    out->append(digits);
  } else if (point >= nd) {
    out->append(digits);
    out->append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out->append(digits, 0, static_cast<std::size_t>(point));
    out->push_back('.');
    out->append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

}  // namespace

void AppendInt(std::string* out, int64_t v) {
  char buf[24];
  const std::to_chars_result res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void AppendFloat32(std::string* out, float v) {
  const float a = std::fabs(v);
  AppendShortest(out, v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

void AppendFloat64(std::string* out, double v) {
  const double a = std::fabs(v);
  AppendShortest(out, v, a != 0 && (a < 1e-6 || a >= 1e21));
}

}  // namespace sdk::json::internal
