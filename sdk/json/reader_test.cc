// This file replaces the global operator new (see allocTrack) with malloc and
// free, which GCC cannot see are paired.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "sdk/json/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "sdk/json/fields.h"
#include "sdk/json/records_test_util.h"
#include "sdk/json/writer.h"

// The largest single allocation asked for while allocTrack.on is set: what
// the reader reserves must stay within what the text can fill.
namespace allocTrack {
// Off outside a measurement, so that building the input text and the test framework's own
// allocations do not count. A test sets largest to 0, sets on, makes the one call to be measured,
// and clears on before it checks anything else. Neither variable is atomic, so the figure holds
// for allocations made on one thread.
bool on = false;
std::size_t largest = 0;
}  // namespace allocTrack

// The size is recorded before malloc is tried, so a huge request counts even if it fails. malloc
// may return null for zero bytes, while operator new must return a distinct pointer, hence the one
// byte asked for then. The standard new[] forwards to this function, so arrays are measured too.
void* operator new(std::size_t n) {
  if (allocTrack::on && n > allocTrack::largest) allocTrack::largest = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so it must go back through free; leaving
// the library's own delete in place would mix two allocators.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one. free needs no size, so it is
// ignored.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// A record declared in a named namespace: its member list is found there.
namespace fieldstest {
struct point {
  int32_t X = 0;
};
SDK_JSON_FIELDS(point, X);
}  // namespace fieldstest

namespace sdk::json {
namespace {

using sdk::json::testrecords::queryModel;

using sdk::json::testrecords::ResultChannel;
using sdk::json::testrecords::ResultData;
using sdk::json::testrecords::EventData;

// One member of every supported kind, each starting at a non-zero value so
// that "left as it was" can be told from "set to zero".
struct kinds {
  bool B = true;
  int16_t I16 = 7;
  int32_t I32 = 7;
  int64_t I64 = 7;
  float F32 = 7;
  double F64 = 7;
  std::string S = "seven";
  // One element to begin with, so the tests can tell a list that is read over in place from one
  // that is replaced, emptied or appended to. The single entries in M and SM do the same for
  // merging.
  std::vector<ResultData> L = {{7, 7}};
  std::map<int32_t, std::string> M = {{7, "seven"}};
  std::map<std::string, std::string> SM = {{"seven", "7"}};
  ResultData R = {7, 7};
};
// Tests compare the whole text that Marshal gives for this record, so a member added here must
// also be added to kKindsStart and to the expected texts in the tests of repeated members and of
// null.
SDK_JSON_FIELDS(kinds, B, I16, I32, I64, F32, F64, S, L, M, SM, R);

// Texts as views into a TextArena.
struct views {
  // The views own no bytes. What they show lives in the TextArena handed to Unmarshal, which must
  // outlive them.
  std::string_view S, T;
};
SDK_JSON_FIELDS(views, S, T);

// What Marshal gives for a kinds nobody has written to. A decode that ends with exactly this text
// has changed no member at all, not just the one under test.
constexpr const char* kKindsStart =
    R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"seven","L":[{"T":7,"V":7}],)"
    R"("M":{"7":"seven"},"SM":{"seven":"7"},"R":{"T":7,"V":7}})";

// Two members that differ only in letter case.
struct twoCases {
  // The key "ab" equals neither name exactly but matches both once case is ignored, so the pair
  // shows which of two folded matches is taken.
  std::string Ab, AB;
};
SDK_JSON_FIELDS(twoCases, Ab, AB);

// Kind holds a k and Vs an s, the ASCII letters that certain non-ASCII characters fold to, so
// names of different byte lengths can still match.
struct folded {
  std::string Kind, Vs;
};
SDK_JSON_FIELDS(folded, Kind, Vs);

// Numbers, keys and strings are read eight bytes at a time where the text
// has room for it, and byte by byte near its end: table tests run each case
// both at the end of the text and with white space after it.
const std::string kRoom(32, ' ');
// With no room, a number in the tables is followed by the closing brace alone, too little for an
// eight byte read past it.
const std::string kNoRoom;

// Decodes text into a fresh kinds and returns what it holds, as JSON.
std::string decodeKinds(const std::string& text, std::string* err) {
  // The target is new for each call, so no case sees what an earlier one stored. It is written out
  // even when decoding reports a fault, because a type fault may leave other members stored and
  // callers check both results together.
  kinds k;
  const Error e = Unmarshal(text, &k);
  *err = e.Message();
  return Marshal(k);
}

// The target holds a recognisable record before each call. Finding the same single record
// afterwards shows that a syntax fault anywhere in the text, even after complete elements, leaves
// the target as it was.
TEST(Unmarshal, MalformedTextStoresNothing) {
  struct Case {
    const char* name;
    std::string text;
    const char* wantErr;
  };
  // Messages name the first character that breaks the grammar and the place it was found in. In
  // "[01]" the 0 is already a whole number, so the 1 is reported as a stray character after an
  // array element and not as part of a bad number. Text that merely stops early gets the same
  // message whether it ends in a string, number, literal or array.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"only space", " \n\t ", "unexpected end of JSON input"},
      {"truncated array", R"([{"T":1,"V":2},)", "unexpected end of JSON input"},
      {"truncated string", R"([{"Target":"ab)", "unexpected end of JSON input"},
      {"truncated number", "[1.", "unexpected end of JSON input"},
      {"truncated literal", "[tru", "unexpected end of JSON input"},
      {"trailing garbage", "[] x", "invalid character 'x' after top-level value"},
      {"two values", "[] []", "invalid character '[' after top-level value"},
      {"leading zero", "[01]", "invalid character '1' after array element"},
      {"bad value start", "[+1]", "invalid character '+' looking for beginning of value"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"unquoted key", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"control char in string", "[\"a\nb\"]", "invalid character '\\n' in string literal"},
      {"bad escape", R"(["\x"])", "invalid character 'x' in string escape code"},
      {"bad hex escape", R"(["\u12g4"])",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"fraction without digits", "[1.e3]",
       "invalid character 'e' after decimal point in numeric literal"},
      {"exponent without digits", "[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"minus alone", "[-]", "invalid character ']' in numeric literal"},
      {"misspelt literal", "[nul1]", "invalid character '1' in literal null (expecting 'l')"},
      {"single quotes", "['a']", "invalid character '\\'' looking for beginning of value"},
      {"NaN", "[NaN]", "invalid character 'N' looking for beginning of value"},
      // A type fault met first does not hide the syntax fault after it.
      {"type fault then syntax fault", R"([{"Places":"x"}, ])",
       "invalid character ']' looking for beginning of value"},
      // Malformed text inside a member nobody reads still counts.
      {"malformed unknown member", R"([{"Other":{"a":[1,2}}])",
       "invalid character '}' after array element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultChannel> channels(1);
    channels[0].Target = "kept";
    const Error err = Unmarshal(c.text, &channels);
    EXPECT_EQ(c.wantErr, err.Message());
    // This must stop the test on failure, since the next line indexes the first element.
    ASSERT_EQ(1u, channels.size());
    EXPECT_EQ("kept", channels[0].Target);
  }
}

TEST(Unmarshal, NestingIsBoundedWithoutRecursion) {
  // Gives depth openings, the value 1 and depth closings. For braces each level needs a key to be
  // valid, so nested(2, '{', '}') is {"a":{"a":1}}.
  const auto nested = [](std::size_t depth, char open, char close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"a\":") : "[";
    s += "1";
    s += std::string(depth, close);
    return s;
  };
  std::vector<ResultChannel> channels;
  // This text has no closings at all, yet the depth is reported and not the early end. The limit
  // is therefore checked as levels open, before the end of the text is reached.
  EXPECT_EQ("exceeded max depth", Unmarshal(std::string(100000, '['), &channels).Message());
  EXPECT_EQ("exceeded max depth", Unmarshal(nested(100000, '[', ']'), &channels).Message());
  EXPECT_EQ("exceeded max depth", Unmarshal(nested(100000, '{', '}'), &channels).Message());

  // Up to 10000 levels in all are fine, counting the levels of the records.
  queryModel qm;
  // The object around X is a level of its own: 9999 arrays inside it make 10000 and pass, while
  // 10000 arrays make 10001 and fail. Nested objects are counted in the same way.
  EXPECT_TRUE(Unmarshal("{\"X\":" + nested(9999, '[', ']') + "}", &qm).Ok());
  EXPECT_EQ("exceeded max depth",
            Unmarshal("{\"X\":" + nested(10000, '[', ']') + "}", &qm).Message());
  EXPECT_TRUE(Unmarshal("{\"X\":" + nested(9999, '{', '}') + "}", &qm).Ok());
}

TEST(Unmarshal, Integers) {
  struct Case {
    const char* text;
    const char* field;
    int64_t want;  // 7 (the start value) where the number does not fit
    const char* wantErr;
  };
  // Each width is tried at its last fitting value and one past it, on both sides of zero. The
  // negative side reaches one further, so 9223372036854775808 fits only with a minus sign.
  // Acceptance goes by spelling and not by value: 1.0 and 1e3 are whole numbers but are refused
  // for an integer member. The cases of 8, 16 and 17 digits fall on and just past the eight byte
  // steps.
  const Case cases[] = {
      {"32767", "I16", 32767, ""},
      {"-32768", "I16", -32768, ""},
      {"32768", "I16", 7, "cannot unmarshal number 32768 into field kinds.I16 of type int16"},
      {"-32769", "I16", 7, "cannot unmarshal number -32769 into field kinds.I16 of type int16"},
      {"2147483647", "I32", 2147483647, ""},
      {"-2147483648", "I32", -2147483648LL, ""},
      {"2147483648", "I32", 7,
       "cannot unmarshal number 2147483648 into field kinds.I32 of type int32"},
      {"-2147483649", "I32", 7,
       "cannot unmarshal number -2147483649 into field kinds.I32 of type int32"},
      {"9223372036854775807", "I64", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", "I64", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", "I64", 7,
       "cannot unmarshal number 9223372036854775808 into field kinds.I64 of type int64"},
      {"-9223372036854775809", "I64", 7,
       "cannot unmarshal number -9223372036854775809 into field kinds.I64 of type int64"},
      {"99999999999999999999", "I64", 7,
       "cannot unmarshal number 99999999999999999999 into field kinds.I64 of type int64"},
      {"-0", "I32", 0, ""},
      {"0", "I64", 0, ""},
      {"1.5", "I32", 7, "cannot unmarshal number 1.5 into field kinds.I32 of type int32"},
      {"1.0", "I32", 7, "cannot unmarshal number 1.0 into field kinds.I32 of type int32"},
      {"1e3", "I64", 7, "cannot unmarshal number 1e3 into field kinds.I64 of type int64"},
      {"\"12\"", "I32", 7, "cannot unmarshal string into field kinds.I32 of type int32"},
      {"true", "I16", 7, "cannot unmarshal bool into field kinds.I16 of type int16"},
      {"[1]", "I64", 7, "cannot unmarshal array into field kinds.I64 of type int64"},
      {"{}", "I64", 7, "cannot unmarshal object into field kinds.I64 of type int64"},
      {"null", "I32", 7, ""},
      {"1234567890123456", "I64", 1234567890123456, ""},
      {"-12345678901234567", "I64", -12345678901234567, ""},
      {"12345678", "I64", 12345678, ""},
      {"01", "I32", 7, "invalid character '1' after object key:value pair"},
      {"-x", "I32", 7, "invalid character 'x' in numeric literal"},
  };
  // Each case runs twice, because the reading near the end of the text and the reading with room
  // to spare must give the same value and the same message.
  for (const std::string& room : {kNoRoom, kRoom}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.field) + " " + c.text + (room.empty() ? "" : " (room after)"));
      kinds k;
      // The room goes between the number and the closing brace, where white space is allowed, so
      // it changes no result.
      const Error err =
          Unmarshal(std::string("{\"") + c.field + "\":" + c.text + room + "}", &k);
      EXPECT_EQ(c.wantErr, err.Message());
      // Picks the member the case wrote to and widens it to 64 bits for one common comparison. Any
      // field name other than I16 and I32 is taken to mean I64, so a case for another member needs
      // a branch here.
      const int64_t got = std::strcmp(c.field, "I16") == 0   ? k.I16
                          : std::strcmp(c.field, "I32") == 0 ? k.I32
                                                             : k.I64;
      EXPECT_EQ(c.want, got);
    }
  }
  std::string err;
  // Twenty-three digits are more than a 64-bit integer can hold, whatever they are. The whole
  // record is compared here, so an overflow that spilled into a neighbouring member would show.
  EXPECT_EQ(kKindsStart, decodeKinds(R"({"I64":12345678901234567890123})", &err));
  EXPECT_EQ("cannot unmarshal number 12345678901234567890123 into field kinds.I64 of type int64",
            err);
}

