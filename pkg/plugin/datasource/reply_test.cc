#include "pkg/plugin/datasource/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace plugin {
namespace {

TEST(CountElements, CountsTopLevelElementsOnlyAndGivesZeroForNonLists) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t want;
  };
  const Case cases[] = {
      {"empty list", " [ ] ", 0},
      {"not a list", R"({"a":[1,2]})", 0},
      {"nothing", "", 0},
      {"numbers", "[1, 2,3]", 3},
      {"nested lists and records", R"([[1,2],{"a":[3,{"b":4}]},[]])", 3},
      {"commas and brackets in strings", R"(["a,b]", {"k,":"},{"}, "[,"])", 3},
      {"escaped quotes", R"(["say \"x, y\"", "z"])", 2},
      {"escaped backslash before the closing quote", R"(["a\\", "b\\\\", "c\\\"d,e"])", 3},
      {"a quote after an odd run of backslashes", R"(["\\\",", 1])", 2},
      {"empty elements", "[1,,2]", 0},
      {"leading comma", "[,1]", 0},
      {"trailing comma", "[1,]", 0},
      {"text ends inside a string", R"([1, "abc\")", 2},
      {"text ends inside the list", "[1, 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, countElements(c.body));
  }
}

// The text is read in blocks: escapes, strings and nesting carry over from
// one block to the next at every offset.
TEST(CountElements, StringsEscapesAndNestingAcrossBlocks) {
  const std::string elements = R"("a\\\"b,\\", "\\\\\\\\", 2, {"x":[3,"]}\",{"]}, "long, long, long, long text")";
  for (std::size_t shift = 0; shift < 130; ++shift) {
    SCOPED_TRACE(shift);
    const std::string pad(shift, ' ');
    EXPECT_EQ(5u, countElements("[" + pad + elements + "]"));
    EXPECT_EQ(6u, countElements("[" + pad + elements + "," + pad + elements.substr(0, 11) + "]"));
    EXPECT_EQ(0u, countElements("[" + pad + elements + "," + pad + "]"));
  }
}

}  // namespace
}  // namespace plugin
