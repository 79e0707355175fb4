#include "playerapi/apierror.h"

#include <gtest/gtest.h>

namespace orvek::playerapi {
namespace {

// True when `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(ParseAPIErrorBody, Messages) {
  const std::string long_ascii(300, 'a');
  const std::string long_body = std::string(250, 'b');
  // 150 two-byte letters: byte 200 falls on a character boundary, byte 201 would not.
  std::string cyr;
  for (int i = 0; i < 150; ++i) cyr += "ж";
  std::string odd_cyr = "x" + cyr;  // shifted by one byte: the 200-byte cut lands inside a letter
  const std::string kLong = "Код недоступен. Получите новый код в личном кабинете Vostrel.";
  const std::string deep = R"({"detail":)" + std::string(70000, '[') + std::string(70000, ']') + "}";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "player api error"},
      {"blank", " \n\t ", "player api error"},
      {"detail text", R"({"detail":"  Not found.  "})", "Not found."},
      {"detail code unavailable", R"({"detail":"Код недоступен"})", kLong},
      {"after last colon is code unavailable", "bind failed: reason: Код недоступен", kLong},
      {"detail list: number, then object message", R"({"detail":[5,{"message":"  bad code  "}]})",
       "bad code"},
      {"msg wins over message", R"({"detail":[{"message":"m","msg":"first"}]})", "first"},
      {"message wins over detail in an element", R"({"detail":[{"detail":"d","message":"m"}]})", "m"},
      {"blank msg passes to the next member", R"({"detail":[{"msg":"  ","detail":"d"}]})", "d"},
      {"empty message, error given", R"({"message":"","error":"Token expired"})", "Token expired"},
      {"detail beats message", R"({"detail":"d","message":"m","error":"e"})", "d"},
      {"message not a text: body used", R"({"message":5})", R"({"message":5})"},
      {"detail object: falls to message", R"({"detail":{"x":1},"message":"m"})", "m"},
      {"nothing named: body used", R"({"other":"x"})", R"({"other":"x"})"},
      {"json array body", R"(["a","b"])", R"(["a","b"])"},
      {"plain text after last separator", "error: upstream: gateway timeout", "gateway timeout"},
      {"part after separator begins with brace", "decode: {\"a\":1}", "decode: {\"a\":1}"},
      {"separator at the end", "failed: ", "failed:"},
      {"html with exception",
       "<!DOCTYPE html><html><pre class=\"exception_value\">\n  Boom: it broke \n</pre></html>", "it broke"},
      {"html lower case", "<html><body><pre class=\"exception_value\">Oops</pre>", "Oops"},
      {"html without the element", "<!doctype html><html><body>Server Error</body></html>",
       "player api error"},
      {"html without closing pre", "<html><pre class=\"exception_value\">Oops", "player api error"},
      {"plain 300 bytes", long_ascii, std::string(200, 'a') + "..."},
      {"body over 240 bytes is cut before humanize", long_body, std::string(200, 'b') + "..."},
      {"cyrillic cut on a boundary", cyr, cyr.substr(0, 200) + "..."},
      {"cyrillic cut never splits a letter", odd_cyr, odd_cyr.substr(0, 199) + "..."},
      {"json detail of 150 letters", "{\"detail\":\"" + cyr + "\"}", cyr.substr(0, 200) + "..."},
      {"invalid utf-8 survives", "\xff\xfe bad", "\xff\xfe bad"},
      {"null body", "null", "null"},
      {"byte order mark before the object", "\xEF\xBB\xBF" R"({"detail":"d"})", "d"},
      {"a later detail replaces a list", R"({"detail":["a"],"detail":"b"})", "b"},
      {"a later list replaces a detail", R"({"detail":"b","detail":[{"x":1},"a"]})", "a"},
      {"nested too deep: body used", deep, deep.substr(0, 200) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    ASSERT_NO_THROW(got = ParseAPIErrorBody(c.body));
    EXPECT_EQ(got, c.want);
    if (ValidUTF8(c.body)) {
      EXPECT_TRUE(ValidUTF8(got));
    }
  }
}

TEST(APIError, TextAndClassificationSurviveWrapping) {
  EXPECT_EQ((APIError{500, ""}.Text()), "player api error 500");
  EXPECT_EQ((APIError{500, "player api error"}.Text()), "player api error");
  const base::Error wrapped = base::Wrap("get pending task", APIError{429, "slow down"}.ToError());
  EXPECT_EQ(wrapped.message(), "get pending task: slow down");
  EXPECT_TRUE(IsRateLimited(wrapped));
  EXPECT_FALSE(IsUnauthorized(wrapped));
  auto api = AsAPIError(wrapped);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 429);
  EXPECT_EQ(api->message, "slow down");
  EXPECT_TRUE(IsUnauthorized(base::Wrap("a", base::Wrap("b", APIError{401, "no"}.ToError()))));
  EXPECT_FALSE(AsAPIError(base::Error("connection refused")));
}

}  // namespace
}  // namespace orvek::playerapi
