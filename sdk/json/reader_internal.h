// The machinery behind sdk::json::Unmarshal: a one-pass reader that checks
// the JSON grammar while it stores values straight into the caller's types.
// Callers use reader.h; this header is for the templates there and for tests.
//
// A Reader is used by one thread for one text and then thrown away.
#ifndef SDK_JSON_READER_INTERNAL_H_
#define SDK_JSON_READER_INTERNAL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/json/fields.h"
#include "sdk/json/text_arena.h"

namespace sdk::json::internal {

class Reader;

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Eight bytes are read as one word, the first byte lowest; on a big-endian
// machine the byte loops do all the work.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr bool kWords = true;
#else
inline constexpr bool kWords = false;
#endif

// The index of the first byte of w whose high bit is set in t (t != 0).
inline int FirstMarked(uint64_t t) { return __builtin_ctzll(t) / 8; }

inline constexpr uint64_t kPow10Int[] = {1,      10,      100,      1000,     10000,
                                         100000, 1000000, 10000000, 100000000};

// LeadingDigits counts the ASCII digits at the start of the eight bytes of w
// and sets *value to the number they spell. Bytes after the first one that
// is not a digit do not matter.
inline int LeadingDigits(uint64_t w, uint64_t* value) {
  const uint64_t x = w ^ (kOnes * '0');  // digits become 0 to 9, nothing else does
  // High bit set for bytes above 9; a carry only runs on from such a byte.
  const uint64_t other = ((x + kOnes * 0x76) | x) & kHighBits;
  const int n = other == 0 ? 8 : FirstMarked(other);
  if (n == 0) return 0;
  // The digits move to the top bytes; the bytes below them are leading zeros.
  uint64_t v = n == 8 ? x : x << (8 * (8 - n));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;  // pairs of digits
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;
  *value = v;
  return n;
}

// Arrays and objects nested deeper than this are refused as malformed text,
// as the host's decoder does.
inline constexpr int kMaxDepth = 10000;

// A member name as the bytes of its quoted key: the name and the closing
// quote, up to 16 bytes compared as two little-endian words under a mask.
// Longer names (and big-endian machines) compare byte by byte.
struct KeyPattern {
  uint64_t word[2] = {0, 0};
  uint64_t mask[2] = {0, 0};
  bool words = false;  // the two words hold the whole key

  constexpr explicit KeyPattern(std::string_view name) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (name.size() + 1 > 16) return;
    for (std::size_t i = 0; i <= name.size(); ++i) {
      const uint64_t byte = i < name.size() ? static_cast<unsigned char>(name[i]) : '"';
      word[i / 8] |= byte << (8 * (i % 8));
      mask[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
    }
    words = true;
#else
    (void)name;
#endif
  }
};

// A record type's name (for fault texts) and its members' names, in
// declaration order.
struct RecordInfo {
  std::string_view name;
  const std::string_view* fields;
  const KeyPattern* keys;
  std::size_t count;
};

// What a scalar read did: the text was malformed (stop), the value was
// stored, or the value did not fit and the target was kept.
enum class Step { kFail, kStore, kKeep };

// FoldEqual reports whether key equals name ignoring letter case under
// Unicode simple folding, for an ASCII name: ASCII letters in either case,
// and also U+212A KELVIN SIGN for k and U+017F LATIN SMALL LETTER LONG S for s.
bool FoldEqual(std::string_view name, std::string_view key);

// ParseMapKey reads an integer map key: decimal digits with an optional
// leading "+" or "-", within [min, max]. Returns false for anything else.
bool ParseMapKey(std::string_view key, int64_t min, int64_t max, int64_t* out);

class Reader {
 public:
  // texts, when given, stores what std::string_view targets are set to.
  explicit Reader(std::string_view text, TextArena* texts = nullptr)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), texts_(texts) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and sets *c to the next byte. Returns false, with the
  // syntax error set, at the end of the text.
  bool NextValue(char* c) {
    SkipSpace();
    if (p_ == end_) return Eof();
    *c = *p_;
    return true;
  }

  // After the top-level value: only white space may follow.
  bool FinishText();

  bool failed() const { return failed_; }
  const std::string& syntaxError() const { return syntaxError_; }
  bool hasFault() const { return hasFault_; }
  const std::string& fault() const { return fault_; }

  // The value at the position (first byte c) does not fit a target of the
  // type named by typeName(): remember the first such fault, skip the value.
  bool Mismatch(char c, std::string (*typeName)());
  bool Mismatch(char c, std::string_view typeName);

