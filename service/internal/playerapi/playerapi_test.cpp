#include "playerapi/playerapi.h"

#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakecloud/fakecloud.h"
#include "support/held_reply.h"

namespace orvek::playerapi {
namespace {

using namespace std::chrono_literals;
using fakecloud::FakeCloud;
using fakecloud::RecordedRequest;
using fakecloud::Reply;

// Keeps only whether an operation failed and why.
template <class T>
base::Status Drop(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
base::Status Drop(const base::Status& s) { return s; }

class PlayerAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    client_ = New(cloud_.PlayerAPIBase(), "tok");
    client_.cooldown = &cooldown_;
  }
  RecordedRequest Last() {
    auto all = cloud_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  FakeCloud cloud_;
  base::FakeClock clock_;
  Cooldown cooldown_{clock_};
  Client client_;
};

TEST_F(PlayerAPITest, EveryOperationSendsExactlyItsRequest) {
  const base::Context ctx;
  cloud_.AddBindCode("123456", R"({"id":"p1","name":"Lobby"})");
  cloud_.PushTask(R"({"id":"t1","kind":"ingest.upload"})");
  nlohmann::ordered_json report;
  report["reported_at"] = "2024-01-02T03:04:05Z";
  report["health"] = {{"linked", true}};

  struct Case {
    const char* name;
    std::function<bool()> call;
    std::string method, path;
    bool has_query;
    std::string query;
    bool bearer;
    std::string body;  // empty: no body and no Content-Type
  };
  const Case cases[] = {
      {"Connect", [&] { return Client(client_).Connect(ctx, "123456", "devtok").has_value(); }, "POST",
       "/v1/players/device/", false, "", false, R"({"code":"123456","token":"devtok"})"},
      {"Disconnect", [&] { return client_.Disconnect(ctx).has_value(); }, "DELETE", "/v1/players/device/",
       false, "", true, ""},
      {"GetPlayer", [&] { return client_.GetPlayer(ctx, "p1").has_value(); }, "GET", "/v1/players/p1/", false,
       "", true, ""},
      {"GetPlayer escapes the id", [&] { return client_.GetPlayer(ctx, "a/../b?c").has_value(); }, "GET",
       "/v1/players/a%2F..%2Fb%3Fc/", false, "", true, ""},
      {"GetPlaylist with id", [&] { return client_.GetPlaylist(ctx, "p1", " pl 1&x ").has_value(); }, "GET",
       "/v1/playlists/p1/", true, "playlist_id=pl+1%26x", true, ""},
      {"GetPlaylist without id", [&] { return client_.GetPlaylist(ctx, "p1", "  ").has_value(); }, "GET",
       "/v1/playlists/p1/", false, "", true, ""},
      {"GetNewspaperPosts without size",
       [&] { return client_.GetNewspaperPosts(ctx, "p1", "w/1", 0).has_value(); }, "GET",
       "/v1/newspaper/p1/posts/w%2F1/", true, "", true, ""},
      {"GetNewspaperPosts with size",
       [&] { return client_.GetNewspaperPosts(ctx, "p1", "w1", 25).has_value(); }, "GET",
       "/v1/newspaper/p1/posts/w1/", true, "size=25", true, ""},
      {"PostOnAir", [&] { return client_.PostOnAir(ctx, " p1 ", " mo1 ", " video ").has_value(); }, "POST",
       "/v1/players/p1/on-air/", false, "", true, R"({"media_object_id":"mo1","media_type":"video"})"},
      {"PostSlotAttemptEnd", [&] { return client_.PostSlotAttemptEnd(ctx, " p1\t", " win ").has_value(); },
       "POST", "/v1/players/p1/slot/attempt/end/", false, "", true, R"({"outcome":"win"})"},
      {"GetPlugins", [&] { return client_.GetPlugins(ctx, "p1").has_value(); }, "GET",
       "/v1/players/p1/plugins/", false, "", true, ""},
      {"GetPendingTask", [&] { return client_.GetPendingTask(ctx, "p1").has_value(); }, "GET",
       "/v1/players/p1/tasks/pending/", false, "", true, ""},
      {"AckTask",
       [&] {
         return client_.AckTask(ctx, "p1", "t1", "done", {{"packages_sent", {{{"package", "logs"}}}}})
             .has_value();
       },
       "POST", "/v1/players/p1/tasks/t1/ack/", false, "", true,
       R"({"detail":{"packages_sent":[{"package":"logs"}]},"result":"done"})"},
      {"PostJSON device report",
       [&] { return client_.PostJSON(ctx, PlayerPath(" p1 ", "device-info/"), report).has_value(); }, "POST",
       "/v1/players/p1/device-info/", false, "", true,
       R"({"reported_at":"2024-01-02T03:04:05Z","health":{"linked":true}})"},
      {"PostJSON sync report",
       [&] {
         return client_.PostJSON(ctx, PlayerPath("p1", "sync-report/"), nlohmann::json::object()).has_value();
       },
       "POST", "/v1/players/p1/sync-report/", false, "", true, "{}"},
  };
  // Only these may appear; the client adds nothing of its own.
  const std::set<std::string> allowed = {"host", "content-length", "authorization", "content-type"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = cloud_.RequestCount();
    EXPECT_TRUE(c.call());
    ASSERT_EQ(cloud_.RequestCount(), before + 1);
    const RecordedRequest r = Last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.has_query, c.has_query);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.Header("Authorization"), c.bearer ? "Bearer tok" : "");
    EXPECT_EQ(r.HasHeader("Authorization"), c.bearer);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.body.empty() ? "" : "application/json");
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.contains(lower)) << name << ": " << value;
    }
  }
}

