// A local API on a free loopback port with a data root of its own, for the route tests.
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/atomic_file.h"
#include "base/context.h"
#include "config/config.h"
#include "server/server.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace orvek::server {

class ApiTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  void Start(Deps deps = {}) {
    server_ = std::make_unique<Server>(std::move(deps));
    listener_ = std::make_unique<HttpListener>();
    server_->Handler(listener_->http());
    ASSERT_TRUE(listener_->Bind("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)listener_->Serve(); });
  }

  void Stop() {
    if (!listener_) return;
    server_->CancelRequests();
    (void)listener_->Shutdown(base::Background());
    serving_.join();
    listener_.reset();
    server_.reset();
  }

  int port() const { return listener_->port(); }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_read_timeout(60, 0);
    return c;
  }

  void SaveConfig(const config::File& file) { ASSERT_TRUE(config::Save(file)); }

  config::File LoadConfig() {
    auto f = config::Load();
    EXPECT_TRUE(f);
    return f ? *f : config::File{};
  }

  telemetry::testing::DataRoot data_root_{"api"};
  const std::filesystem::path root_ = data_root_.dir();
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpListener> listener_;
  std::thread serving_;
};

}  // namespace orvek::server
