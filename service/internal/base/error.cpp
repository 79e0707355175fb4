#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace orvek::base {

Error Error::Wrapping(std::string message, const Error& cause) {
  Error err(std::move(message));
  err.kind_ = cause.kind_;
  err.http_status_ = cause.http_status_;
  err.sys_errno_ = cause.sys_errno_;
  err.cause_ = std::make_shared<const Error>(cause);
  return err;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  Error e(path.empty() ? fmt::format("{}: {}", op, ErrnoText(err))
                       : fmt::format("{} {}: {}", op, path, ErrnoText(err)));
  e.sys_errno_ = err;
  switch (err) {
    case ENOENT:
      e.kind_ = ErrorKind::kNotFound;
      break;
    case EEXIST:
      e.kind_ = ErrorKind::kAlreadyExists;
      break;
    case EACCES:
    case EPERM:
      e.kind_ = ErrorKind::kPermissionDenied;
      break;
    case ENOSPC:
    case EDQUOT:
      e.kind_ = ErrorKind::kNoSpace;
      break;
    default:
      break;
  }
  return e;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::Wrapping(fmt::format("{}: {}", prefix, cause.message()), cause);
}

Error CanceledError() { return Error("context canceled").WithKind(ErrorKind::kCanceled); }

Error DeadlineExceededError() {
  return Error("context deadline exceeded").WithKind(ErrorKind::kDeadlineExceeded);
}

}  // namespace orvek::base
