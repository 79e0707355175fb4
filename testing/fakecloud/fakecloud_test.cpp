#include "fakecloud/fakecloud.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpclient/httpclient.h"
#include "support/child_process.h"

namespace orvek::fakecloud {

// One exchange with the fake (hub_test.cpp uses it too).
httpclient::Response Call(httpclient::Request req) {
  auto res = httpclient::Client({.timeout = std::chrono::seconds(10)}).Do(base::Background(), req);
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : httpclient::Response{};
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Gzip(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(FakeCloud, JournalScriptsAndDefaults) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  cloud.SetToken("tok");

  // The journal keeps the path as the client encoded it and the empty query of a bare "?".
  auto res = Call({.url = cloud.PlayerAPIBase() + "/newspaper/p%2F1/posts/w/?",
                   .headers = {{"Authorization", "Bearer tok"}}});
  EXPECT_EQ(res.status, 200);
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/newspaper/p%2F1/posts/w/");
  EXPECT_TRUE(reqs[0].has_query);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");

  // A wrong token is refused; scripts come before the defaults, in order, and run out.
  EXPECT_EQ(Call({.url = cloud.PlayerAPIBase() + "/players/p1/"}).status, 401);
  cloud.Script("GET", cloud.Api("/players/p1/"), {.status = 429, .headers = {{"Retry-After", "5"}}}, 2);
  cloud.Script("*", "*", {.status = 503, .body = "down"});
  const httpclient::Request get_player{.url = cloud.PlayerAPIBase() + "/players/p1/",
                                       .headers = {{"Authorization", "Bearer tok"}}};
  res = Call(get_player);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.HeaderValue("Retry-After"), "5");
  EXPECT_EQ(Call(get_player).status, 429);
  EXPECT_EQ(Call(get_player).status, 503);
  res = Call(get_player);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body)["id"], "p1");

  // Tasks are handed out once each, then 204; acks are kept and answered with an object.
  cloud.PushTask(R"({"id":"t1","kind":"ingest.upload"})");
  EXPECT_EQ(Call({.url = cloud.PlayerAPIBase() + "/players/p1/tasks/pending/",
                  .headers = {{"Authorization", "Bearer tok"}}})
                .body,
            R"({"id":"t1","kind":"ingest.upload"})");
  EXPECT_EQ(Call({.url = cloud.PlayerAPIBase() + "/players/p1/tasks/pending/",
                  .headers = {{"Authorization", "Bearer tok"}}})
                .status,
            204);
  res = Call({.method = "POST",
              .url = cloud.PlayerAPIBase() + "/players/p1/tasks/t1/ack/",
              .headers = {{"Authorization", "Bearer tok"}},
              .body = R"({"detail":{},"result":"done"})"});
  EXPECT_EQ(json::parse(res.body), json::parse(R"({"id":"t1","status":"acked","ack_result":"done"})"));
  ASSERT_EQ(cloud.Acks().size(), 1u);
  EXPECT_EQ(cloud.Acks()[0].task_id, "t1");

  // Binding by code needs no token.
  cloud.AddBindCode("123456", R"({"id":"p9","name":"Bound"})");
  res = Call({.method = "POST",
              .url = cloud.PlayerAPIBase() + "/players/device/",
              .body = R"({"code":"123456","token":"d"})"});
  EXPECT_EQ(res.status, 200);
  res = Call({.method = "POST",
              .url = cloud.PlayerAPIBase() + "/players/device/",
              .body = R"({"code":"000","token":"d"})"});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json::parse(res.body)["detail"], "Код недоступен");
}

