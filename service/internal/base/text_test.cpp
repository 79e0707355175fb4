#include "base/text.h"

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

TEST(TrimTest, TakesOffAsciiBlanksOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\n value \r\n", "value"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is not an ASCII blank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimView(c.in), c.want) << c.in;
    EXPECT_EQ(Trim(c.in), c.want) << c.in;
  }
}

TEST(CaseTest, FoldsAsciiLettersAndLeavesOtherBytes) {
  EXPECT_EQ(Lower("Image/JPEG; Q=1"), "image/jpeg; q=1");
  EXPECT_EQ(Upper("info-1"), "INFO-1");
  EXPECT_EQ(Lower("ПРИВЕТ Ä"), "ПРИВЕТ Ä");
  EXPECT_EQ(Upper("привет ä"), "привет ä");

  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ outside ASCII
}

}  // namespace
}  // namespace orvek::base
