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
};

// A camera that answers with a hostile progressive JPEG (some 4.8 MB, 7000 × 7000, 63,212 scans,
// each making a decoder walk the whole picture): the photo is refused at once with a line that
// says why, instead of holding a core for minutes. The camera's password in its address's query
// reaches the camera, but neither the plug-in's detail nor the service log.
TEST_F(PluginsEndToEnd, AHostileCameraPhotoIsRefusedAndTheCameraPasswordStaysHidden) {
  camerapeer::CameraPeer camera;
  ASSERT_TRUE(camera.Start());
  const std::string hostile = camerapeer::MakeManyScanJPEG(7000, 7000, 63212);
  ASSERT_LT(hostile.size(), 5u << 20);
  camera.SetSnapshot(hostile);
  const std::string url = camera.URL("/snapshot.cgi?user=admin&pwd=Secr3tCam");

  media_.AddFile("/m/a.png", "picture a");
  cloud_.SetPlaylist(
      "PL",
      json(
          {{"id", "PL"},
           {"media_objects",
            {{{"id", "mo-a"},
              {"type", "image"},
              {"duration", 5},
              {"audit", {{"enabled", true}, {"photo_every_n", 10}}},
              {"media", {{"id", "a"}, {"minio_url", media_.URL("/m/a.png")}, {"mime_type", "image/png"}}}}}}})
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
  EXPECT_EQ(detail["config"]["camera"]["url"],
            camera.URL("/snapshot.cgi?user=admin&pwd=\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  EXPECT_EQ(detail.dump().find("Secr3tCam"), std::string::npos) << detail.dump();

  // The tenth show of the item earns a photo.
  httplib::Client client("127.0.0.1", port_);
  for (int i = 0; i < 10; ++i) {
    auto res =
        client.Post("/audit/event", R"({"kind": "image", "mediaObjectId": "mo-a"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204) << res->body;
  }
  const std::string refused = "decode jpeg: too many scans (63213, at most 500)";
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find(refused) != std::string::npos; }))
      << "the photo was not refused:\n"
      << ServiceLog();
  EXPECT_NE(ServiceLog().find("mediaaudit: jpeg prepare failed client_event_id="), std::string::npos);
  ASSERT_EQ(camera.Requests().size(), 1u);
  EXPECT_EQ(camera.Requests()[0].target, "/snapshot.cgi?user=admin&pwd=Secr3tCam");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(root_.data() / "state" / "audit-photos", ec)) << "a refused photo was stored";
  Stop();
  EXPECT_EQ(ServiceLog().find("Secr3tCam"), std::string::npos) << "the camera password was logged";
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
