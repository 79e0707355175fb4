#include "base/mime.h"

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

TEST(ExtensionFromMimeTest, FirstMatchingRuleWins) {
  struct Case {
    std::string_view mime, want;
  };
  const Case cases[] = {
      {" Image/JPEG ", "jpg"},
      {"image/pjpeg", "jpg"},
      {"image/png", "png"},
      {"image/webp", "webp"},
      {"video/mp4", "mp4"},
      {"video/mp4; codecs=\"avc1.42E01E\"", "mp4"},
      {"application/x-mp4-fragment", "mp4"},
      {"video/webm;codecs=vp9", "webm"},
      {"video/quicktime", "quicktime"},
      {"image/svg+xml", "svgxml"},
      {"image/", ""},
      {"image", ""},
      {"a/b/c", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionFromMime(c.mime), c.want) << c.mime;
}

}  // namespace
}  // namespace orvek::base
