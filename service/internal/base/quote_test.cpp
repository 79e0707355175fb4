#include "base/quote.h"

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

TEST(QuoteTest, MatchesTheLogFormat) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\x00{a", 3), R"("\x00{a")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"Привет, мир", R"("Привет, мир")"},
      {"😀", R"("😀")"},
      {"\xef\xbb\xbf{\"a\"", R"("\ufeff{\"a\"")"},  // byte-order mark before a brace
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},  // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
      {"\xff\xfe", R"("\xff\xfe")"},            // not UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xe2\x82", R"("\xe2\x82")"},            // cut short
      {"<!DOCTYP", R"("<!DOCTYP")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(EscapeControlTest, OnlyControlCharactersChange) {
  EXPECT_EQ(EscapeControl("ok\n2024/01/01 00:00:00.000000 forged"),
            R"(ok\n2024/01/01 00:00:00.000000 forged)");
  EXPECT_EQ(EscapeControl(std::string_view("a\r\t\x00\x1b[0m\x7f", 9)), R"(a\r\t\x00\x1b[0m\x7f)");
  EXPECT_EQ(EscapeControl("Привет \"q\" \\"), "Привет \"q\" \\");
}

TEST(EscapeControlTest, BytesOfNoUtf8CharacterAreEscaped) {
  // What a parser quotes of a damaged file: stray, cut and overlong bytes among whole characters.
  EXPECT_EQ(EscapeControl("last read: '\xff\x8f'"), R"(last read: '\xff\x8f')");
  EXPECT_EQ(EscapeControl("\xd0\x9f\xd0"), "\xd0\x9f\\xd0");  // a whole П, then a cut one
  EXPECT_EQ(EscapeControl("\xc0\xaf \xed\xa0\x80"), R"(\xc0\xaf \xed\xa0\x80)");
  EXPECT_EQ(EscapeControl("€ 😀"), "€ 😀");
}

}  // namespace
}  // namespace orvek::base
