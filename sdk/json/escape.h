// JSON text escaping shared by every writer in the code base (records, field
// configuration, log lines). Stateless; safe from any thread.
#ifndef SDK_JSON_ESCAPE_H_
#define SDK_JSON_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sdk::json {

// AppendQuoted appends s to *out as a quoted JSON string: '"' and '\\'
// escaped, control characters as \n, \r, \t or \u00XX, "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and each
// byte that is not part of valid UTF-8 as \ufffd.
void AppendQuoted(std::string* out, std::string_view s);

// Utf8SequenceLength returns the length (1 to 4) of the valid UTF-8 sequence
// that starts at s[i], or 0 when the byte there does not start one (invalid
// lead byte, bad continuation, overlong form, surrogate, above U+10FFFF or
// cut off by the end of s). Requires i < s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace sdk::json

#endif  // SDK_JSON_ESCAPE_H_
