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
// A body may be charged to a ReplyBudget: every page it maps is taken from
// the budget first and given back when the body is released, so the bodies
// of all exchanges together stay within it.
//
// A ReplyBody is a plain value owned by one thread at a time: move-only, not
// synchronised (the budget it is charged to is).
#ifndef SDK_HTTPCLIENT_REPLY_BODY_H_
#define SDK_HTTPCLIENT_REPLY_BODY_H_

#include <cstddef>
#include <string_view>

#include "sdk/httpclient/reply_budget.h"

namespace sdk::httpclient {

class ReplyBody {
 public:
  ReplyBody() = default;
  // A body charged to budget (not charged when null). The budget must
  // outlive the body.
  explicit ReplyBody(ReplyBudget* budget) : budget_(budget) {}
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

  // How Grow ended.
  enum class Growth {
    Ok,
    NoMemory,   // the system refused the memory, or the size would overflow
    OverBudget, // the budget refused it (ReplyBudget's Grant::Refused)
    TimedOut,   // waited for the budget until the deadline
    Cancelled,  // waited for the budget until cancelled
  };

  // Grow makes room for at least `capacity` bytes in all, taking what the
  // mapping grows by from the budget first; with wait it may wait for the
  // budget as ReplyBudget::Take does, without it never. Anything but Ok
  // leaves the body as it was.
  [[nodiscard]] Growth Grow(std::size_t capacity, const BudgetWait* wait);

  // Reserve is Grow without waiting: false when anything refuses the memory.
  [[nodiscard]] bool Reserve(std::size_t capacity) { return Grow(capacity, nullptr) == Growth::Ok; }

  // Append adds bytes at the end, growing the mapping to at least twice its
  // size when it is full. Returns false, leaving the body as it was, when the
  // system refuses the memory or the size would overflow.
  [[nodiscard]] bool Append(std::string_view bytes);

  // Release unmaps the memory and gives it back to the budget; the body is
  // empty afterwards (and stays charged to the same budget).
  void Release();

 private:
  ReplyBudget* budget_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace sdk::httpclient

#endif  // SDK_HTTPCLIENT_REPLY_BODY_H_