// Comparing bits tells -0.0 from 0.0, which == treats as equal. memcpy is the defined way to read
// the bytes of one type as another.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(Unmarshal, FloatsRoundStraightFromTheDecimalText) {
  struct Case {
    const char* text;
    float want;  // 7 (the start value) where the number does not fit
    const char* wantErr;
  };
  // Ties go to the even neighbour: 16777217 lies halfway between 16777216 and 16777218 and goes
  // down, while 16777219 lies halfway between 16777218 and 16777220 and goes up. The 39 digit
  // number is one below the halfway point between the largest float and 2^128, so it still rounds
  // to the largest float; 3.4028236e38 is past that point and is a fault. Numbers too small are no
  // fault and become a zero that keeps its sign.
  const Case cases[] = {
      {"16777217", 16777216.0f, ""},
      {"16777219", 16777220.0f, ""},
      {"3.4028235e38", 3.4028235e38f, ""},
      {"340282356779733661637539395458142568447", 3.4028235e38f, ""},
      {"1e39", 7, "cannot unmarshal number 1e39 into field kinds.F32 of type float32"},
      {"-1e39", 7, "cannot unmarshal number -1e39 into field kinds.F32 of type float32"},
      {"3.4028236e38", 7,
       "cannot unmarshal number 3.4028236e38 into field kinds.F32 of type float32"},
      {"1e-50", 0.0f, ""},
      {"-1e-50", -0.0f, ""},
      {"1e-45", 1e-45f, ""},
      {"1.17549435e-38", 1.17549435e-38f, ""},
      {"0.1", 0.1f, ""},
      {"21.578987", 21.578987f, ""},
      {"-0.23945054", -0.23945054f, ""},
      {"2.3500945e-07", 2.3500945e-07f, ""},
      // The double nearest to this is a float rounding boundary; the exact
      // value is just above it and must round up.
      {"1.0000000596046448", 1.00000012f, ""},
      {"1.00000005960464477539062500001", 1.00000012f, ""},
      {"1.000000059604644775390625", 1.0f, ""},
      // Short texts whose nearest double is a float rounding boundary
      // although they are not on it.
      {"1.909527327370597e-05", 1.90952724e-05f, ""},
      {"6.289721563356856e+17", 6.28972122e+17f, ""},
      {"2.421390698730683e+28", 2.42139082e+28f, ""},
      {"1.736706180148663e+35", 1.73670608e+35f, ""},
      {"-0", -0.0f, ""},
      {"0E+2", 0.0f, ""},
      {"123456789012345678901234567890", 1.2345679e29f, ""},
      {"0.000000000000000000000000000000000000000000001", 1e-45f, ""},
      {"1e99999999999999999999", 7,
       "cannot unmarshal number 1e99999999999999999999 into field kinds.F32 of type float32"},
      {"1e-99999999999999999999", 0.0f, ""},
      {"\"1.5\"", 7, "cannot unmarshal string into field kinds.F32 of type float32"},
      {"null", 7, ""},
      {"12345678.5", 12345678.0f, ""},
      {"1234567.1234567", 1234567.12f, ""},
      {"0.05", 0.05f, ""},
      {"-7", -7.0f, ""},
      {"1.5e1", 15.0f, ""},
      {"0.00000001", 1e-8f, ""},
      {"00.5", 7, "invalid character '0' after object key:value pair"},
      {"1.x", 7, "invalid character 'x' after decimal point in numeric literal"},
  };
  for (const std::string& room : {kNoRoom, kRoom}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (room.empty() ? "" : " (room after)"));
      kinds k;
      const Error err = Unmarshal(std::string("{\"F32\":") + c.text + room + "}", &k);
      EXPECT_EQ(c.wantErr, err.Message());
      // Only a comparison of bits catches a lost sign in cases such as -1e-50, where the result
      // must be minus zero.
      EXPECT_EQ(bitsOf(c.want), bitsOf(k.F32)) << k.F32;
    }
  }
}