  // Reads the literal null. Its first byte is at the position.
  bool ReadNull() { return Literal("null"); }
  // Skips one value of any kind, checking its grammar, without recursion.
  bool SkipValue();
  // Skips the array's elements from the one at the position to the end of
  // the array, adding each one read whole to *n. Returns 0 (the array's ']'
  // consumed) or -1 on malformed text.
  int SkipElements(std::size_t* n);

  // The usual integer, at most 16 digits without fraction or exponent and
  // within [min, max], in one pass: true with *out set and the position
  // after it. False, with nothing consumed, for anything else (other text,
  // white space first, a longer number, one out of range), which
  // ReadInteger then reads.
  bool FastInteger(int64_t min, int64_t max, int64_t* out) {
    if (!kWords || end_ - p_ < 24) return false;
    const char* s = p_;
    const bool negative = *s == '-';
    s += negative;
    uint64_t mag = 0;
    int n = LeadingDigits(Load8(s), &mag);
    if (n == 0 || (*s == '0' && n != 1)) return false;
    s += n;
    if (n == 8) {
      uint64_t more = 0;
      n = LeadingDigits(Load8(s), &more);
      if (n == 8) return false;
      mag = mag * kPow10Int[n] + more;
      s += n;
    }
    if (*s == '.' || *s == 'e' || *s == 'E') return false;
    const uint64_t limit =
        negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    if (mag > limit) return false;
    *out = negative ? (mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1)
                    : static_cast<int64_t>(mag);
    p_ = s;
    return true;
  }

  // Readers of one value each; the first byte is at the position.
  bool ReadString(std::string* out);
  // A string into the text arena; without one, a fault.
  bool ReadText(std::string_view* out);
  Step ReadInteger(int64_t min, int64_t max, std::string (*typeName)(), int64_t* out);
  Step ReadFloat32(float* out);
  Step ReadFloat64(double* out);
  Step ReadBool(bool* out);

  // Arrays: the position is at '['. EnterArray consumes it; FirstElement and
  // NextElement return 1 when an element starts at the position, 0 when the
  // array has ended (its ']' consumed), -1 on malformed text.
  bool EnterArray() { return Enter(); }
  // Nesting depth: 1 inside the outermost array or object.
  int depth() const { return depth_; }
  // The text from the start to the position, and from the position on.
  std::size_t Consumed() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }
  int FirstElement() {
    SkipSpace();
    if (p_ != end_ && *p_ != ']') return 1;
    return CloseArray();
  }
  int NextElement() {
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      return 1;
    }
    SkipSpace();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      return 1;
    }
    return CloseArray();
  }

  // Records: the position is at '{'. EnterObject consumes it; FirstKey and
  // NextKey return 1 when a member's key (its opening quote) is at the
  // position, 0 when the object has ended (its '}' consumed), -1 on
  // malformed text.
  int FirstKey() {
    SkipSpace();
    if (p_ != end_ && *p_ == '"') return 1;
    return AfterMember(true);
  }
  int NextKey() {
    if (end_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"') {
      ++p_;
      return 1;
    }
    return AfterMember(false);
  }
  // When the key at the position is exactly k's name, consumes it and the
  // ':' after it and returns 1; returns 0 (nothing consumed) for any other
  // key, -1 on malformed text after the key.
  int TryKey(const KeyPattern& k, std::string_view name) {
    const char* s = p_ + 1;
    if (k.words && end_ - s >= 16) {
      if (((Load8(s) & k.mask[0]) != k.word[0]) | ((Load8(s + 8) & k.mask[1]) != k.word[1])) {
        return 0;
      }
    } else {
      if (static_cast<std::size_t>(end_ - s) <= name.size()) return 0;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (s[i] != name[i]) return 0;
      }
      if (s[name.size()] != '"') return 0;
    }
    p_ = s + name.size() + 1;
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      return 1;
    }
    return Colon() ? 1 : -1;
  }
  // Reads any key and its ':' (the position at its opening quote).
  bool ReadMemberKey(std::string_view* key) { return ReadKey(key); }

  // The record member being filled, for fault texts.
  const RecordInfo* record() const { return record_; }
  std::string_view field() const { return field_; }
  void SetField(const RecordInfo* record, std::string_view field) {
    record_ = record;
    field_ = field;
  }

  // The outermost list stores at most OuterKeep() elements; the rest are
  // read for their grammar only. OuterCount is how many it had.
  std::size_t OuterKeep() const { return outerKeep_; }
  void SetOuterKeep(std::size_t keep) { outerKeep_ = keep; }
  std::size_t OuterCount() const { return outerCount_; }
  void SetOuterCount(std::size_t n) { outerCount_ = n; }

  // Objects read member by member (for maps): the position is at '{'.
  // FirstMember and NextMember read the next key into *key (valid until the
  // next key is read) and its ':' and return 1, or 0 at the end of the
  // object, or -1 on malformed text.
  bool EnterObject() { return Enter(); }
  int FirstMember(std::string_view* key);
  int NextMember(std::string_view* key);

  // Records a fault of a map key that is not an integer within the key type.
  void KeyFault(std::string_view key, const char* typeName);

 private:
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static uint64_t Load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  int CloseArray();
  int AfterMember(bool first);
  bool Colon();

  bool Enter() {
    ++p_;
    if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
    return true;
  }
  bool Eof() { return Fail("unexpected end of JSON input"); }
  bool Fail(std::string message);
  bool BadChar(const char* p, const char* context);
  bool Literal(std::string_view word);
  template <bool Decode>
  bool ScanString(std::string* out);
  bool ReadKey(std::string_view* key);
  struct Decimal;
  bool ScanNumber(Decimal* d);
  bool FastFloat32(float* out);
  bool NumberStart(char* c, std::string (*typeName)(), Step* step);
  void NumberFault(const char* begin, const char* end, std::string_view typeName);
  const char* KindOf(char c) const;
  void TypeFault(std::string_view what, std::string_view typeName);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  bool hasFault_ = false;
  std::string syntaxError_;
  std::string fault_;
  // The record and member being filled, for fault texts.
  const RecordInfo* record_ = nullptr;
  std::string_view field_;
  std::string key_;  // an object key that needed unescaping
  TextArena* texts_;
  std::string text_;  // a string for the arena that needed unescaping
  std::size_t outerKeep_ = SIZE_MAX;
  std::size_t outerCount_ = 0;
};

