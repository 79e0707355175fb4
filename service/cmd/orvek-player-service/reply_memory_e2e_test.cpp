// Cloud replies at their caps end to end: the service program (a non-production copy) against a
// fake player API whose player record, playlist and newspaper posts are as large as the service
// takes, each holding a member nested 62 or 63 levels deep, the most a whole-document parser builds
// per byte. The service reads each reply element by element and builds only what it uses, so its
// peak memory stays far below what whole documents would take.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "fakecloud/large_replies.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bound on the service's peak resident memory while it takes the replies in. The service stays
// far below it, also under the sanitizers (the test prints its peak); one that holds either reply
// as a whole tree goes twice past it.
constexpr long kPeakBoundKiB = 250 * 1000 * 1000 / 1024;

class ReplyMemoryEndToEnd : public LinkedService {
 protected:
  ReplyMemoryEndToEnd() : LinkedService("reply-memory-e2e") {}

  // The plan's head names the playlist once the service has planned it.
  bool PlanOfPL() const {
    std::ifstream in(root_.data() / "state" / "plan.json");
    std::string head(256, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head.find(R"("playlistId": "PL")") != std::string::npos;
  }

  // Memory a program frees goes back to the allocator at once, not into the sanitizer's quarantine,
  // so the peak is what the program holds rather than what it once freed.
  void StartWithoutQuarantine() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string asan = inherited ? inherited : "";
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    StartService();
    if (inherited) {
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

  // Whether the service went past the bound already: no use waiting for more.
  bool PastTheBound() const { return service_->PeakResidentKiB() >= kPeakBoundKiB; }
};

TEST_F(ReplyMemoryEndToEnd, RepliesAtTheirCapsTakeFarLessThanWholeDocuments) {
  // The player record's schedule names playlist "PL".
  cloud_.SetPlayer(fakecloud::PlayerWithDeepMember("p-1", R"([{"id": "s", "playlist_id": "PL",
      "effective_from_date": "", "effective_to_date": null, "start_time": "", "end_time": "", "recurrence": "",
      "days_of_week": [], "z": 1}])"));
  cloud_.SetPlaylist("PL", fakecloud::PlaylistWithDeepMember());
  StartWithoutQuarantine();

  // Several reads of the player record, some at once (the cycle's and the schedule's), and the
  // playlist planned.
  ASSERT_TRUE(Eventually(
      [&] {
        return cloud_.RequestsTo("GET", cloud_.Api("/players/p-1/")).size() >= 6 && !cloud_.SyncReports().empty() &&
               PlanOfPL();
      },
      300s))
      << ServiceLog();
  const long peak = service_->PeakResidentKiB();
  std::printf("player record %zu bytes, playlist %zu bytes: service peak resident memory %.1f MB\n",
              fakecloud::PlayerWithDeepMember("p-1").size(), fakecloud::PlaylistWithDeepMember().size(),
              static_cast<double>(peak) * 1024 / 1e6);
  RecordProperty("service_peak_resident_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakBoundKiB);
  EXPECT_EQ(Health(port_), "ok");
  Stop();
}

// An item whose configuration holds the deep member: the service keeps the configuration and
// passes it on through desired.json and plan.json to the display, whole, without ever holding it
// as a tree.
TEST_F(ReplyMemoryEndToEnd, AConfigurationAtTheCapGoesToTheDisplayWithoutATree) {
  const std::string playlist = fakecloud::PlaylistWithDeepConfig();
  cloud_.SetPlaylist("PL", playlist);
  StartWithoutQuarantine();

  ASSERT_TRUE(Eventually([&] { return PastTheBound() || (!cloud_.SyncReports().empty() && PlanOfPL()); }, 300s))
      << ServiceLog();
  // The display's read of the plan: the configuration whole, its keys in order, as compact text.
  std::string body;
  if (!PastTheBound()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60s);
    auto res = client.Get("/plan");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    body = std::move(res->body);
  }
  const long peak = service_->PeakResidentKiB();
  std::printf("playlist %zu bytes with the member in the configuration: service peak resident memory %.1f MB\n",
              playlist.size(), static_cast<double>(peak) * 1024 / 1e6);
  RecordProperty("service_peak_resident_kib", std::to_string(peak));
  EXPECT_LT(peak, kPeakBoundKiB);
  ASSERT_FALSE(body.empty());

  const std::size_t layout_at = playlist.find(R"("layout":)") + std::string_view(R"("layout":)").size();
  const std::string config = R"({"layout":)" + playlist.substr(layout_at, playlist.size() - 4 - layout_at) +
                             R"(,"stream":"rtsp://cam/1"})";
  EXPECT_NE(body.find(R"("config": )" + config + ",\n"), std::string::npos) << body.substr(0, 2000);
  EXPECT_NE(body.find(R"("streamUrl": "rtsp://cam/1")"), std::string::npos) << body.substr(0, 2000);
  EXPECT_EQ(Health(port_), "ok");
  Stop();
}

// The posts reply at its cap as one post with a member 63 levels deep: arrays in a member of the
// post, or arrays and objects in turn in a member of its picture. The service prepares the post,
// stores it and finds its pictures without ever holding it as a tree (the page's read prepares it
// the same way), and stores it byte for byte as it came (it comes compact, its keys in order), a
// post without a media list given an empty one.
struct DeepPost {
  const char* name;
  bool with_objects;
  bool in_picture;
};
void PrintTo(const DeepPost& c, std::ostream* os) { *os << c.name; }

class NewspaperPostMemory : public ReplyMemoryEndToEnd, public ::testing::WithParamInterface<DeepPost> {};

TEST_P(NewspaperPostMemory, OnePostAtTheCapIsStoredWithoutATree) {
  const DeepPost& c = GetParam();
  const std::string posts = fakecloud::NewspaperPostWithDeepMember(c.with_objects, c.in_picture);
  cloud_.SetNewspaperPosts(posts);
  cloud_.SetPlaylist(
      "PL", R"({"id":"PL","media_objects":[{"id":"mo-n","type":"newspaper","config":{"widgetId":"w1"}}]})");
  StartWithoutQuarantine();

  const fs::path stored = root_.data() / "cache" / "newspaper" / "w1" / "posts.json";
  ASSERT_TRUE(Eventually([&] { return PastTheBound() || (fs::exists(stored) && PlanOfPL()); }, 300s))
      << ServiceLog();
  const long peak = service_->PeakResidentKiB();
  std::printf("one newspaper post of %zu bytes, %s: service peak resident memory %.1f MB\n", posts.size(),
              c.name, static_cast<double>(peak) * 1024 / 1e6);
  RecordProperty("service_peak_resident_kib", std::to_string(peak));
  EXPECT_LT(peak, kPeakBoundKiB);
  // Compared whole, not printed: megabytes of brackets say nothing.
  std::string want = posts;
  if (!c.in_picture) want.insert(want.size() - std::string_view("}}]}").size(), R"(,"mediaList":[])");
  const std::string on_disk = base::ReadFile(stored).value_or("");
  EXPECT_TRUE(on_disk == want) << "stored " << on_disk.size() << " bytes of " << want.size();
  EXPECT_EQ(Health(port_), "ok");
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Members, NewspaperPostMemory,
                         ::testing::Values(DeepPost{"ArraysInThePost", false, false},
                                           DeepPost{"ArraysAndObjectsInItsPicture", true, true}),
                         [](const ::testing::TestParamInfo<DeepPost>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvek::cli
