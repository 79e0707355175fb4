#include "deviceinfo/deviceinfo.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "deviceid/deviceid.h"
#include "paths/paths.h"
#include "playerapi/playerapi.h"
#include "version/version.h"

namespace orvek::deviceinfo {
namespace {

namespace fs = std::filesystem;

using base::Trim;

// The dotted IPv4 address of `text` ("10.0.0.5/24"), or "" when it is not an IPv4 address.
std::string IPv4Of(std::string_view text) {
  std::string addr = Trim(text);
  if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
  if (addr.empty()) return {};
  in_addr v4{};
  if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  // An IPv4-mapped IPv6 address is an IPv4 address too.
  in6_addr v6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  return {};
}

#if defined(__aarch64__)
constexpr const char* kBuildArch = "arm64";
#else
constexpr const char* kBuildArch = "amd64";
#endif

bool IsLoopback(const std::string& dotted) { return dotted.starts_with("127."); }

bool IsPrivate(const std::string& dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
  const std::uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) || (ip >> 16) == (192u << 8 | 168);
}

bool HasFlag(const hoststats::NetInterface& ni, std::string_view flag) {
  for (const auto& f : ni.flags) {
    if (base::Lower(f) == flag) return true;
  }
  return false;
}

// The release naming of processor architectures.
std::string ArchName(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "386";
  if (machine.starts_with("armv")) return "arm";
  return std::string(machine);
}

}  // namespace

std::string Snapshot::Fingerprint() const {
  return Trim(device_id) + "|" + Trim(hostname) + "|" + Trim(os_version) + "|" + Trim(mac) + "|" +
         Trim(ip_local) + "|" + Trim(product_version);
}

namespace {

nlohmann::ordered_json ToJson(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["device_id"] = s.device_id;
  j["hostname"] = s.hostname;
  j["os_name"] = s.os_name;
  j["os_version"] = s.os_version;
  j["arch"] = s.arch;
  j["cpu_model"] = s.cpu_model;
  j["cpu_cores"] = s.cpu_cores;
  j["ram_mb"] = s.ram_mb;
  j["disk_gb"] = s.disk_gb;
  j["mac"] = s.mac;
  j["ip_local"] = s.ip_local;
  j["product_version"] = s.product_version;
  j["collected_at"] = s.collected_at;
  return j;
}

}  // namespace

std::string EncodeSnapshot(const Snapshot& s) { return base::DumpCompact(ToJson(s)); }

std::pair<std::string, std::string> PrimaryIPv4MAC(const std::vector<hoststats::NetInterface>& interfaces) {
  std::optional<std::pair<std::string, std::string>> first;
  for (const auto& ni : interfaces) {
    if (!HasFlag(ni, "up") || HasFlag(ni, "loopback")) continue;
    const std::string mac = Trim(ni.hardware_addr);
    std::string ip;
    for (const auto& a : ni.addrs) {
      auto v4 = IPv4Of(a);
      if (!v4.empty() && !IsLoopback(v4)) {
        ip = v4;
        break;
      }
    }
    if (mac.empty() || ip.empty()) continue;
    if (IsPrivate(ip)) return {mac, ip};
    if (!first) first.emplace(mac, ip);
  }
  return first.value_or(std::pair<std::string, std::string>{});
}

namespace internal {

Sources RealSources() {
  return Sources{.facility = hoststats::Facility(),
                 .device_token = [] { return deviceid::Token(); },
                 .product_version = [] { return version::ProductString(); }};
}

fs::path FingerprintPath() { return paths::StateDir() / "device-info.fingerprint"; }

Snapshot Collect(const Sources& src) {
  base::Clock& clock = src.clock ? *src.clock : base::RealClock();
  const auto& f = src.facility;
  Snapshot s;
  if (auto token = src.device_token()) s.device_id = *token;
  if (auto host = f.Hostname()) s.hostname = *host;

  auto os = f.Os();
  if (os) {
    s.os_name = Trim(os->platform);
    if (s.os_name.empty()) s.os_name = Trim(os->os);
    s.os_version = Trim(os->platform_version);
    if (s.os_version.empty()) s.os_version = Trim(os->kernel_version);
    s.arch = ArchName(Trim(os->machine));
  }
  if (s.os_name.empty()) s.os_name = "linux";
  if (s.arch.empty()) s.arch = kBuildArch;

  if (auto model = f.CpuModel()) s.cpu_model = Trim(*model);
  s.cpu_cores = f.LogicalCpus();
  if (auto mem = f.MemoryTotal()) s.ram_mb = static_cast<std::int64_t>(*mem / 1048576);
  if (auto disk = f.Disk()) s.disk_gb = static_cast<std::int64_t>(disk->total_bytes / 1073741824);
  if (auto ifs = f.Interfaces()) std::tie(s.mac, s.ip_local) = PrimaryIPv4MAC(*ifs);
  s.product_version = src.product_version();
  s.collected_at = base::FormatRFC3339(clock.Now());
  return s;
}

base::Status ReportIfChanged(const base::Context& /*ctx*/, const config::File& cfg, const Sources& src) {
  const std::string player_id = Trim(cfg.player_id);
  if (!config::Linked(cfg) || player_id.empty() || Trim(cfg.token).empty()) return {};

  const Snapshot snap = Collect(src);
  const std::string fingerprint = snap.Fingerprint();
  if (auto stored = base::ReadFile(FingerprintPath()); stored && Trim(*stored) == fingerprint) return {};

  // The post is not tied to the caller's context; the client's 60 s time-out ends it.
  const auto client = playerapi::New(cfg.player_api_base_url, cfg.token);
  if (auto st = Post(base::Background(), client, player_id, snap); !st) return st;

  if (auto st = paths::EnsureLayout(); !st) base::Logf("deviceinfo: ensure state dir: {}", st.error());
  if (auto st = base::WriteFileAtomic(FingerprintPath(), fingerprint + "\n", {.mode = 0644}); !st) {
    base::Logf("deviceinfo: write fingerprint: {}", st.error());
  }
  return {};
}

}  // namespace internal

Snapshot Collect(const base::Context& /*ctx*/) { return internal::Collect(internal::RealSources()); }

base::Status Post(const base::Context& ctx, const playerapi::Client& client, std::string_view player_id,
                  const Snapshot& s) {
  return client.PostJSON(ctx, playerapi::PlayerPath(player_id, "device-info/"), ToJson(s));
}

base::Status ReportIfChanged(const base::Context& ctx, const config::File& cfg) {
  return internal::ReportIfChanged(ctx, cfg, internal::RealSources());
}

base::Status RunJob(const base::Context& ctx) {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (auto st = ReportIfChanged(ctx, *cfg); !st) {
    base::Logf("deviceinfo: report: {}", st.error());
    return st;
  }
  return {};
}

base::Status ClearFingerprintCache() {
  std::error_code ec;
  fs::remove(internal::FingerprintPath(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        base::Error::FromErrno("remove", internal::FingerprintPath().string(), ec.value()));
  }
  return {};
}

}  // namespace orvek::deviceinfo
