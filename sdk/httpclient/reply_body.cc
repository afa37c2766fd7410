#include "sdk/httpclient/reply_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

// roundToPages rounds n up to whole pages; false when that overflows size_t.
bool roundToPages(std::size_t n, std::size_t* out) {
  const std::size_t page = pageSize();
  if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) return false;
  *out = (n + page - 1) / page * page;
  return true;
}

}  // namespace

ReplyBody::ReplyBody(ReplyBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReplyBody& ReplyBody::operator=(ReplyBody&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReplyBody::~ReplyBody() { Release(); }

void ReplyBody::Release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool ReplyBody::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  std::size_t bytes = 0;
  if (!roundToPages(capacity, &bytes)) return false;
  void* p;
  if (data_ == nullptr) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    p = ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = bytes;
  return true;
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