TEST(Unmarshal, Doubles) {
  struct Case {
    const char* text;
    double want;
    const char* wantErr;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53. As
  // with floats, too large a number leaves the start value of 7 and reports a fault, while 1e-400
  // becomes zero without one.
  const Case cases[] = {
      {"0.1", 0.1, ""},
      {"1.7976931348623157e308", 1.7976931348623157e308, ""},
      {"1e309", 7, "cannot unmarshal number 1e309 into field kinds.F64 of type float64"},
      {"2.2250738585072011e-308", 2.2250738585072011e-308, ""},
      {"4.9e-324", 4.9e-324, ""},
      {"1e-400", 0.0, ""},
      {"9007199254740993", 9007199254740992.0, ""},
      {"123456789.123456789e-5", 1234.56789123456789, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kinds k;
    const Error err = Unmarshal(std::string("{\"F64\":") + c.text + "}", &k);
    EXPECT_EQ(c.wantErr, err.Message());
    EXPECT_EQ(bitsOf(c.want), bitsOf(k.F64)) << k.F64;
  }
}

// The quick conversion must agree with a correctly rounding one on every
// number; random texts of the shapes replies carry (and a few more).
TEST(Unmarshal, FloatsAgreeWithCorrectRounding) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    // From 1 to 19 digits. Nineteen is the most that fit an unsigned 64-bit integer whatever the
    // digits are.
    const int digits = 1 + static_cast<int>(rng() % 19);
    for (int d = 0; d < digits; ++d) text.push_back(static_cast<char>('0' + rng() % 10));
    while (text.size() > 1 && text[0] == '0') text.erase(0, 1);
    // The position runs from 1 to the full length, so a digit stands before the point in every
    // case. A point put at the very end has none after it, which JSON forbids, and the next line
    // then adds a 5: "12." becomes "12.5".
    if (rng() % 2) text.insert(1 + rng() % text.size(), ".");
    if (text.back() == '.') text.push_back('5');
    // The exponent runs from -45 to 44, which takes many of the values near or beyond the ends of
    // the float range.
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 90) - 45);
    if (rng() % 2) text.insert(0, "-");

    float wantF = 0;
    double wantD = 0;
    // from_chars rounds correctly to the type it is given. The float is therefore read from the
    // text itself and not narrowed from the double below, which could round twice.
    const auto rf = std::from_chars(text.data(), text.data() + text.size(), wantF);
    const auto rd = std::from_chars(text.data(), text.data() + text.size(), wantD);
    kinds k;
    // Every other text with room after the number, to take the quick path.
    const Error err =
        Unmarshal("{\"F32\":" + text + (i % 2 ? kRoom : kNoRoom) + ",\"F64\":" + text + "}", &k);
    // from_chars reports numbers that are too small as well as too large and leaves its result
    // unset, so there is nothing to compare with here, while the reader stores a zero for the
    // small ones.
    if (rf.ec != std::errc() || rd.ec != std::errc()) continue;  // range edges: tested above
    // These checks stop at the first mismatch, so a broken conversion does not print thousands of
    // failures.
    ASSERT_TRUE(err.Ok()) << text << ": " << err.Message();
    ASSERT_EQ(bitsOf(wantF), bitsOf(k.F32)) << text;
    ASSERT_EQ(bitsOf(wantD), bitsOf(k.F64)) << text;
  }
}

