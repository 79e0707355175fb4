// Media downloads end to end against a storage that misbehaves: the service program (a
// non-production copy) with a linked configuration, its data folder on a small file system or its
// playlist holding files that trickle or go silent.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json ImageObject(const std::string& id, const std::string& url) {
  return {{"id", "mo-" + id},
          {"type", "image"},
          {"duration", 5},
          {"media", {{"id", id}, {"minio_url", url}, {"mime_type", "image/png"}}}};
}

class DownloadsEndToEnd : public LinkedService {
 protected:
  DownloadsEndToEnd() : LinkedService("downloads-e2e") {}

  void SetPlaylist(const std::vector<std::string>& ids) {
    json objects = json::array();
    for (const auto& id : ids) objects.push_back(ImageObject(id, media_.URL("/m/" + id + ".png")));
    cloud_.SetPlaylist("PL", json({{"id", "PL"}, {"media_objects", objects}}).dump());
  }

  // The stored plan's items that name a file that is there, by media object id.
  std::set<std::string> PlannedFiles() const {
    const json doc =
        json::parse(base::ReadFile(root_.data() / "state" / "plan.json").value_or(""), nullptr, false);
    std::set<std::string> out;
    if (!doc.is_object() || !doc["items"].is_array()) return out;
    for (const auto& item : doc["items"]) {
      if (fs::is_regular_file(item.value("localPath", ""))) out.insert(item.value("mediaObjectId", ""));
    }
    return out;
  }

  fs::path Cache(std::string_view name) const { return root_.data() / "cache" / "media" / name; }
};

// The data folder on its own small file system: a body without end is stopped at the free-space
// floor with an error that says so, its part goes, and the service's other files still get written.
using SmallDiskDownloads = OnSmallDisk<DownloadsEndToEnd>;

TEST_F(SmallDiskDownloads, AnEndlessBodyStopsAtTheFreeSpaceFloor) {
  media_.AddFile("/m/m-a.png", "an image of unknown length ");
  fakecloud::MediaServer::Behaviour endless;
  endless.endless = true;
  media_.PushBehaviour("/m/m-a.png", endless);  // the next request gets the image itself
  SetPlaylist({"m-a"});
  StartService();

  ASSERT_TRUE(
      Eventually([&] { return ServiceLog().find("not enough disk space") != std::string::npos; }, 300s))
      << ServiceLog();
  // The next pass fetches the file as it now is.
  ASSERT_TRUE(Eventually([&] { return PlannedFiles().contains("mo-m-a"); }, 300s)) << ServiceLog();
  EXPECT_EQ(base::ReadFile(Cache("m-a.png")).value_or(""), "an image of unknown length ");
  EXPECT_FALSE(fs::exists(Cache("m-a.png.part")));
  Stop();
  const std::string log = ServiceLog();
  EXPECT_EQ(log.find("No space left"), std::string::npos) << log;
  EXPECT_EQ(log.find("no space left"), std::string::npos) << log;
}

// A file that trickles at a byte a second, or goes silent after its head, fails under the download
// rate floor; the file after it is still fetched in the same pass and the plan becomes ready. With
// the real one-minute rate window each case takes one to two minutes.
class SlowFileDownloads : public DownloadsEndToEnd {
 protected:
  void ExpectTheNextFileIsFetched(const fakecloud::MediaServer::Behaviour& slow) {
    media_.AddFile("/m/a.png", std::string(100000, 'a'));
    media_.AddFile("/m/b.png", std::string(100000, 'b'));
    media_.SetBehaviour("/m/a.png", slow);
    SetPlaylist({"a", "b"});
    StartService();

    ASSERT_TRUE(Eventually([&] { return media_.HitCount("/m/a.png") > 0; }, 300s)) << ServiceLog();
    // The pass that started on the slow file must get to the next one itself: the rate floor ends
    // the slow one after a minute, while the reconcile job's time-out (120 s) or the stall time-out
    // (120 s) would leave the next file to a later pass.
    ASSERT_TRUE(Eventually(
        [&] {
          const json state = Get("/state");
          return PlannedFiles() == std::set<std::string>{"mo-b"} && state.is_object() &&
                 state["planOk"] == true;
        },
        100s))
        << ServiceLog();
    EXPECT_EQ(base::ReadFile(Cache("b.png")).value_or(""), std::string(100000, 'b'));
    EXPECT_GE(media_.HitCount("/m/a.png"), 1u);
    Stop();
  }
};

TEST_F(SlowFileDownloads, ATricklingFileNeverStarvesTheNextOne) {
  fakecloud::MediaServer::Behaviour trickle;
  trickle.chunk_bytes = 1;
  trickle.chunk_delay = 1s;
  ExpectTheNextFileIsFetched(trickle);
}

TEST_F(SlowFileDownloads, AFileSilentAfterItsHeadNeverStarvesTheNextOne) {
  fakecloud::MediaServer::Behaviour silent;
  silent.silent_after = 0;
  ExpectTheNextFileIsFetched(silent);
}

}  // namespace
}  // namespace orvek::cli
