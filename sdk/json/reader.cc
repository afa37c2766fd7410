#include "sdk/json/reader.h"

#include <cfloat>
#include <charconv>
#include <cstring>
#include <system_error>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "sdk/json/escape.h"

namespace sdk::json::internal {
namespace {

uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}


// The bytes of w that need a closer look inside a string, marked by their
// high bit: '"', '\\', a control character, and (when decoding) any byte
// >= 0x80. Bytes after the first marked one may be marked wrongly.
template <bool Decode>
uint64_t CareBytes(uint64_t w) {
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  uint64_t t = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
  if (Decode) t |= w;
  return t & kHighBits;
}

struct PlainTable {
  bool plain[2][256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) {
      const bool special = c < 0x20 || c == '"' || c == '\\';
      plain[0][c] = !special;
      plain[1][c] = !special && c < 0x80;
    }
  }
};
constexpr PlainTable kPlain;

// The first byte from s on that needs a closer look inside a string (see
// CareBytes), or end.
template <bool Decode>
const char* SkipPlain(const char* s, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
    int care = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control));
    if (Decode) care |= _mm_movemask_epi8(v);  // bytes >= 0x80
    if (care != 0) return s + __builtin_ctz(static_cast<unsigned>(care));
    s += 16;
  }
#endif
  if (kWords) {
    while (end - s >= 8) {
      const uint64_t care = CareBytes<Decode>(Load8(s));
      if (care != 0) return s + FirstMarked(care);
      s += 8;
    }
  }
  while (s != end && kPlain.plain[Decode][static_cast<unsigned char>(*s)]) ++s;
  return s;
}

// The bytes from s, inside a string, to its closing quote; 0 when the text
// ends first. Only backslashes may come before s in the string.
std::size_t PlainLength(const char* s, const char* end) {
  for (const char* q = s;;) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (q == nullptr) return 0;
    const char* b = q;
    while (b != s && b[-1] == '\\') --b;
    if ((q - b) % 2 == 0) return static_cast<std::size_t>(q - s);  // not itself escaped
    ++q;
  }
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at p (which has at least four bytes).
bool Hex4(const char* p, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

// A byte as the host's decoder shows it in its messages: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The decimal exponent of the leading significant digit of a number text
// (0 for "1.5", -3 for "0.0012", 2 for "1e2"), or 0 for zero.
int64_t LeadingExponent(const char* p, const char* end) {
  int64_t intDigits = 0;  // digits before the point, from the first nonzero one
  int64_t fracZeros = 0;  // zeros after the point before the first nonzero digit
  bool seen = false;
  bool frac = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      frac = true;
    } else if (IsDigit(*p)) {
      if (*p != '0') seen = true;
      if (!frac && seen) ++intDigits;
      if (frac && !seen) ++fracZeros;
    }
  }
  if (!seen) return 0;
  int64_t exp = 0;
  if (p != end) {
    ++p;
    bool negExp = false;
    if (*p == '-' || *p == '+') negExp = (*p++ == '-');
    for (; p != end; ++p) {
      if (exp < 1000000) exp = exp * 10 + (*p - '0');
    }
    if (negExp) exp = -exp;
  }
  return (intDigits > 0 ? intDigits - 1 : -(fracZeros + 1)) + exp;
}

// Converts a checked number text with from_chars, which rounds correctly
// from the decimal digits. Returns false when the value overflows; an
// underflow gives a zero of the number's sign.
template <typename Float>
bool ConvertSlow(const char* begin, const char* end, Float* out) {
  Float v{};
  const std::from_chars_result res = std::from_chars(begin, end, v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (LeadingExponent(begin, end) > 0) return false;
    *out = *begin == '-' ? -Float(0) : Float(0);
    return true;
  }
  if (res.ec != std::errc() || res.ptr != end) return false;
  *out = v;
  return true;
}

}  // namespace