// ---- Type names for fault texts, in the host's spelling. ----

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(SdkJsonFields(static_cast<const T*>(nullptr)))>>
    : std::true_type {};

template <typename T>
struct RecordCodec;

template <typename T>
struct TypeNameOf;
template <>
struct TypeNameOf<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeNameOf<std::string_view> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeNameOf<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct TypeNameOf<int16_t> {
  static std::string Get() { return "int16"; }
};
template <>
struct TypeNameOf<int32_t> {
  static std::string Get() { return "int32"; }
};
template <>
struct TypeNameOf<int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct TypeNameOf<float> {
  static std::string Get() { return "float32"; }
};
template <>
struct TypeNameOf<double> {
  static std::string Get() { return "float64"; }
};
template <typename T>
struct TypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + TypeNameOf<T>::Get(); }
};
template <typename K, typename V>
struct TypeNameOf<std::map<K, V>> {
  static std::string Get() { return "map[" + TypeNameOf<K>::Get() + "]" + TypeNameOf<V>::Get(); }
};
template <typename T>
struct TypeNameOf {
  static_assert(IsRecord<T>::value, "type not supported by the JSON reader");
  static std::string Get() {
    return std::string(SdkJsonFields(static_cast<const T*>(nullptr)).name);
  }
};

// ---- One reader per target type. Each returns false only on malformed text. ----

inline bool ReadValue(Reader& r, std::string* out) {
  char c = 0;
  if (!r.NextValue(&c)) return false;
  if (c == '"') return r.ReadString(out);
  if (c == 'n') return r.ReadNull();
  return r.Mismatch(c, &TypeNameOf<std::string>::Get);
}

inline bool ReadValue(Reader& r, std::string_view* out) {
  char c = 0;
  if (!r.NextValue(&c)) return false;
  if (c == '"') return r.ReadText(out);
  if (c == 'n') return r.ReadNull();
  return r.Mismatch(c, &TypeNameOf<std::string_view>::Get);
}

inline bool ReadValue(Reader& r, bool* out) { return r.ReadBool(out) != Step::kFail; }

template <typename Int>
bool ReadInt(Reader& r, Int* out) {
  int64_t v = 0;
  if (r.FastInteger(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), &v)) {
    *out = static_cast<Int>(v);
    return true;
  }
  const Step step = r.ReadInteger(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(),
                                  &TypeNameOf<Int>::Get, &v);
  if (step == Step::kStore) *out = static_cast<Int>(v);
  return step != Step::kFail;
}
inline bool ReadValue(Reader& r, int16_t* out) { return ReadInt(r, out); }
inline bool ReadValue(Reader& r, int32_t* out) { return ReadInt(r, out); }
inline bool ReadValue(Reader& r, int64_t* out) { return ReadInt(r, out); }
inline bool ReadValue(Reader& r, float* out) { return r.ReadFloat32(out) != Step::kFail; }
inline bool ReadValue(Reader& r, double* out) { return r.ReadFloat64(out) != Step::kFail; }

