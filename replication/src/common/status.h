// The outcome of a fallible step before any check turns it into a raised
// failure. A `Status` is ok or holds an `Error`: the text a report shows and
// a code saying what kind of failure it is, so that a decision (answer 403,
// connect afresh) reads the code rather than a side channel; `Error{"text"}`
// is an internal error. `StatusOr<T>` holds either a value or an Error.
//
// A function that can fail either returns one of them or raises through the
// check helpers (common/failure.h), never both. Both types are [[nodiscard]]:
// an outcome is checked, passed on or raised, and a caller that means to
// drop one says so with (void).
//
// Plain values: safe to use from any thread, not shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace repl {

enum class ErrorCode {
  kInternal,     // a step of this program failed (the default)
  kRefused,      // the peer may not do what it asked
  kUnavailable,  // the database could not be reached, or the connection to it was lost
  kBadInput,     // what came from outside doesn't read
  kBadRequest,   // a request's body isn't one the route takes (answered 400)
  kTooLarge,     // a request asks for more than the route's bound (answered 413)
};

struct Error {
  std::string text;
  ErrorCode code = ErrorCode::kInternal;

  bool is(ErrorCode wanted) const { return code == wanted; }
};

class [[nodiscard]] Status {
 public:
  Status() = default;                                // ok
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  // Only when not ok.
  const Error& error() const& { return *error_; }
  Error&& error() && { return *std::move(error_); }
  bool is(ErrorCode code) const { return error_ && error_->is(code); }

 private:
  std::optional<Error> error_;
};

inline Status okStatus() { return Status(); }

// The error under the label of the step that failed: "label: text", with
// the error's code. What a check raises for it reads the same.
inline Error labelled(std::string_view label, const Error& error) {
  std::string text;
  text.reserve(label.size() + 2 + error.text.size());
  text.append(label).append(": ").append(error.text);
  return Error{std::move(text), error.code};
}

template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  StatusOr(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only when not ok.
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }
  Status status() const { return ok() ? okStatus() : Status(error()); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace repl