TEST(Unmarshal, Strings) {
  struct Case {
    const char* name;
    std::string text;  // the JSON string, quotes included
    std::string want;
  };
  // The length 7 is given because the text ends in a NUL byte, at which a plain literal would
  // stop: A is one byte, U+00E9 two, U+20AC three and the NUL one. Bytes that are not valid UTF-8
  // become one U+FFFD each, so a cut off sequence of two bytes gives two and an encoded surrogate
  // of three bytes gives three. An escaped surrogate without its partner gives a single one.
  const Case cases[] = {
      {"plain", R"("abc")", "abc"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u0041\u00e9\u20ac\u0000")", std::string("A\u00e9\u20ac\0", 7)},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate", R"("\ud800")", "\uFFFD"},
      {"lone low surrogate", R"("\udc00x")", "\uFFFDx"},
      {"high then not a low", R"("\ud800\u0041")", "\uFFFDA"},
      {"two highs then a low", R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"raw multibyte kept", "\"\u00b0C \u20ac \U0001F600\"", "\u00b0C \u20ac \U0001F600"},
      {"invalid bytes", "\"a\x80z\xff\"", "a\uFFFDz\uFFFD"},
      {"cut off sequence", "\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"long plain run with escape at the end", "\"" + std::string(40, 'x') + "\\n\"",
       std::string(40, 'x') + "\n"},
      {"delete is plain", "\"\x7f\"", "\x7f"},
      {"escaped quotes and backslashes before the end", R"("x\"y\\\"z\\")", "x\"y\\\"z\\"},
      {"escaped backslash just before the end", R"("ab\\")", "ab\\"},
  };
  // One arena serves all the cases, so most texts are added to an arena that already holds others.
  TextArena texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kinds k;
    const Error err = Unmarshal("{\"S\":" + c.text + "}", &k);
    EXPECT_TRUE(err.Ok()) << err.Message();
    EXPECT_EQ(c.want, k.S);
    // The same into a view kept in a text arena.
    views v;
    const Error viewErr = Unmarshal("{\"S\":" + c.text + "}", &v, &texts);
    EXPECT_TRUE(viewErr.Ok()) << viewErr.Message();
    EXPECT_EQ(c.want, v.S);
  }
}

TEST(Unmarshal, ViewsKeepTheRulesForTextsAndNeedAnArena) {
  TextArena texts;
  views v;
  // The key "s" matches S once case is ignored and comes later, so its text replaces "first", just
  // as it would for an owning string.
  ASSERT_TRUE(Unmarshal(R"({"S":"first","T":"x","s":"folded and repeated"})", &v, &texts).Ok());
  EXPECT_EQ("folded and repeated", v.S);
  EXPECT_EQ("x", v.T);
  // null leaves the text; a value of the wrong kind keeps it with a fault.
  EXPECT_TRUE(Unmarshal(R"({"S":null})", &v, &texts).Ok());
  EXPECT_EQ("folded and repeated", v.S);
  EXPECT_EQ("cannot unmarshal number into field views.T of type string",
            Unmarshal(R"({"T":5})", &v, &texts).Message());
  EXPECT_EQ("x", v.T);
  // Earlier views stay valid while the arena takes many more texts.
  const std::string_view first = v.S;
  std::vector<views> many;
  std::string text = "[";
  // Twenty thousand short texts are meant to make the arena grow many times over while the earlier
  // view is still held.
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::string(R"({"S":"text )") + std::to_string(i) + R"("})";
  ASSERT_TRUE(Unmarshal(text + "]", &many, &texts).Ok());
  EXPECT_EQ("text 19999", many.back().S);
  EXPECT_EQ("folded and repeated", first);

  views none;
  bool malformed = false;
  // A missing arena sets the malformed flag, unlike a value of the wrong kind, which is a fault
  // about one member. It is reported only when there is a text to store: the null below needs no
  // arena and passes.
  EXPECT_EQ("json: no text arena for a string_view member",
            Unmarshal(R"({"S":"a"})", &none, &malformed).Message());
  EXPECT_TRUE(malformed);
  EXPECT_TRUE(Unmarshal(R"({"S":null})", &none).Ok());
}

TEST(TextArena, KeepsCopiesInPlaceAndBoundsItsBlocks) {
  TextArena texts;
  // An empty text needs no bytes, so it must not cause a block to be allocated; the capacity check
  // that follows relies on this.
  EXPECT_EQ("", texts.Add(""));
  EXPECT_EQ(0u, texts.Capacity());
  const std::string small(1000, 's');
  const std::string large(TextArena::kBlockBytes, 'L');
  std::vector<std::string_view> views;
  std::size_t total = 0;
  // Nine texts of 1000 bytes are followed by one as long as a whole block, thirty times over. The
  // large ones must neither fit into a shared block that has been started nor waste the rest of
  // it.
  for (int i = 0; i < 300; ++i) {
    const std::string& text = i % 10 == 9 ? large : small;
    views.push_back(texts.Add(text));
    total += text.size();
  }
  // The views are compared only after the last Add, so a copy that was moved or overwritten by a
  // later one would be found.
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(i % 10 == 9 ? large : small, views[i]) << i;
  }
  // Shared blocks are filled to three quarters at least; large texts get
  // blocks of their own size.
  EXPECT_LE(texts.Capacity(), total + total / 3 + TextArena::kBlockBytes);
  // Moving hands over the blocks and leaves the bytes where they are, so views taken before the
  // move still hold. The emptied arena can be used again from the start.
  TextArena moved = std::move(texts);
  EXPECT_EQ(small, views[0]);
  EXPECT_EQ(0u, texts.Capacity());  // NOLINT(bugprone-use-after-move): a moved-from arena is empty
  EXPECT_EQ("again", texts.Add("again"));
  // Clear gives the blocks back, so from here on the views taken above must not be read.
  moved.Clear();
  EXPECT_EQ(0u, moved.Capacity());
}

