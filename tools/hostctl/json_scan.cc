#include "tools/hostctl/json_scan.h"

#include <cctype>

namespace hostctl {

void JsonScanner::space() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
    ++i_;
  }
}
bool JsonScanner::eat(char c) {
  space();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}
bool JsonScanner::atEnd() {
  space();
  return i_ == s_.size();
}
char JsonScanner::peek() {
  space();
  return i_ < s_.size() ? s_[i_] : '\0';
}

bool JsonScanner::string(std::string* out) {
  if (!eat('"')) return false;
  while (i_ < s_.size()) {
    char c = s_[i_++];
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (i_ >= s_.size()) return false;
    char e = s_[i_++];
    switch (e) {
      case '"': case '\\': case '/': out->push_back(e); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(&cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' &&
            s_[i_ + 1] == 'u') {
          size_t save = i_;
          i_ += 2;
          uint32_t lo = 0;
          if (hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            i_ = save;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        utf8(cp, out);
        break;
      }
      default: return false;
    }
  }
  return false;
}

bool JsonScanner::value(std::string_view* text) {
  space();
  size_t start = i_;
  if (!skip(0)) return false;
  *text = s_.substr(start, i_ - start);
  return true;
}


bool JsonScanner::hex4(uint32_t* out) {
  if (i_ + 4 > s_.size()) return false;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_++];
    uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    *out = *out * 16 + v;
  }
  return true;
}
void JsonScanner::utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
bool JsonScanner::skip(int depth) {
  if (depth > 64) return false;
  char c = peek();
  if (c == '"') {
    std::string ignored;
    return string(&ignored);
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++i_;
    if (eat(close)) return true;
    do {
      if (c == '{') {
        std::string key;
        if (!string(&key) || !eat(':')) return false;
      }
      if (!skip(depth + 1)) return false;
    } while (eat(','));
    return eat(close);
  }
  if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 4, "null") == 0) {
    i_ += 4;
    return true;
  }
  if (s_.compare(i_, 5, "false") == 0) {
    i_ += 5;
    return true;
  }
  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
  auto digits = [&] {
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  };
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  if (i_ < s_.size() && s_[i_] == '0') {
    ++i_;
  } else if (!digits()) {
    return false;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!digits()) return false;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digits()) return false;
  }
  return true;
}


bool IsWellFormedJson(std::string_view text) {
  JsonScanner s(text);
  std::string_view ignored;
  return s.value(&ignored) && s.atEnd();
}

}  // namespace hostctl