TEST_F(PlayerAPITest, BaseURLAndToken) {
  Client c = New(cloud_.PlayerAPIBase() + "//", "");
  c.cooldown = &cooldown_;
  EXPECT_EQ(c.base_url, cloud_.PlayerAPIBase());
  ASSERT_TRUE(c.GetPlayer({}, "p1"));
  EXPECT_EQ(Last().path, "/v1/players/p1/");
  EXPECT_FALSE(Last().HasHeader("Authorization"));
  // Only trailing slashes go; nothing else is trimmed.
  EXPECT_EQ(New(" http://x/v1/ ", "t").base_url, " http://x/v1/ ");
}

TEST_F(PlayerAPITest, RepliesAndTheirErrors) {
  const base::Context ctx;
  const std::string device = cloud_.Api("/players/device/");
  cloud_.Script("DELETE", device, {.status = 401, .body = R"({"detail":"Invalid token."})"});
  EXPECT_TRUE(client_.Disconnect(ctx));
  cloud_.Script("DELETE", device, {.status = 200, .body = "{}"});
  EXPECT_TRUE(client_.Disconnect(ctx));
  cloud_.Script("DELETE", device, {.status = 404, .body = R"({"detail":"Not found."})"});
  auto st = client_.Disconnect(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().http_status(), 404);
  EXPECT_EQ(st.error().message(), "Not found.");

  const std::string pending = cloud_.Api("/players/p1/tasks/pending/");
  auto task = client_.GetPendingTask(ctx, "p1");  // nothing queued: 204
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->has_value());
  cloud_.Script("GET", pending, {.status = 200, .body = "null"});
  task = client_.GetPendingTask(ctx, "p1");
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ((*task)->id, "");
  cloud_.Script("GET", pending, {.status = 200, .body = ""});
  EXPECT_FALSE(client_.GetPendingTask(ctx, "p1"));
  cloud_.Script("GET", pending, {.status = 403, .body = R"({"detail":"Forbidden"})"});
  task = client_.GetPendingTask(ctx, "p1");
  ASSERT_FALSE(task);
  EXPECT_EQ(AsAPIError(task.error())->status, 403);

  cloud_.SetPlugins("null");
  auto plugins = client_.GetPlugins(ctx, "p1");
  ASSERT_TRUE(plugins);
  EXPECT_TRUE(plugins->empty());

  cloud_.Script("GET", cloud_.Api("/players/p1/"), {.status = 500, .body = ""});
  auto player = client_.GetPlayer(ctx, "p1");
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().message(), "player api error");
  EXPECT_EQ(AsAPIError(player.error())->status, 500);

  // A 2xx that does not decode is the decoding error, not an APIError.
  cloud_.Script("GET", cloud_.Api("/players/p1/"), {.status = 200, .body = R"({"z":)"});
  player = client_.GetPlayer(ctx, "p1");
  ASSERT_FALSE(player);
  EXPECT_FALSE(AsAPIError(player.error()));
  cloud_.Script("GET", cloud_.Api("/newspaper/p1/posts/w/"), {.status = 200, .body = "<html>"});
  EXPECT_FALSE(client_.GetNewspaperPosts(ctx, "p1", "w", 0));
  // The acknowledgement must be an object; an empty 204 does not decode.
  cloud_.Script("POST", cloud_.Api("/players/p1/tasks/t/ack/"), {.status = 204});
  EXPECT_FALSE(client_.AckTask(ctx, "p1", "t", "done", nlohmann::json::object()));
  // Operations without a reply record take any 2xx body.
  cloud_.Script("POST", cloud_.Api("/players/p1/on-air/"), {.status = 200, .body = "not json"});
  EXPECT_TRUE(client_.PostOnAir(ctx, "p1", "m", "image"));
}