TEST(Unmarshal, MemberNamesMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantStyle;
  };
  // An exact match has no precedence over a folded one that comes later in the text; order alone
  // decides between two keys for the same member. Escapes in a key are decoded before it is
  // compared. An added letter or underscore is more than a difference in case, so such keys are
  // skipped without a fault.
  const Case cases[] = {
      {"exact", R"({"QueryStyle":"a"})", "a"},
      {"lower case", R"({"querystyle":"a"})", "a"},
      {"upper case", R"({"QUERYSTYLE":"a"})", "a"},
      {"escaped name", R"({"Query\u0053tyle":"a"})", "a"},
      {"folded then exact: the later wins", R"({"querystyle":"a","QueryStyle":"b"})", "b"},
      {"exact then folded: the later wins", R"({"QueryStyle":"b","querystyle":"a"})", "a"},
      {"near miss is ignored", R"({"QueryStyles":"a","Query_Style":"b"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queryModel qm;
    EXPECT_TRUE(Unmarshal(c.text, &qm).Ok());
    EXPECT_EQ(c.wantStyle, qm.QueryStyle);
  }

  twoCases tc;
  // AB takes its own key although Ab stands before it in the member list, so exact names are tried
  // across the list before case is ignored. The key "ab" has no exact match and goes to the first
  // member that fits.
  ASSERT_TRUE(Unmarshal(R"({"AB":"exact upper","ab":"first folded"})", &tc).Ok());
  EXPECT_EQ("exact upper", tc.AB);
  EXPECT_EQ("first folded", tc.Ab);

  // U+212A KELVIN SIGN folds to k, U+017F LATIN SMALL LETTER LONG S to s.
  folded f;
  // The Kelvin sign takes three bytes and the long s two, so these keys are longer than the names
  // they match. A comparison that ruled out names by their length in bytes would miss them.
  ASSERT_TRUE(Unmarshal("{\"\xe2\x84\xaaind\":\"k\",\"V\xc5\xbf\":\"s\"}", &f).Ok());
  EXPECT_EQ("k", f.Kind);
  EXPECT_EQ("s", f.Vs);
}

TEST(Unmarshal, RepeatedMembers) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Elements already in a list are read over and keep members the text does not mention. In the
  // longer case the first L leaves {1,1},{2,2}; then {"V":9} makes the first {1,9}, {} leaves the
  // second alone, and {"T":3} starts from zero as {3,0}. In the shorter case V of the first
  // element goes from 7 to 5, and the second element is dropped. Maps keep their old entries, and
  // "+3" is stored as 3.
  const Case cases[] = {
      {"text replaced", R"({"S":"a","S":"b"})",
       R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"b","L":[{"T":7,"V":7}],)"
       R"("M":{"7":"seven"},"SM":{"seven":"7"},"R":{"T":7,"V":7}})"},
      {"number replaced", R"({"I32":1,"i32":2,"F32":1.5,"F32":2.5})",
       R"({"B":true,"I16":7,"I32":2,"I64":7,"F32":2.5,"F64":7,"S":"seven","L":[{"T":7,"V":7}],)"
       R"("M":{"7":"seven"},"SM":{"seven":"7"},"R":{"T":7,"V":7}})"},
      {"maps merged, later key wins",
       R"({"M":{"1":"a","2":"b"},"M":{"2":"c","+3":"d"},"SM":{"x":"1"}})",
       R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"seven","L":[{"T":7,"V":7}],)"
       R"("M":{"1":"a","2":"c","3":"d","7":"seven"},"SM":{"seven":"7","x":"1"},"R":{"T":7,"V":7}})"},
      {"list read over the earlier one, longer",
       R"({"L":[{"T":1,"V":1},{"T":2,"V":2}],"L":[{"V":9},{},{"T":3}]})",
       R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"seven",)"
       R"("L":[{"T":1,"V":9},{"T":2,"V":2},{"T":3,"V":0}],)"
       R"("M":{"7":"seven"},"SM":{"seven":"7"},"R":{"T":7,"V":7}})"},
      {"list read over the earlier one, shorter", R"({"L":[{"T":1},{"T":2}],"L":[{"V":5}]})",
       R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"seven","L":[{"T":1,"V":5}],)"
       R"("M":{"7":"seven"},"SM":{"seven":"7"},"R":{"T":7,"V":7}})"},
      {"empty list empties", R"({"L":[]})",
       R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"seven","L":[],)"
       R"("M":{"7":"seven"},"SM":{"seven":"7"},"R":{"T":7,"V":7}})"},
      {"nested record read over", R"({"R":{"T":1},"R":{"V":2}})",
       R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"seven","L":[{"T":7,"V":7}],)"
       R"("M":{"7":"seven"},"SM":{"seven":"7"},"R":{"T":1,"V":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(c.want, decodeKinds(c.text, &err));
    EXPECT_EQ("", err);
  }
}

