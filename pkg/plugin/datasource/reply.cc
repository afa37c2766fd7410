#include "pkg/plugin/datasource/reply.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "sdk/backend/convert.h"

namespace plugin {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

#ifdef __SSE2__
// The bytes of one 64-byte block that matter for counting, one bit each
// (bit k for byte k).
struct blockBits {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0, comma = 0;
};

blockBits classify(const char* p) {
  blockBits b;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto is = [&](char c) {
      return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))))}
             << (16 * k);
    };
    b.quote |= is('"');
    b.backslash |= is('\\');
    b.open |= is('[') | is('{');
    b.close |= is(']') | is('}');
    b.comma |= is(',');
  }
  return b;
}

// Bit k of the result is the parity of bits 0 to k of x.
uint64_t prefixXor(uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}
#endif

}  // namespace

// countElements reads the text in blocks of 64 bytes: it marks the quotes
// that are not escaped (after an odd run of backslashes), from them the
// bytes inside strings, and then visits only the brackets, braces and
// commas outside strings. An element is empty when the byte before its
// comma or the closing bracket, white space aside, is the opening bracket
// or another top-level comma.
std::size_t countElements(std::string_view body) {
  std::size_t i = 0;
  const std::size_t n = body.size();
  while (i < n && isSpace(body[i])) ++i;
  if (i == n || body[i] != '[') return 0;
  const std::size_t open = i++;
  while (i < n && isSpace(body[i])) ++i;
  if (i == n || body[i] == ']') return 0;
  const auto emptyBefore = [&](std::size_t at) {
    while (isSpace(body[at - 1])) --at;
    return at - 1 == open || body[at - 1] == ',';
  };
  std::size_t count = 1;
  std::size_t depth = 0;
#ifdef __SSE2__
  uint64_t escapedCarry = 0;  // the first byte of the next block is escaped
  uint64_t inString = 0;      // all ones while a string runs on into the next block
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  for (std::size_t base = i; base < n; base += 64) {
    const char* p = body.data() + base;
    char tail[64];
    if (n - base < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, n - base);
      p = tail;
    }
    const blockBits b = classify(p);
    // Escaped bytes: those after an odd run of backslashes. A run that
    // starts on an odd bit ends its odd length on an even one, and the
    // other way round; adding the run's start bit to the run carries
    // through it to the byte after.
    const uint64_t backslash = b.backslash & ~escapedCarry;
    const uint64_t followsEscape = (backslash << 1) | escapedCarry;
    const uint64_t oddStarts = backslash & ~kEven & ~followsEscape;
    uint64_t evenStartEnds = 0;
    escapedCarry = __builtin_add_overflow(oddStarts, backslash, &evenStartEnds) ? 1 : 0;
    const uint64_t escaped = (kEven ^ (evenStartEnds << 1)) & followsEscape;
    const uint64_t strings = prefixXor(b.quote & ~escaped) ^ inString;
    inString = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
    for (uint64_t marks = (b.open | b.close | b.comma) & ~strings; marks != 0; marks &= marks - 1) {
      const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(marks));
      if (at >= n) break;  // the padding of the last block
      const char c = body[at];
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return c == ']' && emptyBefore(at) ? 0 : count;
        --depth;
      } else if (depth == 0) {
        if (emptyBefore(at)) return 0;  // an empty element: not JSON, which decoding reports
        ++count;
      }
    }
  }
#else
  for (; i < n; ++i) {
    switch (body[i]) {
      case '"':
        for (++i; i < n && body[i] != '"'; ++i) {
          if (body[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return body[i] == ']' && emptyBefore(i) ? 0 : count;
        --depth;
        break;
      case ',':
        if (depth > 0) break;
        if (emptyBefore(i)) return 0;  // an empty element: not JSON, which decoding reports
        ++count;
        break;
      default:
        break;
    }
  }
#endif
  return count;
}

void setTooLarge(sdk::backend::DataResponse* response, std::size_t framesBefore,
                 const std::string& what, uint64_t need, const frameBudget& budget) {
  response->Frames.resize(framesBefore);
  std::string text = "the answer is too large: the reply's " + what + " would take " +
                     sdk::backend::FormatBytes(need) + " or more as frames, over the " +
                     sdk::backend::FormatBytes(budget.Bytes) + " left for this query (one query may take " +
                     sdk::backend::FormatBytes(sdk::backend::MaxQueryFrameBytes) + ", one call " +
                     sdk::backend::FormatBytes(sdk::backend::MaxAnswerFrameBytes) +
                     "); narrow the query: a shorter time range, a larger interval or fewer assets";
  if (response->Error.empty()) {
    response->Error = std::move(text);
  } else {
    response->Error += "; " + text;
  }
  response->Status = sdk::backend::StatusBadGateway;
}

}  // namespace plugin