TEST_F(PlayerAPITest, CooldownHoldsEveryOperationBack) {
  const base::Context ctx;
  cloud_.Script(
      "GET", cloud_.Api("/players/p1/"),
      {.status = 429, .body = R"({"detail":"Too many requests"})", .headers = {{"Retry-After", "120"}}});
  auto player = client_.GetPlayer(ctx, "p1");
  ASSERT_FALSE(player);
  EXPECT_TRUE(IsRateLimited(player.error()));
  EXPECT_EQ(player.error().message(), "Too many requests");
  EXPECT_EQ(cooldown_.Remaining(), 120s);

  const std::size_t sent = cloud_.RequestCount();
  const std::vector<std::function<base::Status()>> calls = {
      [&] { return Drop(client_.Connect(ctx, "c", "d")); },
      [&] { return Drop(client_.Disconnect(ctx)); },
      [&] { return Drop(client_.GetPlayer(ctx, "p1")); },
      [&] { return Drop(client_.GetPlaylist(ctx, "p1", "")); },
      [&] { return Drop(client_.GetNewspaperPosts(ctx, "p1", "w", 1)); },
      [&] { return Drop(client_.PostOnAir(ctx, "p1", "m", "t")); },
      [&] { return Drop(client_.PostSlotAttemptEnd(ctx, "p1", "win")); },
      [&] { return Drop(client_.GetPlugins(ctx, "p1")); },
      [&] { return Drop(client_.GetPendingTask(ctx, "p1")); },
      [&] { return Drop(client_.AckTask(ctx, "p1", "t", "done", {})); },
      [&] { return Drop(client_.PostJSON(ctx, "/x/", nlohmann::json::object())); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto st = calls[i]();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().message(), "rate limited (client cooldown)") << i;
    EXPECT_EQ(st.error().http_status(), 429) << i;
  }
  EXPECT_EQ(cloud_.RequestCount(), sent);

  clock_.Advance(120s);
  ASSERT_TRUE(client_.GetPlayer(ctx, "p1"));
  EXPECT_EQ(cloud_.RequestCount(), sent + 1);
  EXPECT_EQ(cooldown_.Backoff(), 30s);  // the first success after the cooldown resets it
}