// The parts of a number text, gathered while its grammar is checked.
struct Reader::Decimal {
  const char* begin;
  const char* end;
  bool negative = false;
  bool integral = true;   // no fraction and no exponent
  bool exact = true;      // mantissa holds every significant digit
  uint64_t mantissa = 0;  // the significant digits, when exact
  int digits = 0;         // significant digits seen
  int64_t exp10 = 0;      // value = mantissa * 10^exp10, when exact
};

bool FoldEqual(std::string_view name, std::string_view key) {
  std::size_t j = 0;
  for (const char nc : name) {
    if (j == key.size()) return false;
    const char kc = key[j];
    const char lower = (nc >= 'A' && nc <= 'Z') ? static_cast<char>(nc + ('a' - 'A')) : nc;
    if (lower >= 'a' && lower <= 'z') {
      const char klower = (kc >= 'A' && kc <= 'Z') ? static_cast<char>(kc + ('a' - 'A')) : kc;
      if (klower == lower) {
        ++j;
        continue;
      }
      if (lower == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {
        j += 3;
        continue;
      }
      if (lower == 's' && key.substr(j, 2) == "\xC5\xBF") {
        j += 2;
        continue;
      }
      return false;
    }
    if (kc != nc) return false;
    ++j;
  }
  return j == key.size();
}

bool ParseMapKey(std::string_view key, int64_t min, int64_t max, int64_t* out) {
  std::size_t i = 0;
  bool negative = false;
  if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
    negative = key[0] == '-';
    i = 1;
  }
  if (i == key.size()) return false;
  const uint64_t limit =
      negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  uint64_t mag = 0;
  for (; i < key.size(); ++i) {
    if (!IsDigit(key[i])) return false;
    const uint64_t d = static_cast<uint64_t>(key[i] - '0');
    if (mag > (limit - d) / 10) return false;
    mag = mag * 10 + d;
  }
  *out = negative ? (mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1) : static_cast<int64_t>(mag);
  return true;
}

bool Reader::Fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    syntaxError_ = std::move(message);
  }
  return false;
}

bool Reader::BadChar(const char* p, const char* context) {
  return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(*p)) + " " + context);
}

bool Reader::FinishText() {
  SkipSpace();
  if (p_ != end_) return BadChar(p_, "after top-level value");
  return true;
}

bool Reader::Literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return Eof();
    if (*p_ != word[i]) {
      const std::string context =
          "in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")";
      return BadChar(p_, context.c_str());
    }
  }
  return true;
}

const char* Reader::KindOf(char c) const {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    default:
      return (c == '-' || IsDigit(c)) ? "number" : nullptr;
  }
}

void Reader::TypeFault(std::string_view what, std::string_view typeName) {
  if (hasFault_) return;
  hasFault_ = true;
  fault_ = "cannot unmarshal ";
  fault_.append(what);
  if (record_ != nullptr) {
    fault_.append(" into field ");
    fault_.append(record_->name);
    fault_.push_back('.');
    fault_.append(field_);
  } else {
    fault_.append(" into value");
  }
  fault_.append(" of type ");
  fault_.append(typeName);
}

bool Reader::Mismatch(char c, std::string (*typeName)()) {
  const char* kind = KindOf(c);
  if (kind != nullptr && !hasFault_) TypeFault(kind, typeName());
  return SkipValue();
}

bool Reader::Mismatch(char c, std::string_view typeName) {
  const char* kind = KindOf(c);
  if (kind != nullptr) TypeFault(kind, typeName);
  return SkipValue();
}

void Reader::NumberFault(const char* begin, const char* end, std::string_view typeName) {
  if (hasFault_) return;
  // A number text can be as long as the body; keep the message short.
  constexpr std::size_t kShown = 40;
  std::string what = "number ";
  const std::size_t n = static_cast<std::size_t>(end - begin);
  what.append(begin, n <= kShown ? n : kShown);
  if (n > kShown) what.append("...");
  TypeFault(what, typeName);
}

void Reader::KeyFault(std::string_view key, const char* typeName) {
  if (hasFault_) return;
  constexpr std::size_t kShown = 40;
  std::string what = "number ";
  what.append(key.substr(0, kShown));
  if (key.size() > kShown) what.append("...");
  TypeFault(what, typeName);
}

