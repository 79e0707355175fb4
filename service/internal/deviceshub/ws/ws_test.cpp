#include "deviceshub/ws/ws.h"

#include <gtest/gtest.h>

namespace orvek::deviceshub::ws {
namespace {

TEST(ConnectURLTest, QueryIsSortedAndEscaped) {
  const Hub prod = New("prod", "example.com");
  EXPECT_EQ(ConnectURL(prod, " player:42 ", "screen", "").value(),
            "wss://devices.example.com/ws?role=screen&session=player%3A42");
  EXPECT_EQ(ConnectURL(New("stage", "example.com"), "s 1", "controller", " t/k ").value(),
            "wss://devices-stage.example.com/ws?authToken=t%2Fk&role=controller&session=s+1");

  struct Case {
    Hub hub;
    std::string session, role, error;
  };
  const Case refused[] = {
      {prod, "  ", "screen", "devices hub ws: session required"},
      {prod, "s", "Screen", "devices hub ws: invalid role"},
      {prod, "s", " play", "devices hub ws: invalid role"},
      {New("prod", "exa mple.com"), "s", "play",
       R"(parse "wss://devices.exa mple.com/ws": invalid character " " in host name)"},
  };
  for (const auto& c : refused) {
    auto got = ConnectURL(c.hub, c.session, c.role, "");
    ASSERT_FALSE(got) << c.role;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace orvek::deviceshub::ws