TEST(Unmarshal, NullLeavesScalarsAndRecordsAndEmptiesListsAndMaps) {
  std::string err;
  // S and R are left alone while L, M and SM are emptied, all without a fault. A null for a member
  // that does not exist is simply skipped.
  EXPECT_EQ(R"({"B":true,"I16":7,"I32":7,"I64":7,"F32":7,"F64":7,"S":"seven","L":[],)"
            R"("M":{},"SM":{},"R":{"T":7,"V":7}})",
            decodeKinds(R"({"B":null,"I16":null,"I32":null,"I64":null,"F32":null,"F64":null,)"
                        R"("S":null,"L":null,"M":null,"SM":null,"R":null,"Other":null})",
                        &err));
  EXPECT_EQ("", err);

  kinds k;
  // At the top level null follows the same rule by kind: a record is left as it was, and the list
  // further down is emptied.
  ASSERT_TRUE(Unmarshal("null", &k).Ok());
  EXPECT_EQ(kKindsStart, Marshal(k));

  std::vector<ResultChannel> channels(2);
  ASSERT_TRUE(Unmarshal(" null ", &channels).Ok());
  EXPECT_TRUE(channels.empty());
}

TEST(Unmarshal, WrongKindsKeepTheTargetAndTheFirstFaultIsReturned) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantErr;
  };
  // The message gives only the kind of the JSON value found, the member and its type. In the last
  // case both members are at fault, yet only S is named, because it comes first in the text.
  const Case cases[] = {
      {"number for text", R"({"S":1})",
       "cannot unmarshal number into field kinds.S of type string"},
      {"bool for text", R"({"S":false})",
       "cannot unmarshal bool into field kinds.S of type string"},
      {"text for bool", R"({"B":"true"})",
       "cannot unmarshal string into field kinds.B of type bool"},
      {"number for bool", R"({"B":0})", "cannot unmarshal number into field kinds.B of type bool"},
      {"object for list", R"({"L":{}})",
       "cannot unmarshal object into field kinds.L of type []ResultData"},
      {"list for record", R"({"R":[1]})",
       "cannot unmarshal array into field kinds.R of type ResultData"},
      {"list for map", R"({"M":["a"]})",
       "cannot unmarshal array into field kinds.M of type map[int32]string"},
      {"text for map", R"({"SM":"a"})",
       "cannot unmarshal string into field kinds.SM of type map[string]string"},
      {"text for element", R"({"L":"x"})",
       "cannot unmarshal string into field kinds.L of type []ResultData"},
      {"first fault wins", R"({"S":1,"I32":"x"})",
       "cannot unmarshal number into field kinds.S of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(kKindsStart, decodeKinds(c.text, &err));
    EXPECT_EQ(c.wantErr, err);
  }

  // Everything else is still stored, before and after the fault, and the
  // fault names the innermost record.
  std::vector<ResultChannel> channels;
  // Two faults are met here, "x" for V and the array ["no"] in place of a record, and only the
  // first is returned. The faulty element still takes its place in the list as a record with start
  // values, so the record for "b" stays third and positions in the list match those in the text.
  const Error err = Unmarshal(
      R"([{"Target":"a","Datapoints":[{"T":1,"V":"x"},{"T":2,"V":2}]},["no"],{"Target":"b"}])",
      &channels);
  EXPECT_EQ("cannot unmarshal string into field ResultData.V of type float32", err.Message());
  EXPECT_EQ(R"([{"Refid":"","Target":"a","Unit":"","Min":0,"Max":0,"Places":0,"Map":{},)"
            R"("Colours":{},"Datapoints":[{"T":1,"V":0},{"T":2,"V":2}]},)"
            R"({"Refid":"","Target":"","Unit":"","Min":0,"Max":0,"Places":0,"Map":{},)"
            R"("Colours":{},"Datapoints":[]},)"
            R"({"Refid":"","Target":"b","Unit":"","Min":0,"Max":0,"Places":0,"Map":{},)"
            R"("Colours":{},"Datapoints":[]}])",
            Marshal(channels));

  std::vector<EventData> events;
  // A fault in a list element or in the outermost value belongs to no member, so these messages
  // say "value" and give the type alone.
  EXPECT_EQ("cannot unmarshal array into value of type EventData",
            Unmarshal(R"([[1]])", &events).Message());
  ResultChannel one;
  EXPECT_EQ("cannot unmarshal array into value of type ResultChannel",
            Unmarshal("[]", &one).Message());
  EXPECT_EQ("cannot unmarshal object into value of type []ResultChannel",
            Unmarshal(R"({"Target":"x"})", &channels).Message());
}

TEST(Unmarshal, IntegerMapKeys) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantMap;
    const char* wantErr;
  };
  // A leading plus and leading zeros are allowed in keys, so "+7" and "007" are the same key and
  // the later "e" wins. A key that is no 32-bit integer drops its entry, whereas a value of the
  // wrong kind keeps the key with an empty text. The expected maps are in the order of the keys as
  // text, which puts 10 before 7. The double space in one message is where the empty key is
  // quoted.
  const Case cases[] = {
      {"plain and signed", R"({"Map":{"10":"a","-1":"b","+7":"c","-0":"d","007":"e"}})",
       R"({"-1":"b","0":"d","10":"a","7":"e"})", ""},
      {"32-bit edges", R"({"Map":{"2147483647":"a","-2147483648":"b"}})",
       R"({"-2147483648":"b","2147483647":"a"})", ""},
      {"too large", R"({"Map":{"2147483648":"a","1":"b"}})", R"({"1":"b"})",
       "cannot unmarshal number 2147483648 into field ResultChannel.Map of type int32"},
      {"too small", R"({"Map":{"-2147483649":"a"}})", "{}",
       "cannot unmarshal number -2147483649 into field ResultChannel.Map of type int32"},
      {"not a number", R"({"Map":{"x":"a","2":"b"}})", R"({"2":"b"})",
       "cannot unmarshal number x into field ResultChannel.Map of type int32"},
      {"fraction", R"({"Map":{"1.5":"a"}})", "{}",
       "cannot unmarshal number 1.5 into field ResultChannel.Map of type int32"},
      {"empty and lone sign", R"({"Map":{"":"a","-":"b","+":"c"}})", "{}",
       "cannot unmarshal number  into field ResultChannel.Map of type int32"},
      {"escaped key", R"({"Map":{"\u0031":"a"}})", R"({"1":"a"})", ""},
      {"wrong value kind is stored empty", R"({"Map":{"1":5,"2":"b"}})", R"({"1":"","2":"b"})",
       "cannot unmarshal number into field ResultChannel.Map of type string"},
      {"null value is stored empty", R"({"Map":{"1":null}})", R"({"1":""})", ""},
      {"repeated key: later wins", R"({"Map":{"1":"a","01":"b"}})", R"({"1":"b"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultChannel ch;
    const Error err = Unmarshal(c.text, &ch);
    EXPECT_EQ(c.wantErr, err.Message());
    EXPECT_EQ(c.wantMap, Marshal(ch.Map));
  }
}

