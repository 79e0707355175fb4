// Deeply nested JSON end to end: the service program against a fake player API that answers with
// documents nested far deeper than any real one, and a data folder holding such a state file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTooDeep = "json nested deeper than 64 levels";

class NestingEndToEnd : public LinkedService {
 protected:
  NestingEndToEnd() : LinkedService("nesting-e2e") {}

  std::size_t LogCount(std::string_view text) const {
    const std::string log = ServiceLog();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The cloud still holds the task for a service that comes back: refused the same way, and the
  // service stays up and acknowledges nothing.
  void MeetsTheTaskAgainAfterARestart(const std::string& task, const std::string& task_error) {
    cloud_.PushTask(task);
    StartService();
    ASSERT_TRUE(Eventually([&] { return LogCount(task_error) == 2; })) << ServiceLog();
    EXPECT_EQ(Health(port_), "ok");
    Stop();
    EXPECT_TRUE(cloud_.Acks().empty());
  }
};

std::string Arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A playlist whose media objects nest `depth` playlists deep.
std::string NestedPlaylist(std::size_t depth) {
  std::string out = R"({"id": "PL", "media_objects": [)";
  for (std::size_t i = 0; i < depth; ++i) out += R"({"type": "playlist", "media_objects": [)";
  for (std::size_t i = 0; i < depth; ++i) out += "]}";
  return out + "]}";
}

// The playlist reply nests 10,000 playlists deep and the plan an older version stored holds an item
// configuration nested 100,000 deep: both are refused, nothing is stored and the service stays up.
TEST_F(NestingEndToEnd, ADeepPlaylistAndADeepStoredPlanAreRefused) {
  const fs::path plan = root_.data() / "state" / "plan.json";
  fs::create_directories(plan.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(
      plan,
      R"({"version": 4, "playerId": "p-1", "playlistId": "PL", "items": [{"index": 0, "mediaObjectId": "mo",
      "type": "image", "localPath": "/nowhere.png", "config": {"a": )" +
          Arrays(100000) + "}}]}"));
  cloud_.SetPlaylist("PL", NestedPlaylist(10000));
  StartService();

  // The stored plan is refused at load like any plan that does not decode: moved aside, and an
  // empty plan in its place.
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/plan");
  ASSERT_TRUE(res) << ServiceLog();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.find("nowhere"), std::string::npos) << res->body;
  bool quarantined = false;
  for (const auto& entry : fs::directory_iterator(plan.parent_path()))
    quarantined |= entry.path().filename().string().starts_with("plan.json.corrupt-");
  EXPECT_TRUE(quarantined);

  ASSERT_TRUE(Eventually([&] {
    return LogCount(std::string("sync: playlist: ") + std::string(kTooDeep)) > 0;
  })) << ServiceLog();
  // No desired list was stored from the playlist.
  EXPECT_EQ(base::ReadFile(root_.data() / "state" / "desired.json").value_or("").find("nestedItems"),
            std::string::npos);
  EXPECT_EQ(Health(port_), "ok");
  Stop();
}

