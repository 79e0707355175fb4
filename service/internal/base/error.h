// Error values of the service: a message built from short lower-case context prefixes
// ("data layout: mkdir /x/state: not a directory") that keeps the classification of its cause
// (an HTTP status, a kind such as canceled or not-found, the errno) through every wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvek::base {

// What an error is, as far as callers branch on it. Wrapping keeps it.
enum class ErrorKind {
  kOther,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kNotFound,          // a missing file, record or route
  kAlreadyExists,
  kPermissionDenied,
  kInvalidArgument,  // input that is refused as it stands (an unsafe name, a malformed value)
  kNoSpace,          // the disk has no room for it (a free-space floor, ENOSPC, EDQUOT)
};

class Error {
 public:
  // An error with this message and no classification.
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status of the reply the error came from (429, 401, ...), 0 when none.
  int http_status() const { return http_status_; }
  // The errno of the system call the error came from, 0 when none.
  int sys_errno() const { return sys_errno_; }
  // The wrapped error, or nullptr. The classification above is already copied from it.
  const Error* cause() const { return cause_.get(); }

  bool Is(ErrorKind kind) const { return kind_ == kind; }

  Error& WithKind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& WithKind(ErrorKind kind) && { return std::move(WithKind(kind)); }
  Error& WithHttpStatus(int status) & {
    http_status_ = status;
    return *this;
  }
  Error&& WithHttpStatus(int status) && { return std::move(WithHttpStatus(status)); }

  // A new error with `message` that keeps `cause` as its cause and copies its classification.
  static Error Wrapping(std::string message, const Error& cause);
  // "<op> <path>: <system error text>" ("open /x/y: no such file or directory"), classified by errno:
  // ENOENT -> kNotFound, EEXIST -> kAlreadyExists, EACCES/EPERM -> kPermissionDenied,
  // ENOSPC/EDQUOT -> kNoSpace.
  // With an empty path: "<op>: <text>".
  static Error FromErrno(std::string_view op, std::string_view path, int err);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int http_status_ = 0;
  int sys_errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The lower-case system error text for errno `err` ("no such file or directory").
std::string ErrnoText(int err);

// An unclassified error with a fmt-formatted message. Errors format as their message, so
// Errorf("load {}: {}", name, err) gives "load <name>: <err's message>".
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "<prefix>: <cause message>", keeping the cause and its classification.
Error Wrap(std::string_view prefix, const Error& cause);

// A formatted message that keeps `cause` as its cause; the format decides where the cause's text
// goes, e.g. Wrapf(err, "corrupt {} ({}): quarantine: {}", label, reason, err).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrapping(fmt::format(format, std::forward<Args>(args)...), cause);
}

// The two context errors.
Error CanceledError();          // "context canceled", kCanceled
Error DeadlineExceededError();  // "context deadline exceeded", kDeadlineExceeded

}  // namespace orvek::base

template <>
struct fmt::formatter<orvek::base::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orvek::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
