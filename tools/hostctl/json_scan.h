// A small JSON scanner for the host tool: splits objects into members and
// checks well-formedness (RFC 8259 syntax, nesting up to 64 levels). It does
// not build a tree. A scanner reads one text from one thread.
#ifndef TOOLS_HOSTCTL_JSON_SCAN_H_
#define TOOLS_HOSTCTL_JSON_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hostctl {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view s) : s_(s) {}

  // Skips white space.
  void space();
  // Consumes c (after white space); false when the next byte is another.
  bool eat(char c);
  // True when only white space is left.
  bool atEnd();
  // The next byte after white space, or '\0' at the end.
  char peek();
  // Reads a JSON string into *out (appended, unescaped; an unpaired
  // surrogate becomes U+FFFD). False when malformed.
  bool string(std::string* out);
  // Skips one JSON value of any kind, giving its text. False when malformed.
  bool value(std::string_view* text);

 private:
  bool hex4(uint32_t* out);
  static void utf8(uint32_t cp, std::string* out);
  bool skip(int depth);

  std::string_view s_;
  size_t i_ = 0;
};

// IsWellFormedJson says whether text is exactly one JSON value, white space
// around it allowed.
bool IsWellFormedJson(std::string_view text);

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_JSON_SCAN_H_
