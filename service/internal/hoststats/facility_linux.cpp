#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/text.h"
#include "hoststats/facility.h"

namespace orvek::hoststats {
namespace {

using base::Lower;
using base::TrimView;

namespace fs = std::filesystem;

template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Whitespace-separated unsigned numbers of `line` after its first word.
std::vector<std::uint64_t> Numbers(std::string_view line) {
  std::vector<std::uint64_t> out;
  std::size_t i = line.find_first_of(" \t");
  while (i != std::string_view::npos && i < line.size()) {
    i = line.find_first_not_of(" \t", i);
    if (i == std::string_view::npos) break;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), v);
    if (ec != std::errc()) break;
    out.push_back(v);
    i = static_cast<std::size_t>(p - line.data());
  }
  return out;
}

// "Key:   123 kB" -> bytes for a line of meminfo or a process status.
std::optional<std::uint64_t> KbValue(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  ForEachLine(text, [&](std::string_view line) {
    if (found || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return;
    auto rest = TrimView(line.substr(key.size() + 1));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec == std::errc()) found = v * 1024;
  });
  return found;
}

base::Error Missing(std::string_view what, const fs::path& file) {
  return base::Errorf("{}: no {} in {}", "host stats", what, file.string());
}

// Reads a small file into `buf` without allocating; the length read, or -1.
ssize_t ReadSmall(const char* path, char* buf, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

std::string_view Basename(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::Result<DiskUsage> RealDiskUsage(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return std::unexpected(base::Error::FromErrno("statvfs", path.string(), errno));
  DiskUsage d;
  const std::uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
  d.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * frsize;
  d.used_bytes = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * frsize;
  d.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * frsize;
  return d;
}

std::string FormatIP(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

base::Result<std::vector<NetInterface>> RealInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(base::Error::FromErrno("getifaddrs", "", errno));
  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> pos;
  auto entry = [&](const char* name) -> NetInterface& {
    auto [it, fresh] = pos.emplace(name, out.size());
    if (fresh) out.push_back(NetInterface{.name = name});
    return out[it->second];
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& ni = entry(a->ifa_name);
    if (ni.flags.empty()) {
      const unsigned f = a->ifa_flags;
      if (f & IFF_UP) ni.flags.push_back("up");
      if (f & IFF_BROADCAST) ni.flags.push_back("broadcast");
      if (f & IFF_LOOPBACK) ni.flags.push_back("loopback");
      if (f & IFF_POINTOPOINT) ni.flags.push_back("pointtopoint");
      if (f & IFF_MULTICAST) ni.flags.push_back("multicast");
      if (f & IFF_RUNNING) ni.flags.push_back("running");
    }
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::string mac;
      for (int i = 0; i < ll->sll_halen && i < 8; ++i)
        mac += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
      ni.hardware_addr = mac;
    } else if (family == AF_INET || family == AF_INET6) {
      const void* raw =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      auto ip = FormatIP(family, raw);
      if (ip.empty()) continue;
      int prefix = PrefixLength(a->ifa_netmask);
      ni.addrs.push_back(prefix >= 0 ? fmt::format("{}/{}", ip, prefix) : ip);
    }
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<OsInfo> RealUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::unexpected(base::Error::FromErrno("uname", "", errno));
  return OsInfo{.os = Lower(u.sysname), .kernel_version = u.release, .machine = u.machine};
}

base::Result<std::string> RealHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return std::unexpected(base::Error::FromErrno("gethostname", "", errno));
  return std::string(buf);
}

int RealUsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// An os-release value, unquoted.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  std::string out;
  ForEachLine(text, [&](std::string_view line) {
    line = TrimView(line);
    if (!out.empty() || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
      return;
    auto v = TrimView(line.substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    out = std::string(v);
  });
  return out;
}

}  // namespace

std::optional<double> CpuPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return std::nullopt;
  double pct =
      static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total) * 100;
  return std::clamp(pct, 0.0, 100.0);
}

double DiskUsage::UsedPercent() const {
  const std::uint64_t denom = used_bytes + free_bytes;
  return denom == 0 ? 0 : static_cast<double>(used_bytes) / static_cast<double>(denom) * 100;
}

Facility::Facility(FacilityOptions options) : opt_(std::move(options)) {
  self_pid_ = opt_.self_pid > 0 ? opt_.self_pid : ::getpid();
  if (!opt_.disk_usage) opt_.disk_usage = RealDiskUsage;
  if (!opt_.interfaces) opt_.interfaces = RealInterfaces;
  if (!opt_.uname) opt_.uname = RealUname;
  if (!opt_.hostname) opt_.hostname = RealHostname;
  if (!opt_.usable_cpus) opt_.usable_cpus = RealUsableCpus;
}

