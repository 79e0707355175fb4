// Cloud replies at their caps end to end: the service program (a non-production copy) against a
// fake player API whose player record and playlist are as large as the service takes, each holding
// a member of arrays 62 levels deep, the most a whole-document parser builds per byte. The service
// reads each reply element by element and builds only what it uses, so its peak memory stays far
// below what whole documents would take.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fakecloud/large_replies.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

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
};

TEST_F(ReplyMemoryEndToEnd, RepliesAtTheirCapsTakeFarLessThanWholeDocuments) {
  // The player record's schedule names playlist "PL".
  cloud_.SetPlayer(fakecloud::PlayerWithDeepMember("p-1", R"([{"id": "s", "playlist_id": "PL",
      "effective_from_date": "", "effective_to_date": null, "start_time": "", "end_time": "", "recurrence": "",
      "days_of_week": [], "z": 1}])"));
  cloud_.SetPlaylist("PL", fakecloud::PlaylistWithDeepMember());
  // Memory a program frees goes back to the allocator at once, not into the sanitizer's quarantine,
  // so the peak is what the program holds rather than what it once freed.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string asan = inherited ? inherited : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  StartService();
  if (inherited) {
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }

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

}  // namespace
}  // namespace orvek::cli
