// The plug-ins end to end: the service program (a non-production copy) with a linked configuration
// against the fake player API, its media storage and the test camera.
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "camera/camerapeer.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class PluginsEndToEnd : public LinkedService {
 protected:
  PluginsEndToEnd() : LinkedService("plugins-e2e") {}

  // Runs the service with the audit plug-in and a camera at `query` (on the test camera's
  // snapshot path) that answers `jpeg`, has the tenth show earn a photo, and checks that the
  // photo is refused with `refused`, nothing is stored, and `password` (a secret parameter of the
  // camera's address) reaches the camera but neither the plug-in's detail, where `masked_query`
  // shows the address, nor the service log.
  void ExpectPhotoRefused(const std::string& jpeg, const std::string& query, const std::string& masked_query,
                          const std::string& password, const std::string& refused) {
    camerapeer::CameraPeer camera;
    ASSERT_TRUE(camera.Start());
    ASSERT_LT(jpeg.size(), 5u << 20);
    camera.SetSnapshot(jpeg);
    const std::string url = camera.URL("/snapshot.cgi" + query);

    media_.AddFile("/m/a.png", "picture a");
    cloud_.SetPlaylist(
        "PL", json({{"id", "PL"},
                    {"media_objects",
                     {{{"id", "mo-a"},
                       {"type", "image"},
                       {"duration", 5},
                       {"audit", {{"enabled", true}, {"photo_every_n", 10}}},
                       {"media",
                        {{"id", "a"}, {"minio_url", media_.URL("/m/a.png")}, {"mime_type", "image/png"}}}}}}})
                  .dump());
    cloud_.SetPlugins(json::array({{{"system_name", "mediaobject_audit"},
                                    {"name", "Audit"},
                                    {"is_active", true},
                                    {"config", {{"photos_enabled", true}, {"camera", {{"url", url}}}}}}})
                          .dump());
    StartService();
    ASSERT_TRUE(Eventually([&] {
      json plan = Get("/plan");
      return plan.is_object() && plan["items"].is_array() && plan["items"].size() == 1;
    })) << ServiceLog();

    // The detail shows the address with its secret parameter masked.
    json detail = Get("/plugins/mediaobject_audit");
    ASSERT_TRUE(detail.is_object()) << ServiceLog();
    EXPECT_EQ(detail["config"]["camera"]["url"], camera.URL("/snapshot.cgi" + masked_query));
    EXPECT_EQ(detail.dump().find(password), std::string::npos) << detail.dump();

    // The tenth show of the item earns a photo.
    httplib::Client client("127.0.0.1", port_);
    for (int i = 0; i < 10; ++i) {
      auto res =
          client.Post("/audit/event", R"({"kind": "image", "mediaObjectId": "mo-a"})", "application/json");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 204) << res->body;
    }
    ASSERT_TRUE(Eventually([&] { return ServiceLog().find(refused) != std::string::npos; }))
        << "the photo was not refused:\n"
        << ServiceLog();
    EXPECT_NE(ServiceLog().find("mediaaudit: jpeg prepare failed client_event_id="), std::string::npos);
    ASSERT_EQ(camera.Requests().size(), 1u);
    EXPECT_EQ(camera.Requests()[0].target, "/snapshot.cgi" + query);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(root_.data() / "state" / "audit-photos", ec)) << "a refused photo was stored";
    Stop();
    EXPECT_EQ(ServiceLog().find(password), std::string::npos) << "the camera password was logged";
  }
};

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// A camera that answers with a hostile progressive JPEG (some 4.8 MB, 7000 × 7000, 63,212 scans,
// each making a decoder walk the whole picture): the photo is refused at once with a line that
// says why, instead of holding a core for minutes.
TEST_F(PluginsEndToEnd, AHostileCameraPhotoIsRefusedAndTheCameraPasswordStaysHidden) {
  ExpectPhotoRefused(camerapeer::MakeManyScanJPEG(7000, 7000, 63212), "?user=admin&pwd=Secr3tCam",
                     "?user=admin&pwd=" + kMask, "Secr3tCam",
                     "decode jpeg: too many scans (63213, at most 500)");
}

// A photo with a stray byte between its segments, where a decoder would skip it and go on to scans
// a walk of the markers that stopped there never saw, is refused from its markers, before anything
// is decoded. The camera's password under the name "pw" is masked like any other.
TEST_F(PluginsEndToEnd, APhotoWithAStrayByteBetweenSegmentsIsRefusedBeforeDecoding) {
  const std::string comment(camerapeer::kComment);
  const std::string jpeg = camerapeer::MakeJPEG(64, 48, 90);
  const std::size_t scan = jpeg.find("\xFF\xDA");
  ExpectPhotoRefused(
      camerapeer::InsertBeforeScan(jpeg, 0, comment + '\0'), "?user=admin&pw=Hunt3rCam",
      "?user=admin&pw=" + kMask, "Hunt3rCam",
      "decode jpeg: stray data between segments at byte " + std::to_string(scan + comment.size()));
}

// With its own period set, the hourly meter job runs as soon as the service starts (the rule's
// "now" is due at once), then after that period.
TEST_F(PluginsEndToEnd, TheHourlyMeterJobWithItsOwnPeriodRunsAtOnce) {
  cloud_.SetPlugins(json::array({{{"system_name", "meter_energy"},
                                  {"name", "Meter"},
                                  {"is_active", true},
                                  {"config",
                                   {{"driver", "fixture"},
                                    {"gateway", {{"host", "127.0.0.1"}, {"port", FreeLoopbackPort()}}}}}}})
                        .dump());
  // The fixture answers at once rather than after its usual minute.
  StartService({"ORVEK_METER_ENERGY_HOURLY_EVERY=300", "ORVEK_METER_ENERGY_FIXTURE_SLEEP=0"});
  json hourly;
  ASSERT_TRUE(Eventually(
      [&] {
        json jobs = Get("/debug/jobs");
        if (!jobs.is_array()) return false;
        for (const auto& j : jobs)
          if (j.value("name", "") == "meter_energy.hourly") hourly = j;
        // A run ended (a skip, such as "io_busy" while the start-up jobs hold the slots, is no run).
        return hourly.contains("lastRunAt") && !hourly.contains("lastSkipReason") &&
               !hourly.value("inFlight", false);
      },
      30s))
      << hourly.dump() << "\n"
      << ServiceLog();
  Stop();
}

}  // namespace
}  // namespace orvek::cli
