#include "base/timestamp.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvek::base {
namespace {

using namespace std::chrono;

// 2024-01-02T03:04:05Z
const SysTime kBase = SysTime(seconds(1704164645));

TEST(RFC3339Test, Formats) {
  EXPECT_EQ(FormatRFC3339(kBase), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339(kBase + 999ms), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(kBase), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(kBase + 120ms), "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(kBase + 1ns), "2024-01-02T03:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(kBase + 120ms, 3 * 3600), "2024-01-02T06:04:05.12+03:00");
  EXPECT_EQ(FormatRFC3339(kBase, -(5 * 3600 + 30 * 60)), "2024-01-01T21:34:05-05:30");
  EXPECT_EQ(FormatRFC3339Fixed(kBase + 120ms, 3), "2024-01-02T03:04:05.120Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime(-500ms)), "1969-12-31T23:59:59.5Z");
}

TEST(RFC3339Test, ParsesAndRoundTrips) {
  const char* texts[] = {
      "2024-01-02T03:04:05Z",      "2024-01-02T03:04:05.12Z", "2024-01-02T06:04:05.123456789+03:00",
      "2024-01-01T21:34:05-05:30", "1970-01-01T00:00:00Z",    "2000-02-29T23:59:59.5Z",
  };
  for (const char* text : texts) {
    auto ts = ParseRFC3339(text);
    ASSERT_TRUE(ts) << text << ": " << ts.error().message();
    EXPECT_EQ(ts->ToString(), text);
  }
  auto a = ParseRFC3339("2024-01-02T06:04:05.5+03:00");
  auto b = ParseRFC3339("2024-01-02T03:04:05.500Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->time(), kBase + 500ms);
  EXPECT_EQ(*a, *b);
}

TEST(RFC3339Test, ZeroTimeIsUnset) {
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(Timestamp().ToString(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Timestamp(SysTime()).IsZero());  // the epoch is a real instant
}

TEST(RFC3339Test, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "2024-01-02",
      "2024-01-02 03:04:05Z",
      "2024-01-02T03:04:05",
      "2024-01-02T03:04:05Zjunk",
      "2024-01-02T03:04:05.Z",
      "2024-02-30T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T03:04:60Z",
      "2024-01-02T03:04:05+3:00",
      "3000-01-01T00:00:00Z",
      "0001-01-01T00:00:00+01:00",
  };
  for (const char* text : bad) {
    auto ts = ParseRFC3339(text);
    ASSERT_FALSE(ts) << text;
    EXPECT_TRUE(ts.error().message().starts_with("parsing time ")) << ts.error().message();
  }
}

struct Stamped {
  Timestamp at;
};
void to_json(nlohmann::json& j, const Stamped& s) { j = nlohmann::json{{"at", s.at}}; }
void from_json(const nlohmann::json& j, Stamped& s) { ReadMember(j, "at", s.at); }

TEST(TimestampJsonTest, RoundTripsSetAndUnset) {
  EXPECT_EQ(DumpCompact(nlohmann::json(Stamped{})), R"({"at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(DumpCompact(nlohmann::json(Stamped{Timestamp(kBase + 250ms)})),
            R"({"at":"2024-01-02T03:04:05.25Z"})");

  auto unset = DecodeJson<Stamped>(R"({"at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(unset);
  EXPECT_TRUE(unset->at.IsZero());
  auto null_at = DecodeJson<Stamped>(R"({"at":null})");
  ASSERT_TRUE(null_at);
  EXPECT_TRUE(null_at->at.IsZero());
  auto set = DecodeJson<Stamped>(R"({"at":"2024-01-02T03:04:05.25Z"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->at.time(), kBase + 250ms);

  EXPECT_FALSE(DecodeJson<Stamped>(R"({"at":12})"));
  auto bad = DecodeJson<Stamped>(R"({"at":"yesterday"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parsing time"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace orvek::base
