#include "sdk/json/utf8.h"

#include <cstdint>
#include <cstring>

#include "sdk/json/escape.h"

namespace sdk::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// asciiRun returns how many bytes from p on, up to end, are ASCII, eight at
// a step (texts in frames are mostly ASCII).
std::size_t asciiRun(const char* p, const char* end) {
  const char* q = p;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, sizeof w);
    const uint64_t high = w & 0x8080808080808080;
    if (high != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      q += __builtin_ctzll(high) / 8;
#endif
      return static_cast<std::size_t>(q - p);
    }
    q += 8;
  }
  return static_cast<std::size_t>(q - p);
}

// firstInvalid returns the index of the first byte of s that is not part of
// valid UTF-8, or s.size() when there is none.
std::size_t firstInvalid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    i += asciiRun(s.data() + i, s.data() + s.size());
    if (i == s.size()) break;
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
