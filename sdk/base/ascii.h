// ASCII text helpers for protocol texts (header names and values, host
// names, settings read from files), which compare without regard to letter
// case and ignore surrounding blanks. Stateless; safe from any thread.
#ifndef SDK_BASE_ASCII_H_
#define SDK_BASE_ASCII_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sdk {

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

// TrimSpace removes ASCII white space (space, tab, CR, LF, vertical tab,
// form feed) from both ends of s.
inline std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace sdk

#endif  // SDK_BASE_ASCII_H_
