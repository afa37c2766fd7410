#include "sdk/json/utf8.h"

#include "sdk/json/escape.h"

namespace sdk::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// firstInvalid returns the index of the first byte of s that is not part of
// valid UTF-8, or s.size() when there is none.
std::size_t firstInvalid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

}  // namespace

bool ValidUTF8(std::string_view s) { return firstInvalid(s) == s.size(); }

std::string ToValidUTF8(std::string_view s) {
  std::size_t i = firstInvalid(s);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.data(), i);
  while (i < s.size()) {
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

void MakeValidUTF8(std::string* s) {
  if (firstInvalid(*s) == s->size()) return;
  *s = ToValidUTF8(*s);
}

}  // namespace sdk::json
