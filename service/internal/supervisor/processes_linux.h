// The Linux display process table and tray control: /proc, signals and the field script.
#pragma once

#include <filesystem>
#include <string>

#include "supervisor/supervisor.h"

namespace orvek::supervisor {

// Display processes are those of this process's pid namespace whose program file (/proc/<pid>/exe,
// also after the file was replaced by an update) is named `image_name`; the 15-character process
// name is never used.
class LinuxDisplayProcesses final : public DisplayProcesses {
 public:
  // `only_in`, when given, keeps only programs in that folder (tests share the machine with other
  // display programs).
  explicit LinuxDisplayProcesses(std::string image_name = std::string(kDisplayImageName),
                                 std::filesystem::path only_in = {});
  std::vector<int> Pids() override;
  // SIGKILL to each.
  void StopAll() override;

 private:
  std::string image_name_;
  std::filesystem::path only_in_;
};

class LinuxTray final : public Tray {
 public:
  void StopTrayProcesses(const std::filesystem::path& install_dir) override;
};

// Ids of the processes (other than this one) whose command line contains `needle`.
std::vector<int> PidsWithCommandLine(std::string_view needle);

}  // namespace orvek::supervisor
