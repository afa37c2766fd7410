// Integers as decimal text, eight digits at a step, for writers of large
// texts. std::to_chars takes two digits at a step, each with a 64-bit
// division, which on 32-bit ARM is a library call. Stateless; safe from any
// thread.
#ifndef SDK_BASE_DECIMAL_H_
#define SDK_BASE_DECIMAL_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sdk {

// The room WriteDecimal needs at its output: it stores whole 8-byte words,
// so it may write past the end it returns (at most 20 characters).
inline constexpr std::size_t kDecimalRoom = 24;

namespace decimal_internal {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr bool kWordDigits = true;
#else
inline constexpr bool kWordDigits = false;
#endif

inline constexpr uint64_t kZeros = 0x3030303030303030;

// EightDigits gives the eight decimal digits of v < 10^8 as the values 0-9,
// one per byte, the first digit in the lowest byte: v is split into two
// halves of four digits, each of those into two of two digits, each of those
// into two digits, with all halves of a step computed at once in their own
// lanes of the word (a multiplication and a shift in place of a division;
// exact for the ranges used).
[[gnu::always_inline]] inline uint64_t EightDigits(uint32_t v) {
  const uint64_t fours = (v / 10000) | (uint64_t{v % 10000} << 32);
  const uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007F;
  const uint64_t twos = hundreds | ((fours - hundreds * 100) << 16);
  const uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000F;
  return tens | ((twos - tens * 10) << 8);
}

// Up to eight digits of v < 10^8, without leading zeros.
[[gnu::always_inline]] inline char* Leading(char* out, uint32_t v) {
  const uint64_t digits = EightDigits(v);
  // The leading zeros are the low bytes that are 0; v = 0 keeps one.
  const int zeros = v == 0 ? 7 : __builtin_ctzll(digits) / 8;
  const uint64_t text = (digits + kZeros) >> (8 * zeros);
  std::memcpy(out, &text, 8);
  return out + 8 - zeros;
}

// Exactly eight digits of v < 10^8.
[[gnu::always_inline]] inline char* Eight(char* out, uint32_t v) {
  const uint64_t text = EightDigits(v) + kZeros;
  std::memcpy(out, &text, 8);
  return out + 8;
}

}  // namespace decimal_internal

// WriteDecimal writes v in decimal ("-" first when negative) at out, which
// must have kDecimalRoom bytes of room, and returns the end of the text.
[[gnu::always_inline]] inline char* WriteDecimal(char* out, int64_t v) {
  namespace d = decimal_internal;
  if constexpr (!d::kWordDigits) {
    return std::to_chars(out, out + kDecimalRoom, v).ptr;
  } else {
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
      *out++ = '-';
      u = 0 - u;
    }
    constexpr uint32_t kEight = 100000000;
    if (u < kEight) return d::Leading(out, static_cast<uint32_t>(u));
    const uint64_t high = u / kEight;
    const auto low = static_cast<uint32_t>(u - high * kEight);
    if (high < kEight) {
      out = d::Leading(out, static_cast<uint32_t>(high));
    } else {
      const uint64_t top = high / kEight;  // at most 1844
      out = d::Leading(out, static_cast<uint32_t>(top));
      out = d::Eight(out, static_cast<uint32_t>(high - top * kEight));
    }
    return d::Eight(out, low);
  }
}

}  // namespace sdk

#endif  // SDK_BASE_DECIMAL_H_
