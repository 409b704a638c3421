// Errors as values. An `Error` is either fine (no message) or failed with a message text; a
// `Result<T>` carries a value together with an error, so an operation can hand back a value even
// when it fails (a zero value, or the input unchanged), as the callers of conversions expect.
// Nothing in the program throws across module boundaries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace trawlmate {

class Error {
 public:
  Error() = default;
  // A failed error with the given message (the message may be empty text and still be a failure).
  static Error Msg(std::string message) { return Error(std::move(message)); }
  template <typename... Args>
  static Error Fmt(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when failed, as in `if (err)`
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

// Joins the messages of the failed errors, one per line; fine when none failed.
Error JoinErrors(const std::vector<Error>& errors);

template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: a plain value is a fine result
  Result(Error e) : err(std::move(e)) {}  // NOLINT: an error alone yields the zero value
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
};

}  // namespace trawlmate

template <>
struct fmt::formatter<trawlmate::Error> : fmt::formatter<std::string_view> {
  auto format(const trawlmate::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? "<nil>" : e.message(), ctx);
  }
};