// No reply is read into memory beyond what its operation carries: a body that never ends, on a
// success or an error status, fails the operation with the cap in its text, and the cooldown hears
// nothing of it.
TEST_F(PlayerAPITest, EveryReplyIsReadUpToTheCapOfItsOperation) {
  base::Context ctx;
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    std::string method, path;
    std::size_t cap;
  };
  const std::vector<Case> cases = {
      {"player", [&] { return Drop(client_.GetPlayer(ctx, "p1")); }, "GET", "/players/p1/", 4 << 20},
      {"connect", [&] { return Drop(client_.Connect(ctx, "1", "dev")); }, "POST", "/players/device/", 4 << 20},
      {"playlist", [&] { return Drop(client_.GetPlaylist(ctx, "p1", "")); }, "GET", "/playlists/p1/", 8 << 20},
      {"newspaper", [&] { return Drop(client_.GetNewspaperPosts(ctx, "p1", "w", 0)); }, "GET",
       "/newspaper/p1/posts/w/", 8 << 20},
      {"plugins", [&] { return Drop(client_.GetPlugins(ctx, "p1")); }, "GET", "/players/p1/plugins/", 1 << 20},
      {"task", [&] { return Drop(client_.GetPendingTask(ctx, "p1")); }, "GET", "/players/p1/tasks/pending/",
       1 << 20},
      {"ack", [&] { return Drop(client_.AckTask(ctx, "p1", "t", "done", nlohmann::json::object())); }, "POST",
       "/players/p1/tasks/t/ack/", 1 << 20},
      {"unbind", [&] { return client_.Disconnect(ctx); }, "DELETE", "/players/device/", 1 << 20},
      {"report", [&] { return client_.PostJSON(ctx, "/players/p1/sync-report/", nlohmann::json::object()); },
       "POST", "/players/p1/sync-report/", 1 << 20},
  };
  for (int status : {200, 500}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      // About 16 MB a second for at most 5 s, so a client without a cap fails here instead of
      // filling the machine's memory.
      cloud_.Script(c.method, cloud_.Api(c.path),
                    {.status = status, .body = std::string(64 * 1024, ' '), .endless = true, .pace = 4ms});
      base::ContextWithCancel bounded = base::WithTimeout(base::Background(), 5s);
      ctx = bounded.ctx;
      auto st = c.call();
      bounded.cancel();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().ends_with(fmt::format(": reply body too large (over {} bytes)", c.cap)))
          << st.error().message();
      EXPECT_EQ(st.error().http_status(), 0);
    }
  }
  EXPECT_EQ(cooldown_.Backoff(), 30s);
  EXPECT_FALSE(cooldown_.Active());

  ctx = base::Background();
  // Up to its cap a reply is taken whole: a playlist far longer than the default cap.
  nlohmann::json big = {{"id", "PL"}, {"media_objects", nlohmann::json::array()}};
  for (int i = 0; i < 20000; ++i)
    big["media_objects"].push_back({{"id", fmt::format("mo-{}", i)}, {"type", "image"}, {"name", std::string(200, 'n')}});
  const std::string text = big.dump();
  ASSERT_GT(text.size(), 2u << 20);
  cloud_.Script("GET", cloud_.Api("/playlists/p1/"), {.body = text});
  auto playlist = client_.GetPlaylist(ctx, "p1", "");
  ASSERT_TRUE(playlist) << playlist.error().message();
  EXPECT_EQ(playlist->media_objects.size(), 20000u);
}

TEST_F(PlayerAPITest, TransportFailuresAreUnchangedAndLeaveTheCooldownAlone) {
  cloud_.Stop();
  auto player = client_.GetPlayer({}, "p1");
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().http_status(), 0);
  EXPECT_TRUE(player.error().message().starts_with("Get \"" + cloud_.PlayerAPIBase() + "/players/p1/\": "));
  EXPECT_FALSE(cooldown_.Active());
  EXPECT_EQ(cooldown_.Backoff(), 30s);
}

// A request that its caller cancels in the middle of the reply's body (the service stopping) ends
// as canceled: the status that came is no error of the cloud's, and the part of the body that came
// is never decoded.
TEST_F(PlayerAPITest, ARequestCanceledInTheMiddleOfItsReplyIsCanceled) {
  struct Case {
    const char* name;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"head only", 200, ""},
      {"half a record", 200, R"({"id": "p1", "name": "Lo)"},
      {"half an error", 500, R"({"detail": "sorry, )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReply peer(c.status, c.body_start);
    Client client = New(peer.URL(), "tok");
    client.cooldown = &cooldown_;
    base::ContextWithCancel call = base::WithCancel(base::Background());
    std::optional<base::Result<Player>> got;
    std::thread caller([&] { got = client.GetPlayer(call.ctx, "p1"); });
    const bool delivered = peer.HeadTaken();
    call.cancel();
    caller.join();
    ASSERT_TRUE(delivered);
    ASSERT_FALSE(*got);
    const base::Error& err = got->error();
    EXPECT_TRUE(err.Is(base::ErrorKind::kCanceled)) << err.message();
    EXPECT_EQ(err.message(), "Get \"" + peer.URL() + "/players/p1/\": context canceled");
    EXPECT_EQ(err.http_status(), 0);
  }
}

}  // namespace
}  // namespace orvek::playerapi
