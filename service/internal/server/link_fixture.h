// A local API with a fake cloud beside it and the cloud event log read back, for the display event
// and link route tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "fakecloud/fakecloud.h"
#include "server/server_fixture.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace orvek::server {

class CloudApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    telemetry::internal::ForgetBufferCache();
    ASSERT_TRUE(cloud_.Start());
  }
  void TearDown() override {
    if (server_) server_->WaitTasks();
    telemetry::WaitIdle();
    Stop();
    cloud_.Stop();
    telemetry::internal::ForgetBufferCache();
    ApiTest::TearDown();
  }

  // A player linked to the fake cloud.
  config::File Linked() {
    config::File f{.mode = "cloud",
                   .player_id = "p1",
                   .token = "tok",
                   .player_api_base_url = cloud_.PlayerAPIBase() + "/",
                   .project_domain = "example.com",
                   .environment = "prod"};
    SaveConfig(f);
    return f;
  }

  // Sends a JSON body; the answer.
  httplib::Result PostJSON(const std::string& path, const std::string& body) {
    return Client()->Post(path, body, "application/json");
  }

  // The messages in the cloud event log buffer once every emitted line is kept.
  static std::vector<std::string> CloudLines() { return telemetry::testing::CloudLogMessages(); }

  fakecloud::FakeCloud cloud_;
};

}  // namespace orvek::server