TEST(Unmarshal, UnknownMembersAreSkipped) {
  EventData ev;
  TextArena texts;
  // The skipped value holds a string with an escaped quote and closing brackets in it. Skipping
  // must treat these as text, or it would end too early and miss Time and Text behind it.
  const Error err = Unmarshal(
      R"({"Extra":{"a":[1,{"b":"\"]}"},true,null,-1.5e3],"c":{}},"Time":5,"More":[],"Text":"t"})",
      &ev, &texts);
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(5, ev.Time);
  EXPECT_EQ("t", ev.Text);
}

TEST(Unmarshal, RepliesWithWhiteSpace) {
  std::vector<ResultChannel> channels;
  // White space of each kind JSON allows stands around the colons, commas and brackets, including
  // before a colon and after the outermost value.
  const Error err = Unmarshal(
      "[\n  {\n    \"Target\" : \"Temp\",\r\n\t\"Map\": { \"0\" : \"Normal\" },\n"
      "    \"Datapoints\": [ { \"T\": -1, \"V\": 21.5 } , {\"T\":2,\"V\":-0.25} ]\n  }\n]\n",
      &channels);
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ("Temp", channels[0].Target);
  EXPECT_EQ("Normal", channels[0].Map[0]);
  ASSERT_EQ(2u, channels[0].Datapoints.size());
  EXPECT_EQ(-1, channels[0].Datapoints[0].T);
  // 21.5 and -0.25 are exact in binary, so plain equality is enough here.
  EXPECT_EQ(21.5f, channels[0].Datapoints[0].V);
  EXPECT_EQ(-0.25f, channels[0].Datapoints[1].V);
}

TEST(Unmarshal, LongLists) {
  constexpr int kPoints = 10000;
  std::string text = "[";
  for (int i = 0; i < kPoints; ++i) {
    if (i) text += ',';
    // X holds commas, closing brackets and an escaped quote inside a string, and Y holds nested
    // values. Neither is a member to be stored, and the end of an element cannot be found by
    // looking for the next bracket or comma.
    text += R"({"T":)" + std::to_string(i) + R"(,"V":0.5,"X":"a,]}\"[","Y":[1,{"z":[]}]})";
  }
  text += "]";
  std::vector<ResultData> points;
  ASSERT_TRUE(Unmarshal(text, &points).Ok());
  ASSERT_EQ(std::size_t{kPoints}, points.size());
  EXPECT_EQ(kPoints - 1, points.back().T);
}

// A list's storage grows with what the text has proved, never with what it
// merely seems to announce.
TEST(Unmarshal, ARunOfCommasFailsWithoutStorageSizedByIt) {
  std::string manyPoints;
  for (int i = 0; i < 5000; ++i) manyPoints += R"({"T":1,"V":2},)";
  // The list is tried both with a single element and with 5000 before the commas, so growth is
  // checked when it has just begun and when there are many elements to estimate from.
  for (const std::string& start : {std::string("{},"), manyPoints}) {
    std::string text = R"([{"Datapoints":[)" + start;
    // About four million commas. Were each taken for an element, even one byte apiece would be
    // well over the eighth of the text allowed below, which is roughly half a megabyte.
    text.append(std::size_t{1} << 22, ',');
    text += "]}]";
    std::vector<ResultChannel> channels;
    allocTrack::largest = 0;
    allocTrack::on = true;
    const Error err = Unmarshal(text, &channels);
    allocTrack::on = false;
    EXPECT_EQ("invalid character ',' looking for beginning of value", err.Message());
    EXPECT_TRUE(channels.empty());
    EXPECT_LT(allocTrack::largest, text.size() / 8);
  }
}

