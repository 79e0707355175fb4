#include "hostparse/hostparse.h"

#include <gtest/gtest.h>

namespace orvek::hostparse {
namespace {

TEST(ParseProjectHost, Accepts) {
  struct Case {
    const char* input;
    ProjectHost want;
  };
  const Case cases[] = {
      {"example.com", {"example.com", "prod", "https://player.example.com/v1"}},
      {"https://Player-Dev.Example.com:8443/setup",
       {"example.com", "dev", "https://player-dev.example.com/v1"}},
      {"stage.cms.example.com/x", {"example.com", "stage", "https://player-stage.example.com/v1"}},
      {"  dev.example.com  ", {"example.com", "dev", "https://player-dev.example.com/v1"}},
      {"cms-stage.example.com", {"example.com", "stage", "https://player-stage.example.com/v1"}},
      {"a.b.example.com", {"example.com", "prod", "https://player.example.com/v1"}},
      {".example..com.", {"example.com", "prod", "https://player.example.com/v1"}},
      {"example.com:8080", {"example.com", "prod", "https://player.example.com/v1"}},
      {"http://example.com?x=1", {"example.com", "prod", "https://player.example.com/v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseProjectHost(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseProjectHost, Refuses) {
  for (const char* input : {"", "   ", "dev.com", "stage.com", "localhost", "https://", "://example.com",
                            "https://:8443/x", "user@evil.com", "https://user@evil.com/",
                            "https://a@b.example.com", "exa mple.com", "example.com?x=1", "https://[::1]:80/",
                            "-bad.example.com", "bad-.example.com", "ex_ample.com", "пример.рф"}) {
    SCOPED_TRACE(input);
    auto got = ParseProjectHost(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Некорректный домен проекта");
    EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalidArgument));
  }
}

TEST(Builders, ProdIsExactAndEverythingElseJoinsTheHost) {
  EXPECT_EQ(BuildPlayerAPIBaseURL("example.com", "prod"), "https://player.example.com/v1");
  EXPECT_EQ(BuildPlayerAPIBaseURL("example.com", "Prod"), "https://player-Prod.example.com/v1");
  EXPECT_EQ(BuildPlayerAPIBaseURL("example.com", ""), "https://player-.example.com/v1");
  EXPECT_EQ(BuildReleasesFeedURL("example.com", "stage"), "https://releases-stage.example.com/player/linux/");
  EXPECT_EQ(BuildReleasesFeedURL("example.com", "prod"), "https://releases.example.com/player/linux/");
  EXPECT_EQ(BuildReleasesCanaryFeedURL("example.com", "stage"),
            "https://releases-stage.example.com/player/canary/");
}

}  // namespace
}  // namespace orvek::hostparse
