#include "monitoring/monitoring.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/data_root.h"

namespace orvek::monitoring {
namespace {

namespace fs = std::filesystem;

class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::ResetForTest(); }
  void TearDown() override {
    internal::ResetForTest();
    internal::SetBuildConfigLoader(nullptr);
  }
  void WriteFile(std::string_view text) {
    fs::create_directories(dir_ / "state");
    std::ofstream(dir_ / "state" / "monitoring.json") << text;
  }
  TempDataRoot data_root_{"monitoring"};
  const fs::path dir_ = data_root_.dir();
};

TEST_F(MonitoringTest, DefaultsWithoutAFileAndTheCacheAfterwards) {
  EXPECT_EQ(Load(), Defaults());
  // Read once: a file that appears later changes nothing until a Save.
  WriteFile(R"({"enabled":false})");
  EXPECT_EQ(Load(), Defaults());
}

TEST_F(MonitoringTest, FileKeysMissingCountAsZero) {
  WriteFile(R"({"enabled":true})");
  Config want;
  want.enabled = true;
  EXPECT_EQ(Load(), want);
  // Every count is 0, so every every-N gate refuses.
  EXPECT_FALSE(ShouldPostLog(Metric::kLogs, Load()));
  EXPECT_FALSE(ShouldSend(Load(), Metric::kMediaShow, Channel::kLoki));
}

TEST_F(MonitoringTest, UnreadableFilesGiveTheDefaults) {
  for (const char* text : {"{not json", R"({"enabled":"yes"})", R"({"logs":{"lokiEveryN":1.5}})", R"([1])",
                           R"({"hostStats":{"spike":[]}})"}) {
    SCOPED_TRACE(text);
    internal::ResetForTest();
    WriteFile(text);
    EXPECT_EQ(Load(), Defaults());
  }
}

TEST_F(MonitoringTest, FileValuesAreNormalised) {
  WriteFile(R"({"enabled":true,"mediaShow":{"backendEveryN":-3,"lokiEveryN":5000},
               "hostStats":{"enabled":true,"intervalSec":100000,"lokiEveryN":2,
                            "spike":{"cpuPct":-5,"memPct":150,"gpuPct":12.5,"cooldownSec":-1}}})");
  const Config c = Load();
  EXPECT_EQ(c.media_show.backend_every_n, 0);
  EXPECT_EQ(c.media_show.loki_every_n, 1000);
  EXPECT_EQ(c.host_stats.interval_sec, 86400);
  EXPECT_EQ(c.host_stats.spike.cpu_pct, 0);
  EXPECT_EQ(c.host_stats.spike.mem_pct, 150);
  EXPECT_EQ(c.host_stats.spike.gpu_pct, 12.5);
  EXPECT_EQ(c.host_stats.spike.cooldown_sec, 0);
  EXPECT_FALSE(c.host_stats.spike.enabled);
}

TEST_F(MonitoringTest, SaveWritesTheFileOwnerOnlyAndPutsItInForce) {
  Config c = Defaults();
  c.logs.backend_every_n = 5000;
  ASSERT_TRUE(Save(c));
  const fs::path path = dir_ / "state" / "monitoring.json";
  EXPECT_EQ(*base::ReadFile(path), R"({
  "enabled": true,
  "mediaShow": {
    "backendEveryN": 0,
    "lokiEveryN": 1
  },
  "statusWorking": {
    "backendEveryN": 0,
    "lokiEveryN": 1
  },
  "logs": {
    "backendEveryN": 1000,
    "lokiEveryN": 1
  },
  "hostStats": {
    "enabled": false,
    "intervalSec": 60,
    "lokiEveryN": 1,
    "spike": {
      "enabled": true,
      "cpuPct": 80,
      "memPct": 80,
      "gpuPct": 80,
      "cooldownSec": 300
    }
  }
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(Load().logs.backend_every_n, 1000);
  EXPECT_EQ(*Decode(*base::ReadFile(path)), Load());

  // A failed save keeps the settings in force: the state folder is a file now.
  internal::ResetForTest();
  fs::remove_all(dir_ / "state");
  std::ofstream(dir_ / "state") << "x";
  c.enabled = false;
  EXPECT_FALSE(Save(c));
  EXPECT_TRUE(Load().enabled);
}

TEST_F(MonitoringTest, EveryNGates) {
  Config c = Defaults();
  c.logs = {2, 3};
  std::vector<int> kept;
  for (int line = 1; line <= 20; ++line) {
    if (ShouldPostLog(Metric::kLogs, c)) kept.push_back(line);
  }
  EXPECT_EQ(kept, (std::vector<int>{6, 12, 18}));
  // Saving leaves the counters where they were.
  ASSERT_TRUE(Save(c));
  ASSERT_TRUE(Save(c));
  kept.clear();
  for (int line = 21; line <= 24; ++line) {
    if (ShouldPostLog(Metric::kLogs, c)) kept.push_back(line);
  }
  EXPECT_EQ(kept, (std::vector<int>{24}));

  // N = 0 refuses without counting; N = 1 passes without counting.
  c.media_show = {0, 3};
  EXPECT_FALSE(AllowEvent(Metric::kMediaShow, Channel::kBackend, c));
  EXPECT_FALSE(AllowEvent(Metric::kMediaShow, Channel::kLoki, c));
  EXPECT_FALSE(AllowEvent(Metric::kMediaShow, Channel::kLoki, c));
  EXPECT_TRUE(AllowEvent(Metric::kMediaShow, Channel::kLoki, c));
  // Host statistics have only the loki channel; an unknown metric always passes.
  c.host_stats.loki_every_n = 1;
  EXPECT_FALSE(AllowEvent(Metric::kHostStats, Channel::kBackend, c));
  EXPECT_TRUE(AllowEvent(Metric::kHostStats, Channel::kLoki, c));
  EXPECT_TRUE(AllowEvent(static_cast<Metric>(9), Channel::kBackend, c));
  c.enabled = false;
  EXPECT_FALSE(ShouldSend(c, Metric::kHostStats, Channel::kLoki));
}

TEST_F(MonitoringTest, AvailableOnlyOutsideProduction) {
  struct Case {
    const char* environment;
    bool want;
  };
  for (const Case& c :
       {Case{"prod", false}, Case{" Production ", false}, Case{"dev", true}, Case{"", true}}) {
    internal::SetBuildConfigLoader([&] {
      buildconfig::File f;
      f.environment = c.environment;
      return f;
    });
    EXPECT_EQ(Available(), c.want) << c.environment;
  }
}

}  // namespace
}  // namespace orvek::monitoring
