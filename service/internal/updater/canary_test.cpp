#include "updater/canary.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "updater/feed_fixture.h"
#include "updater/running_installer.h"

namespace orvek::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FeedTest;
using testing::Linked;

class CanaryTest : public FeedTest {
 protected:
  CanaryOptions Options(std::string build_env = "prod") {
    return {.client = MakeClient(std::move(build_env)),
            .emit =
                [this](std::string_view level, std::string_view text) {
                  lines_.push_back(std::string(level) + " " + std::string(text));
                },
            .apply = [this](std::string_view path) -> base::Status {
              applied_.emplace_back(path);
              if (apply_error_.empty()) return {};
              return std::unexpected(base::Error(apply_error_));
            },
            .current_version = [] { return std::string("1.0.0"); }};
  }
  void Offer(std::string_view version) {
    feed_->Publish(testing::kProdHost, "canary", version, "orvek-player-canary.zip", "canary package");
  }

  std::vector<std::string> lines_;
  std::vector<std::string> applied_;
  std::string apply_error_;
};

TEST_F(CanaryTest, OutcomesAndTheirAcknowledgementDetail) {
  using json = nlohmann::json;
  // An unlinked player of a production build: no versions in the detail.
  auto disabled = RunCanaryUpdate(base::Background(), config::File{}, Options("prod"));
  EXPECT_EQ(disabled, (CanaryResult{"failed", "updates disabled"}));
  EXPECT_EQ(CanaryDetail(disabled), json({{"message", "updates disabled"}}));

  auto no_domain = RunCanaryUpdate(base::Background(), Linked("prod", " "), Options());
  EXPECT_EQ(no_domain, (CanaryResult{"failed", "updates not available"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"ERROR [canary] Ошибка проверки feed: updates not available"});
  lines_.clear();

  Offer("1.0.0");
  auto same = RunCanaryUpdate(base::Background(), Linked("prod"), Options());
  EXPECT_EQ(same, (CanaryResult{"ignored", "already on canary feed version or newer", "1.0.0", "1.0.0"}));
  EXPECT_EQ(CanaryDetail(same), json({{"message", "already on canary feed version or newer"},
                                      {"current_version", "1.0.0"},
                                      {"feed_version", "1.0.0"}}));
  EXPECT_EQ(lines_,
            std::vector<std::string>{"INFO [canary] Пропуск: версия совпадает или новее 1.0.0 → 1.0.0"});
  lines_.clear();

  Offer("1.1.0");
  auto done = RunCanaryUpdate(base::Background(), Linked("prod"), Options());
  EXPECT_EQ(done, (CanaryResult{"done", "install started", "1.0.0", "1.1.0"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"INFO [canary] Скачивание 1.0.0 → 1.1.0",
                                              "INFO [canary] Установка 1.0.0 → 1.1.0",
                                              "INFO [canary] Установка запущена 1.0.0 → 1.1.0"}));
  EXPECT_EQ(applied_, std::vector<std::string>{(Updates() / "orvek-player-canary.zip").string()});
  lines_.clear();

  apply_error_ = "start apply-update: exec format error";
  auto broken = RunCanaryUpdate(base::Background(), Linked("prod"), Options());
  EXPECT_EQ(broken, (CanaryResult{"failed", "start apply-update: exec format error", "1.0.0", "1.1.0"}));
  EXPECT_EQ(lines_.back(),
            "ERROR [canary] Ошибка установки 1.0.0 → 1.1.0: start apply-update: exec format error");
  lines_.clear();

  feed_->SetBehaviour(testing::kProdHost, "/player/canary/orvek-player-canary.zip", {.corrupt = true});
  auto corrupt = RunCanaryUpdate(base::Background(), Linked("prod"), Options());
  EXPECT_EQ(corrupt, (CanaryResult{"failed", "sha512 mismatch", "1.0.0", "1.1.0"}));
  EXPECT_EQ(lines_.back(), "ERROR [canary] Ошибка скачивания 1.0.0 → 1.1.0: sha512 mismatch");
  lines_.clear();

  feed_->SetBehaviour(testing::kProdHost, "/player/canary/latest.yml", {.status = 404});
  auto unreadable = RunCanaryUpdate(base::Background(), Linked("prod"), Options());
  EXPECT_EQ(unreadable, (CanaryResult{"failed", "latest.yml HTTP 404"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"ERROR [canary] Ошибка проверки feed: latest.yml HTTP 404"});
}

// Another installation is at work: the package is downloaded, the start refused without an error
// line for the cloud.
TEST_F(CanaryTest, AnInstallationInProgress) {
  Offer("1.1.0");
  testing::RunningInstaller installer(root_->data() / "state");
  CanaryOptions options = Options();
  options.apply = nullptr;  // the real installation start
  auto result = RunCanaryUpdate(base::Background(), Linked("prod"), options);
  EXPECT_EQ(result, (CanaryResult{"failed", "install already in progress", "1.0.0", "1.1.0"}));
  EXPECT_TRUE(fs::exists(Updates() / "orvek-player-canary.zip"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"INFO [canary] Скачивание 1.0.0 → 1.1.0",
                                              "INFO [canary] Установка 1.0.0 → 1.1.0"}));
}

}  // namespace
}  // namespace orvek::updater
