#include "base/safe_join.h"

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

TEST(SafeJoinTest, KeepsPlainNamesInsideTheFolder) {
  struct Case {
    std::initializer_list<std::string_view> elements;
    const char* want;
  };
  const Case cases[] = {
      {{"abc.mp4"}, "/data/cache/media/abc.mp4"},
      {{"..a", "a..", "...", ".hidden"}, "/data/cache/media/..a/a../.../.hidden"},
      {{"видео 1.mp4"}, "/data/cache/media/видео 1.mp4"},
      {{}, "/data/cache/media"},
  };
  for (const auto& c : cases) {
    auto p = SafeJoin("/data/cache/media", c.elements);
    ASSERT_TRUE(p) << c.want << ": " << p.error().message();
    EXPECT_EQ(p->string(), c.want);
  }
  EXPECT_EQ(SafeJoin("/data/cache/media/", {"x"})->string(), "/data/cache/media/x");
  EXPECT_EQ(SafeJoin("rel/dir", {"x"})->string(), "rel/dir/x");
}

TEST(SafeJoinTest, RefusesHostileNames) {
  const std::string_view hostile[] = {
      "",
      ".",
      "..",
      "../etc",
      "/etc/passwd",
      "a/b",
      "a\\b",
      "..\\..",
      "media/",
      "/",
      std::string_view("a\0b", 3),
  };
  for (std::string_view name : hostile) {
    auto p = SafeJoin("/data/cache/media", {"ok", name});
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(p.error().Is(ErrorKind::kInvalidArgument));
    EXPECT_TRUE(p.error().message().starts_with("unsafe path element ")) << p.error().message();
  }
  EXPECT_EQ(CheckPathElement("..").error().message(), R"(unsafe path element "..": dot element)");
}

}  // namespace
}  // namespace orvek::base
