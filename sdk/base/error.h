// Error and Result: failures travel as values, nothing is thrown.
//
// Error is either OK (empty) or carries a message. Result<T> holds a value or
// an Error. Both are cheap to move and safe to use from any thread as long as
// one object is not changed by two threads at once.
#ifndef SDK_BASE_ERROR_H_
#define SDK_BASE_ERROR_H_

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace sdk {

class [[nodiscard]] Error {
 public:
  // An OK error.
  Error() = default;

  // A failure with the given text. An empty text still makes a failure.
  static Error Make(std::string message) {
    Error e;
    e.message_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  bool Ok() const { return message_ == nullptr; }

  // The failure's text; empty for OK.
  const std::string& Message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
  }

  // A failure that the caller decided to ignore, in plain sight.
  void IgnoreError() const {}

 private:
  std::shared_ptr<const std::string> message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  // A value.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failure; err must not be OK.
  Result(Error err) : error_(std::move(err)) {  // NOLINT(google-explicit-constructor)
    assert(!error_.Ok());
  }

  bool Ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  // The value; only valid when Ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace sdk

#endif  // SDK_BASE_ERROR_H_