template <bool Decode>
bool Reader::ScanString(std::string* out) {
  const char* s = p_ + 1;
  const char* run = s;  // start of the bytes not yet copied
  for (;;) {
    s = SkipPlain<Decode>(s, end_);
    if (s == end_) return Eof();
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"') {
      if (Decode) {
        const std::size_t n = static_cast<std::size_t>(s - run);
        if (run == p_ + 1 && n > out->capacity()) {
          *out = std::string(run, n);  // the usual case: one copy, one allocation
        } else {
          out->append(run, n);
        }
      }
      p_ = s + 1;
      return true;
    }
    if (c == '\\') {
      if (Decode) {
        // The first escape: room for the rest up to the closing quote,
        // which escapes only shorten (bad UTF-8 aside), so the text is
        // copied once.
        if (run == p_ + 1) out->reserve(out->size() + PlainLength(s, end_));
        out->append(run, static_cast<std::size_t>(s - run));
      }
      if (end_ - s < 2) return Eof();
      const char e = s[1];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return BadChar(s + 1, "in string escape code");
      }
      if (e != 'u') {
        if (Decode) out->push_back(plain);
        s += 2;
        run = s;
        continue;
      }
      for (int i = 2; i < 6; ++i) {
        if (s + i == end_) return Eof();
        if (HexValue(s[i]) < 0) return BadChar(s + i, "in \\u hexadecimal character escape");
      }
      uint32_t cp = 0;
      Hex4(s + 2, &cp);
      s += 6;
      if (Decode) {
        if (cp >= 0xD800 && cp < 0xE000) {
          uint32_t low = 0;
          if (cp < 0xDC00 && end_ - s >= 6 && s[0] == '\\' && s[1] == 'u' && Hex4(s + 2, &low) &&
              low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            s += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        AppendUtf8(out, cp);
      }
      run = s;
      continue;
    }
    if (c < 0x20) return BadChar(s, "in string literal");
    // Decode only: a byte >= 0x80 starts a UTF-8 sequence, or is invalid.
    const std::size_t len =
        Utf8SequenceLength(std::string_view(s, static_cast<std::size_t>(end_ - s)), 0);
    if (len != 0) {
      s += len;
      continue;
    }
    out->append(run, static_cast<std::size_t>(s - run));
    out->append("\xEF\xBF\xBD");
    ++s;
    run = s;
  }
}

bool Reader::ReadString(std::string* out) {
  out->clear();
  return ScanString<true>(out);
}

bool Reader::ReadText(std::string_view* out) {
  if (texts_ == nullptr) return Fail("json: no text arena for a string_view member");
  const char* start = p_ + 1;
  const char* s = SkipPlain<true>(start, end_);
  if (s != end_ && *s == '"') {  // the usual case: nothing to unescape or check
    *out = texts_->Add(std::string_view(start, static_cast<std::size_t>(s - start)));
    p_ = s + 1;
    return true;
  }
  text_.clear();
  if (!ScanString<true>(&text_)) return false;
  *out = texts_->Add(text_);
  return true;
}

bool Reader::ReadKey(std::string_view* key) {
  if (*p_ != '"') return BadChar(p_, "looking for beginning of object key string");
  const char* s = p_ + 1;
  while (s != end_ && kPlain.plain[1][static_cast<unsigned char>(*s)]) ++s;
  if (s != end_ && *s == '"') {
    *key = std::string_view(p_ + 1, static_cast<std::size_t>(s - p_ - 1));
    p_ = s + 1;
  } else {
    key_.clear();
    if (!ScanString<true>(&key_)) return false;
    *key = key_;
  }
  return Colon();
}

int Reader::FirstMember(std::string_view* key) {
  SkipSpace();
  if (p_ == end_) {
    Eof();
    return -1;
  }
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return 0;
  }
  return ReadKey(key) ? 1 : -1;
}

