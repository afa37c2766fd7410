#include "sdk/base/decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

namespace sdk {
namespace {

// WriteDecimal against std::to_chars; the room past the text may be written
// but nothing beyond it.
void expectSameAsToChars(int64_t v) {
  char want[32];
  const char* wantEnd = std::to_chars(want, want + sizeof want, v).ptr;
  char buf[kDecimalRoom + 8];
  std::memset(buf, '#', sizeof buf);
  const char* end = WriteDecimal(buf, v);
  ASSERT_EQ(std::string_view(want, static_cast<std::size_t>(wantEnd - want)),
            std::string_view(buf, static_cast<std::size_t>(end - buf)))
      << v;
  for (std::size_t i = kDecimalRoom; i < sizeof buf; ++i) ASSERT_EQ('#', buf[i]) << v;
}

TEST(WriteDecimal, EveryDigitCountAndBoundary) {
  std::vector<int64_t> values = {0, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min() + 1, 1718000000000};
  int64_t p = 1;  // 10^k
  for (int k = 0; k <= 18; ++k) {
    for (int64_t v : {p - 1, p, p + 1, 2 * p - 1, 5 * p}) {
      values.push_back(v);
      values.push_back(-v);
    }
    if (k < 18) {
      values.push_back(p * 9 + (p - 1));  // all nines
      p *= 10;
    }
  }
  for (int64_t v : values) expectSameAsToChars(v);
}

TEST(WriteDecimal, RandomValuesOfEveryLength) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    const int bits = static_cast<int>(rng() % 64);
    const int64_t v = static_cast<int64_t>(rng() >> bits);
    expectSameAsToChars(v);
    expectSameAsToChars(-v);
  }
}

}  // namespace
}  // namespace sdk
