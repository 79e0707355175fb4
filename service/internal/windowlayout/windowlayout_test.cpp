#include "windowlayout/windowlayout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvek::windowlayout {
namespace {

TEST(ParseResolution, AcceptsOnlyTwoPositiveWholeNumbers) {
  const std::pair<const char*, std::optional<Resolution>> cases[] = {
      {"1920:1080", Resolution{1920, 1080}},
      {"  1920 : 1080\t", Resolution{1920, 1080}},
      {"+1280:+720", Resolution{1280, 720}},
      {"1920x1080", std::nullopt},
      {"1920:1080:1", std::nullopt},
      {"0:1080", std::nullopt},
      {"1920:-1", std::nullopt},
      {"1920:", std::nullopt},
      {":1080", std::nullopt},
      {"", std::nullopt},
      {"19 20:1080", std::nullopt},
      {"1920.5:1080", std::nullopt},
      {"++1920:1080", std::nullopt},
      {"99999999999:1080", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseResolution(text), want) << '"' << text << '"';
}

std::string Json(const Layout& layout) {
  nlohmann::ordered_json j = layout;
  return j.dump();
}

TEST(FromConfig, FixedSizeIsPlacedOnlyWithBothCoordinates) {
  config::File file;
  file.screen_resolution = "1280:720";
  file.window_position_x = 100;
  Layout one = FromConfig(file);
  EXPECT_EQ(Json(one), R"({"mode":"fixed","width":1280,"height":720,"localMode":false})");
  EXPECT_EQ(LogLine(one), "[window] mode=fixed size=1280x720");

  file.window_position_y = 50;
  Layout both = FromConfig(file);
  EXPECT_EQ(Json(both), R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":50,"localMode":false})");
  EXPECT_EQ(LogLine(both), "[window] mode=fixed size=1280x720 pos=100,50");

  // A zero coordinate is a real place, not an absent one.
  file.window_position_x = 0;
  EXPECT_EQ(LogLine(FromConfig(file)), "[window] mode=fixed size=1280x720 pos=0,50");
}

TEST(FromConfig, WithoutAResolutionTheWindowIsFullscreenAndTheStoredPlaceIgnored) {
  config::File file;
  file.screen_resolution = "1920x1080";
  file.window_position_x = 10;
  file.window_position_y = 20;
  file.mode = " local ";
  Layout layout = FromConfig(file);
  EXPECT_EQ(Json(layout), R"({"mode":"fullscreen","localMode":true})");
  EXPECT_EQ(LogLine(layout), "[window] mode=fullscreen");

  file.mode = "LOCAL";
  EXPECT_FALSE(FromConfig(file).local_mode);
}

}  // namespace
}  // namespace orvek::windowlayout
