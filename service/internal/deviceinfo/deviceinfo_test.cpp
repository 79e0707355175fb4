#include "deviceinfo/deviceinfo.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "fakecloud/fakecloud.h"
#include "hoststats/proc_fixture.h"
#include "telemetry/testing.h"

namespace orvek::deviceinfo {
namespace {

namespace fs = std::filesystem;
using hoststats::NetInterface;

NetInterface If(std::string name, std::string mac, std::vector<std::string> addrs,
                std::vector<std::string> flags = {"up", "broadcast", "multicast"}) {
  return NetInterface{.name = std::move(name),
                      .flags = std::move(flags),
                      .hardware_addr = std::move(mac),
                      .addrs = std::move(addrs)};
}

TEST(PrimaryIPv4MACTest, PrivateAddressWinsWhereverItStands) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<NetInterface> list;
    Pair want;
  } cases[] = {
      {"public only",
       {If("eth0", "aa:aa:aa:aa:aa:01", {"203.0.113.5/24"})},
       {"aa:aa:aa:aa:aa:01", "203.0.113.5"}},
      {"private later wins",
       {If("eth0", "aa:aa:aa:aa:aa:01", {"203.0.113.5/24"}),
        If("wlan0", "aa:aa:aa:aa:aa:02", {"192.168.1.7/24"})},
       {"aa:aa:aa:aa:aa:02", "192.168.1.7"}},
      {"link-local is a candidate",
       {If("eth0", "aa:aa:aa:aa:aa:01", {"169.254.3.4/16"}), If("eth1", "aa:aa:aa:aa:aa:02", {"8.8.8.8/8"})},
       {"aa:aa:aa:aa:aa:01", "169.254.3.4"}},
      {"ipv6 only is skipped",
       {If("eth0", "aa:aa:aa:aa:aa:01", {"fe80::1/64", "2001:db8::5/64"}),
        If("eth1", "aa:aa:aa:aa:aa:02", {"fe80::2/64", "172.20.0.9/16"})},
       {"aa:aa:aa:aa:aa:02", "172.20.0.9"}},
      {"loopback, down and mac-less interfaces are skipped",
       {If("lo", "00:00:00:00:00:00", {"127.0.0.1/8"}, {"up", "loopback"}),
        If("eth0", "aa:aa:aa:aa:aa:01", {"10.0.0.2/8"}, {"broadcast"}), If("tun0", "", {"10.8.0.1/24"}),
        If("eth1", " aa:aa:aa:aa:aa:03 ", {"  ", "127.0.0.2/8", "172.32.0.1/16"}, {"UP"})},
       {"aa:aa:aa:aa:aa:03", "172.32.0.1"}},
      {"none", {}, {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrimaryIPv4MAC(c.list), c.want) << c.name;
}

class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_.Write("proc/cpuinfo",
                "processor\t: 0\nmodel name\t: Test CPU\nprocessor\t: 1\nmodel name\t: Test CPU\n");
    proc_.Meminfo(8 * 1024 * 1024, 1024);
    proc_.Write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    ASSERT_TRUE(cloud_.Start());
  }
  void TearDown() override { cloud_.Stop(); }

  internal::Sources Sources() {
    hoststats::FacilityOptions o;
    o.root = proc_.root();
    o.disk_usage = [this](const fs::path&) -> base::Result<hoststats::DiskUsage> {
      return hoststats::DiskUsage{.total_bytes = disk_bytes_};
    };
    o.interfaces = [this]() -> base::Result<std::vector<NetInterface>> {
      return std::vector<NetInterface>{If("eth0", "02:00:00:00:00:01", {ip_ + "/24"})};
    };
    o.uname = [] {
      return base::Result<hoststats::OsInfo>(
          hoststats::OsInfo{.os = "linux", .kernel_version = "6.1.0-9", .machine = "x86_64"});
    };
    o.hostname = [] { return base::Result<std::string>("venue-7"); };
    return internal::Sources{.facility = hoststats::Facility(o),
                             .device_token = [] { return base::Result<std::string>("d3v1ce"); },
                             .product_version = [this] { return product_; },
                             .clock = &clock_};
  }
  config::File Linked() const {
    return config::File{
        .player_id = " p1 ", .token = "tok", .player_api_base_url = cloud_.PlayerAPIBase() + "/"};
  }
  std::size_t Posts() { return cloud_.RequestsTo("POST", cloud_.Api("/players/p1/device-info/")).size(); }
  std::string StoredFingerprint() {
    auto text = base::ReadFile(internal::FingerprintPath());
    return text ? *text : "<none>";
  }

  telemetry::testing::DataRoot data_root_{"devinfo"};
  const fs::path root_ = data_root_.dir();
  hoststats::testing::ProcFixture proc_;
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_;
  std::string ip_ = "192.168.1.10";
  std::string product_ = "2024.5";
  std::uint64_t disk_bytes_ = 256ull << 30;
};

