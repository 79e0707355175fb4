#include "attraction/lab.h"

#include <gtest/gtest.h>

namespace orvek::attraction {
namespace {

TEST(LabSecretTest, OnlyHttpsOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://lab.example.com/attraction/api/attempts", true},
      {"HTTPS://lab.example.com/api/attempts", true},
      {"http://127.0.0.1:8080/api/attempts", true},
      {"http://127.9.9.9/api/attempts", true},
      {"http://localhost:9/api/attempts", true},
      {"http://[::1]:9/api/attempts", true},
      {"http://lab.example.com/api/attempts", false},
      {"http://10.0.0.5/api/attempts", false},
      {"http://127.0.0.1.example.com/api/attempts", false},
      {"http://localhost.example.com/api/attempts", false},
      {"ftp://127.0.0.1/api/attempts", false},
      {"not a url", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(LabSecretAllowed(url), want) << url;
}

TEST(SlotOutcomeTest, TheCloudsThreeOutcomesInAnySpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"outcome":" Victory "})", "win"},
      {R"({"outcome":"win"})", "win"},
      {R"({"outcome":"DEFEAT"})", "lose"},
      {R"({"outcome":"lose"})", "lose"},
      {R"({"outcome":"timeout"})", "timeout"},
      {R"({"outcome":"draw"})", ""},
      {R"({"outcome":3})", ""},
      {R"(["win"])", ""},
      {"not json", ""},
  };
  for (const auto& [report, want] : cases) EXPECT_EQ(SlotOutcome(report), want) << report;
}

}  // namespace
}  // namespace orvek::attraction
