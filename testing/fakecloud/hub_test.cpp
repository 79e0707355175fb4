// The fake devices hub: pairing sessions over HTTP, and the screen WebSocket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakecloud/fakecloud.h"
#include "fakecloud/hub_socket.h"
#include "httpclient/httpclient.h"

namespace orvek::fakecloud {

httpclient::Response Call(httpclient::Request req);  // fakecloud_test.cpp

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(FakeHub, PairingSessionsLiveUntilCompletedOrExpired) {
  FakeCloud hub;
  ASSERT_TRUE(hub.Start());
  const std::string sessions = hub.BaseURL() + "/api/pairing/sessions";
  EXPECT_EQ(Call({.method = "POST", .url = sessions, .body = R"({"device_token":""})"}).status, 400);

  auto created = Call({.method = "POST", .url = sessions, .body = R"({"device_token":"dev"})"});
  ASSERT_EQ(created.status, 201);
  const json c = json::parse(created.body);
  const std::string id = c["session_id"], secret = c["pairing_secret"];
  const std::string poll = sessions + "/" + id + "?k=" + secret;
  EXPECT_EQ(Call({.url = poll}).body, R"({"status":"pending"})");
  EXPECT_EQ(Call({.url = sessions + "/" + id + "?k=wrong"}).status, 404);

  ASSERT_TRUE(hub.CompletePairing(id, R"({"player_id":"p1","player_token":"t"})"));
  EXPECT_EQ(json::parse(Call({.url = poll}).body),
            json({{"status", "completed"}, {"player_id", "p1"}, {"player_token", "t"}}));
  ASSERT_TRUE(hub.SetPairingStatus(id, "cancelled"));
  EXPECT_EQ(Call({.url = poll}).body, R"({"status":"cancelled"})");
  ASSERT_TRUE(hub.ExpirePairing("latest"));
  EXPECT_EQ(Call({.url = poll}).status, 404);
  EXPECT_FALSE(hub.ExpirePairing("nope"));
  EXPECT_FALSE(hub.CompletePairing(id, "[1]"));

  hub.AutoCompletePairing(2, R"({"player_id":"p2"})");
  const json c2 =
      json::parse(Call({.method = "POST", .url = sessions, .body = R"({"device_token":"dev"})"}).body);
  const std::string poll2 =
      sessions + "/" + c2["session_id"].get<std::string>() + "?k=" + c2["pairing_secret"].get<std::string>();
  EXPECT_EQ(json::parse(Call({.url = poll2}).body)["status"], "pending");
  EXPECT_EQ(json::parse(Call({.url = poll2}).body)["player_id"], "p2");

  const auto all = hub.PairingSessions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].device_token, "dev");
  EXPECT_EQ(all[0].polls, 3) << "polls with the right secret only";
  EXPECT_EQ(hub.RequestsTo("POST", "/api/pairing/sessions").size(), 3u);
}

TEST(FakeHub, ScreenSocketAnswersPingsRecordsFramesAndPushes) {
  HubSocket hub;
  ASSERT_TRUE(hub.Start());
  SocketClient screen;
  ASSERT_TRUE(screen.Connect(hub.port(), "/ws?authToken=a%2Bb&role=screen&session=player%3A42"));
  ASSERT_TRUE(hub.WaitForConnections(1));
  auto conns = hub.Connections();
  EXPECT_EQ(conns[0].query, "authToken=a%2Bb&role=screen&session=player%3A42");
  EXPECT_EQ(conns[0].session, "player:42");
  EXPECT_EQ(conns[0].role, "screen");
  EXPECT_EQ(conns[0].auth_token, "a+b");

  ASSERT_TRUE(screen.Send(R"({"type":"devices.ping"})"));
  EXPECT_EQ(screen.Receive(), R"({"type":"devices.pong"})");
  EXPECT_EQ(hub.Push(R"({"type":"screen.show_code","code":"123","display_sec":5})"), 1);
  EXPECT_EQ(screen.Receive(), R"({"type":"screen.show_code","code":"123","display_sec":5})");
  EXPECT_EQ(hub.Push("not json"), 1);
  EXPECT_EQ(screen.Receive(), "not json");

  // An older hub leaves pings unanswered: the next frame is the one pushed after the ping.
  hub.SetAnswerPings(false);
  ASSERT_TRUE(screen.Send(R"({"type":"devices.ping"})"));
  ASSERT_TRUE(screen.Send(R"({"type":"screen.show_code.ack","code":"123"})"));
  ASSERT_TRUE(hub.WaitForFrames(conns[0].id, 3));
  hub.Push(R"({"type":"emoji","emoji":"x"})");
  EXPECT_EQ(screen.Receive(), R"({"type":"emoji","emoji":"x"})");
  EXPECT_EQ(hub.Connections()[0].received.back(), R"({"type":"screen.show_code.ack","code":"123"})");

  EXPECT_EQ(hub.Close(4001, "replaced"), 1);
  EXPECT_EQ(screen.Receive(), std::nullopt);
  EXPECT_EQ(screen.close_code(), 4001);
  EXPECT_FALSE(hub.Connections()[0].open);
  EXPECT_EQ(hub.Push("late"), 0);

  SocketClient wrong;
  EXPECT_FALSE(wrong.Connect(hub.port(), "/other"));
}

// As at the real hub, the socket sits at /ws of the address that serves the HTTP routes.
TEST(FakeHub, OneAddressServesTheHTTPRoutesAndTheScreenSocket) {
  FakeCloud cloud({.hub_socket = true});
  ASSERT_TRUE(cloud.Start());
  ASSERT_EQ(cloud.hub_socket()->URL(), "ws://127.0.0.1:" + std::to_string(cloud.port()) + "/ws");

  // Bodies larger than one read, both ways, on connections passed through to the HTTP server.
  const std::string big(300 * 1024 + 7, 'x');
  cloud.Script("GET", "/big", {.body = big});
  const auto got = Call({.url = cloud.BaseURL() + "/big"});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), big.size());
  EXPECT_EQ(got.body, big);
  EXPECT_EQ(Call({.method = "POST", .url = cloud.BaseURL() + "/up", .body = big}).status, 404);
  ASSERT_EQ(cloud.RequestsTo("POST", "/up").size(), 1u);
  EXPECT_EQ(cloud.RequestsTo("POST", "/up")[0].body, big);
  EXPECT_EQ(Call({.method = "POST",
                  .url = cloud.BaseURL() + "/api/pairing/sessions",
                  .body = R"({"device_token":"dev"})"})
                .status,
            201);

  SocketClient screen;
  ASSERT_TRUE(screen.Connect(cloud.port(), "/ws?role=screen&session=player%3A42"));
  ASSERT_TRUE(screen.Send(R"({"type":"devices.ping"})"));
  EXPECT_EQ(screen.Receive(), R"({"type":"devices.pong"})");
  EXPECT_EQ(cloud.hub_socket()->Connections().at(0).session, "player:42");
  // A plain request for /ws is no socket: the HTTP server answers it.
  EXPECT_EQ(Call({.url = cloud.BaseURL() + "/ws"}).status, 404);
  EXPECT_EQ(cloud.RequestsTo("GET", "/ws").size(), 1u);
}

}  // namespace
}  // namespace orvek::fakecloud
