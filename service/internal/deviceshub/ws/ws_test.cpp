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

  // Every role the hub knows; values escaped as query components, names in sorted order.
  struct Accepted {
    std::string session, role, token, want;
  } accepted[] = {
      {"player:42", "play", "", "wss://devices.example.com/ws?role=play&session=player%3A42"},
      {"a&b=c", "display", "", "wss://devices.example.com/ws?role=display&session=a%26b%3Dc"},
      {"x+y", "controller", "tok en",
       "wss://devices.example.com/ws?authToken=tok+en&role=controller&session=x%2By"},
      {"\tп ", "screen", "  ", "wss://devices.example.com/ws?role=screen&session=%D0%BF"},
  };
  for (const auto& c : accepted)
    EXPECT_EQ(ConnectURL(prod, c.session, c.role, c.token).value_or(""), c.want) << c.role;

  struct Case {
    Hub hub;
    std::string session, role, error;
  };
  const Case refused[] = {
      {prod, "  ", "screen", "devices hub ws: session required"},
      {prod, "s", "Screen", "devices hub ws: invalid role"},
      {prod, "s", " play", "devices hub ws: invalid role"},
      {prod, "s", "", "devices hub ws: invalid role"},
      {prod, "s", "viewer", "devices hub ws: invalid role"},
      {New("prod", "exa mple.com"), "s", "play",
       R"(parse "wss://devices.exa mple.com/ws": invalid character " " in host name)"},
  };
  for (const auto& c : refused) {
    auto got = ConnectURL(c.hub, c.session, c.role, "");
    ASSERT_FALSE(got) << c.role;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ConnectURLTest, ATestHubAddressCarriesTheSocketBesideItsHTTPRoutes) {
  const Hub prod = New("prod", "exa mple.com");  // not used, so its bad host does not matter
  struct Case {
    std::string test_base, want;
  } cases[] = {
      {"http://127.0.0.1:5000", "ws://127.0.0.1:5000/ws?role=screen&session=player%3A42"},
      {" https://127.0.0.1:5000/ ", "wss://127.0.0.1:5000/ws?role=screen&session=player%3A42"},
      {"http://127.0.0.1:5000/hub//", "ws://127.0.0.1:5000/hub/ws?role=screen&session=player%3A42"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConnectURL(prod, "player:42", "screen", "", c.test_base).value_or(""), c.want) << c.test_base;

  EXPECT_EQ(ConnectURL(New("prod", "example.com"), "player:42", "screen", "", "  ").value(),
            "wss://devices.example.com/ws?role=screen&session=player%3A42")
      << "a blank test address is none";
  for (const char* other : {"ws://127.0.0.1:5000", "127.0.0.1:5000", "ftp://h"}) {
    auto got = ConnectURL(prod, "player:42", "screen", "", other);
    ASSERT_FALSE(got) << other;
    EXPECT_EQ(got.error().message(), "devices hub ws: test hub address must be http or https");
  }
  EXPECT_EQ(ConnectURL(prod, " ", "screen", "", "http://h").error().message(),
            "devices hub ws: session required");
}

}  // namespace
}  // namespace orvek::deviceshub::ws
