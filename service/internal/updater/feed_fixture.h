// Tests of the updater: a data root of their own and the release feeds of "example.test" on one
// loopback HTTPS peer, reached through the feed addresses the player builds (its host names are
// routed to 127.0.0.1 and its test certificate trusted, as the test hooks of a non-production
// build do).
#pragma once

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "fakecloud/release_feed.h"
#include "support/data_root.h"
#include "tlscert/tlscert.h"
#include "updater/feed.h"

namespace orvek::updater::testing {

inline constexpr const char* kDomain = "example.test";
inline constexpr const char* kProdHost = "releases.example.test";
inline constexpr const char* kDevHost = "releases-dev.example.test";
inline constexpr const char* kStageHost = "releases-stage.example.test";
// A host outside the project: where a redirect may send the player.
inline constexpr const char* kOtherHost = "cdn.other.test";
// The dev feed at the build's default project domain: where an unlinked test build looks.
inline std::string DefaultDevHost() {
  return "releases-dev." + std::string(buildconfig::DefaultProjectDomain());
}

// A linked player on example.test in `environment`.
inline config::File Linked(std::string environment, std::string domain = kDomain) {
  return config::File{.player_id = "p1",
                      .token = "tok",
                      .player_api_base_url = "https://player.example.test/v1",
                      .project_domain = std::move(domain),
                      .environment = std::move(environment)};
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvek-updater-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tls_dir_ = new std::filesystem::path(tmpl);
    tls_ = new orvek::testing::TlsFiles(orvek::testing::MakeSelfSigned(
        *tls_dir_,
        {"*.example.test", "*.other.test", "*." + std::string(buildconfig::DefaultProjectDomain())}));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*tls_dir_, ec);
    delete tls_;
    delete tls_dir_;
  }

  void SetUp() override {
    root_ = std::make_unique<TempDataRoot>("updater");
    feed_ = std::make_unique<fakecloud::ReleaseFeed>(fakecloud::ReleaseFeed::Options{tls_->cert, tls_->key});
    ASSERT_TRUE(feed_->Start());
  }
  void TearDown() override {
    feed_->Stop();
    root_.reset();
  }

  // A client that reaches the fake for every feed host, with the given build environment.
  ClientOptions Options(std::string build_env = "prod") const {
    ClientOptions o;
    o.build_config = [build_env] { return buildconfig::File{.environment = build_env}; };
    o.credentials = [] { return buildconfig::FieldAuth{}; };
    o.ca_file = tls_->cert.string();
    for (const std::string& host : {std::string(kProdHost), std::string(kDevHost), std::string(kStageHost),
                                    std::string(kOtherHost), DefaultDevHost()}) {
      o.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(feed_->port()));
    }
    return o;
  }
  Client MakeClient(std::string build_env = "prod") const { return Client(Options(std::move(build_env))); }

  // The address of `path` on `host` as the player builds it (port 443, routed to the fake).
  static std::string At(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + std::string(path);
  }

  std::filesystem::path Updates() const { return root_->data() / "cache" / "updates"; }

  static inline std::filesystem::path* tls_dir_ = nullptr;
  static inline orvek::testing::TlsFiles* tls_ = nullptr;
  std::unique_ptr<TempDataRoot> root_;
  std::unique_ptr<fakecloud::ReleaseFeed> feed_;
};

}  // namespace orvek::updater::testing
