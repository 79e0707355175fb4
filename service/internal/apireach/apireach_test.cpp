#include "apireach/apireach.h"

#include <gtest/gtest.h>

namespace orvek::apireach {
namespace {

TEST(Tracker, WindowOfFiveMinutes) {
  base::FakeClock clock;
  Tracker t(clock);
  EXPECT_FALSE(t.Recently());
  t.Mark();
  EXPECT_TRUE(t.Recently());
  clock.Advance(std::chrono::seconds(300));
  EXPECT_TRUE(t.Recently());  // 300 s exactly still counts
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(t.Recently());
  t.Mark();
  EXPECT_TRUE(t.Recently());
}

}  // namespace
}  // namespace orvek::apireach
