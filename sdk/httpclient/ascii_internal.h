// ASCII text helpers for header names, header values and host names, which
// HTTP compares without regard to letter case. Stateless; safe from any
// thread.
#ifndef SDK_HTTPCLIENT_ASCII_INTERNAL_H_
#define SDK_HTTPCLIENT_ASCII_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sdk::httpclient::internal {

inline char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

// EqualFold reports whether a and b are equal when ASCII letter case is
// ignored.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// TrimSpace removes spaces, tabs, CR and LF from both ends of s.
inline std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace sdk::httpclient::internal

#endif  // SDK_HTTPCLIENT_ASCII_INTERNAL_H_
