// A player that heals from damaged files on its own disk, end to end: the service program (a
// non-production copy) with a linked configuration against the fake player API, media storage and
// devices hub, while the test cuts, overwrites or pins files of its data folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/file_identity.h"
#include "base/timestamp.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class DamagedFilesEndToEnd : public LinkedService {
 protected:
  DamagedFilesEndToEnd() : LinkedService("damaged-e2e") {}

  void SetPlaylist(const std::vector<std::string>& ids) {
    json objects = json::array();
    for (const auto& id : ids) {
      objects.push_back(
          {{"id", "mo-" + id},
           {"type", "image"},
           {"duration", 5},
           {"media",
            {{"id", id}, {"minio_url", media_.URL("/m/" + id + ".png")}, {"mime_type", "image/png"}}}});
    }
    cloud_.SetPlaylist("PL", json({{"id", "PL"}, {"media_objects", objects}}).dump());
  }

  // The body of a 200 answer to GET `path` of the local API; nothing otherwise.
  std::optional<std::string> Body(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    auto res = client.Get(path);
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  // Member `key` of the JSON object GET `path` answers; null when there is none.
  json Member(const std::string& path, const char* key) const {
    const json j = Get(path);
    return j.is_object() && j.contains(key) ? j[key] : json();
  }

  std::vector<json> Reports() const {
    std::vector<json> out;
    for (const auto& r : cloud_.RequestsTo("POST", cloud_.Api("/players/p-1/sync-report/")))
      out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }

  fs::path Data(std::string_view rel) const { return root_.data() / rel; }
  // Names in the folder of `rel` that begin with the name of `rel` and ".corrupt-".
  std::vector<fs::path> SetAside(std::string_view rel) const {
    const fs::path target = Data(rel);
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(target.parent_path()))
      if (e.path().filename().string().starts_with(target.filename().string() + ".corrupt-"))
        out.push_back(e.path());
    return out;
  }

  fakecloud::FakeCloud* hub_ = setup_.hub();
};

// A cached file cut under the playing service, or overwritten with other bytes while it is stopped,
// is fetched again and served whole; the mismatch is said in the log.
TEST_F(DamagedFilesEndToEnd, ACutCachedFileIsFetchedAgainAndServedWhole) {
  const std::string image = RandomBytes(3000000, 1);
  media_.AddFile("/m/m-a.png", image);
  SetPlaylist({"m-a"});
  // The whole image at the media route; asked only once the cached file has its size again.
  const fs::path cached = Data("cache/media/m-a.png");
  auto served_whole = [&] {
    std::error_code ec;
    return fs::file_size(cached, ec) == image.size() && Body("/media/m-a.png") == image;
  };
  StartService();
  ASSERT_TRUE(Eventually(served_whole, 120s)) << ServiceLog();

  fs::resize_file(cached, 1000);
  ASSERT_TRUE(Eventually(served_whole, 120s)) << "still " << fs::file_size(cached) << " bytes\n"
                                              << ServiceLog();
  EXPECT_NE(ServiceLog().find("file-manager: cached m-a.png is 1000 bytes, its download ended with 3000000: "
                              "fetching it again"),
            std::string::npos)
      << ServiceLog();
  Stop();

  // The length is kept across a restart.
  ASSERT_TRUE(base::WriteFileAtomic(cached, RandomBytes(5000, 2)));
  StartService();
  ASSERT_TRUE(Eventually(served_whole, 120s)) << ServiceLog();
  EXPECT_NE(ServiceLog().find("file-manager: cached m-a.png is 5000 bytes"), std::string::npos)
      << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return Member("/state", "inventoryOk") == true; }, 60s));
  Stop();
}

// config.json cut to its first 99 bytes comes back from the copy kept at its last save: the player
// stays linked and keeps syncing.
TEST_F(DamagedFilesEndToEnd, ACutConfigurationComesBackFromItsLastGoodCopy) {
  const std::string good = base::ReadFile(Data("config.json")).value_or("");
  ASSERT_EQ(base::ReadFile(Data("config.json.last-good")).value_or(""), good);
  fs::resize_file(Data("config.json"), 99);
  StartService();
  const json pub = Get("/config/public");
  ASSERT_TRUE(pub.is_object()) << ServiceLog();
  EXPECT_EQ(pub["linked"], true);
  EXPECT_EQ(pub["playerId"], "p-1");
  EXPECT_EQ(base::ReadFile(Data("config.json")).value_or(""), good);
  EXPECT_NE(ServiceLog().find("does not decode; restored from its last good copy"), std::string::npos)
      << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return !Reports().empty(); }, 90s)) << "the player syncs again\n"
                                                                   << ServiceLog();
  EXPECT_EQ(SetAside("config.json").size(), 1u);
  Stop();
  EXPECT_EQ(ServiceLog().find("tok-e2e"), std::string::npos) << "the token went into the log";
}

