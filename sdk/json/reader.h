// Reading JSON text into plain records, by the rules of the host's own
// decoder (Go's encoding/json):
//
// - The text must be one well-formed JSON value (RFC 8259) with nothing but
//   white space after it; otherwise nothing is stored and the error is the
//   first syntax fault ("unexpected end of JSON input", "invalid character
//   'x' looking for beginning of value", "exceeded max depth", ...).
// - Object members fill record members of the same name (see fields.h),
//   an exact match first, else one that differs in letter case only.
//   Members without a match are skipped.
// - A repeated member is read again over what the first one stored: texts
//   and numbers are replaced, maps gain entries, lists are read element by
//   element over the earlier elements and take the later length.
// - null leaves texts, numbers, bools and records as they are and empties
//   lists and maps.
// - A value of the wrong kind, or a number that does not fit its target,
//   leaves the target as it was; reading goes on and the first such fault is
//   returned after everything else has been stored. A map entry whose key is
//   not an integer within the key type is skipped the same way; an entry
//   whose value does not fit is stored with an empty value (as the host does).
// - Strings are unescaped; an unpaired \u surrogate and each byte that is not
//   part of valid UTF-8 become U+FFFD.
//
// Supported member types: std::string, std::string_view (see Unmarshal), bool, int16_t, int32_t, int64_t,
// float, double, records with SDK_JSON_FIELDS, std::vector<T> and
// std::map<int32_t, T> / std::map<std::string, T> of those.
//
// Stateless; any number of threads may decode at once into different targets.
#ifndef SDK_JSON_READER_H_
#define SDK_JSON_READER_H_

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/json/reader_internal.h"

namespace sdk::json {

// Unmarshal reads text into *out, which is read over as it stands (a fresh
// value for the usual case). Returns OK when everything was stored; the first
// fault otherwise, with everything that did fit stored. On malformed or empty
// text *out is left untouched.
//
// When malformed is given, *malformed tells whether the error (if any) is a
// syntax fault, i.e. the text is not JSON at all and nothing was stored.
//
// std::string_view members are set to copies kept in *texts, which must
// outlive them; texts read over are left there unused until it is cleared.
// Without texts, a string for such a member is a syntax fault.
template <typename T>
Error Unmarshal(std::string_view text, T* out, TextArena* texts, bool* malformed = nullptr) {
  internal::Reader r(text, texts);
  return internal::Decode(r, out, malformed);
}

// For targets without std::string_view members.
template <typename T>
Error Unmarshal(std::string_view text, T* out, bool* malformed = nullptr) {
  return Unmarshal(text, out, static_cast<TextArena*>(nullptr), malformed);
}

// UnmarshalList reads text, a JSON array, into *out as Unmarshal does, but
// stores at most keep elements: those after them are read for their grammar
// only, so what a reply may fill is bounded before it is read. *count is set
// to the number of elements the array has; for malformed text, to the number
// read whole before the fault; for text that is not an array, to 0.
template <typename T>
Error UnmarshalList(std::string_view text, std::vector<T>* out, std::size_t keep,
                    std::size_t* count, TextArena* texts = nullptr, bool* malformed = nullptr) {
  internal::Reader r(text, texts);
  r.SetOuterKeep(keep);
  const Error err = internal::Decode(r, out, malformed);
  *count = r.OuterCount();
  return err;
}

}  // namespace sdk::json

#endif  // SDK_JSON_READER_H_
