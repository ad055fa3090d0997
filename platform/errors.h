#pragma once
// Errors are values: one message text. A layer adds its context by making a new message from
// its prefix, ": " and the inner message. Nothing throws across a module boundary.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string message;
};

// None when the operation succeeded.
using MaybeError = std::optional<Error>;

inline Error wrapError(std::string_view prefix, const Error& inner) {
  std::string message(prefix);
  message += ": ";
  message += inner.message;
  return Error{std::move(message)};
}

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The system's own text for an error code: strerror on POSIX, FormatMessageW in US English
// (trailing line breaks removed) on Windows.
std::string systemMessage(int code);

// The code of the last failed system call on this thread (errno / GetLastError()).
int lastSystemError();

}  // namespace platform
