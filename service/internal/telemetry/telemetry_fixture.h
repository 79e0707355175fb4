// A data root of its own, a fake clock and a chosen build for each cloud event log test.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "config/config.h"
#include "monitoring/monitoring.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace orvek::telemetry {

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitoring::internal::ResetForTest();
    SetBuild("prod");
    internal::SetClock(&clock_);
    internal::ForgetBufferCache();
  }
  void TearDown() override {
    WaitIdle();
    internal::SetClock(nullptr);
    internal::ForgetBufferCache();
    monitoring::internal::SetBuildConfigLoader(nullptr);
    monitoring::internal::ResetForTest();
  }

  void SetBuild(std::string environment) {
    monitoring::internal::SetBuildConfigLoader([environment] {
      buildconfig::File f;
      f.environment = environment;
      return f;
    });
  }
  static config::File Linked(std::string name = "Lobby") {
    return config::File{.player_id = " p1 ",
                        .token = "tok",
                        .player_api_base_url = "http://127.0.0.1:1/v1",
                        .environment = "prod",
                        .player_name = std::move(name)};
  }
  static config::File Local() { return config::File{.mode = "local", .player_name = "Lobby"}; }
  void SaveConfig(const config::File& f) { ASSERT_TRUE(config::Save(f)); }

  std::filesystem::path BufferPath() const { return dir_ / "state" / "logs-buffer.ndjson"; }
  std::string BufferText() const {
    auto text = base::ReadFile(BufferPath());
    return text ? *text : std::string();
  }
  // The buffer's lines as stored.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string text = BufferText();
    std::size_t i = 0;
    while (i < text.size()) {
      auto nl = text.find('\n', i);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(i, nl - i));
      i = nl + 1;
    }
    return out;
  }
  // The messages of the buffer's log records.
  std::vector<std::string> Messages() const { return testing::CloudLogMessages(); }
  void WriteBuffer(const std::vector<std::string>& lines) {
    std::filesystem::create_directories(dir_ / "state");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::ofstream(BufferPath(), std::ios::binary) << text;
    internal::ForgetBufferCache();
  }

  testing::DataRoot data_root_{"telemetry"};
  const std::filesystem::path dir_ = data_root_.dir();
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1704164645)) + std::chrono::milliseconds(500)};
};

}  // namespace orvek::telemetry
