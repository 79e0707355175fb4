#include "playerapi/cooldown.h"

#include <gtest/gtest.h>

#include "playerapi/apierror.h"

namespace orvek::playerapi {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(Cooldown, ConsecutiveRateLimitsDoubleUpToTheCap) {
  base::FakeClock clock;
  Cooldown cd(clock);
  EXPECT_FALSE(cd.Active());
  EXPECT_FALSE(cd.Refusal());
  for (seconds want : {30s, 60s, 120s, 240s, 300s, 300s, 300s}) {
    cd.NoteRateLimited(0s);
    EXPECT_EQ(cd.Remaining(), want);
    auto refusal = cd.Refusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message(), "rate limited (client cooldown)");
    EXPECT_TRUE(IsRateLimited(*refusal));
    clock.Advance(want - 1ms);
    EXPECT_TRUE(cd.Active());
    clock.Advance(1ms);
    EXPECT_FALSE(cd.Active());
  }
}

TEST(Cooldown, RetryAfterWithinBounds) {
  struct Case {
    seconds retry_after;
    seconds cooldown;
  };
  for (const Case& c : {Case{120s, 120s}, Case{3600s, 300s}, Case{5s, 30s}, Case{0s, 30s}}) {
    base::FakeClock clock;
    Cooldown cd(clock);
    cd.NoteRateLimited(c.retry_after);
    EXPECT_EQ(cd.Remaining(), c.cooldown) << c.retry_after.count();
    EXPECT_EQ(cd.Backoff(), 60s);  // doubled from 30 s whatever the header said
  }
}

TEST(Cooldown, NeverShortenedAndResetOnlyAfterItEnds) {
  base::FakeClock clock;
  Cooldown cd(clock);
  cd.NoteRateLimited(300s);  // 300 s, backoff 60 s
  clock.Advance(10s);
  cd.NoteRateLimited(0s);  // asks for 60 s: would end earlier, so the 290 s left stay
  EXPECT_EQ(cd.Remaining(), 290s);
  EXPECT_EQ(cd.Backoff(), 120s);

  cd.NoteSuccess();  // a late 2xx during the cooldown changes nothing
  EXPECT_EQ(cd.Backoff(), 120s);
  clock.Advance(290s);
  EXPECT_FALSE(cd.Active());
  cd.NoteRateLimited(0s);
  EXPECT_EQ(cd.Remaining(), 120s);  // no success in between: the backoff kept growing
  clock.Advance(120s);
  cd.NoteSuccess();
  EXPECT_EQ(cd.Backoff(), 30s);
  cd.NoteRateLimited(0s);
  EXPECT_EQ(cd.Remaining(), 30s);
}

TEST(Cooldown, WallClockStepsDoNotMatter) {
  base::FakeClock clock;
  Cooldown cd(clock);
  cd.NoteRateLimited(0s);
  clock.SetWall(clock.Now() + std::chrono::hours(24));
  EXPECT_TRUE(cd.Active());
  clock.SetWall(clock.Now() - std::chrono::hours(48));
  EXPECT_EQ(cd.Remaining(), 30s);
}

TEST(ParseRetryAfter, OnlyPositiveWholeSeconds) {
  struct Case {
    const char* header;
    seconds want;
  };
  const Case cases[] = {
      {"", 0s},
      {"  120 ", 120s},
      {"0", 0s},
      {"-5", 0s},
      {"1.5", 0s},
      {"abc", 0s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},
      {"99999999999999999999999999", seconds(std::int64_t{1} << 40)},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace orvek::playerapi
