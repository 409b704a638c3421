// Errors as values. An `Error` is either fine (no message) or failed with a message text and a
// kind; a `Result<T>` carries a value together with an error, so an operation can hand back a
// value even when it fails (a zero value, or the input unchanged), as the callers of conversions
// expect. Nothing in the program throws across module boundaries.
//
// The message is for people and logs; decisions (retry, give up, stop waiting) read the kind,
// which is set where the error is made and kept when the error is re-worded (`Rewrap`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace trawlmate {

enum class ErrorKind {
  kOther,              // nothing to decide on
  kAbort,              // the run broke down (an exception escaped it); trying again will not help
  kHttpStatus,         // a page answered with a failing HTTP status (see Error::http_status)
  kValueCheckTerminate,  // a value check asked to end the task
  kMalformed,          // the input is not in the format it should be in
  kConnectionClosed,   // the peer (browser, socket) went away
  kLoadTimeout,        // a page did not finish loading in time
  kDeadline,           // a context's deadline passed
  kCancelled,          // a context was cancelled
  kDisallowed,         // the site's robots.txt forbids the page: skipped, not failed
};

// Dropping an error hides a failure, so the compiler refuses it; a deliberate drop says so with
// a (void) cast and a comment.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A failed error with the given message (the message may be empty text and still be a failure).
  static Error Msg(std::string message) { return Error(ErrorKind::kOther, std::move(message)); }
  template <typename... Args>
  static Error Fmt(fmt::format_string<Args...> format, Args&&... args) {
    return Error(ErrorKind::kOther, fmt::format(format, std::forward<Args>(args)...));
  }
  // A failed error of the given kind.
  static Error Of(ErrorKind kind, std::string message) {
    return Error(kind, std::move(message));
  }
  // A failed error for a page that answered with the failing HTTP `status`.
  static Error HttpStatus(int status, std::string message) {
    Error e(ErrorKind::kHttpStatus, std::move(message));
    e.http_status_ = status;
    return e;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when failed, as in `if (err)`
  const std::string& message() const { return message_; }
  // kOther for a fine error.
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return failed_ && kind_ == kind; }
  // The status of a kHttpStatus error; 0 otherwise.
  int http_status() const { return http_status_; }

  // The same failure (kind and status) told with another message; fine stays fine.
  Error Rewrap(std::string message) const {
    if (!failed_) return Error();
    Error e(kind_, std::move(message));
    e.http_status_ = http_status_;
    return e;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.kind_ == b.kind_ && a.http_status_ == b.http_status_ &&
           a.message_ == b.message_;
  }

 private:
  Error(ErrorKind kind, std::string message)
      : failed_(true), kind_(kind), message_(std::move(message)) {}
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  int http_status_ = 0;
  std::string message_;
};

// Joins the messages of the failed errors, one per line; fine when none failed. The joined error
// takes the kind of the first failed error that has one (not kOther), so a decision made on the
// joined error sees the same failure as on its parts.
Error JoinErrors(const std::vector<Error>& errors);

template <typename T>
struct [[nodiscard]] Result {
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
