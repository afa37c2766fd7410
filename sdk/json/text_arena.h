// TextArena holds the texts that sdk::json::Unmarshal reads into
// std::string_view members: one store per decoded reply instead of one heap
// block per text.
#ifndef SDK_JSON_TEXT_ARENA_H_
#define SDK_JSON_TEXT_ARENA_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk::json {

// A TextArena copies texts into blocks it owns and hands out views of the
// copies, valid until the arena is cleared or destroyed; it never moves a
// copy. Small texts share blocks of kBlockBytes, filled to at least three
// quarters before the next is taken; a text longer than a quarter block gets
// a block of its own size. So the arena takes at most a third more than its
// texts, plus one block.
//
// Not safe for concurrent use.
class TextArena {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  TextArena() = default;
  TextArena(TextArena&& other) noexcept { *this = std::move(other); }
  TextArena& operator=(TextArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    other.blocks_.clear();
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // Add copies text into the arena and returns the copy.
  std::string_view Add(std::string_view text) {
    if (text.empty()) return {};
    char* copy;
    if (text.size() > kBlockBytes / 4) {
      copy = NewBlock(text.size());
    } else {
      if (text.size() > left_) {
        next_ = NewBlock(kBlockBytes);
        left_ = kBlockBytes;
      }
      copy = next_;
      next_ += text.size();
      left_ -= text.size();
    }
    std::memcpy(copy, text.data(), text.size());
    return std::string_view(copy, text.size());
  }

  // Clear gives every block back; all views handed out become invalid.
  void Clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    next_ = nullptr;
    left_ = 0;
    capacity_ = 0;
  }

  // The bytes the arena holds in its blocks, used or not.
  std::size_t Capacity() const { return capacity_; }

 private:
  char* NewBlock(std::size_t size) {
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));  // not cleared: written before read
    capacity_ += size;
    return blocks_.back().get();
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace sdk::json

#endif  // SDK_JSON_TEXT_ARENA_H_