template <typename T>
bool ReadValue(Reader& r, std::vector<T>* out);
template <typename V>
bool ReadValue(Reader& r, std::map<int32_t, V>* out);
template <typename V>
bool ReadValue(Reader& r, std::map<std::string, V>* out);
template <typename T, std::enable_if_t<IsRecord<T>::value, int> = 0>
bool ReadValue(Reader& r, T* out);

// A T as default construction leaves it. New list elements are copied from
// it: emplace_back() would value-initialise them, clearing the whole record
// byte by byte before constructing it.
template <typename T>
const T& Blank() {
  static const T blank;
  return blank;
}

// ListCapacity is the capacity for a full list of n elements of elementSize
// bytes: twice n. For the outermost list, whose text runs to the end, it is
// instead the likely total once 16 elements are read (as many more for each
// used bytes of text they took as there are remaining bytes, and 1/32 and 16
// more), at least a quarter more than n, and more than twice n only as far
// as the remaining text has bytes for elements of elementSize.
inline std::size_t ListCapacity(std::size_t n, bool outermost, std::size_t used,
                                std::size_t remaining, std::size_t elementSize) {
  if (!outermost || n < 16 || used == 0) return n < 2 ? 2 : 2 * n;
  const uint64_t likely = uint64_t{n} + uint64_t{n} * remaining / used + n / 32 + 16;
  const uint64_t room = uint64_t{n} + remaining / elementSize;
  const uint64_t most = room > 2 * uint64_t{n} ? room : 2 * uint64_t{n};
  const uint64_t least = n + n / 4;
  return static_cast<std::size_t>(likely < least ? least : likely > most ? most : likely);
}

template <typename T>
bool ReadValue(Reader& r, std::vector<T>* out) {
  char c = 0;
  if (!r.NextValue(&c)) return false;
  if (c != '[') {
    if (c == 'n') {
      if (!r.ReadNull()) return false;
      std::vector<T>().swap(*out);
      return true;
    }
    return r.Mismatch(c, &TypeNameOf<std::vector<T>>::Get);
  }
  const std::size_t start = r.Consumed();
  if (!r.EnterArray()) return false;
  // Elements are read over the earlier ones, then appended; the storage
  // grows as the text proves each new element (ListCapacity), so it never
  // holds more than twice what the text has filled or will fill, nor, for
  // the outermost list, more than it may keep.
  const bool outermost = r.depth() == 1;
  const std::size_t keep = outermost ? r.OuterKeep() : SIZE_MAX;
  std::size_t i = 0;
  int more = r.FirstElement();
  for (; more > 0 && i < keep; more = r.NextElement(), ++i) {
    if (i == out->size()) {
      if (i == out->capacity()) {
        const std::size_t capacity =
            ListCapacity(i, outermost, r.Consumed() - start, r.Remaining(), sizeof(T));
        out->reserve(capacity < keep ? capacity : keep);
      }
      out->push_back(Blank<T>());
    }
    if (!ReadValue(r, &(*out)[i])) {
      if (outermost) r.SetOuterCount(i);
      return false;
    }
  }
  const std::size_t stored = i;
  if (more > 0) more = r.SkipElements(&i);  // past the bound
  if (outermost) r.SetOuterCount(i);
  if (more < 0) return false;
  if (stored < out->size()) {
    out->erase(out->begin() + static_cast<std::ptrdiff_t>(stored), out->end());
  }
  return true;
}

template <typename V>
bool ReadValue(Reader& r, std::map<int32_t, V>* out) {
  char c = 0;
  if (!r.NextValue(&c)) return false;
  if (c != '{') {
    if (c == 'n') {
      if (!r.ReadNull()) return false;
      out->clear();
      return true;
    }
    return r.Mismatch(c, &TypeNameOf<std::map<int32_t, V>>::Get);
  }
  if (!r.EnterObject()) return false;
  std::string_view key;
  int more = r.FirstMember(&key);
  for (; more > 0; more = r.NextMember(&key)) {
    int64_t k = 0;
    const bool keyOk = ParseMapKey(key, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max(), &k);
    // The value is read first and faults in that order; a bad key's text is
    // kept only for the fault.
    std::string badKey;
    if (!keyOk && !r.hasFault()) badKey.assign(key);
    V value{};
    if (!ReadValue(r, &value)) return false;
    if (keyOk) {
      out->insert_or_assign(static_cast<int32_t>(k), std::move(value));
    } else {
      r.KeyFault(badKey, "int32");
    }
  }
  return more == 0;
}

