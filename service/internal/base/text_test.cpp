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

TEST(CaseTest, CaseBlindPrefixAndSuffix) {
  EXPECT_TRUE(StartsWithFold("HTTPS://host", "https://"));
  EXPECT_TRUE(StartsWithFold("x", ""));
  EXPECT_FALSE(StartsWithFold("http", "https://"));  // shorter than the prefix
  EXPECT_FALSE(StartsWithFold("ftp://host", "http"));

  EXPECT_TRUE(EndsWithFold("Show.ATTRACTION", ".attraction"));
  EXPECT_TRUE(EndsWithFold(".sh", ".sh"));
  EXPECT_FALSE(EndsWithFold("sh", ".sh"));
  EXPECT_FALSE(EndsWithFold("run.sh.txt", ".sh"));
}

TEST(PercentDecodeTest, DecodesEscapesAndRefusesMalformedOnes) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain+text", "plain+text"},
      {"a%20b%2Fc", "a b/c"},
      {"%d0%9F%D1%80", "\xd0\x9f\xd1\x80"},  // either case of hex digit
      {"%00", std::string(1, '\0')},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"ok%2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvek::base
