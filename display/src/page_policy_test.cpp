#include "page_policy.h"

#include <set>

#include <gtest/gtest.h>

#include "bridge.h"
#include "invoke_key.h"

namespace orvek::display {
namespace {

TEST(InlineScripts, TakesScriptBodiesWithoutSrcExactly) {
  const std::string html =
      "<html><head><script src=\"a.js\"></script>\n"
      "<SCRIPT type=\"text/javascript\">\n  var a = 1;\n</SCRIPT>\n"
      "<!-- <script>commented()</script> -->\n"
      "<script data-src=\"x\">b()</script><scripts>no</scripts>\n"
      "<script\nsrc = 'c.js' defer></script><script></script></head></html>";
  EXPECT_EQ(inline_scripts(html), (std::vector<std::string>{"\n  var a = 1;\n", "b()", ""}));
}

TEST(PagePolicy, DirectivesInOrderWithHashesAndNonce) {
  const std::string hash = sha256_source("alert(1)");
  EXPECT_EQ(hash, "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  EXPECT_EQ(build_policy("lab.example.org", {hash}, true),
            "default-src 'self' http://127.0.0.1:4700; "
            "connect-src 'self' http://127.0.0.1:4700 ws://127.0.0.1:4700 http://127.0.0.1:8084 "
            "ws://127.0.0.1:8084 wss: "
            "https://lab.example.org wss://lab.example.org; "
            "script-src 'self' 'unsafe-inline' http://127.0.0.1:4700 " +
                hash +
                "; "
                "style-src 'self' 'unsafe-inline' http://127.0.0.1:4700 http://127.0.0.1:8084 {style-nonce}; "
                "img-src 'self' http://127.0.0.1:4700 https: data: blob:; "
                "media-src 'self' http://127.0.0.1:4700 https: blob:; "
                "font-src 'self' data:");

  const std::string tmpl = build_policy("", {}, true);
  const std::string page = "<style nonce=\"__ORVEK_STYLE_NONCE__\">body{}</style>";
  auto a = fill_style_nonce(tmpl, page);
  auto b = fill_style_nonce(tmpl, page);
  auto nonce_of = [](const std::string& body) {
    auto s = body.find("nonce=\"") + 7;
    return body.substr(s, body.find('"', s) - s);
  };
  EXPECT_NE(nonce_of(a.body), nonce_of(b.body));
  EXPECT_NE(a.policy.find("'nonce-" + nonce_of(a.body) + "'"), std::string::npos);
  EXPECT_EQ(a.policy.find("{style-nonce}"), std::string::npos);
  // A page without the placeholder is served as it is.
  auto plain = fill_style_nonce(build_policy("", {}, false), "<p>x</p>");
  EXPECT_EQ(plain.body, "<p>x</p>");
  EXPECT_EQ(plain.policy.find("nonce"), std::string::npos);
}

TEST(InvokeKey, Z85AndFreshKeys) {
  // The well-known Z85 test vector ("HelloWorld"), twice.
  const std::array<uint8_t, 16> bytes = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B,
                                         0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorldHelloWorld");
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(z85_encode(ones), "%nSc0%nSc0%nSc0%nSc0");

  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string k = make_invoke_key();
    EXPECT_EQ(k.size(), 20u);
    EXPECT_EQ(k.find_first_not_of(alphabet), std::string::npos) << k;
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(Bridge, CommandOriginsAndKeys) {
  for (const char* ok :
       {"orvek://app/bootstrap.html", "orvek://app/index.html?x=1",
        "http://127.0.0.1:4700/display/index.html", "http://localhost:4700/display/setup.html#a"}) {
    EXPECT_TRUE(is_command_origin(ok)) << ok;
  }
  for (const char* bad :
       {"http://127.0.0.1:4701/display/index.html", "http://127.0.0.1:4700/attraction/a/script/x.js",
        "http://127.0.0.1:4700/displayx/index.html", "http://127.0.0.1:4700@evil.test/display/",
        "http://127.0.0.1:47000/display/", "https://127.0.0.1:4700/display/",
        "http://127.0.0.1:4700/display/../attraction/x", "http://127.0.0.1:4700/display/%2e%2e/x",
        "orvek://other/index.html", "file:///display/index.html", "about:blank", ""}) {
    EXPECT_FALSE(is_command_origin(bad)) << bad;
  }
  EXPECT_TRUE(key_matches("abc", "abc"));
  EXPECT_FALSE(key_matches("abd", "abc"));
  EXPECT_FALSE(key_matches("ab", "abc"));

  // The key is placed as a script string; characters such as quotes or "<" cannot break out.
  std::string script = bridge_script("a\"b</script>");
  EXPECT_NE(script.find(R"(var KEY = "a\"b</script>";)"), std::string::npos);
}

}  // namespace
}  // namespace orvek::display