TEST_F(DeviceInfoTest, SnapshotFieldsAndFingerprint) {
  Snapshot s = internal::Collect(Sources());
  EXPECT_EQ(
      EncodeSnapshot(s),
      R"({"device_id":"d3v1ce","hostname":"venue-7","os_name":"debian","os_version":"12","arch":"amd64",)"
      R"("cpu_model":"Test CPU","cpu_cores":2,"ram_mb":8192,"disk_gb":256,"mac":"02:00:00:00:00:01",)"
      R"("ip_local":"192.168.1.10","product_version":"2024.5","collected_at":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(s.Fingerprint(), "d3v1ce|venue-7|12|02:00:00:00:00:01|192.168.1.10|2024.5");

  // Without os-release the kernel speaks for the system.
  fs::remove(proc_.root() / "etc/os-release");
  s = internal::Collect(Sources());
  EXPECT_EQ(s.os_name, "linux");
  EXPECT_EQ(s.os_version, "6.1.0-9");
}

TEST_F(DeviceInfoTest, PostedOnceThenOnlyWhenTheFingerprintChanges) {
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  ASSERT_EQ(Posts(), 1u);
  auto req = cloud_.RequestsTo("POST", cloud_.Api("/players/p1/device-info/"))[0];
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["ip_local"], "192.168.1.10");
  EXPECT_EQ(body.size(), 13u);
  EXPECT_EQ(StoredFingerprint(), "d3v1ce|venue-7|12|02:00:00:00:00:01|192.168.1.10|2024.5\n");

  // Unchanged, or changed only outside the fingerprint: no request at all.
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  disk_bytes_ = 512ull << 30;
  clock_.Advance(std::chrono::hours(24));
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  // A stored fingerprint with blanks around it still matches.
  ASSERT_TRUE(base::WriteFileAtomic(internal::FingerprintPath(),
                                    "  " + internal::Collect(Sources()).Fingerprint() + " \n"));
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  EXPECT_EQ(Posts(), 1u);

  // A new address is reported; so is a new product version.
  ip_ = "192.168.1.11";
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  EXPECT_EQ(Posts(), 2u);
  product_ = "2024.6";
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  EXPECT_EQ(Posts(), 3u);

  // Forgetting the fingerprint (unlink) makes the next link report again.
  ASSERT_TRUE(ClearFingerprintCache());
  ASSERT_TRUE(ClearFingerprintCache());  // nothing to remove is fine
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  EXPECT_EQ(Posts(), 4u);
}

TEST_F(DeviceInfoTest, AFailedPostLeavesTheFingerprintAsItWas) {
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  const std::string before = StoredFingerprint();
  ip_ = "10.1.1.1";
  cloud_.Script("POST", cloud_.Api("/players/p1/device-info/"),
                fakecloud::Reply{.status = 500, .body = "{}"});
  auto st = internal::ReportIfChanged(base::Background(), Linked(), Sources());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().http_status(), 500);
  EXPECT_EQ(StoredFingerprint(), before);
  // The next run tries again.
  ASSERT_TRUE(internal::ReportIfChanged(base::Background(), Linked(), Sources()));
  EXPECT_EQ(Posts(), 3u);
  EXPECT_NE(StoredFingerprint(), before);
}

TEST_F(DeviceInfoTest, NothingIsReportedUnlessLinked) {
  config::File local = Linked();
  local.mode = "local";
  config::File no_token = Linked();
  no_token.token = "  ";
  for (const auto& cfg : {config::File{}, local, no_token}) {
    ASSERT_TRUE(internal::ReportIfChanged(base::Background(), cfg, Sources()));
  }
  EXPECT_EQ(cloud_.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(internal::FingerprintPath()));
}

TEST_F(DeviceInfoTest, JobReadsTheConfigurationAndLogsFailures) {
  // The job collects from this machine; the cloud refuses.
  ASSERT_TRUE(config::Save(Linked()));
  cloud_.Script("POST", cloud_.Api("/players/p1/device-info/"),
                fakecloud::Reply{.status = 503, .body = "{}"});
  base::LogCapture logs;
  auto st = RunJob(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(logs.Count("deviceinfo: report: "), 1u);
  ASSERT_EQ(Posts(), 1u);
  auto body =
      nlohmann::json::parse(cloud_.RequestsTo("POST", cloud_.Api("/players/p1/device-info/"))[0].body);
  EXPECT_FALSE(body["hostname"].get<std::string>().empty());
  EXPECT_GE(body["cpu_cores"].get<int>(), 1);
  EXPECT_GT(body["ram_mb"].get<long long>(), 0);
  EXPECT_EQ(body["device_id"].get<std::string>().size(), 40u);

  ASSERT_TRUE(RunJob(base::Background()));
  EXPECT_EQ(Posts(), 2u);

  std::filesystem::remove(root_ / "config.json.last-good");  // nothing to come back from
  std::ofstream(root_ / "config.json") << "{broken";
  EXPECT_FALSE(RunJob(base::Background()));
}

}  // namespace
}  // namespace orvek::deviceinfo
