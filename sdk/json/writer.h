// Writing plain records as JSON text, the way the host's own encoder (Go's
// encoding/json) writes them:
//
// - records (see fields.h) as one object, members in declaration order, no
//   white space;
// - integers in decimal, bools as true/false;
// - texts quoted by AppendQuoted (escape.h): "<", ">", "&", U+2028, U+2029
//   escaped, each byte that is not valid UTF-8 written as \ufffd;
// - float and double as the shortest text that reads back to the same
//   float or double, in plain decimal form ("0.1", "16777216") unless the
//   magnitude is below 1e-6 or at least 1e21, then in exponent form ("1e-7",
//   "1.5e+21"). NaN and infinities have no JSON form: they are written as
//   null (the host's encoder refuses the whole value instead), which reads
//   back as "leave as it was";
// - vectors as arrays (an empty one as []);
// - maps as objects with keys in the order of their text form, as the host
//   sorts them ("-1" < "0" < "10" < "2").
//
// Stateless; safe from any thread.
#ifndef SDK_JSON_WRITER_H_
#define SDK_JSON_WRITER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/json/escape.h"
#include "sdk/json/fields.h"

namespace sdk::json {
namespace internal {

void AppendInt(std::string* out, int64_t v);
void AppendFloat32(std::string* out, float v);
void AppendFloat64(std::string* out, double v);

inline void AppendValue(std::string* out, const std::string& v) { AppendQuoted(out, v); }
inline void AppendValue(std::string* out, std::string_view v) { AppendQuoted(out, v); }
inline void AppendValue(std::string* out, bool v) { out->append(v ? "true" : "false"); }
inline void AppendValue(std::string* out, int16_t v) { AppendInt(out, v); }
inline void AppendValue(std::string* out, int32_t v) { AppendInt(out, v); }
inline void AppendValue(std::string* out, int64_t v) { AppendInt(out, v); }
inline void AppendValue(std::string* out, float v) { AppendFloat32(out, v); }
inline void AppendValue(std::string* out, double v) { AppendFloat64(out, v); }

template <typename T>
void AppendValue(std::string* out, const std::vector<T>& v);
template <typename V>
void AppendValue(std::string* out, const std::map<int32_t, V>& m);
template <typename V>
void AppendValue(std::string* out, const std::map<std::string, V>& m);
template <typename T, typename Fields = decltype(SdkJsonFields(static_cast<const T*>(nullptr)))>
void AppendValue(std::string* out, const T& record);

template <typename T>
void AppendValue(std::string* out, const std::vector<T>& v) {
  out->push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out->push_back(',');
    AppendValue(out, v[i]);
  }
  out->push_back(']');
}

template <typename V>
void AppendValue(std::string* out, const std::map<int32_t, V>& m) {
  // The host orders integer keys by their decimal text.
  std::vector<std::pair<std::string, const V*>> entries;
  entries.reserve(m.size());
  for (const auto& [key, value] : m) entries.emplace_back(std::to_string(key), &value);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out->push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    out->append(key);
    out->append("\":");
    AppendValue(out, *value);
  }
  out->push_back('}');
}

template <typename V>
void AppendValue(std::string* out, const std::map<std::string, V>& m) {
  // std::map already orders keys byte by byte, as the host does.
  out->push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out->push_back(',');
    first = false;
    AppendQuoted(out, key);
    out->push_back(':');
    AppendValue(out, value);
  }
  out->push_back('}');
}

template <typename T, typename Fields>
void AppendValue(std::string* out, const T& record) {
  static constexpr Fields kMembers = SdkJsonFields(static_cast<const T*>(nullptr));
  out->push_back('{');
  std::size_t index = 0;
  std::apply(
      [&](const auto&... member) {
        ((out->append(index++ == 0 ? "\"" : ",\""), out->append(member.name), out->append("\":"),
          AppendValue(out, record.*(member.ptr))),
         ...);
      },
      kMembers.members);
  out->push_back('}');
}

}  // namespace internal

// AppendJSON appends v written as JSON to *out.
template <typename T>
void AppendJSON(std::string* out, const T& v) {
  internal::AppendValue(out, v);
}

// Marshal returns v written as JSON.
template <typename T>
std::string Marshal(const T& v) {
  std::string out;
  AppendJSON(&out, v);
  return out;
}

}  // namespace sdk::json

#endif  // SDK_JSON_WRITER_H_
