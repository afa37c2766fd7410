/*
 * Checks AppendQuoted against a table of inputs with their exact output, then checks that it adds
 * to a string that already holds text instead of replacing it.
 */
#include "sdk/json/escape.h"

#include <gtest/gtest.h>

namespace sdk::json {
namespace {

std::string quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

TEST(AppendQuoted, EscapesLikeTheHostsEncoder) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"control characters", std::string("\n\r\t\x01\x1f\b\f", 7), R"("\n\r\t\u0001\u001f\u0008\u000c")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"delete is kept", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multibyte kept", "\u00b0C \u20ac \U0001F600", "\"\u00b0C \u20ac \U0001F600\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"cut off sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop, so a failure needs the case name to show which row it
    // belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, quote(c.in));
  }
}

TEST(AppendQuoted, AppendsAfterExistingText) {
  std::string out = "x:";
  AppendQuoted(&out, "y");
  EXPECT_EQ("x:\"y\"", out);
}

}  // namespace
}  // namespace sdk::json