int Reader::NextMember(std::string_view* key) {
  SkipSpace();
  if (p_ == end_) {
    Eof();
    return -1;
  }
  if (*p_ == ',') {
    ++p_;
    SkipSpace();
    if (p_ == end_) {
      Eof();
      return -1;
    }
    return ReadKey(key) ? 1 : -1;
  }
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return 0;
  }
  BadChar(p_, "after object key:value pair");
  return -1;
}

int Reader::CloseArray() {
  if (p_ == end_) {
    Eof();
    return -1;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return 0;
  }
  BadChar(p_, "after array element");
  return -1;
}

int Reader::AfterMember(bool first) {
  SkipSpace();
  if (p_ == end_) {
    Eof();
    return -1;
  }
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (*p_ != ',') {
      BadChar(p_, "after object key:value pair");
      return -1;
    }
    ++p_;
    SkipSpace();
    if (p_ == end_) {
      Eof();
      return -1;
    }
  }
  if (*p_ != '"') {
    BadChar(p_, "looking for beginning of object key string");
    return -1;
  }
  return 1;
}

bool Reader::Colon() {
  SkipSpace();
  if (p_ == end_) return Eof();
  if (*p_ != ':') return BadChar(p_, "after object key");
  ++p_;
  return true;
}

bool Reader::ScanNumber(Decimal* d) {
  const char* s = p_;
  d->begin = s;
  if (*s == '-') {
    d->negative = true;
    ++s;
    if (s == end_) return Eof();
  }
  uint64_t mantissa = 0;
  int digits = 0;
  int64_t exp10 = 0;
  if (*s == '0') {
    ++s;
  } else if (IsDigit(*s)) {
    // Eight digits at a step while the mantissa has room for them.
    while (kWords && end_ - s >= 8 && digits <= 11) {
      uint64_t v = 0;
      const int n = LeadingDigits(Load8(s), &v);
      mantissa = mantissa * kPow10Int[n] + v;
      digits += n;
      s += n;
      if (n < 8) break;
    }
    for (; s != end_ && IsDigit(*s); ++s) {
      if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*s - '0');
      } else {
        ++exp10;  // digits past the 19th only scale; the value is not exact
      }
      ++digits;
    }
  } else {
    return BadChar(s, "in numeric literal");
  }
  if (s != end_ && *s == '.') {
    d->integral = false;
    ++s;
    if (s == end_) return Eof();
    if (!IsDigit(*s)) return BadChar(s, "after decimal point in numeric literal");
    // As above. Leading zeros of the fraction are counted as digits here,
    // which only sends a very long number to the exact slow conversion.
    while (kWords && end_ - s >= 8 && digits <= 11) {
      uint64_t v = 0;
      const int n = LeadingDigits(Load8(s), &v);
      mantissa = mantissa * kPow10Int[n] + v;
      digits += n;
      exp10 -= n;
      s += n;
      if (n < 8) break;
    }
    for (; s != end_ && IsDigit(*s); ++s) {
      if (mantissa == 0 && *s == '0') {
        --exp10;  // leading zeros of the fraction
      } else if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*s - '0');
        --exp10;
        ++digits;
      } else {
        ++digits;
      }
    }
  }
  if (s != end_ && (*s == 'e' || *s == 'E')) {
    d->integral = false;
    ++s;
    if (s == end_) return Eof();
    bool negExp = false;
    if (*s == '+' || *s == '-') {
      negExp = *s == '-';
      ++s;
      if (s == end_) return Eof();
    }
    if (!IsDigit(*s)) return BadChar(s, "in exponent of numeric literal");
    int64_t e = 0;
    for (; s != end_ && IsDigit(*s); ++s) {
      if (e < 100000000) e = e * 10 + (*s - '0');
    }
    exp10 += negExp ? -e : e;
  }
  d->end = s;
  d->mantissa = mantissa;
  d->digits = digits;
  d->exact = digits <= 19;
  d->exp10 = exp10;
  p_ = s;
  return true;
}

