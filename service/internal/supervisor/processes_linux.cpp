#include "supervisor/processes_linux.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/process.h"

namespace orvek::supervisor {
namespace {

namespace fs = std::filesystem;

// Numeric entries of /proc.
std::vector<int> AllPids() {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// The program file of a process; empty for kernel threads, zombies and processes we may not see.
fs::path ProgramFile(int pid) {
  std::error_code ec;
  auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return {};
  // A program file replaced since the start (an update) reads "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe.string();
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

// The process's pid namespace ("pid:[inode]"); empty when it can't be read.
std::string PidNamespace(const std::string& pid) {
  std::error_code ec;
  auto ns = fs::read_symlink(fs::path("/proc") / pid / "ns" / "pid", ec);
  return ec ? std::string() : ns.string();
}

}  // namespace

LinuxDisplayProcesses::LinuxDisplayProcesses(std::string image_name, fs::path only_in)
    : image_name_(std::move(image_name)), only_in_(std::move(only_in)) {}

std::vector<int> LinuxDisplayProcesses::Pids() {
  std::vector<int> out;
  const int self = ::getpid();
  // A display in another pid namespace (a container, another test's sandbox) is not ours to count
  // or stop, although /proc shows it.
  const std::string own_namespace = PidNamespace("self");
  for (int pid : AllPids()) {
    if (pid == self) continue;
    const auto exe = ProgramFile(pid);
    if (exe.empty() || exe.filename() != image_name_) continue;
    if (!only_in_.empty() && exe.parent_path() != only_in_) continue;
    if (PidNamespace(std::to_string(pid)) != own_namespace) continue;
    out.push_back(pid);
  }
  return out;
}

void LinuxDisplayProcesses::StopAll() {
  for (int pid : Pids()) ::kill(pid, SIGKILL);
}

std::vector<int> PidsWithCommandLine(std::string_view needle) {
  std::vector<int> out;
  const int self = ::getpid();
  for (int pid : AllPids()) {
    if (pid == self) continue;
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

void LinuxTray::StopTrayProcesses(const fs::path& install_dir) {
  const auto field = install_dir / "bin" / kFieldScriptName;
  std::error_code ec;
  if (fs::exists(field, ec)) {
    // The field script's own way; run as the service, its messages discarded. The path goes in as
    // an argument, never into the command text.
    [[maybe_unused]] auto result =
        base::RunProcess(base::Background(),
                         {.argv = {"bash", "-c", ". \"$1\" && Stop-OrvekPlayerTrayProcesses >/dev/null 2>&1",
                                   "orvek-player-field", field.string()},
                          .timeout = std::chrono::seconds(30)});
    return;
  }
  for (int pid : PidsWithCommandLine(kTrayScriptName)) ::kill(pid, SIGKILL);
}

}  // namespace orvek::supervisor
