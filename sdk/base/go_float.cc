#include "sdk/base/go_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace sdk {

void AppendGoFloat(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.234567e+06".
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold any double in this form.
  std::string_view text(sci, static_cast<std::size_t>(end - sci));

  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t ePos = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, ePos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  std::string_view expText = text.substr(ePos + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (negative) out->push_back('-');
  if (exp < -4 || exp >= 6) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits, 1, std::string::npos);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    const int mag = std::abs(exp);
    if (mag < 10) out->push_back('0');
    out->append(std::to_string(mag));
    return;
  }
  if (exp < 0) {
    out->append("0.");
    out->append(static_cast<std::size_t>(-exp - 1), '0');
    out->append(digits);
    return;
  }
  const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out->append(digits);
    out->append(intDigits - digits.size(), '0');
    return;
  }
  out->append(digits, 0, intDigits);
  out->push_back('.');
  out->append(digits, intDigits, std::string::npos);
}

}  // namespace sdk
