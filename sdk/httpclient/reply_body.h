// ReplyBody holds the bytes of one reply body in a private anonymous memory
// mapping. Growing it moves or extends the mapping's pages (mremap) instead
// of copying them into a second buffer, so a body never needs twice its size
// in memory while it grows, and pages that were reserved but never written
// cost address space only. This keeps the peak memory of a large body close
// to its size on a small 32-bit board. A mapping of 2 MiB or more asks for
// transparent huge pages, so taking in a large body costs a fault per 2 MiB
// rather than per 4 KiB page where the system offers them. A body below
// 256 KiB (most replies) is a heap block instead, moved into a mapping once
// it grows past that.
//
// A ReplyBody is a plain value owned by one thread at a time: move-only, not
// synchronised.
#ifndef SDK_HTTPCLIENT_REPLY_BODY_H_
#define SDK_HTTPCLIENT_REPLY_BODY_H_

#include <cstddef>
#include <string_view>

namespace sdk::httpclient {

class ReplyBody {
 public:
  ReplyBody() = default;
  ReplyBody(ReplyBody&& other) noexcept;
  ReplyBody& operator=(ReplyBody&& other) noexcept;
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;
  ~ReplyBody();

  // view returns the bytes held; valid until the body is changed, moved from
  // or destroyed.
  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // capacity returns how many bytes fit before the mapping must grow
  // (a whole number of pages, of 2 MiB huge pages from 2 MiB on, 0 while
  // nothing is mapped).
  std::size_t capacity() const { return capacity_; }

  // Reserve makes room for at least `capacity` bytes in all. Returns false,
  // leaving the body as it was, when the system refuses the memory.
  [[nodiscard]] bool Reserve(std::size_t capacity);

  // Append adds bytes at the end, growing the mapping to at least twice its
  // size when it is full. Returns false, leaving the body as it was, when the
  // system refuses the memory or the size would overflow.
  [[nodiscard]] bool Append(std::string_view bytes);

  // Release unmaps the memory; the body is empty afterwards.
  void Release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace sdk::httpclient

#endif  // SDK_HTTPCLIENT_REPLY_BODY_H_