// Starts a number read: true with *c the first byte when a number follows;
// otherwise handles null and values of other kinds and sets *step.
bool Reader::NumberStart(char* c, std::string (*typeName)(), Step* step) {
  if (!NextValue(c)) {
    *step = Step::kFail;
    return false;
  }
  if (*c == '-' || IsDigit(*c)) return true;
  const bool ok = *c == 'n' ? ReadNull() : Mismatch(*c, typeName);
  *step = ok ? Step::kKeep : Step::kFail;
  return false;
}

Step Reader::ReadInteger(int64_t min, int64_t max, std::string (*typeName)(), int64_t* out) {
  char c = 0;
  Step step;
  if (!NumberStart(&c, typeName, &step)) return step;
  Decimal d;
  if (!ScanNumber(&d)) return Step::kFail;
  if (d.integral && d.exact) {
    const uint64_t limit =
        d.negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    const uint64_t mag = d.mantissa;
    if (mag <= limit) {
      *out = d.negative ? (mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1)
                        : static_cast<int64_t>(mag);
      return Step::kStore;
    }
  }
  NumberFault(d.begin, d.end, typeName());
  return Step::kKeep;
}

Step Reader::ReadFloat64(double* out) {
  char c = 0;
  Step step;
  if (!NumberStart(&c, &TypeNameOf<double>::Get, &step)) return step;
  Decimal d;
  if (!ScanNumber(&d)) return Step::kFail;
  if (d.exact && d.mantissa <= (uint64_t{1} << 53) && d.exp10 >= -22 && d.exp10 <= 22) {
    // Both operands are exact doubles, so the one rounding is correct.
    double v = static_cast<double>(d.mantissa);
    v = d.exp10 >= 0 ? v * kPow10[d.exp10] : v / kPow10[-d.exp10];
    *out = d.negative ? -v : v;
    return Step::kStore;
  }
  if (ConvertSlow(d.begin, d.end, out)) return Step::kStore;
  NumberFault(d.begin, d.end, "float64");
  return Step::kKeep;
}

