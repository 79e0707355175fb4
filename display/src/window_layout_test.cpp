#include "window_layout.h"

#include <gtest/gtest.h>

namespace orvek::display {
namespace {

TEST(WindowLayoutParse, AcceptsWhatTheServiceSends) {
  auto full = parse_window_layout(R"({"mode":"fullscreen","localMode":false})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, WindowLayout{});

  auto fixed = parse_window_layout(
      "{\n  \"mode\": \"fixed\",\n  \"width\": 1280,\n  \"height\": 720,\n"
      "  \"x\": -100,\n  \"y\": 4294,\n  \"localMode\": true\n}\n");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, (WindowLayout{"fixed", 1280u, 720u, -100, 4294, true}));

  // Nulls for the numbers mean absent; unknown keys are ignored.
  auto nulls = parse_window_layout(
      R"({"mode":"fixed","width":1280,"height":720,"x":null,"y":null,"localMode":true,"extra":1})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->has_place());
  EXPECT_TRUE(nulls->local_mode);

  auto limits =
      parse_window_layout(R"({"mode":"fixed","width":4294967295,"height":0,"x":-2147483648,"y":2147483647})");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->width, 4294967295u);
  EXPECT_EQ(limits->x, INT32_MIN);
}

TEST(WindowLayoutParse, RefusesUnusableAnswers) {
  for (const char* body : {
           R"({"width":1280})",                        // no mode
           R"({"mode":"fixed","width":1280.5})",       // fraction
           R"({"mode":"fixed","width":1280.0})",       // float form of an integer
           R"({"mode":"fixed","width":1e3})",          // exponent
           R"({"mode":"fixed","width":-1})",           // out of range
           R"({"mode":"fixed","width":4294967296})",   // out of range
           R"({"mode":"fixed","x":2147483648})",       // out of range
           R"({"mode":"fixed","width":"1280"})",       // text for a number
           R"({"mode":null})",                         // null mode
           R"({"mode":"fixed","localMode":null})",     // null flag
           R"({"mode":"fixed","localMode":1})",        // number for a flag
           R"({"mode":"fixed","mode":"fullscreen"})",  // duplicate key
           R"({"mode":"fixed","x":1,"x":2})",          // duplicate key
           R"({"mode":"fixed"} x)",                    // trailing data
           R"(["fixed"])",                             // not an object
           "",
       }) {
    EXPECT_FALSE(parse_window_layout(body)) << body;
  }
  // White space after the object is fine.
  EXPECT_TRUE(parse_window_layout("{\"mode\":\"fixed\"}\n \t"));
}

}  // namespace
}  // namespace orvek::display
