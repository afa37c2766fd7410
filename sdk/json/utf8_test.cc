/*
 * Checks validation, copying repair and in-place repair against one another. A table pins the
 * exact output for chosen inputs, then a sweep moves valid, cut and bad sequences through a longer
 * ASCII text, so that they meet every alignment of the scan.
 */
#include "sdk/json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace sdk::json {
namespace {

TEST(ToValidUTF8, ReplacesEachBadByteAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Every bad byte gets its own replacement: the cut-off E2 82 yields two, the surrogate half ED
  // A0 80 three.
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
    // A text is valid exactly when the repair has nothing to change.
    EXPECT_EQ(c.in == c.want, ValidUTF8(c.in));
    EXPECT_TRUE(ValidUTF8(c.want));
    std::string inPlace = c.in;
    MakeValidUTF8(&inPlace);
    EXPECT_EQ(c.want, inPlace);
  }
}

// Sequences and bad bytes at every offset of a longer ASCII text, across
// the eight-byte steps of the ASCII scan.
TEST(ValidUTF8, SequencesAtEveryOffset) {
  // Forty bytes make five full steps, and the offsets include the very end.
  const std::string ascii(40, 'a');
  for (const std::string seq : {"\xC2\xB0", "\xE2\x82\xAC", "\xF0\x9F\x94\xA5"}) {
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
      SCOPED_TRACE(at);
      std::string text = ascii;
      text.insert(at, seq);
      EXPECT_TRUE(ValidUTF8(text));
      std::string cut = text;
      // E2 82 AC becomes E2 AC, a lead byte with too few continuation bytes.
      cut.erase(at + 1, 1);  // the sequence broken after its first byte
      EXPECT_FALSE(ValidUTF8(cut));
      std::string want = ascii;
      want.insert(at, "\xEF\xBF\xBD");
      std::string bad = ascii;
      bad.insert(at, "\xFF");
      EXPECT_FALSE(ValidUTF8(bad));
      EXPECT_EQ(want, ToValidUTF8(bad));
    }
  }
}

}  // namespace
}  // namespace sdk::json