// A pending task, the plug-in list and the newspaper posts each nested far too deep: each call
// fails with the nesting error, nothing is acknowledged or stored, and a service started again on
// the same data folder meets the same task the same way.
TEST_F(NestingEndToEnd, DeepTaskPluginAndNewspaperRepliesAreRefused) {
  cloud_.SetPlaylist(
      "PL",
      R"({"id": "PL", "media_objects": [{"id": "mo-n", "type": "newspaper", "config": {"widgetId": "w1"}}]})");
  cloud_.SetNewspaperPosts(R"({"data": )" + Arrays(70000) + "}");
  cloud_.SetPlugins(R"([{"system_name": "meter_energy", "name": "Meter", "is_active": true, "config": )" +
                    Arrays(150000) + "}]");
  const std::string task =
      R"({"id": "t-deep", "kind": "ingest.upload", "payload": {"packages": )" + Arrays(70000) + "}}";
  cloud_.PushTask(task);
  StartService();

  const std::string task_error = "sync: player tasks: get pending task: " + std::string(kTooDeep);
  ASSERT_TRUE(Eventually([&] {
    return LogCount(task_error) == 1 && LogCount("sync: plugins: " + std::string(kTooDeep)) > 0 &&
           LogCount("file-manager: newspaper w1: " + std::string(kTooDeep)) > 0;
  })) << ServiceLog();
  EXPECT_EQ(Health(port_), "ok");
  Stop();
  EXPECT_TRUE(cloud_.Acks().empty());
  EXPECT_EQ(base::ReadFile(root_.data() / "state" / "plugins.json").value_or("").find("meter_energy"),
            std::string::npos);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_.data() / "cache" / "newspaper", ec), end; !ec && it != end;
       it.increment(ec))
    EXPECT_NE(it->path().filename(), "posts.json") << it->path();

  MeetsTheTaskAgainAfterARestart(task, task_error);
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A byte order mark, which the parser skips, in front of a deep playlist and a deep task: both are
// refused like any deep reply, nothing is stored or acknowledged, and a service started again on the
// same data folder stays up while the cloud keeps serving the task.
TEST_F(NestingEndToEnd, AByteOrderMarkHidesNoNesting) {
  cloud_.SetPlaylist("PL", std::string(kBom) + NestedPlaylist(10000));
  const std::string task = std::string(kBom) +
                           R"({"id": "t-bom", "kind": "ingest.upload", "payload": {"packages": )" +
                           Arrays(70000) + "}}";
  cloud_.PushTask(task);
  StartService();

  const std::string playlist_error = "sync: playlist: " + std::string(kTooDeep);
  const std::string task_error = "sync: player tasks: get pending task: " + std::string(kTooDeep);
  // The task is claimed only by a cycle whose playlist step went through: the next playlist is sound.
  ASSERT_TRUE(Eventually([&] { return LogCount(playlist_error) > 0; })) << ServiceLog();
  cloud_.SetPlaylist("PL", std::string(kBom) + R"({"id": "PL", "media_objects": [{"id": "mo-s", "type": "stream",
      "config": {"stream": "rtsp://cam/1"}}]})");
  ASSERT_TRUE(Eventually([&] { return LogCount(task_error) == 1; }, 90s)) << ServiceLog();
  EXPECT_EQ(Health(port_), "ok");
  // The sound playlist behind its byte order mark is taken.
  ASSERT_TRUE(Eventually([&] {
    return base::ReadFile(root_.data() / "state" / "desired.json").value_or("").find("mo-s") != std::string::npos;
  })) << ServiceLog();
  Stop();
  EXPECT_TRUE(cloud_.Acks().empty());

  MeetsTheTaskAgainAfterARestart(task, task_error);
  EXPECT_EQ(base::ReadFile(root_.data() / "state" / "desired.json").value_or("").find("nestedItems"),
            std::string::npos);
}

// The same for the newspaper posts and the plug-in list behind a byte order mark: refused, nothing
// stored, and the plug-ins of a sound list behind one keep their configuration as sent.
TEST_F(NestingEndToEnd, AByteOrderMarkHidesNoNestingInPostsOrPlugins) {
  cloud_.SetPlaylist("PL", std::string(kBom) +
                               R"({"id": "PL", "media_objects": [{"id": "mo-n", "type": "newspaper",
                                   "config": {"widgetId": "w1"}}]})");
  cloud_.SetNewspaperPosts(std::string(kBom) + R"({"data": )" + Arrays(70000) + "}");
  cloud_.SetPlugins(std::string(kBom) + R"([{"system_name": "meter_energy", "name": "Meter", "is_active": true,
      "config": )" + Arrays(150000) + "}]");
  StartService();
  ASSERT_TRUE(Eventually([&] {
    return LogCount("sync: plugins: " + std::string(kTooDeep)) > 0 &&
           LogCount("file-manager: newspaper w1: " + std::string(kTooDeep)) > 0;
  })) << ServiceLog();
  EXPECT_EQ(Health(port_), "ok");
  EXPECT_EQ(base::ReadFile(root_.data() / "state" / "plugins.json").value_or("").find("meter_energy"),
            std::string::npos);

  cloud_.SetPlugins(std::string(kBom) + R"([{"system_name": "site_sound", "name": "B", "is_active": true,
      "config": {"a": [1, 2]}}])");
  ASSERT_TRUE(Eventually([&] {
    const std::string stored = base::ReadFile(root_.data() / "state" / "plugins.json").value_or("");
    return stored.find("site_sound") != std::string::npos && stored.find(R"("a")") != std::string::npos;
  }, 90s)) << base::ReadFile(root_.data() / "state" / "plugins.json").value_or("");
  Stop();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_.data() / "cache" / "newspaper", ec), end; !ec && it != end;
       it.increment(ec))
    EXPECT_NE(it->path().filename(), "posts.json") << it->path();
}

}  // namespace
}  // namespace orvek::cli