TEST(Unmarshal, ListCapacity) {
  using internal::ListCapacity;
  struct Case {
    const char* name;
    std::size_t n;
    bool outermost;
    std::size_t used, remaining, elementSize, want;
  };
  // The guess for 100 elements in 10000 bytes is 100 + 900 + 100/32 + 16 = 1019. With elements of
  // 160 bytes and 90000 bytes left, the guess is capped at 100 + 90000/160 = 662. With 9000 left
  // that sum is only 156, so twice n, 200, is the cap instead. With 100 bytes left the guess is
  // 100 + 1 + 3 + 16 = 120, and the floor of a quarter more gives 125, which keeps growth from
  // going in tiny steps.
  const Case cases[] = {
      {"nested lists double", 1000, false, 30000, 1 << 20, 16, 2000},
      {"an empty list gets two", 0, true, 0, 100, 16, 2},
      {"short outermost lists double", 10, true, 300, 100000, 16, 20},
      // 100 elements in 10,000 bytes, 90,000 to go: 900 more, 1/32 and 16.
      {"outermost: the likely total", 100, true, 10000, 90000, 16, 1019},
      {"outermost: no more than the rest has bytes for", 100, true, 200, 90000, 160, 662},
      {"outermost: or than twice n", 100, true, 200, 9000, 160, 200},
      {"outermost: at least a quarter more", 100, true, 10000, 100, 16, 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ListCapacity(c.n, c.outermost, c.used, c.remaining, c.elementSize));
  }

  // Sized from the text, a list of events is stored with little to spare;
  // tiny first elements do not make it reserve more than the rest of the
  // text has bytes (the likely total from them would be 150,000 events).
  constexpr int kEvents = 3000;
  const std::string event =
      R"({"AlertID":900000664,"Time":1718000011765,"TimeEnd":1718001283807,)"
      R"("Text":"Low suction pressure at Works B Boiler A","Tags":"pressure,warning"})";
  for (const std::string& first : {event, std::string("{}")}) {
    std::string text = "[";
    // Only the first 16 elements differ between the two runs. In the second run they are {}, so an
    // estimate made from them expects far more elements than the text goes on to hold.
    for (int i = 0; i < kEvents; ++i) text += (i ? "," : "") + (i < 16 ? first : event);
    text += "]";
    std::vector<EventData> events;
    TextArena texts;
    allocTrack::largest = 0;
    allocTrack::on = true;
    ASSERT_TRUE(Unmarshal(text, &events, &texts).Ok());
    allocTrack::on = false;
    ASSERT_EQ(std::size_t{kEvents}, events.size());
    // At most the 16 elements read when it was sized, and the rest of the text.
    EXPECT_LE(allocTrack::largest, 16 * sizeof(EventData) + text.size());
    // The tight limit, 3000 + 187 = 3187 elements, applies only where the first elements are
    // typical of the rest; the {} start misleads the estimate.
    if (first == event) {
      EXPECT_LE(events.capacity(), kEvents + kEvents / 16);
    }
  }
}

// A bounded list stores its first elements, reads the rest for their grammar
// and counts them; only the outermost list is bounded.
TEST(UnmarshalList, StoresAtMostKeepAndCountsTheRest) {
  const std::string five = R"([{"T":1},{"T":2},{"T":3},{"T":4},{"T":5}])";
  struct Case {
    const char* name;
    std::string text;
    std::size_t keep, wantCount, wantStored;
    bool wantMalformed;
  };
  // The count covers complete elements read before a fault, but malformed text leaves nothing
  // stored: the case with three good elements and a bound of 1 gives a count of 3 and an empty
  // list. A value that is not a list gives a count of 0 and is not malformed, since its grammar is
  // in order.
  const Case cases[] = {
      {"empty", "[]", 5, 0, 0, false},
      {"under the bound", five, 10, 5, 5, false},
      {"at the bound", five, 5, 5, 5, false},
      {"over the bound", five, 2, 5, 2, false},
      {"nothing kept", five, 0, 5, 0, false},
      {"null", "null", 5, 0, 0, false},
      {"not a list", R"({"T":1})", 5, 0, 0, false},
      {"malformed past the bound", R"([{"T":1},{"T":2},{"T":3},{"T":])", 1, 3, 0, true},
      {"malformed before the bound", R"([{"T":1},{"T":)", 10, 1, 0, true},
      {"text after the list", five + " x", 1, 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultData> out;
    // No case expects 99, so this start value shows that the count is written on every path,
    // faults included.
    std::size_t count = 99;
    bool malformed = false;
    const Error err = UnmarshalList(c.text, &out, c.keep, &count, nullptr, &malformed);
    EXPECT_EQ(c.wantMalformed, malformed) << err.Message();
    EXPECT_EQ(c.wantCount, count);
    ASSERT_EQ(c.wantStored, out.size());
    // The elements carry their position plus one, so this checks that the first ones were kept and
    // not merely the right number of them.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(static_cast<int64_t>(i + 1), out[i].T);
    // The 2 allows for the first growth of an empty list, which asks for two places even where the
    // bound is lower.
    EXPECT_LE(out.capacity(), std::max<std::size_t>(c.keep, 2));
  }

  // Nested lists are read whole.
  std::vector<ResultChannel> channels;
  std::size_t count = 0;
  // The bound of 1 cuts the outer list to its first channel, while the three points inside that
  // channel are all kept.
  ASSERT_TRUE(UnmarshalList(R"([{"Datapoints":[{"T":1},{"T":2},{"T":3}]},{},{}])", &channels, 1,
                            &count)
                  .Ok());
  EXPECT_EQ(3u, count);
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ(3u, channels[0].Datapoints.size());

  // A long list past its bound never stores more than the bound.
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) text += (i ? "," : "") + std::string(R"({"T":7,"V":0.5})");
  text += "]";
  std::vector<ResultData> points;
  ASSERT_TRUE(UnmarshalList(text, &points, 100, &count).Ok());
  EXPECT_EQ(3000u, count);
  EXPECT_EQ(100u, points.size());
  // The bound limits the storage as well as the size: an estimate from the text alone would have
  // reserved for about 3000 elements.
  EXPECT_EQ(100u, points.capacity());
}

TEST(Unmarshal, RecordInANamedNamespace) {
  std::vector<fieldstest::point> points;
  ASSERT_TRUE(Unmarshal(R"([{"X":1},{"x":2}])", &points).Ok());
  ASSERT_EQ(2u, points.size());
  EXPECT_EQ(2, points[1].X);
  EXPECT_EQ(R"([{"X":1},{"X":2}])", Marshal(points));
}

TEST(Unmarshal, QueryModel) {
  queryModel qm;
  // The keys differ from the member names in the case of their first letter and are matched by
  // ignoring case. The fraction for IntervalMs is reported, but the members read before it keep
  // their values, and IntervalMs stays at 0 instead of being cut to 1. The unknown datasource is
  // skipped.
  const Error err = Unmarshal(
      R"({"refId":"A","queryStyle":"Events","queryAsset":"Pump 1","maxDataPoints":500,"intervalMs":1.5,"datasource":{"uid":"x"}})",
      &qm);
  EXPECT_EQ("cannot unmarshal number 1.5 into field queryModel.IntervalMs of type int32",
            err.Message());
  EXPECT_EQ("A", qm.RefId);
  EXPECT_EQ("Events", qm.QueryStyle);
  EXPECT_EQ("Pump 1", qm.QueryAsset);
  EXPECT_EQ(500, qm.MaxDataPoints);
  EXPECT_EQ(0, qm.IntervalMs);
}

}  // namespace
}  // namespace sdk::json
