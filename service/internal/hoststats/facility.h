// The host statistics facility: processor, memory, disk, network interfaces and counters,
// operating-system facts and the process list, read the moment they are asked for. The Linux form
// reads /proc under a root that tests replace with a fixture tree, statvfs(3) and getifaddrs(3).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvek::hoststats {

// Processor time since boot, in clock ticks, over all processors.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Processor use in percent between two readings; nullopt when no time passed or the counters went
// backwards.
std::optional<double> CpuPercent(const CpuTimes& before, const CpuTimes& after);

struct DiskUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to unprivileged users
  // used / (used + free) * 100, as disk tools show it.
  double UsedPercent() const;
};

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  std::vector<std::string> flags;  // "up", "broadcast", "loopback", "pointtopoint", "multicast", "running"
  std::string hardware_addr;       // "aa:bb:cc:dd:ee:ff"; empty when none
  std::vector<std::string> addrs;  // "192.168.1.5/24", "fe80::1/64"
};

struct OsInfo {
  std::string platform;          // os-release ID ("debian")
  std::string platform_version;  // os-release VERSION_ID ("12")
  std::string os;                // kernel name, lower case ("linux")
  std::string kernel_version;    // uname release
  std::string machine;           // uname machine ("x86_64")
};

struct FacilityOptions {
  // Where proc/ and etc/os-release are read; fixtures replace it.
  std::filesystem::path root = "/";
  // The volume whose use is measured (the system volume).
  std::filesystem::path disk_path = "/";
  // The service's own process; 0 means getpid().
  pid_t self_pid = 0;
  // Seams for what is not a file under `root`; empty means the real system call.
  std::function<base::Result<DiskUsage>(const std::filesystem::path&)> disk_usage;
  std::function<base::Result<std::vector<NetInterface>>()> interfaces;
  std::function<base::Result<OsInfo>()> uname;  // os, kernel_version and machine
  std::function<base::Result<std::string>()> hostname;
  // Logical processors the process may run on (the fallback of LogicalCpus).
  std::function<int()> usable_cpus;
};

class Facility {
 public:
  explicit Facility(FacilityOptions options = {});

  pid_t SelfPid() const { return self_pid_; }

  // The "cpu" line of proc/stat.
  base::Result<CpuTimes> ReadCpuTimes() const;
  // (MemTotal - MemAvailable) / MemTotal * 100 from proc/meminfo.
  base::Result<double> MemoryUsedPercent() const;
  // MemTotal in bytes.
  base::Result<std::uint64_t> MemoryTotal() const;
  base::Result<DiskUsage> Disk() const;
  // Bytes received plus bytes sent, summed over every interface of proc/net/dev.
  base::Result<std::uint64_t> NetBytesTotal() const;
  // Resident memory of a process in bytes (VmRSS of proc/<pid>/status).
  base::Result<std::uint64_t> ProcessRss(pid_t pid) const;
  // The lowest process id other than `exclude` whose program name, lower-cased, contains
  // `name_part` (lower case). The name is that of the program file (proc/<pid>/exe), else of the
  // first command-line word; the kernel's 15-character short name is never used, since it cuts
  // longer names.
  std::optional<pid_t> FindProcess(std::string_view name_part, pid_t exclude) const;
  // The first "model name" of proc/cpuinfo, trimmed; empty when there is none.
  base::Result<std::string> CpuModel() const;
  // The "processor" entries of proc/cpuinfo; when that fails or is below 1, the processors the
  // process may run on.
  int LogicalCpus() const;
  base::Result<std::vector<NetInterface>> Interfaces() const;
  base::Result<OsInfo> Os() const;
  base::Result<std::string> Hostname() const;

 private:
  FacilityOptions opt_;
  pid_t self_pid_;
};

}  // namespace orvek::hoststats
