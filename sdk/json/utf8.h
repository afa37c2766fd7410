// Making texts safe for the host's protocol: protobuf string fields (errors,
// health messages) and Arrow names and texts must be valid UTF-8, or the
// host's client refuses the whole message. Stateless; safe from any thread.
#ifndef SDK_JSON_UTF8_H_
#define SDK_JSON_UTF8_H_

#include <string>
#include <string_view>

namespace sdk::json {

// ValidUTF8 reports whether s is entirely valid UTF-8 (no surrogates, no
// overlong forms, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// ToValidUTF8 returns s with each byte that is not part of valid UTF-8
// replaced by U+FFFD, the way the JSON writer treats such bytes.
std::string ToValidUTF8(std::string_view s);

// MakeValidUTF8 does what ToValidUTF8 does, in place; it only scans a text
// that is valid already.
void MakeValidUTF8(std::string* s);

}  // namespace sdk::json

#endif  // SDK_JSON_UTF8_H_
