#include "sdk/httpclient/reply_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace sdk::httpclient {
namespace {

std::size_t pageSize() {
  static const std::size_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

// A body of this size or more is mapped in whole huge pages and asks for
// them (see adviseHuge).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A body smaller than this lives on the heap instead: a typical panel's
// reply is tens of kilobytes, and a mapping of its own per reply costs
// system calls that hold the process's memory map lock (every growth, and
// the unmapping, which also interrupts each core the process runs on) and
// a page fault for every page of it, which the threads of a burst of calls
// wait for each other on. The heap reuses what earlier replies freed. On
// 32-bit systems the allocator maps blocks from 512 KiB on by itself.
constexpr std::size_t kHeapBody = std::size_t{256} << 10;

// roundToPages rounds n up to whole pages, or whole huge pages for a large
// n; false when that overflows size_t.
bool roundToPages(std::size_t n, std::size_t* out) {
  const std::size_t page = n >= kHugePage ? kHugePage : pageSize();
  if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) return false;
  *out = (n + page - 1) / page * page;
  return true;
}

// adviseHuge asks for transparent huge pages for a large mapping. Taking in a
// body of tens of megabytes costs mostly page faults, one per 4 KiB page, and
// on virtual machines each is slow; with huge pages there is one per 2 MiB.
// Where the system has none (32-bit ARM, or switched off) the advice is
// refused, which changes nothing, so the result is ignored.
void adviseHuge(void* p, std::size_t bytes) {
  if (bytes >= kHugePage) static_cast<void>(::madvise(p, bytes, MADV_HUGEPAGE));
}

}  // namespace

ReplyBody::ReplyBody(ReplyBody&& other) noexcept
    : budget_(other.budget_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReplyBody& ReplyBody::operator=(ReplyBody&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReplyBody::~ReplyBody() { Release(); }

// Capacities below kHeapBody are heap blocks, the others mappings.
void ReplyBody::Release() {
  if (data_ != nullptr) {
    if (capacity_ < kHeapBody) {
      std::free(data_);
    } else {
      ::munmap(data_, capacity_);
    }
    if (budget_ != nullptr) budget_->Give(capacity_, capacity_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

ReplyBody::Growth ReplyBody::Grow(std::size_t capacity, const BudgetWait* wait) {
  if (capacity <= capacity_) return Growth::Ok;
  std::size_t bytes = 0;
  if (!roundToPages(capacity, &bytes)) return Growth::NoMemory;
  if (budget_ != nullptr) {
    switch (budget_->Take(capacity_, bytes - capacity_, wait)) {
      case Grant::Granted: break;
      case Grant::Refused: return Growth::OverBudget;
      case Grant::TimedOut: return Growth::TimedOut;
      case Grant::Cancelled: return Growth::Cancelled;
    }
  }
  void* p;
  if (bytes < kHeapBody) {
    p = std::realloc(data_, bytes);
    if (p == nullptr) {
      if (budget_ != nullptr) budget_->Give(bytes, bytes - capacity_);
      return Growth::NoMemory;
    }
    data_ = static_cast<char*>(p);
    capacity_ = bytes;
    return Growth::Ok;
  }
  if (data_ == nullptr || capacity_ < kHeapBody) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && data_ != nullptr) {
      std::memcpy(p, data_, size_);
      std::free(data_);
    }
  } else {
    p = ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) {
    if (budget_ != nullptr) budget_->Give(bytes, bytes - capacity_);
    return Growth::NoMemory;
  }
  adviseHuge(p, bytes);
  data_ = static_cast<char*>(p);
  capacity_ = bytes;
  return Growth::Ok;
}

bool ReplyBody::Append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > std::numeric_limits<std::size_t>::max() - size_) return false;
  const std::size_t need = size_ + bytes.size();
  if (need > capacity_) {
    std::size_t grown = capacity_ > std::numeric_limits<std::size_t>::max() / 2
                            ? std::numeric_limits<std::size_t>::max()
                            : capacity_ * 2;
    if (!Reserve(grown > need ? grown : need) && !Reserve(need)) return false;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
  return true;
}

}  // namespace sdk::httpclient
