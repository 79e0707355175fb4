#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

TEST(ErrorTest, WrappingKeepsClassificationAndCause) {
  Error root = Errorf("player api: HTTP {}", 429).WithHttpStatus(429);
  Error mid = Wrap("sync", root);
  Error top = Wrapf(mid, "cycle {} failed: {}", 7, mid);

  EXPECT_EQ(mid.message(), "sync: player api: HTTP 429");
  EXPECT_EQ(top.message(), "cycle 7 failed: sync: player api: HTTP 429");
  EXPECT_EQ(top.http_status(), 429);
  ASSERT_NE(top.cause(), nullptr);
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "player api: HTTP 429");
  EXPECT_EQ(fmt::format("{}", top), top.message());

  Error canceled = Wrap("burst", CanceledError());
  EXPECT_EQ(canceled.message(), "burst: context canceled");
  EXPECT_TRUE(canceled.Is(ErrorKind::kCanceled));
}

TEST(ErrorTest, SystemErrorsReadLikePathErrors) {
  struct Case {
    int err;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::kNotFound, "mkdir /x/state: no such file or directory"},
      {EEXIST, ErrorKind::kAlreadyExists, "mkdir /x/state: file exists"},
      {EACCES, ErrorKind::kPermissionDenied, "mkdir /x/state: permission denied"},
      {ENOSPC, ErrorKind::kNoSpace, "mkdir /x/state: no space left on device"},
      {ENOTDIR, ErrorKind::kOther, "mkdir /x/state: not a directory"},
  };
  for (const auto& c : cases) {
    Error err = Wrap("data layout", Error::FromErrno("mkdir", "/x/state", c.err));
    EXPECT_EQ(err.message(), std::string("data layout: ") + c.text);
    EXPECT_EQ(err.kind(), c.kind) << c.text;
    EXPECT_EQ(err.sys_errno(), c.err);
  }
  EXPECT_EQ(Error::FromErrno("bind", "", EADDRINUSE).message(), "bind: address already in use");
}

}  // namespace
}  // namespace orvek::base