// With no good copy to come back from, the cut file strands the player until the operator pairs it
// again: the completed pairing sets the damaged file aside and links the player.
TEST_F(DamagedFilesEndToEnd, WithoutAGoodCopyACompletedPairingLinksThePlayer) {
  fs::resize_file(Data("config.json"), 99);
  fs::remove(Data("config.json.last-good"));
  StartService();
  EXPECT_TRUE(Get("/config/public").is_null()) << "an undecodable configuration is not served";
  ASSERT_TRUE(hub_->WaitForPairingSessions(1)) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return Member("/pairing/status", "state") == "pending"; }, 30s));
  ASSERT_TRUE(hub_->CompletePairing("latest", json({{"project_domain", "example.test"},
                                                    {"player_api_base_url", cloud_.PlayerAPIBase() + "/"},
                                                    {"player_id", "p-1"},
                                                    {"player_name", "Hall"},
                                                    {"player_token", "tok-e2e"}})
                                                  .dump()));
  ASSERT_TRUE(Eventually([&] { return Member("/config/public", "linked") == true; }, 30s))
      << Get("/pairing/status").dump() << "\n"
      << ServiceLog();
  EXPECT_NE(Member("/pairing/status", "state"), "failed");
  EXPECT_EQ(Member("/config/public", "playerId"), "p-1");
  ASSERT_EQ(SetAside("config.json").size(), 1u);
  EXPECT_EQ(fs::file_size(SetAside("config.json")[0]), 99u);
  EXPECT_NE(ServiceLog().find("does not decode and has no good copy; a new link replaces it"),
            std::string::npos)
      << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return !Reports().empty(); }, 90s)) << ServiceLog();
  Stop();
}

// A garbage plug-in catalogue is replaced by the cloud's list at the next sync, and damaged state
// files are named in the service log (an unlinked player sends the cloud nothing), with the
// damaged file's bytes escaped.
TEST_F(DamagedFilesEndToEnd, DamagedStateFilesAreReplacedAndNamedInTheServiceLog) {
  ASSERT_TRUE(base::WriteFileAtomic(Data("state/plugins.json"), RandomBytes(300, 3)));
  ASSERT_TRUE(base::WriteFileAtomic(Data("state/desired.json"), "{\"playerId\": \"\xff\xfe\x1b[2J\"  "));
  cloud_.SetPlugins(
      R"([{"system_name": "brightness_filter", "name": "Dimmer", "config": {"intervals": []}}])");
  SetPlaylist({});
  StartService();
  ASSERT_TRUE(
      Eventually([&] { return Get("/plugins/active").dump().find("Dimmer") != std::string::npos; }, 90s))
      << ServiceLog();
  Stop();
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("[state] corrupt state file quarantined path=" + Data("state/plugins.json").string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[desired] corrupt state file quarantined path=" + Data("state/desired.json").string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sync: plugins updated (1 active)"), std::string::npos) << log;
  EXPECT_EQ(log.find("sync: plugins: "), std::string::npos) << log;
  EXPECT_EQ(log.find("\xff"), std::string::npos) << "raw bytes of a damaged file in the log";
  EXPECT_EQ(log.find("\x1b"), std::string::npos) << "raw bytes of a damaged file in the log";
  EXPECT_EQ(SetAside("state/plugins.json").size(), 1u);
}

// plan.json pinned by a read-only bind mount, so the content reconcile can't replace it with the plan
// of a changed playlist: the older plan goes on playing (planOk holds), and the failure shows in
// /state and in the very next report.
class PinnedPlan : public DamagedFilesEndToEnd {
 protected:
  void TearDown() override {
    if (service_) service_.reset();
    if (pinned_) ::umount2(Data("state/plan.json").c_str(), MNT_DETACH);
  }
  bool pinned_ = false;
};

