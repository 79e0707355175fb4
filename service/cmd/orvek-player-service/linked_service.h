// Test support for end-to-end runs of a linked player: the service program (a non-production copy,
// see NonProdSetup) with a configuration linked to the fake player API, whose media storage is a
// fake of its own, and a data root of the test's.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/media_server.h"
#include "nonprod_setup.h"
#include "service_process.h"
#include "support/data_root.h"
#include "support/free_port.h"
#include "support/small_disk.h"

namespace orvek::cli {

class LinkedService : public ::testing::Test {
 protected:
  // `tag` names the test's temporary folder.
  explicit LinkedService(std::string_view tag) : root_(tag, "data"), setup_(ORVEK_SERVICE_BIN, root_.dir()) {}

  // Starts the fakes; player "p-1" plays playlist "PL" at all hours, linked with token "tok-e2e".
  void SetUp() override {
    ASSERT_TRUE(setup_.ok());
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(media_.Start());
    cloud_.SetToken("tok-e2e");
    cloud_.SetPlayer(R"({"id": "p-1", "name": "Hall", "schedule_slots": [
        {"id": "s", "playlist_id": "PL", "effective_from_date": "", "effective_to_date": null, "start_time": "",
         "end_time": "", "recurrence": "", "days_of_week": [], "z": 1}]})");
    ASSERT_TRUE(config::Save({.mode = "cloud",
                              .player_id = "p-1",
                              .token = "tok-e2e",
                              .player_api_base_url = cloud_.PlayerAPIBase(),
                              .player_name = "Hall"}));
  }

  // The service on a free port, with `extra_env` ("NAME=value") beside the setup's environment.
  void StartService(std::vector<std::string> extra_env = {}) {
    port_ = FreeLoopbackPort();
    service_ = setup_.Start(root_.dir(), root_.data(), port_, std::move(extra_env));
    ASSERT_EQ(Health(port_), "ok") << service_->Err();
  }

  void Stop() {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0) << service_->Err();
  }

  std::string ServiceLog() const { return cli::ServiceLog(root_.data()); }

  // The JSON of a 200 answer to GET `path` of the local API; null otherwise.
  nlohmann::json Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(path);
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  TempDataRoot root_;
  NonProdSetup setup_;
  fakecloud::FakeCloud cloud_;
  fakecloud::MediaServer media_;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
};

// A LinkedService fixture `Base` whose data folder is a 160 MiB file system of its own, mounted by
// the test: the service fills a disk without filling the machine's. Mounting needs root: a machine
// that denies the mount (no root, a container's policy) skips the test, saying why; any other mount
// failure fails it.
template <class Base>
class OnSmallDisk : public Base {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(this->root_.data());
    disk_.emplace(this->root_.data(), "size=160m,mode=0755");
    if (disk_->refused()) {
      GTEST_SKIP() << "this machine can't mount a small file system for the test (" << disk_->error()
                   << "); the unit tests cover the same with faked or small disks where they can";
    }
    ASSERT_TRUE(disk_->mounted()) << "mount: " << disk_->error();
    Base::SetUp();
  }
  void TearDown() override {
    if (this->service_) this->service_.reset();
    disk_.reset();
  }

  std::optional<SmallDisk> disk_;
};

}  // namespace orvek::cli