namespace {

// Rounds mantissa * 10^exp10 to the nearest float when that can be done
// exactly with one double operation; false when the slow way must decide.
bool Float32FromDecimal(uint64_t mantissa, int64_t exp10, bool negative, float* out) {
#if FLT_EVAL_METHOD == 0
  if (mantissa > (uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
  // The correctly rounded double lies on the same side of every float
  // rounding boundary as the exact value, unless it is one; only then (or
  // for results below the normal float range) go the slow way.
  double v = static_cast<double>(mantissa);
  v = exp10 >= 0 ? v * kPow10[exp10] : v / kPow10[-exp10];
  if (v == 0) {
    *out = negative ? -0.0f : 0.0f;
    return true;
  }
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  constexpr uint64_t kBelowFloat = (uint64_t{1} << 29) - 1;
  if (v < static_cast<double>(FLT_MIN) || (bits & kBelowFloat) == (uint64_t{1} << 28)) return false;
  const float f = static_cast<float>(v);
  if (f > FLT_MAX) return false;
  *out = negative ? -f : f;
  return true;
#else
  (void)mantissa;
  (void)exp10;
  (void)negative;
  (void)out;
  return false;
#endif
}

}  // namespace

// The usual float text, up to 8 digits before the point and 7 after it and
// no exponent, in one pass; see FastInteger.
bool Reader::FastFloat32(float* out) {
  if (!kWords || end_ - p_ < 24) return false;
  const char* s = p_;
  const bool negative = *s == '-';
  s += negative;
  uint64_t mantissa = 0;
  int n = LeadingDigits(Load8(s), &mantissa);
  if (n == 0 || n == 8 || (*s == '0' && n != 1)) return false;
  s += n;
  int64_t exp10 = 0;
  if (*s == '.') {
    ++s;
    uint64_t frac = 0;
    n = LeadingDigits(Load8(s), &frac);
    if (n == 0 || n == 8) return false;
    mantissa = mantissa * kPow10Int[n] + frac;
    exp10 = -n;
    s += n;
  }
  if (*s == 'e' || *s == 'E') return false;
  if (Float32FromDecimal(mantissa, exp10, negative, out)) {
    p_ = s;
    return true;
  }
  return false;
}

Step Reader::ReadFloat32(float* out) {
  if (FastFloat32(out)) return Step::kStore;
  char c = 0;
  Step step;
  if (!NumberStart(&c, &TypeNameOf<float>::Get, &step)) return step;
  Decimal d;
  if (!ScanNumber(&d)) return Step::kFail;
  if (d.exact && Float32FromDecimal(d.mantissa, d.exp10, d.negative, out)) return Step::kStore;
  if (ConvertSlow(d.begin, d.end, out)) return Step::kStore;
  NumberFault(d.begin, d.end, "float32");
  return Step::kKeep;
}

Step Reader::ReadBool(bool* out) {
  char c = 0;
  if (!NextValue(&c)) return Step::kFail;
  if (c == 't' || c == 'f') {
    if (!Literal(c == 't' ? "true" : "false")) return Step::kFail;
    *out = c == 't';
    return Step::kStore;
  }
  const bool ok = c == 'n' ? ReadNull() : Mismatch(c, &TypeNameOf<bool>::Get);
  return ok ? Step::kKeep : Step::kFail;
}

std::size_t FindField(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.count; ++i) {
    if (info.fields[i] == key) return i;
  }
  for (std::size_t i = 0; i < info.count; ++i) {
    if (FoldEqual(info.fields[i], key)) return i;
  }
  return info.count;
}

int Reader::SkipElements(std::size_t* n) {
  int more = 1;
  for (; more > 0; more = NextElement()) {
    if (!SkipValue()) return -1;
    ++*n;
  }
  return more;
}

bool Reader::SkipValue() {
  // Open containers of this skip, one bit each: 1 for an object.
  constexpr int kWords = kMaxDepth / 64 + 1;
  uint64_t objects[kWords];
  int open = 0;
  const auto inObject = [&] { return (objects[(open - 1) / 64] >> ((open - 1) % 64)) & 1; };
  // Reads "key": of an object member, the position at its opening quote.
  const auto memberKey = [&]() -> bool {
    if (*p_ != '"') return BadChar(p_, "looking for beginning of object key string");
    if (!ScanString<false>(nullptr)) return false;
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ != ':') return BadChar(p_, "after object key");
    ++p_;
    return true;
  };
  for (;;) {
    // A value starts here.
    char c = 0;
    if (!NextValue(&c)) return false;
    bool opened = false;
    switch (c) {
      case '"':
        if (!ScanString<false>(nullptr)) return false;
        break;
      case '{':
      case '[': {
        if (depth_ + open + 1 > kMaxDepth) return Fail("exceeded max depth");
        ++p_;
        const uint64_t bit = uint64_t{1} << (open % 64);
        if (c == '{') {
          objects[open / 64] |= bit;
        } else {
          objects[open / 64] &= ~bit;
        }
        ++open;
        SkipSpace();
        if (p_ == end_) return Eof();
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --open;
        } else {
          if (c == '{' && !memberKey()) return false;
          opened = true;
        }
        break;
      }
      case 't':
        if (!Literal("true")) return false;
        break;
      case 'f':
        if (!Literal("false")) return false;
        break;
      case 'n':
        if (!Literal("null")) return false;
        break;
      default: {
        if (c != '-' && !IsDigit(c)) return BadChar(p_, "looking for beginning of value");
        Decimal d;
        if (!ScanNumber(&d)) return false;
      }
    }
    if (opened) continue;
    // A value ended: close what ends with it, up to the next value.
    for (;;) {
      if (open == 0) return true;
      SkipSpace();
      if (p_ == end_) return Eof();
      const bool object = inObject();
      if (*p_ == ',') {
        ++p_;
        if (object) {
          SkipSpace();
          if (p_ == end_) return Eof();
          if (!memberKey()) return false;
        }
        break;
      }
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        --open;
        continue;
      }
      return BadChar(p_, object ? "after object key:value pair" : "after array element");
    }
  }
}

}  // namespace sdk::json::internal
