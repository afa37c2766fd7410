#include "sdk/json/utf8.h"

#include <gtest/gtest.h>

namespace sdk::json {
namespace {

TEST(ToValidUTF8, ReplacesEachBadByteAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII", "asset server replied 400 Bad", "asset server replied 400 Bad"},
      {"valid multi-byte", "40 \xC2\xB0" "C \xE2\x82\xAC \xF0\x9F\x94\xA5",
       "40 \xC2\xB0" "C \xE2\x82\xAC \xF0\x9F\x94\xA5"},
      {"Latin-1 reason phrase", "400 Ung\xFCltig", "400 Ung\xEF\xBF\xBDltig"},
      {"two bad bytes in a row", "a\xFF\xFE" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"cut-off sequence at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate half", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ToValidUTF8(c.in));
    EXPECT_EQ(c.in == c.want, ValidUTF8(c.in));
    EXPECT_TRUE(ValidUTF8(c.want));
    std::string inPlace = c.in;
    MakeValidUTF8(&inPlace);
    EXPECT_EQ(c.want, inPlace);
  }
}

}  // namespace
}  // namespace sdk::json
