// Value-or-error results for every fallible call.
//
// Untrusted input never throws: parsers return a Result/Status carrying the bare cause,
// and the one caller that logs adds its fixed prefix.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace doz::util {

// What kind of failure an Error is. Callers branch on the kind, never on the text.
enum class ErrorKind {
  Invalid,      // malformed input
  Incomplete,   // input ended before the item did
  NotFound,     // a file, key or record that is not there
  Io,           // the operating system refused
  Unavailable,  // a peer or service could not be reached
  Usage,        // bad command line
  Internal,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Invalid;
};

// Success (no error) or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design
  static Status ok() { return {}; }

  bool isOk() const { return !error_.has_value(); }
  explicit operator bool() const { return isOk(); }
  const Error& error() const { return *error_; }
  const std::string& message() const { return error_->message; }
  ErrorKind kind() const { return error_->kind; }

 private:
  std::optional<Error> error_;
};

// A value of T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit by design

  bool isOk() const { return v_.index() == 0; }
  explicit operator bool() const { return isOk(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }
  ErrorKind kind() const { return error().kind; }
  Status status() const { return isOk() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

inline Error makeError(std::string message, ErrorKind kind = ErrorKind::Invalid) {
  return Error{std::move(message), kind};
}

}  // namespace doz::util