TEST_F(PinnedPlan, AFailedPlanSaveShowsInStateAndTheReportAtOnce) {
  media_.AddFile("/m/m-a.png", "picture a");
  SetPlaylist({"m-a"});
  StartService();
  ASSERT_TRUE(Eventually([&] { return Member("/state", "planOk") == true && !Reports().empty(); }, 90s))
      << ServiceLog();
  EXPECT_EQ(Reports().back()["health"]["plan_ok"], true);

  // The plan's bytes stay readable at its name, but nothing can be renamed over it.
  const fs::path pin = root_.dir() / "pinned-plan.json";
  ASSERT_TRUE(base::WriteFileAtomic(pin, base::ReadFile(Data("state/plan.json")).value_or("")));
  const std::string target = Data("state/plan.json").string();
  if (::mount(pin.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    // Only a machine that denies the mount is a reason to skip; any other failure is the test's.
    const int err = errno;
    ASSERT_TRUE(err == EPERM || err == EACCES) << "mount: " << std::strerror(err);
    GTEST_SKIP() << "this machine can't mount over a file for the test (" << std::strerror(err)
                 << "); the failed save is covered by the plan, state route and sync report unit tests";
  }
  pinned_ = true;
  ASSERT_EQ(::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  // A plan the same as the one on disk is not written at all: the playlist changes, so it must be.
  media_.AddFile("/m/m-b.png", "picture b");
  SetPlaylist({"m-a", "m-b"});

  json state;
  ASSERT_TRUE(Eventually(
      [&] {
        state = Get("/state");
        return state.is_object() && state["malfunction"].is_string();
      },
      90s))
      << ServiceLog();
  EXPECT_TRUE(state["malfunction"].get<std::string>().starts_with("save plan: ")) << state.dump();
  EXPECT_EQ(state["planOk"], true) << "the older plan plays on";
  const std::size_t before = Reports().size();
  ASSERT_TRUE(Eventually([&] { return Reports().size() > before; }, 90s)) << ServiceLog();
  EXPECT_EQ(Reports()[before]["health"]["plan_ok"], false) << Reports()[before].dump();

  // Room again: the next pass saves the plan, and both say so.
  ASSERT_EQ(::umount2(target.c_str(), MNT_DETACH), 0);
  pinned_ = false;
  ASSERT_TRUE(
      Eventually([&] { return Get("/state").is_object() && Member("/state", "malfunction").is_null(); }, 90s))
      << ServiceLog();
  const std::size_t healed = Reports().size();
  ASSERT_TRUE(Eventually([&] { return Reports().size() > healed; }, 90s));
  EXPECT_EQ(Reports()[healed]["health"]["plan_ok"], true);
  Stop();
}

// The state folder refuses writes (a disk remounted read-only after errors, here a read-only bind
// mount over it): the playlist can't be stored, and the cloud hears so in that cycle's report
// instead of holding on to the last healthy one.
class ReadOnlyState : public DamagedFilesEndToEnd {
 protected:
  void TearDown() override {
    if (service_) service_.reset();
    if (mounted_) ::umount2(Data("state").c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(ReadOnlyState, AStateFolderThatRefusesWritesShowsInTheReport) {
  media_.AddFile("/m/m-a.png", "picture a");
  SetPlaylist({"m-a"});
  fs::create_directories(Data("state"));
  const std::string state = Data("state").string();
  if (::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    // Only a machine that denies the mount is a reason to skip; any other failure is the test's.
    const int err = errno;
    ASSERT_TRUE(err == EPERM || err == EACCES) << "mount: " << std::strerror(err);
    GTEST_SKIP() << "this machine can't mount over a folder for the test (" << std::strerror(err)
                 << "); the report after a failed save is covered by the sync cycle unit tests";
  }
  mounted_ = true;
  ASSERT_EQ(::mount(nullptr, state.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  StartService();
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }, 90s)) << service_->Err();
  const json report = Reports()[0];
  EXPECT_EQ(report["health"]["linked"], true) << report.dump();
  EXPECT_EQ(report["health"]["plan_ok"], false) << report.dump();
  EXPECT_EQ(report["health"]["inventory_ok"], false) << report.dump();
  EXPECT_FALSE(fs::exists(Data("state/desired.json")));
  // The service log can't be opened there either: its lines went to standard error.
  EXPECT_NE(service_->Err().find("sync: playlist: "), std::string::npos) << service_->Err();
  Stop();
}

// The data folder on a small disk of its own stops taking the player's writes while its playlist
// stays the same, so nothing of the sync cycle's own needs writing: first it turns read-only (a
// read-only bind mount over it), then, writable again, it fills up. Each time /state names the write
// that failed and the next report says plan_ok and inventory_ok false; once writes succeed again
// both are healthy again. The plan and the content list are never written meanwhile.
class RefusedWrites : public OnSmallDisk<DamagedFilesEndToEnd> {
 protected:
  void TearDown() override {
    if (service_) service_.reset();
    if (read_only_) ::umount2(Data("").c_str(), MNT_DETACH);
    OnSmallDisk<DamagedFilesEndToEnd>::TearDown();
  }
  // Makes the data folder read-only under the running service: new files can't be made there,
  // while the files it holds open stay as they were.
  void MakeReadOnly() {
    const std::string data = root_.data().string();
    ASSERT_EQ(::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    read_only_ = true;
    ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  void MakeWritable() {
    ASSERT_EQ(::umount2(root_.data().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    read_only_ = false;
  }
  // Takes every byte the disk has left (the last write takes what is left of its block).
  void Fill() {
    const int fd = ::open(Data("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(1 << 20, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
  }
  // /state once `done` holds for it.
  json StateWhen(const std::function<bool(const json&)>& done) const {
    json state;
    EXPECT_TRUE(Eventually(
        [&] {
          state = Get("/state");
          return state.is_object() && done(state);
        },
        60s))
        << state.dump() << "\n"
        << ServiceLog();
    return state;
  }
  // The first report built after `t` (to the second it carries); null when none comes.
  json ReportAfter(std::chrono::system_clock::time_point t) const {
    json found;
    Eventually(
        [&] {
          for (const json& r : Reports()) {
            auto at = base::ParseRFC3339(r.value("reported_at", ""));
            if (at && at->time() > t) {
              found = r;
              return true;
            }
          }
          return false;
        },
        90s);
    return found;
  }
  static bool Healthy(const json& report) {
    return report.is_object() && report["health"]["plan_ok"] == true && report["health"]["inventory_ok"] == true;
  }
  static bool Refused(const json& report) {
    return report.is_object() && report["health"]["plan_ok"] == false &&
           report["health"]["inventory_ok"] == false;
  }

  bool read_only_ = false;
};

TEST_F(RefusedWrites, AFolderThatStopsTakingWritesShowsUntilItTakesThemAgain) {
  media_.AddFile("/m/m-a.png", "picture a");
  SetPlaylist({"m-a"});
  StartService();
  StateWhen([](const json& s) { return s["planOk"] == true && s["inventoryOk"] == true; });
  const auto desired = base::IdentityOf(Data("state/desired.json")), plan = base::IdentityOf(Data("state/plan.json"));
  ASSERT_TRUE(desired && plan);

  // How long after `since` the report shown came (for the figures).
  const auto after = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
  };

  // Read-only: the failure is named by its write, never by the clean-up of a temporary file.
  MakeReadOnly();
  auto since = std::chrono::steady_clock::now();
  json state = StateWhen([](const json& s) { return s["malfunction"].is_string(); });
  const std::string refused = state["malfunction"].is_string() ? state["malfunction"].get<std::string>() : "";
  EXPECT_TRUE(refused.starts_with("write " + Data("state").string() + "/")) << refused;
  EXPECT_NE(refused.find(": read-only file system"), std::string::npos) << refused;
  EXPECT_EQ(state["inventoryOk"], false);
  EXPECT_EQ(state["planOk"], true) << "the stored plan still plays";
  json report = ReportAfter(std::chrono::system_clock::now());
  EXPECT_TRUE(Refused(report)) << report.dump();
  std::cout << "read-only: named in /state and refused in a report " << after(since) << " s after\n";

  MakeWritable();
  StateWhen([](const json& s) { return s["malfunction"].is_null() && s["inventoryOk"] == true; });

  // Full: the same, for want of room.
  Fill();
  since = std::chrono::steady_clock::now();
  state = StateWhen([](const json& s) { return s["malfunction"].is_string(); });
  const std::string full = state["malfunction"].is_string() ? state["malfunction"].get<std::string>() : "";
  EXPECT_TRUE(full.starts_with("write " + Data("state").string() + "/")) << full;
  EXPECT_NE(full.find(": no space left on device"), std::string::npos) << full;
  EXPECT_EQ(state["inventoryOk"], false);
  report = ReportAfter(std::chrono::system_clock::now());
  EXPECT_TRUE(Refused(report)) << report.dump();
  std::cout << "full: named in /state and refused in a report " << after(since) << " s after\n";

  ASSERT_TRUE(fs::remove(Data("filler")));
  since = std::chrono::steady_clock::now();
  StateWhen([](const json& s) { return s["malfunction"].is_null() && s["inventoryOk"] == true; });
  report = ReportAfter(std::chrono::system_clock::now());
  EXPECT_TRUE(Healthy(report)) << report.dump();
  std::cout << "room again: cleared in /state and a report " << after(since) << " s after\n";

  EXPECT_EQ(base::IdentityOf(Data("state/desired.json")), desired);
  EXPECT_EQ(base::IdentityOf(Data("state/plan.json")), plan);
  Stop();
}

}  // namespace
}  // namespace orvek::cli
