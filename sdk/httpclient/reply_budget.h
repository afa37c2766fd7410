// ReplyBudget bounds the memory that reply bodies hold at once, across every
// exchange of the process: a ReplyBody charged to a budget takes each page
// it maps from it and gives the pages back when it is released, so however
// many queries run at once, their bodies together never map more than the
// budget.
//
// A body that needs more than is left waits for another body to give memory
// back, within its exchange's time limit and while it is not cancelled. A
// wait never deadlocks: a body waits only while some other body that holds
// memory is not itself waiting (it is still being received, or decoded, and
// will give its memory back or fail). When every body that holds memory is
// waiting, the one that holds the most is refused (and gives its memory
// back, which wakes the others); a body that would need more than the whole
// budget is refused at once.
//
// Threads: every method may be called from any number of threads at once.
#ifndef SDK_HTTPCLIENT_REPLY_BUDGET_H_
#define SDK_HTTPCLIENT_REPLY_BUDGET_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sdk::httpclient {

// How a request for memory ended.
enum class Grant {
  Granted,    // the bytes are the caller's
  Refused,    // over the budget with nothing to wait for
  TimedOut,   // the deadline passed while waiting
  Cancelled,  // the cancellation callback said so while waiting
};

// BudgetWait says how long a request may wait: until Deadline, polling
// Cancelled (may be null or empty) about every 50 ms.
struct BudgetWait {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  const std::function<bool()>* Cancelled = nullptr;
};

class ReplyBudget {
 public:
  explicit ReplyBudget(uint64_t limit) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  uint64_t Limit() const { return limit_; }
  // Used and Holders are what is taken now and by how many bodies.
  uint64_t Used() const;
  int Holders() const;
  // Waiting is how many requests wait now (for tests and diagnostics).
  int Waiting() const;

  // Take asks for n more bytes for a body that holds `held` bytes already
  // (0 for a body that holds none). Without wait it never waits: the bytes
  // are granted when they fit, refused otherwise. Never throws.
  Grant Take(uint64_t held, uint64_t n, const BudgetWait* wait);

  // Give returns n bytes of a body that held `held` bytes (n == held when
  // it gives back all it had).
  void Give(uint64_t held, uint64_t n);

 private:
  struct waiter {
    uint64_t held;
    waiter* next;
  };
  bool victimLocked(const waiter* w) const;

  const uint64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;           // guarded by mu_
  int holders_ = 0;             // bodies holding more than 0 bytes; guarded by mu_
  int waitingHolders_ = 0;      // of those, how many wait; guarded by mu_
  int waiting_ = 0;             // every waiting request; guarded by mu_
  waiter* waiters_ = nullptr;   // guarded by mu_
};

// ProcessReplyBudget is the budget every exchange is charged to unless its
// options name another: sdk::ProcessMemoryLimits().ReplyBudget bytes.
ReplyBudget& ProcessReplyBudget();

}  // namespace sdk::httpclient

#endif  // SDK_HTTPCLIENT_REPLY_BUDGET_H_