template <typename V>
bool ReadValue(Reader& r, std::map<std::string, V>* out) {
  char c = 0;
  if (!r.NextValue(&c)) return false;
  if (c != '{') {
    if (c == 'n') {
      if (!r.ReadNull()) return false;
      out->clear();
      return true;
    }
    return r.Mismatch(c, &TypeNameOf<std::map<std::string, V>>::Get);
  }
  if (!r.EnterObject()) return false;
  std::string_view key;
  int more = r.FirstMember(&key);
  for (; more > 0; more = r.NextMember(&key)) {
    std::string k(key);
    V value{};
    if (!ReadValue(r, &value)) return false;
    out->insert_or_assign(std::move(k), std::move(value));
  }
  return more == 0;
}

// Finds the member named key in info: an exact match first, else one that
// differs in letter case only. Returns info.count when none matches.
std::size_t FindField(const RecordInfo& info, std::string_view key);

// The member table of one record type, built at compile time from its
// SDK_JSON_FIELDS list.
template <typename T>
struct RecordCodec {
  static constexpr auto kMembers = SdkJsonFields(static_cast<const T*>(nullptr));
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kMembers.members)>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kCount> MakeNames(std::index_sequence<I...>) {
    return {{std::get<I>(kMembers.members).name...}};
  }
  template <std::size_t... I>
  static constexpr std::array<KeyPattern, kCount> MakeKeys(std::index_sequence<I...>) {
    return {{KeyPattern(std::get<I>(kMembers.members).name)...}};
  }
  static constexpr std::array<std::string_view, kCount> kNames =
      MakeNames(std::make_index_sequence<kCount>{});
  static constexpr std::array<KeyPattern, kCount> kKeys =
      MakeKeys(std::make_index_sequence<kCount>{});
  static constexpr RecordInfo kInfo{kMembers.name, kNames.data(), kKeys.data(), kCount};

  // Reads the value at the position into member i of *out.
  template <std::size_t... I>
  static bool DecodeMember(Reader& r, T* out, std::size_t i, std::index_sequence<I...>) {
    bool ok = true;
    (void)((i == I ? (ok = ReadValue(r, &(out->*(std::get<I>(kMembers.members).ptr))), true)
                   : false) ||
           ...);
    return ok;
  }

  // Members usually come in their declared order: the key of the member
  // after the last one read is tried first, as raw bytes, before the
  // general lookup.
  static bool Read(Reader& r, T* out) {
    if (!r.EnterObject()) return false;
    const RecordInfo* outerRecord = r.record();
    const std::string_view outerField = r.field();
    std::size_t next = 0;
    int more = r.FirstKey();
    for (; more > 0; more = r.NextKey()) {
      std::size_t i = kCount;
      int hit = 0;
      if (next < kCount) {
        hit = r.TryKey(kKeys[next], kNames[next]);
        if (hit < 0) return false;
      }
      if (hit > 0) {
        i = next;
      } else {
        std::string_view key;
        if (!r.ReadMemberKey(&key)) return false;
        i = FindField(kInfo, key);
        if (i == kCount) {
          if (!r.SkipValue()) return false;
          continue;
        }
      }
      r.SetField(&kInfo, kNames[i]);
      if (!DecodeMember(r, out, i, std::make_index_sequence<kCount>{})) return false;
      next = i + 1;
    }
    r.SetField(outerRecord, outerField);
    return more == 0;
  }
};

template <typename T, std::enable_if_t<IsRecord<T>::value, int>>
bool ReadValue(Reader& r, T* out) {
  char c = 0;
  if (!r.NextValue(&c)) return false;
  if (c == '{') return RecordCodec<T>::Read(r, out);
  if (c == 'n') return r.ReadNull();
  return r.Mismatch(c, RecordCodec<T>::kInfo.name);
}

// Decode reads the whole text from r into *out for Unmarshal.
template <typename T>
Error Decode(Reader& r, T* out, bool* malformed) {
  T value(*out);
  if (ReadValue(r, &value)) r.FinishText();
  if (malformed != nullptr) *malformed = r.failed();
  if (r.failed()) return Error::Make(r.syntaxError());
  *out = std::move(value);
  if (r.hasFault()) return Error::Make(r.fault());
  return Error();
}

}  // namespace sdk::json::internal

#endif  // SDK_JSON_READER_INTERNAL_H_