TEST(FakeCloud, IngestDecodesGzipLines) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  auto res = Call({.method = "POST",
                   .url = cloud.PlayerAPIBase() + "/ingest/p1/",
                   .multipart = {{.name = "manifest", .data = R"({"package":"logs"})"},
                                 {.name = "payload",
                                  .data = Gzip("{\"a\":1}\n{\"b\":2}\n"),
                                  .filename = "logs__x.ndjson.gz",
                                  .content_type = "application/octet-stream"}}});
  EXPECT_EQ(res.status, 200);
  auto batches = cloud.IngestBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].player_id, "p1");
  EXPECT_EQ(batches[0].manifest, R"({"package":"logs"})");
  EXPECT_EQ(batches[0].filename, "logs__x.ndjson.gz");
  EXPECT_EQ(batches[0].lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  ASSERT_EQ(cloud.Requests().at(0).parts.size(), 2u);
  EXPECT_EQ(cloud.Requests()[0].parts[0].name, "manifest");

  // Without a payload part the upload is refused.
  res = Call({.method = "POST",
              .url = cloud.PlayerAPIBase() + "/ingest/p1/",
              .multipart = {{.name = "manifest", .data = "{}"}}});
  EXPECT_EQ(res.status, 400);
}

TEST(FakeCloud, StandaloneProgramIsDrivenThroughControlRoutes) {
  const std::filesystem::path port_file =
      std::filesystem::temp_directory_path() / ("orvek-fakecloud-port-" + std::to_string(::getpid()));
  std::filesystem::remove(port_file);
  // The file storage: one file with every byte value, and one in a folder below it.
  const std::filesystem::path files =
      std::filesystem::temp_directory_path() / ("orvek-fakecloud-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(files / "sub");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::ofstream(files / "all.png", std::ios::binary) << bytes;
  std::ofstream(files / "sub" / "inner.png") << "below";
  std::string error;
  const pid_t pid =
      SpawnChild({.program = FAKECLOUD_PROGRAM,
                  .args = {"-port-file", port_file.string(), "-prefix", "/api", "-files", files.string()}},
                 &error);
  ASSERT_GT(pid, 0) << error;
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream(port_file) >> port;
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(
      Call({.method = "POST",
            .url = base + "/__control/script",
            .body = R"({"method":"GET","path":"/api/players/p1/","status":500,"body":{"detail":"boom"}})"})
          .status,
      200);
  auto res = Call({.url = base + "/api/players/p1/"});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body)["detail"], "boom");
  res = Call({.url = base + "/__control/requests"});
  auto journal = json::parse(res.body);
  ASSERT_EQ(journal.size(), 1u);  // control calls are not journaled
  EXPECT_EQ(journal[0]["path"], "/api/players/p1/");

  // The devices hub: a session completed through the control routes, and the screen socket.
  auto created = json::parse(
      Call({.method = "POST", .url = base + "/api/pairing/sessions", .body = R"({"device_token":"d"})"})
          .body);
  EXPECT_EQ(Call({.method = "POST",
                  .url = base + "/__control/hub/sessions/latest/complete",
                  .body = R"({"player_id":"p9"})"})
                .status,
            200);
  auto sessions = json::parse(Call({.url = base + "/__control/hub/sessions"}).body);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], created["session_id"]);
  EXPECT_EQ(sessions[0]["status"], "completed");
  EXPECT_EQ(sessions[0]["fields"], json({{"player_id", "p9"}}));
  auto ws = json::parse(Call({.url = base + "/__control/hub/ws"}).body);
  EXPECT_EQ(ws["url"], "ws://127.0.0.1:" + std::to_string(ws["port"].get<int>()) + "/ws");
  EXPECT_EQ(json::parse(Call({.method = "POST",
                              .url = base + "/__control/hub/ws/push",
                              .body = R"({"message":{"type":"emoji","emoji":"x"}})"})
                            .body)["sent"],
            0);
  EXPECT_EQ(Call({.url = base + "/__control/hub/ws/connections"}).body, "[]");

  res = Call({.url = base + "/files/all.png"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, bytes);
  for (const char* refused : {"/files/sub/inner.png", "/files/sub", "/files/missing.png", "/files/"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(Call({.url = base + refused}).status, 404);
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove(port_file);
  std::filesystem::remove_all(files);
}

}  // namespace
}  // namespace orvek::fakecloud
