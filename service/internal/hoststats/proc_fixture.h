// A /proc tree in a temporary folder for host-statistics tests and benchmarks.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace orvek::hoststats::testing {

class ProcFixture {
 public:
  ProcFixture() { std::filesystem::create_directories(root_ / "proc" / "net"); }
  ProcFixture(const ProcFixture&) = delete;
  ProcFixture& operator=(const ProcFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }

  void Write(const std::filesystem::path& rel, const std::string& text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
  void Stat(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t iowait) const {
    Write("proc/stat", "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                           std::to_string(idle) + " " + std::to_string(iowait) +
                           " 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1 2 3\n");
  }
  void Meminfo(std::uint64_t total_kb, std::uint64_t available_kb) const {
    Write("proc/meminfo", "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree:          1000 kB\n" +
                              "MemAvailable:   " + std::to_string(available_kb) + " kB\nBuffers:  10 kB\n");
  }
  // Two interfaces; the columns after the name are rx bytes, 7 more rx fields, tx bytes, 7 tx fields.
  void NetDev(std::uint64_t lo_rx, std::uint64_t lo_tx, std::uint64_t eth_rx, std::uint64_t eth_tx) const {
    auto line = [](const char* name, std::uint64_t rx, std::uint64_t tx) {
      return std::string(name) + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) +
             " 10 0 0 0 0 0 0\n";
    };
    Write("proc/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
          "colls carrier compressed\n" +
              line("    lo", lo_rx, lo_tx) + line("  eth0", eth_rx, eth_tx));
  }
  // A process: its status with VmRSS, and either a program link or only a command line.
  void Process(pid_t pid, const std::string& exe, std::uint64_t rss_kb, bool exe_readable = true,
               const std::string& cmdline = "") const {
    const auto dir = std::filesystem::path("proc") / std::to_string(pid);
    Write(dir / "status", "Name:\t" + exe.substr(exe.rfind('/') + 1).substr(0, 15) + "\nVmRSS:\t  " +
                              std::to_string(rss_kb) + " kB\nThreads:\t4\n");
    if (exe_readable && !exe.empty()) std::filesystem::create_symlink(exe, root_ / dir / "exe");
    Write(dir / "cmdline", cmdline);
  }

 private:
  const TempDir tmp_{"proc"};
  const std::filesystem::path root_ = tmp_.path();
};

}  // namespace orvek::hoststats::testing