base::Result<CpuTimes> Facility::ReadCpuTimes() const {
  const fs::path file = opt_.root / "proc/stat";
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  std::optional<CpuTimes> times;
  ForEachLine(*text, [&](std::string_view line) {
    if (times || !line.starts_with("cpu ")) return;
    auto n = Numbers(line);
    if (n.size() < 4) return;
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    CpuTimes t;
    for (std::size_t i = 0; i < n.size() && i < 8; ++i) t.total += n[i];
    std::uint64_t idle = n[3] + (n.size() > 4 ? n[4] : 0);
    t.busy = t.total - idle;
    times = t;
  });
  if (!times) return std::unexpected(Missing("cpu line", file));
  return *times;
}

base::Result<double> Facility::MemoryUsedPercent() const {
  const fs::path file = opt_.root / "proc/meminfo";
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto total = KbValue(*text, "MemTotal");
  auto avail = KbValue(*text, "MemAvailable");
  if (!avail) {
    // Kernels before 3.14 have no MemAvailable.
    auto free = KbValue(*text, "MemFree"), buffers = KbValue(*text, "Buffers"),
         cached = KbValue(*text, "Cached");
    if (free && buffers && cached) avail = *free + *buffers + *cached;
  }
  if (!total || *total == 0 || !avail) return std::unexpected(Missing("memory totals", file));
  const double used = static_cast<double>(*total - std::min(*avail, *total));
  return used / static_cast<double>(*total) * 100;
}

base::Result<std::uint64_t> Facility::MemoryTotal() const {
  const fs::path file = opt_.root / "proc/meminfo";
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto total = KbValue(*text, "MemTotal");
  if (!total) return std::unexpected(Missing("MemTotal", file));
  return *total;
}

base::Result<DiskUsage> Facility::Disk() const { return opt_.disk_usage(opt_.disk_path); }

base::Result<std::uint64_t> Facility::NetBytesTotal() const {
  const fs::path file = opt_.root / "proc/net/dev";
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  std::uint64_t sum = 0;
  bool any = false;
  ForEachLine(*text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    // "name: rx_bytes packets errs drop fifo frame compressed multicast tx_bytes ..."
    std::string fields = "x " + std::string(line.substr(colon + 1));
    auto n = Numbers(fields);
    if (n.size() < 9) return;
    sum += n[0] + n[8];
    any = true;
  });
  if (!any) return std::unexpected(Missing("interface counters", file));
  return sum;
}

base::Result<std::uint64_t> Facility::ProcessRss(pid_t pid) const {
  const fs::path file = opt_.root / "proc" / std::to_string(pid) / "status";
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto rss = KbValue(*text, "VmRSS");
  if (!rss) return std::unexpected(Missing("VmRSS", file));
  return *rss;
}

std::optional<pid_t> Facility::FindProcess(std::string_view name_part, pid_t exclude) const {
  const std::string proc = (opt_.root / "proc").string();
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, pid);
    if (ec == std::errc() && p == end && pid > 0 && pid != exclude) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());

  char path[512];
  char buf[4096];
  for (pid_t pid : pids) {
    std::string_view name;
    std::snprintf(path, sizeof path, "%s/%d/exe", proc.c_str(), pid);
    ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    if (n > 0) {
      std::string_view target(buf, static_cast<std::size_t>(n));
      if (target.ends_with(" (deleted)")) target.remove_suffix(10);  // a program replaced on disk still runs
      name = Basename(target);
    } else {
      // Another user's program file may be unreadable; its command line is not.
      std::snprintf(path, sizeof path, "%s/%d/cmdline", proc.c_str(), pid);
      n = ReadSmall(path, buf, sizeof buf - 1);
      if (n <= 0) continue;  // kernel threads and vanished processes
      name = Basename(std::string_view(buf, ::strnlen(buf, static_cast<std::size_t>(n))));
    }
    if (Lower(name).find(name_part) != std::string::npos) return pid;
  }
  return std::nullopt;
}

base::Result<std::string> Facility::CpuModel() const {
  const fs::path file = opt_.root / "proc/cpuinfo";
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  std::string model;
  bool found = false;
  ForEachLine(*text, [&](std::string_view line) {
    if (found || !line.starts_with("model name")) return;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    model = std::string(TrimView(line.substr(colon + 1)));
    found = true;
  });
  return model;
}

int Facility::LogicalCpus() const {
  int count = 0;
  if (auto text = base::ReadFile(opt_.root / "proc/cpuinfo")) {
    ForEachLine(*text, [&](std::string_view line) {
      if (line.starts_with("processor") && line.find(':') != std::string_view::npos) ++count;
    });
  }
  return count >= 1 ? count : opt_.usable_cpus();
}

base::Result<std::vector<NetInterface>> Facility::Interfaces() const { return opt_.interfaces(); }

base::Result<OsInfo> Facility::Os() const {
  auto info = opt_.uname();
  if (!info) return info;
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    auto text = base::ReadFile(opt_.root / rel);
    if (!text) continue;
    info->platform = OsReleaseValue(*text, "ID");
    info->platform_version = OsReleaseValue(*text, "VERSION_ID");
    break;
  }
  return info;
}

base::Result<std::string> Facility::Hostname() const { return opt_.hostname(); }

}  // namespace orvek::hoststats
