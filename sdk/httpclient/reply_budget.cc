#include "sdk/httpclient/reply_budget.h"

#include <algorithm>

#include "sdk/base/memory_limits.h"

namespace sdk::httpclient {
namespace {

// How often a waiting request asks its cancellation callback.
constexpr auto kPollStep = std::chrono::milliseconds(50);

}  // namespace

uint64_t ReplyBudget::Used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

int ReplyBudget::Holders() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holders_;
}

int ReplyBudget::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

// victimLocked tells whether w is the waiter to refuse when every holder
// waits: the one holding the most, the lowest address among equals, so that
// all waiters agree on one.
bool ReplyBudget::victimLocked(const waiter* w) const {
  for (const waiter* o = waiters_; o != nullptr; o = o->next) {
    if (o == w) continue;
    if (o->held > w->held || (o->held == w->held && o < w)) return false;
  }
  return true;
}

Grant ReplyBudget::Take(uint64_t held, uint64_t n, const BudgetWait* wait) {
  if (n == 0) return Grant::Granted;
  std::unique_lock<std::mutex> lock(mu_);
  auto grant = [&] {
    if (held == 0) ++holders_;
    used_ += n;
    return Grant::Granted;
  };
  if (n <= limit_ - used_) return grant();
  if (wait == nullptr || n > limit_ || held > limit_ - n) return Grant::Refused;

  waiter self{held, waiters_};
  waiters_ = &self;
  ++waiting_;
  if (held > 0) ++waitingHolders_;
  // Another waiter may now find every holder waiting.
  cv_.notify_all();
  Grant result = Grant::Granted;
  for (;;) {
    if (n <= limit_ - used_) break;
    if (holders_ == waitingHolders_ && victimLocked(&self)) {
      result = Grant::Refused;
      break;
    }
    if (wait->Cancelled != nullptr && *wait->Cancelled) {
      lock.unlock();
      const bool cancelled = (*wait->Cancelled)();
      lock.lock();
      if (cancelled) {
        result = Grant::Cancelled;
        break;
      }
      if (n <= limit_ - used_) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= wait->Deadline) {
      result = Grant::TimedOut;
      break;
    }
    // Deadline - now cannot overflow: now is before Deadline.
    cv_.wait_until(lock, wait->Deadline - now > kPollStep ? now + kPollStep : wait->Deadline);
  }
  for (waiter** p = &waiters_; *p != nullptr; p = &(*p)->next) {
    if (*p == &self) {
      *p = self.next;
      break;
    }
  }
  --waiting_;
  if (held > 0) --waitingHolders_;
  if (result == Grant::Granted) return grant();
  // One waiter fewer: the others look again.
  cv_.notify_all();
  return result;
}

void ReplyBudget::Give(uint64_t held, uint64_t n) {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= std::min(n, used_);
    if (n >= held && holders_ > 0) --holders_;
  }
  cv_.notify_all();
}

ReplyBudget& ProcessReplyBudget() {
  static ReplyBudget* budget = new ReplyBudget(sdk::ProcessMemoryLimits().ReplyBudget);
  return *budget;
}

}  // namespace sdk::httpclient
