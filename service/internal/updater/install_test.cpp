#include "updater/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "support/child_process.h"
#include "support/data_root.h"
#include "support/zip_writer.h"
#include "telemetry/telemetry.h"
#include "updater/running_installer.h"

extern char** environ;

namespace orvek::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvek::testing::WriteZip;
using orvek::testing::ZipEntry;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, std::string_view content,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, perms);
}

// Waits up to 30 s for `done`.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(PackageInstall, ExtensionsAndTheApplyLock) {
  TempDataRoot root("updater-apply");
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"  ", "empty package path"},
      {"/u/pkg.tar.gz", "unsupported package type \".gz\""},
      {"/u/pkg", "unsupported package type \"\""},
      {"/u.d/pkg", "unsupported package type \"\""},
      {"C:\\u.d\\pkg", "unsupported package type \"\""},
      // An installer at work holds every zip back, whatever the case of its extension.
      {"/u/PKG.ZIP", "apply-update already in progress"},
      {"/u/pkg.zip", "apply-update already in progress"},
  };
  const fs::path state = root.data() / "state";
  {
    testing::RunningInstaller installer(state, 5min);
    EXPECT_TRUE(InstallInProgress());
    for (const Case& c : cases) {
      auto st = ApplyPackage(c.path);
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.error) << c.path;
    }
    EXPECT_FALSE(fs::exists(state / "update-install.log")) << "nothing was started";
    fs::last_write_time(installer.lock(), fs::file_time_type::clock::now() - 25min);
    EXPECT_FALSE(InstallInProgress()) << "a lock from an installer that has hung for longer than it may";
    fs::remove(installer.lock());
    EXPECT_FALSE(InstallInProgress()) << "the lock on the folder alone is no installation (a repair)";
  }
  // The installer is gone and its lock file stays (it was killed, or the power was cut): that
  // holds nothing back, however fresh.
  WriteFile(state / "apply-update.lock", "");
  EXPECT_FALSE(InstallInProgress());

  // An executable package is started as it is.
  auto exe = ApplyPackage("/nonexistent/setup.EXE", {.launch = Launch::kNewSession});
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error().message(), "start /nonexistent/setup.EXE: no such file or directory");
}

TEST(PackageInstall, TheScriptIsRewrittenOnlyWhenItDiffers) {
  TempDataRoot root("updater-bootstrap");
  const fs::path script = root.dir() / "apply-update.sh";
  ASSERT_TRUE(internal::WriteBootstrapIfChanged(script, BootstrapScript()));
  EXPECT_EQ(ReadAll(script), BootstrapScript());
  EXPECT_TRUE(BootstrapScript().starts_with("#!/bin/sh\n"))
      << "no byte order mark before the interpreter line";
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  struct stat before {};
  ::stat(script.c_str(), &before);
  ASSERT_TRUE(internal::WriteBootstrapIfChanged(script, BootstrapScript()));
  struct stat same {};
  ::stat(script.c_str(), &same);
  EXPECT_EQ(same.st_ino, before.st_ino) << "the same bytes are not written again";
  ASSERT_TRUE(internal::WriteBootstrapIfChanged(script, "#!/bin/sh\n"));
  EXPECT_EQ(ReadAll(script), "#!/bin/sh\n");

  // The script built into the service is the one in the source tree.
  EXPECT_EQ(BootstrapScript(), ReadAll(APPLY_UPDATE_SCRIPT));

  const fs::path log = root.data() / "state" / "update-install.log";
  internal::AppendApplyLog(log, "spawning apply-update zip=/x.zip");
  EXPECT_TRUE(std::regex_match(ReadAll(log), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ service: "
                                                        "spawning apply-update zip=/x\\.zip\r\n")))
      << ReadAll(log);
}

TEST(PackageInstall, TransientUnitCommandLine) {
  const auto argv =
      internal::TransientUnitArgv({"/bin/sh", "/s.sh", "-ZipPath", "/p.zip"},
                                  {.systemd_run = "/usr/bin/systemd-run"}, "orvek-player-apply-update-7");
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "/usr/bin/systemd-run", "--quiet", "--collect", "--no-ask-password",
                      "--service-type=exec", "--unit=orvek-player-apply-update-7",
                      "--description=Orvek player update", "--", "/bin/sh", "/s.sh", "-ZipPath", "/p.zip"}));
}

TEST(StartupReport, ResultFileAndRecentErrors) {
  struct LogCase {
    const char* log;
    const char* report;
  } log_cases[] = {
      {"a\r\nb apply-update start zip=/z\r\nc ERROR: zip not found: /z\r\n\r\n", "zip not found: /z"},
      {"x ERROR: package folder missing in zip\nx apply-update done\n", ""},
      {"x Error: one\nx installed to /opt/Orvek Player\n", ""},
      {"x installed to /opt\nx error:   \n", ""},
      {"x error: first\nx service: spawned pid=5\n", "first"},
      {"x ERROR: a error: b\n", "a error: b"},
      {"", ""},
  };
  for (const LogCase& c : log_cases) EXPECT_EQ(internal::RecentInstallError(c.log), c.report) << c.log;

  TempDataRoot root("updater-report");
  base::FakeClock clock(std::chrono::system_clock::now());
  std::vector<std::string> lines;
  const StartupReportOptions options{
      .emit = [&](std::string_view level,
                  std::string_view text) { lines.push_back(std::string(level) + " " + std::string(text)); },
      .clock = &clock};
  const fs::path result = root.data() / "state" / "last-update-result.json";
  struct ResultCase {
    const char* content;
    std::vector<std::string> lines;
  } result_cases[] = {
      {R"({"from":" 1.0.0 ","to":"1.1.0","finishedAt":"2024-05-01T10:00:00Z"})",
       {"INFO Обновление установлено 1.0.0 → 1.1.0"}},
      {R"({"from":"","to":"1.1.0","finishedAt":"2024-05-01T10:00:00+03:00"})",
       {"INFO Обновление установлено unknown → 1.1.0"}},
      {R"({"from":"1.0.0","to":"  ","finishedAt":"2024-05-01T10:00:00Z"})", {}},
      {R"({"from":"1.0.0","to":"1.1.0","finishedAt":"yesterday"})", {}},
      {"not json", {}},
  };
  for (const ResultCase& c : result_cases) {
    WriteFile(result, c.content);
    lines.clear();
    EmitStartupResult(options);
    EXPECT_EQ(lines, c.lines) << c.content;
    EXPECT_FALSE(fs::exists(result)) << c.content << ": reported once, then gone";
  }

  // The installation's record says whether its new version proved itself; while an installer runs
  // nothing is said, and a stop ends the wait for it.
  const std::string installed = R"({"from":"1.0.0","to":"1.1.0","finishedAt":"2024-05-01T10:00:00Z"})";
  const fs::path record = root.data() / "state" / "apply-update.record";
  struct RecordCase {
    const char* record;  // nullptr: none
    bool installer_runs;
    bool reported;
  } record_cases[] = {
      {"step=retiring\npid=7\nroot=/opt/o\nfrom=1.0.0\nto=1.1.0\nend\n", false, true},
      {"step=checking\npid=7\nroot=/opt/o\nfrom=1.0.0\nto=1.1.0\nend\n", false, false},
      {"step=swapping\npid=7\nroot=/opt/o\nfrom=1.0.0\nto=1.1.0\nend\n", false, false},
      {"step=retiring\npid=7\nroot=/opt/o\nfrom=1.0.0\n", false, false},
      {nullptr, true, false},
      {"step=retiring\npid=7\nroot=/opt/o\nfrom=1.0.0\nto=1.1.0\nend\n", true, false},
  };
  for (const RecordCase& c : record_cases) {
    const std::string name = c.record ? c.record : "no record";
    WriteFile(result, installed);
    fs::remove(record);
    if (c.record) WriteFile(record, c.record);
    std::optional<testing::RunningInstaller> installer;
    if (c.installer_runs) installer.emplace(root.data() / "state");
    auto [stopped, stop] = base::WithCancel(base::Background());
    stop();
    lines.clear();
    EmitStartupResult({.emit = options.emit, .clock = &clock, .ctx = stopped});
    EXPECT_EQ(lines, c.reported ? std::vector<std::string>{"INFO Обновление установлено 1.0.0 → 1.1.0"}
                                : std::vector<std::string>{})
        << name << (c.installer_runs ? " (installer running)" : "");
    EXPECT_EQ(fs::exists(result), !c.reported) << name << ": kept until it can be reported";
    if (installer) fs::remove(installer->lock());
  }
  fs::remove(record);
  fs::remove(result);

  const fs::path log = root.data() / "state" / "update-install.log";
  WriteFile(log, "2024 apply-update start zip=/z\n2024 ERROR: install failed\n");
  lines.clear();
  EmitStartupResult(options);
  EXPECT_EQ(lines, std::vector<std::string>{"ERROR Ошибка установки: install failed"});
  clock.Advance(2h + 1min);
  lines.clear();
  EmitStartupResult(options);
  EXPECT_TRUE(lines.empty()) << "an installation log older than two hours is not looked at";
}

// What every fake and shim of the installer tests shares: note(step) logs the step (and beside it,
// in result-seen, 1 when the installation's result file exists once it is done, else 0) and, when
// the test armed it, sends the signal to the installer's process group, or holds the installer there
// until the test lets it go on. The fakes themselves ignore the signal.
constexpr std::string_view kHook = R"sh(
trap '' TERM HUP INT
note() {
  printf '%s\n' "$1" >> '@BIN@/steps'
  if [ -e '@RESULT@' ]; then echo 1; else echo 0; fi >> '@BIN@/result-seen'
  if [ -f '@BIN@/pause-on' ]; then
    case $1 in
      $(cat '@BIN@/pause-on'))
        rm -f '@BIN@/pause-on'
        : > '@BIN@/paused'
        while [ -e '@BIN@/paused' ]; do /bin/sleep 0.02; done ;;
    esac
  fi
  [ -f '@BIN@/kill-on' ] || return 0
  case $1 in
    $(cat '@BIN@/kill-on'))
      rm -f '@BIN@/kill-on'
      kill -s "$(cat '@BIN@/kill-with')" 0 ;;
  esac
}
)sh";

// systemctl as the service's systemd: see InstallerTest.
constexpr std::string_view kSystemctl = R"(#!/bin/sh
. '@BIN@/hook.sh'
echo "$*" >> '@BIN@/calls'
case $1 in
  show)
    case $* in *orvek-player-apply-update-*) echo 4242; exit 0 ;; esac
    n=$(cat '@BIN@/shows' 2>/dev/null || echo 0); echo $((n + 1)) > '@BIN@/shows'
    case $(cat '@BIN@/running' 2>/dev/null) in
      *dies*) if [ "$n" -eq 0 ]; then echo 4242; else echo 4343; fi ;;
      *) echo 4242 ;;
    esac ;;
  restart | start)
    i=0; while [ -e '@BIN@/gate' ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done
    echo 0 > '@BIN@/shows'
    program=$(cat '@PROGRAM@')
    case $program in
      *'fails to start'*)
        : > '@BIN@/running'
        note "systemctl $*"
        echo 'Job for OrvekPlayerService.service failed.' >&2
        exit 1 ;;
    esac
    printf '%s' "$program" > '@BIN@/running' ;;
esac
note "systemctl $*"
exit 0
)";

// A tool the installer uses, noted after it did its work.
constexpr std::string_view kShim = R"(#!/bin/sh
. '@BIN@/hook.sh'
/bin/@TOOL@ "$@"
rc=$?
note "@TOOL@ $*"
exit $rc
)";

// The installer script itself, in a scratch installation. A fake systemctl plays the service: a
// restart starts the program the installation holds at that moment, as systemd would (a program
// that ends before it is ready fails the restart), and its MainPID and /healthz (a loopback server
// of the test's) answer as that program does. Programs, by what their file says:
//   "... fails to start"   ends before it is ready
//   "... never answers"    runs, /healthz never answers
//   "... dies"             runs and answers, then dies and is restarted by systemd under a new pid
//   anything else          runs and answers
// The fake and the shims of mv, sync, rm, curl and sleep (first on PATH) note each step; a test names a step
// in kill-on and a signal in kill-with, and the step, once done, sends that signal to the installer's process
// group, as a stop of its unit or a crash would.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDataRoot>("updater-install", "data");
    install_ = root_->dir() / "opt" / "Orvek Player";
    OldInstallation();
    bin_ = root_->dir() / "bin";
    WriteFakes();
    fs::create_directories(root_->data() / "state");
    fs::create_directories(root_->data() / "cache" / "updates");
    zip_ = root_->data() / "cache" / "updates" / "orvek-player-1.1.0.zip";
    ASSERT_TRUE(WriteZip(zip_, Package()));

    health_.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      const std::string running = ReadAll(bin_ / "running");
      if (running.empty() || running.find("never answers") != std::string::npos) {
        res.status = 503;
        return;
      }
      res.set_content("ok", "text/plain");
    });
    const int port = health_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    health_url_ = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    serving_ = std::thread([this] { health_.listen_after_bind(); });
  }
  void TearDown() override {
    health_.stop();
    if (serving_.joinable()) serving_.join();
    root_.reset();
  }

  // Version 1.0.0 installed, and nothing else beside it.
  void OldInstallation() {
    std::error_code none_yet;
    for (const auto& e : fs::directory_iterator(install_.parent_path(), none_yet)) fs::remove_all(e.path());
    WriteFile(install_ / "VERSION", "1.0.0\n");
    WriteFile(install_ / "service" / "orvek-player-service", "old program", fs::perms::owner_all);
    WriteFile(install_ / "field-stamp.json", "{\"systemName\":\"lobby\"}");
    WriteFile(install_ / "service" / "retired.txt", "a file the new release no longer has");
  }

  // A fake's text with @BIN@, @PROGRAM@ (the installation's service program), @RESULT@ (the
  // installation's result file) and @TOOL@ filled in.
  std::string Fill(std::string_view text, std::string_view tool = "") const {
    std::string out(text);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@BIN@", bin_.string()},
                                     {"@PROGRAM@", (install_ / "service" / "orvek-player-service").string()},
                                     {"@RESULT@", Result().string()},
                                     {"@TOOL@", std::string(tool)}}) {
      for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
        out.replace(at, key.size(), value);
    }
    return out;
  }

  void WriteFakes() {
    WriteFile(bin_ / "hook.sh", Fill(kHook));
    WriteFile(bin_ / "systemctl", Fill(kSystemctl), fs::perms::owner_all);
    for (const char* tool : {"mv", "sync", "rm", "curl", "sleep"})
      WriteFile(bin_ / "shims" / tool, Fill(kShim, tool), fs::perms::owner_all);
  }

  // A package of version 1.1.0 whose service program says `program`.
  static std::vector<ZipEntry> Package(std::string program = "new program") {
    return {{"orvek-player-1.1.0/", ""},
            {"orvek-player-1.1.0/VERSION", "1.1.0\n"},
            {"orvek-player-1.1.0/service/orvek-player-service", program},
            {"orvek-player-1.1.0/display/web/index.html", "<html></html>"}};
  }

  fs::path Log() const { return root_->data() / "state" / "update-install.log"; }
  fs::path Record() const { return root_->data() / "state" / "apply-update.record"; }
  // The installer logged its end and removed its lock.
  bool Finished() const {
    return ReadAll(Log()).find("apply-update done") != std::string::npos &&
           !fs::exists(root_->data() / "state" / "apply-update.lock");
  }
  fs::path Result() const { return root_->data() / "state" / "last-update-result.json"; }
  std::string Systemctl() const { return (bin_ / "systemctl").string(); }
  std::string Installed() const { return ReadAll(install_ / "VERSION"); }
  std::vector<std::string> Lines(const fs::path& file) const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Arms the step `pattern` (a shell pattern of a noted step) to send `signal` once it is done.
  void KillOn(const std::string& pattern, const char* signal) {
    WriteFile(bin_ / "kill-on", pattern);
    WriteFile(bin_ / "kill-with", signal);
  }
  // Version 1.0.0 installed, no step armed or noted, no installation log or result, and the package
  // of 1.1.0 whose service program says `program`.
  void Afresh(std::string program = "new program") {
    OldInstallation();
    ForgetSteps();
    fs::remove(Log());
    fs::remove(Result());
    ASSERT_TRUE(WriteZip(zip_, Package(std::move(program))));
  }
  // Arms the step `pattern` to hold the installer once it is done, until Resume.
  void PauseOn(const std::string& pattern) { WriteFile(bin_ / "pause-on", pattern); }
  bool Paused() const { return fs::exists(bin_ / "paused"); }
  void Resume() { fs::remove(bin_ / "paused"); }
  void ForgetSteps() {
    for (const char* f :
         {"calls", "steps", "result-seen", "running", "shows", "kill-on", "pause-on", "paused"})
      fs::remove(bin_ / f);
  }

  // Runs the installer script to its end, as the service would start it, with the shims first on
  // PATH.
  base::ProcessResult RunScript(const fs::path& zip) {
    const fs::path script = root_->data() / "cache" / "updates" / "apply-update.sh";
    EXPECT_TRUE(internal::WriteBootstrapIfChanged(script, BootstrapScript()));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (bin_ / "shims").string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto res = base::RunProcess(
        base::Background(), {.argv = {"/bin/sh", script.string(), "-ZipPath", zip.string(), "-LogPath",
                                      Log().string(), "-InstallRoot", install_.string(), "-ServiceUnit",
                                      "OrvekPlayerService.service", "-Systemctl", Systemctl(), "-HealthURL",
                                      health_url_, "-HealthWait", "2", "-SettleSeconds", "1"},
                             .env = env,
                             .timeout = 60s});
    EXPECT_TRUE(res);
    return res ? *res : base::ProcessResult{};
  }

  // A start of the service as systemd makes it: the unit's repair, then the service (the fake's
  // start runs what the installation holds). Returns the repair's result.
  base::ProcessResult StartAsSystemdWould() {
    const fs::path state = root_->data() / "state";
    EXPECT_TRUE(WriteRepairScript(state));
    auto repair =
        base::RunProcess(base::Background(), {.argv = RepairCommand(state, install_), .timeout = 60s});
    EXPECT_TRUE(repair);
    auto start = base::RunProcess(
        base::Background(), {.argv = {Systemctl(), "start", "OrvekPlayerService.service"}, .timeout = 60s});
    EXPECT_TRUE(start && start->exit_code == 0);
    return repair ? *repair : base::ProcessResult{};
  }
  // What the next start reports of the last installation.
  std::vector<std::string> StartupReport() const {
    std::vector<std::string> lines;
    EmitStartupResult({.emit = [&](std::string_view level, std::string_view text) {
      lines.push_back(std::string(level) + " " + std::string(text));
    }});
    return lines;
  }

  // Every file below the scratch folder whose name is `name`.
  std::vector<fs::path> FindNamed(std::string_view name) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root_->dir())) {
      if (e.path().filename() == name) out.push_back(e.path());
    }
    return out;
  }
  // What lies beside the installation but the installation itself.
  std::vector<std::string> TreeLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_.parent_path())) {
      const std::string n = e.path().filename().string();
      if (n != "Orvek Player") out.push_back(n);
    }
    return out;
  }
  // ... and in the updates folder, what is neither a package nor the installer.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out = TreeLeftovers();
    for (const auto& e : fs::directory_iterator(root_->data() / "cache" / "updates")) {
      const std::string n = e.path().filename().string();
      if (!n.ends_with(".zip") && n != "apply-update.sh") out.push_back(n);
    }
    return out;
  }

  std::unique_ptr<TempDataRoot> root_;
  fs::path install_;
  fs::path bin_;
  fs::path zip_;
  httplib::Server health_;
  std::thread serving_;
  std::string health_url_;
};

// Started from a process whose whole group is then killed (as a stop kills the service), the
// installer goes on, installs, restarts the service and leaves the result that the next start
// reports once.
TEST_F(InstallerTest, TheInstallerOutlivesWhoStartedIt) {
  WriteFile(bin_ / "gate", "");
  std::string error;
  const pid_t starter =
      SpawnChild({.program = APPLY_HELPER,
                  .args = {zip_.string(), install_.string(), Systemctl(), health_url_},
                  .own_group = true},
                 &error);
  ASSERT_GT(starter, 0) << error;

  // The installer is in the middle of its work: the service restart waits for the gate.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(bin_ / "calls").find("restart") != std::string::npos; }))
      << ReadAll(Log());
  ASSERT_EQ(::kill(-starter, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFSIGNALED(status));
  fs::remove(bin_ / "gate");
  ASSERT_TRUE(WaitFor([&] { return Finished(); })) << ReadAll(Log());

  const std::string log = ReadAll(Log());
  const std::string zip = zip_.string();
  const std::string spawning = " service: spawning apply-update zip=" + zip + "\r\n";
  const auto spawned_at = log.find(spawning);
  ASSERT_NE(spawned_at, std::string::npos) << log;
  // The service notes the child's pid while the child already runs, so the two lines may come in
  // either order; both follow the spawn note.
  EXPECT_NE(log.find(" service: spawned pid=", spawned_at), std::string::npos) << log;
  std::size_t at = spawned_at + spawning.size();
  for (const std::string& step :
       {" apply-update start zip=" + zip + "\n", std::string(" expanded to "),
        std::string(" installing from "), " installed to " + install_.string() + "\n",
        std::string(" apply-update done\n")}) {
    const auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = found + step.size();
  }
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{7}[+-]\\d\\d:\\d\\d "
                      "apply-update start")))
      << log;

  EXPECT_EQ(ReadAll(install_ / "VERSION"), "1.1.0\n");
  EXPECT_EQ(ReadAll(install_ / "service" / "orvek-player-service"), "new program");
  EXPECT_TRUE(fs::status(install_ / "service" / "orvek-player-service").permissions() == fs::perms(0755));
  EXPECT_EQ(ReadAll(install_ / "field-stamp.json"), "{\"systemName\":\"lobby\"}")
      << "the screen's stamp stays";
  EXPECT_FALSE(fs::exists(install_ / "service" / "retired.txt"));
  // The new version proved itself: it answered, and was the same process a little later.
  EXPECT_EQ(ReadAll(bin_ / "calls"),
            "restart OrvekPlayerService.service\n"
            "show --property=MainPID --value OrvekPlayerService.service\n"
            "show --property=MainPID --value OrvekPlayerService.service\n");
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
  EXPECT_FALSE(fs::exists(root_->data() / "state" / "apply-update.lock"));

  auto result = nlohmann::json::parse(ReadAll(Result()));
  EXPECT_EQ(result["from"], "1.0.0");
  EXPECT_EQ(result["to"], "1.1.0");
  EXPECT_TRUE(base::ParseRFC3339(result["finishedAt"].get<std::string>()));

  // The next start reports the installation once, into the cloud event log.
  ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t", .project_domain = "example.test"}));
  EmitStartupResult();
  EmitStartupResult();
  telemetry::WaitIdle();
  std::vector<std::string> update_lines;
  for (const auto& r : telemetry::ReadLogBufferRecords()) {
    if (r.log && r.log->message.starts_with("[update]")) update_lines.push_back(r.log->message);
  }
  EXPECT_EQ(update_lines, std::vector<std::string>{"[update] Обновление установлено 1.0.0 → 1.1.0"});
}

// One installer at a time: a second one while the first holds the lock says so and does nothing.
TEST_F(InstallerTest, ASecondInstallerStepsAside) {
  const fs::path lock = root_->data() / "state" / "apply-update.lock";
  WriteFile(lock, "");
  const auto stamp = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(lock, stamp);
  const int held = ::open((root_->data() / "state").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto res = RunScript(zip_);
  ::close(held);
  EXPECT_EQ(res.exit_code, 0);
  const std::string log = ReadAll(Log());
  EXPECT_TRUE(std::regex_match(log, std::regex("\\S+ apply-update skipped: another install in progress\n")))
      << log;
  EXPECT_EQ(fs::last_write_time(lock), stamp) << "the running installer's lock is left alone";
  EXPECT_EQ(ReadAll(install_ / "VERSION"), "1.0.0\n");
  EXPECT_FALSE(fs::exists(bin_ / "calls"));
}

// A package that would write outside its folder, or more than it declares, is refused before
// anything is unpacked.
TEST_F(InstallerTest, HostilePackagesWriteNothingOutsideTheirFolder) {
  const fs::path outside = root_->dir() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;
    std::string understated;  // an entry whose declared size is patched to 11 bytes
  } cases[] = {
      {"a file that holds more than it declares: the caps are checked against what it declares",
       {{"pkg/VERSION", "1"}, {"pkg/evil", std::string(1 << 20, '\0')}},
       "zip entry \"pkg/evil\": holds more than the 11 bytes it declares",
       "pkg/evil"},
      {"a climbing name",
       {{"pkg/VERSION", "1"}, {"pkg/../../../evil", "x"}},
       "unsafe entry in zip: pkg/../../../evil"},
      {"an absolute name",
       {{"pkg/VERSION", "1"}, {(outside / "evil").string(), "x"}},
       "unsafe entry in zip: " + (outside / "evil").string()},
      {"a symbolic link, then a file through it",
       {{"pkg/VERSION", "1"}, {"pkg/link", outside.string(), true}, {"pkg/link/evil", "x"}},
       "unsafe entry in zip: not a regular file or folder"},
      {"a lone symbolic link",
       {{"pkg/VERSION", "1"}, {"pkg/evil", "/etc/passwd", true}},
       "unsafe entry in zip: not a regular file or folder"},
      {"backslashes",
       {{"pkg/VERSION", "1"}, {"pkg\\..\\..\\evil", "x"}},
       "unsafe entry in zip: pkg\\..\\..\\evil"},
  };
  for (const Case& c : cases) {
    const fs::path zip = root_->data() / "cache" / "updates" / "hostile.zip";
    ASSERT_TRUE(WriteZip(zip, c.entries)) << c.name;
    if (!c.understated.empty()) {
      ASSERT_TRUE(orvek::testing::PatchDeclaredSizes(zip, 11, c.understated)) << c.name;
    }
    fs::remove(Log());
    const auto res = RunScript(zip);
    EXPECT_EQ(res.exit_code, 1) << c.name;
    EXPECT_EQ(internal::RecentInstallError(ReadAll(Log())), c.error) << c.name << "\n" << ReadAll(Log());
    EXPECT_TRUE(FindNamed("evil").empty()) << c.name << ": " << FindNamed("evil").front();
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
    EXPECT_EQ(ReadAll(install_ / "VERSION"), "1.0.0\n") << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name << ": " << Leftovers().front();
    EXPECT_FALSE(fs::exists(Result())) << c.name;
  }
}

// Failures end with an error line that the next start reports. Once the new tree is in place, a
// new version that does not prove itself (fails to start, never answers, or dies soon after its
// start) is replaced by the old tree again, which is started again.
TEST_F(InstallerTest, FailuresReachTheNextStart) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;  // empty: no zip at all
    std::string error_prefix;
    bool restarted;  // the new version was started, then the old one again
  } cases[] = {
      {"no zip", {}, "zip not found: ", false},
      {"no folder in the zip", {{"VERSION", "1.1.0"}}, "package folder missing in zip", false},
      {"no service program", {{"pkg/VERSION", "1.1.0"}}, "service/orvek-player-service missing in ", false},
      {"no version", {{"pkg/service/orvek-player-service", "x"}}, "VERSION missing in ", false},
      {"the new version fails to start", Package("new program that fails to start"),
       Systemctl() +
           " restart OrvekPlayerService.service exited with 1: Job for OrvekPlayerService.service failed.",
       true},
      {"the new version never answers", Package("new program that never answers"),
       "the new version did not answer " + health_url_ + " within 2s", true},
      {"the new version starts and then dies", Package("new program that dies"),
       "the new version stopped within 1s of its start (pid 4242, now 4343)", true},
  };
  std::vector<std::string> lines;
  const StartupReportOptions report{.emit = [&](std::string_view level, std::string_view text) {
    lines.push_back(std::string(level) + " " + std::string(text));
  }};
  for (const Case& c : cases) {
    const fs::path zip = root_->data() / "cache" / "updates" / "case.zip";
    fs::remove(zip);
    if (!c.entries.empty()) {
      ASSERT_TRUE(WriteZip(zip, c.entries));
    }
    ForgetSteps();
    fs::remove(Log());
    const auto res = RunScript(zip);
    EXPECT_EQ(res.exit_code, 1) << c.name;
    const std::string error = internal::RecentInstallError(ReadAll(Log()));
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.name << ": " << error << "\n" << ReadAll(Log());
    EXPECT_EQ(Installed(), "1.0.0\n") << c.name;
    EXPECT_EQ(ReadAll(install_ / "service" / "orvek-player-service"), "old program") << c.name;
    EXPECT_FALSE(fs::exists(Result())) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name << ": " << Leftovers().front();
    if (c.restarted) {
      const auto calls = Lines(bin_ / "calls");
      ASSERT_GE(calls.size(), 2u) << c.name;
      EXPECT_EQ(calls.front(), "restart OrvekPlayerService.service") << c.name;
      EXPECT_EQ(calls.back(), "restart OrvekPlayerService.service") << c.name;
      EXPECT_EQ(ReadAll(bin_ / "running"), "old program") << c.name << ": the old version runs again";
    } else {
      EXPECT_FALSE(fs::exists(bin_ / "calls")) << c.name << ": the service was left alone";
    }
    lines.clear();
    EmitStartupResult(report);
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR Ошибка установки: " + error}) << c.name;
  }
}

// The new version reports itself installed once, and only once the installer has seen it prove
// itself: its start-up report waits for the installer that restarted it to end. A version that dies
// within the settle window, or is cut off there by a power cut, is rolled back and never reported
// installed; the start after says why.
TEST_F(InstallerTest, OnlyAVersionThatProvedItselfIsReportedInstalled) {
  const std::string died =
      "ERROR Ошибка установки: the new version stopped within 1s of its start (pid 4242, now 4343)";
  struct Case {
    const char* name;
    const char* package_program;
    const char* power_cut_at;  // a step of the settle window; nullptr: none
    std::vector<std::string> new_version_says;  // the new version's start-up report
    const char* installed;                      // after the next start
    std::vector<std::string> next_start_says;
  } cases[] = {
      {"dies within the settle window", "new program that dies", nullptr, {died}, "1.0.0\n", {died}},
      {"a power cut within the settle window", "new program", "sleep 1", {}, "1.0.0\n",
       {"ERROR Ошибка установки: the installation of 1.1.0 stopped while checking: the previous version is back"}},
      {"proves itself", "new program", nullptr, {"INFO Обновление установлено 1.0.0 → 1.1.0"}, "1.1.0\n", {}},
  };
  for (const Case& c : cases) {
    Afresh(c.package_program);
    // The installer is held as soon as the service runs the new version: that version's start.
    PauseOn("systemctl restart OrvekPlayerService.service");
    if (c.power_cut_at) KillOn(c.power_cut_at, "KILL");
    auto installer = std::async(std::launch::async, [&] { return RunScript(zip_); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); })) << c.name << "\n" << ReadAll(Log());
    EXPECT_EQ(ReadAll(bin_ / "running"), c.package_program) << c.name;

    // The new version's start-up report, on a clock of the test's.
    base::FakeClock clock(std::chrono::system_clock::now());
    std::vector<std::string> said;
    std::atomic<bool> done = false;
    std::thread report([&] {
      EmitStartupResult({.emit = [&](std::string_view level, std::string_view text) {
                           said.push_back(std::string(level) + " " + std::string(text));
                         },
                         .clock = &clock});
      done = true;
    });
    // It has said what it says, or it waits for the installer; the installer goes on.
    EXPECT_TRUE(WaitFor([&] { return done || clock.Sleepers() > 0; })) << c.name;
    Resume();
    const auto run = installer.get();
    EXPECT_EQ(run.term_signal == SIGKILL, c.power_cut_at != nullptr) << c.name << "\n" << ReadAll(Log());
    // Its time passes only now that the installer has ended.
    EXPECT_TRUE(WaitFor([&] {
      if (clock.Sleepers() > 0) clock.Advance(1s);
      return done.load();
    })) << c.name;
    report.join();
    EXPECT_EQ(said, c.new_version_says) << c.name << "\n" << ReadAll(Log());

    EXPECT_EQ(StartAsSystemdWould().exit_code, 0) << c.name;
    EXPECT_EQ(Installed(), c.installed) << c.name << "\n" << ReadAll(Log());
    EXPECT_EQ(StartupReport(), c.next_start_says) << c.name << "\n" << ReadAll(Log());
  }
}

// The installer's half of reporting a version only once it proved itself: no result file exists at
// any step before the last check of the settle window has passed (the result is written after it,
// synced before it takes its name, and its folder synced before the record says the version proved
// itself), and a version that never proves itself never gets one, not even for a while.
TEST_F(InstallerTest, TheResultFileAppearsOnlyOnceTheNewVersionProvedItself) {
  const std::string result = Result().string();
  const std::string state = (root_->data() / "state").string();
  struct Case {
    const char* program;
    bool proves;
  } cases[] = {
      {"new program", true},
      {"new program that fails to start", false},
      {"new program that never answers", false},
      {"new program that dies", false},
  };
  for (const Case& c : cases) {
    Afresh(c.program);
    const auto run = RunScript(zip_);
    EXPECT_EQ(run.exit_code, c.proves ? 0 : 1) << c.program << "\n" << ReadAll(Log());
    const auto steps = Lines(bin_ / "steps");
    const auto seen = Lines(bin_ / "result-seen");
    ASSERT_EQ(seen.size(), steps.size()) << c.program;
    auto first = [&](const std::function<bool(std::size_t)>& match, std::size_t from = 0) {
      for (std::size_t i = from; i < steps.size(); ++i) {
        if (match(i)) return static_cast<long>(i);
      }
      return -1L;
    };
    const long appeared = first([&](std::size_t i) { return seen[i] == "1"; });
    EXPECT_EQ(fs::exists(Result()), c.proves) << c.program;
    if (!c.proves) {
      EXPECT_EQ(appeared, -1) << c.program << ": a result file existed after " << steps[appeared];
      continue;
    }
    // The settle window ends with a last look at the service's health.
    long settled = -1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].starts_with("curl ")) settled = static_cast<long>(i);
    }
    ASSERT_GE(settled, 0) << ReadAll(bin_ / "steps");
    ASSERT_GT(appeared, settled) << "a result file existed after " << steps[appeared] << "\n"
                                 << ReadAll(bin_ / "steps");
    EXPECT_EQ(steps[appeared], "mv -f -- " + result + ".tmp " + result) << ReadAll(bin_ / "steps");
    EXPECT_GE(first([&](std::size_t i) { return steps[i] == "sync -- " + result + ".tmp"; }), settled)
        << ReadAll(bin_ / "steps");
    EXPECT_LT(first([&](std::size_t i) { return steps[i] == "sync -- " + result + ".tmp"; }), appeared);
    const long folder_synced = first([&](std::size_t i) { return steps[i] == "sync -- " + state; }, appeared);
    const long retiring = first([&](std::size_t i) {
      return steps[i].starts_with("mv -f -- " + state + "/apply-update.record.retiring ");
    });
    EXPECT_GT(folder_synced, appeared) << ReadAll(bin_ / "steps");
    EXPECT_GT(retiring, folder_synced) << ReadAll(bin_ / "steps");
  }
}

// An installer cut off before its first record or after its last leaves nothing but its lock
// file. No live process holds it, so it holds no update back; the repair before the next start
// removes it, and the next installer starts at once (here with a package that has gone, so that it
// ends quickly). A proven installation not yet reported is reported before the next installer can
// replace its result.
TEST_F(InstallerTest, ALockFileNoInstallerHoldsHoldsNothingBack) {
  ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t", .project_domain = "example.test"}));
  struct Case {
    const char* name;
    const char* step;  // the installer's process group is killed once it is done
    const char* installed;
    std::vector<std::string> reported;  // when the next update starts
  } cases[] = {
      {"before the first record", "sync -- */apply-update.record.staging", "1.0.0\n", {}},
      {"after the last record", "rm -f -- */apply-update.record */apply-update.record.*", "1.1.0\n",
       {"[update] Обновление установлено 1.0.0 → 1.1.0"}},
  };
  const fs::path lock = root_->data() / "state" / "apply-update.lock";
  auto update_lines = [] {
    telemetry::WaitIdle();
    std::vector<std::string> out;
    for (const auto& r : telemetry::ReadLogBufferRecords()) {
      if (r.log && r.log->message.starts_with("[update]")) out.push_back(r.log->message);
    }
    return out;
  };
  for (const Case& c : cases) {
    Afresh();
    ASSERT_TRUE(telemetry::ClearBuffer());
    KillOn(c.step, "KILL");
    const auto killed = RunScript(zip_);
    ASSERT_EQ(killed.term_signal, SIGKILL) << c.name << "\n" << ReadAll(Log());
    ASSERT_TRUE(fs::exists(lock)) << c.name;
    ASSERT_FALSE(fs::exists(Record())) << c.name;
    // The installer's process group was killed as a whole; the rest of it may still be ending.
    EXPECT_TRUE(WaitFor([] { return !InstallInProgress(); })) << c.name << ": no live process holds the lock";

    EXPECT_EQ(StartAsSystemdWould().exit_code, 0) << c.name;
    EXPECT_EQ(Installed(), c.installed) << c.name << "\n" << ReadAll(Log());
    EXPECT_FALSE(fs::exists(lock)) << c.name << ": the repair removes what the installer left";
    for (const auto& e : fs::directory_iterator(root_->data() / "state")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("apply-update.record")) << c.name << ": " << e.path();
    }

    const std::size_t before = ReadAll(Log()).size();
    const fs::path gone = root_->data() / "cache" / "updates" / "gone.zip";
    auto st = ApplyPackage(gone.string(), {.install_root = install_,
                                           .systemctl = Systemctl(),
                                           .launch = Launch::kNewSession,
                                           .health_url = health_url_});
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(update_lines(), c.reported) << c.name;
    ASSERT_TRUE(WaitFor([&] {
      return ReadAll(Log()).find(" ERROR: zip not found: " + gone.string() + "\n", before) != std::string::npos &&
             !fs::exists(lock);
    })) << c.name << "\n" << ReadAll(Log());
    EXPECT_NE(ReadAll(Log()).find(" apply-update start zip=" + gone.string() + "\n", before), std::string::npos)
        << c.name;
  }
}

// The new tree is on disk before it replaces the installation.
TEST_F(InstallerTest, TheNewTreeIsSyncedBeforeTheSwap) {
  const auto res = RunScript(zip_);
  ASSERT_EQ(res.exit_code, 0) << ReadAll(Log());
  EXPECT_EQ(Installed(), "1.1.0\n");
  const auto steps = Lines(bin_ / "steps");
  auto index = [&](const std::regex& step) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (std::regex_match(steps[i], step)) return static_cast<long>(i);
    }
    return -1L;
  };
  const long synced = index(std::regex("sync -f -- .*/\\.Orvek Player\\.update\\.\\d+"));
  const long swapped = index(std::regex("mv -- .*/Orvek Player .*/\\.Orvek Player\\.previous\\.\\d+"));
  ASSERT_GE(synced, 0) << ReadAll(bin_ / "steps");
  ASSERT_GE(swapped, 0) << ReadAll(bin_ / "steps");
  EXPECT_LT(synced, swapped) << ReadAll(bin_ / "steps");
  EXPECT_GT(index(std::regex("sync -f -- .*/Orvek Player")), swapped) << "the swap itself is made durable";
}

// A stop of the installer (its unit stopped at shutdown) at any step leaves a working installation:
// the old one, unless the new version had already proved itself; the next start is told why.
TEST_F(InstallerTest, ASignalAtAnyStepLeavesAnInstallation) {
  struct Case {
    const char* step;  // the step after which the signal comes
    const char* installed;
    std::string error;    // what the next start reports
    const char* running;  // what the fake service runs at the end ("" when it was not restarted)
  } cases[] = {
      {"sync -f -- */.Orvek Player.update.*", "1.0.0\n", "interrupted by signal TERM while preparing", ""},
      {"mv -- */Orvek Player */.Orvek Player.previous.*", "1.0.0\n",
       "interrupted by signal TERM while swapping", ""},
      {"mv -- */.Orvek Player.update.* */Orvek Player", "1.0.0\n",
       "interrupted by signal TERM while swapping", ""},
      {"systemctl restart OrvekPlayerService.service", "1.0.0\n", "interrupted by signal TERM while checking",
       "old program"},
      {"systemctl show --property=MainPID --value OrvekPlayerService.service", "1.0.0\n",
       "interrupted by signal TERM while checking", "old program"},
      {"rm -rf -- */.Orvek Player.previous.*", "1.1.0\n", "", "new program"},
  };
  for (const Case& c : cases) {
    OldInstallation();
    ForgetSteps();
    fs::remove(Log());
    fs::remove(Result());
    KillOn(c.step, "TERM");
    const auto res = RunScript(zip_);
    EXPECT_EQ(res.exit_code, 143) << c.step;
    EXPECT_FALSE(fs::exists(bin_ / "kill-on")) << c.step << ": the step was never reached\n"
                                               << ReadAll(Log());
    EXPECT_EQ(Installed(), c.installed) << c.step << "\n" << ReadAll(Log());
    EXPECT_EQ(internal::RecentInstallError(ReadAll(Log())), c.error) << c.step << "\n" << ReadAll(Log());
    EXPECT_EQ(ReadAll(bin_ / "running"), c.running) << c.step;
    EXPECT_EQ(fs::exists(Result()), c.error.empty()) << c.step;
    EXPECT_TRUE(Leftovers().empty()) << c.step << ": " << Leftovers().front();
    EXPECT_FALSE(fs::exists(root_->data() / "state" / "apply-update.lock")) << c.step;
    EXPECT_FALSE(fs::exists(Record())) << c.step << ": nothing is left unfinished";
  }
}

// An installer that ended without its exit handler (killed; a power cut leaves the same) is
// repaired by the next one before anything else, even one that then fails on its own package.
TEST_F(InstallerTest, TheNextInstallerRepairsAKilledOne) {
  struct Case {
    const char* step;
    const char* installed;  // after the next installer
    bool put_back;          // the next installer moved the old tree back
  } cases[] = {
      // The new tree was staged: it goes.
      {"sync -f -- */.Orvek Player.update.*", "1.0.0\n", false},
      // No installation root: the old tree comes back.
      {"mv -- */Orvek Player */.Orvek Player.previous.*", "1.0.0\n", true},
      // The new tree was in place and its version running, but had not proved itself: the old tree
      // comes back.
      {"systemctl restart OrvekPlayerService.service", "1.0.0\n", true},
  };
  for (const Case& c : cases) {
    OldInstallation();
    ForgetSteps();
    fs::remove(Log());
    KillOn(c.step, "KILL");
    const auto killed = RunScript(zip_);
    EXPECT_EQ(killed.term_signal, SIGKILL) << c.step << "\n" << ReadAll(Log());
    EXPECT_FALSE(TreeLeftovers().empty()) << c.step;

    const auto next = RunScript(root_->data() / "cache" / "updates" / "gone.zip");
    EXPECT_EQ(next.exit_code, 1) << c.step;
    EXPECT_EQ(Installed(), c.installed) << c.step << "\n" << ReadAll(Log());
    EXPECT_TRUE(TreeLeftovers().empty()) << c.step << ": " << TreeLeftovers().front();
    EXPECT_TRUE(internal::RecentInstallError(ReadAll(Log())).starts_with("zip not found: "))
        << ReadAll(Log());
    EXPECT_FALSE(fs::exists(root_->data() / "state" / "apply-update.lock")) << c.step;
    EXPECT_EQ(ReadAll(Log()).find(" put back " + install_.string() + " from ") != std::string::npos,
              c.put_back)
        << c.step << "\n"
        << ReadAll(Log());
  }
}

// The installer killed outright (a power cut leaves the same) at any step, then the machine starts
// the service as systemd would: the unit's repair first, then the service. Every case ends with the
// proven version installed and running, the new one only where it had proved itself, and the
// start's report says which.
TEST_F(InstallerTest, APowerCutAtAnyStepEndsInAWorkingInstallation) {
  const std::string rolled_back = "ERROR Ошибка установки: the installation of 1.1.0 stopped while ";
  struct Case {
    const char* name;
    const char* step;  // the step after which the installer's process group is killed
    const char* package_program;
    const char* installed;
    std::string report;
  } cases[] = {
      {"staging", "sync -f -- */.Orvek Player.update.*", "new program", "1.0.0\n",
       rolled_back + "staging: the installed version stays"},
      {"between the renames", "mv -- */Orvek Player */.Orvek Player.previous.*", "new program", "1.0.0\n",
       rolled_back + "swapping: the previous version is back"},
      {"the new tree just moved in", "mv -- */.Orvek Player.update.* */Orvek Player", "new program",
       "1.0.0\n", rolled_back + "swapping: the previous version is back"},
      {"restart of a version that fails to start", "systemctl restart OrvekPlayerService.service",
       "new program that fails to start", "1.0.0\n", rolled_back + "checking: the previous version is back"},
      {"restart", "systemctl restart OrvekPlayerService.service", "new program", "1.0.0\n",
       rolled_back + "checking: the previous version is back"},
      {"health wait", "curl *", "new program", "1.0.0\n",
       rolled_back + "checking: the previous version is back"},
      {"settle", "sleep 1", "new program", "1.0.0\n", rolled_back + "checking: the previous version is back"},
      // The installer's own rollback of a version that failed, cut off halfway.
      {"the installer's own rollback", "mv -- */Orvek Player */.Orvek Player.failed.*",
       "new program that fails to start", "1.0.0\n", rolled_back + "checking: the previous version is back"},
      // Proved, its result on disk, but the record not yet saying so.
      {"proved, before its record says so", "mv -f -- */last-update-result.json.tmp *", "new program", "1.0.0\n",
       rolled_back + "checking: the previous version is back"},
      {"retiring, before the old tree's deletion", "mv -f -- *.record.retiring *", "new program", "1.1.0\n",
       "INFO Обновление установлено 1.0.0 → 1.1.0"},
      {"retiring, the old tree deleted", "rm -rf -- */.Orvek Player.previous.*", "new program", "1.1.0\n",
       "INFO Обновление установлено 1.0.0 → 1.1.0"},
  };
  for (const Case& c : cases) {
    Afresh(c.package_program);
    KillOn(c.step, "KILL");
    const auto killed = RunScript(zip_);
    ASSERT_EQ(killed.term_signal, SIGKILL) << c.name << "\n" << ReadAll(Log());
    EXPECT_TRUE(fs::exists(Record())) << c.name << ": the killed installer left its record";

    const auto repair = StartAsSystemdWould();
    EXPECT_EQ(repair.exit_code, 0) << c.name << "\n" << repair.err << ReadAll(Log());
    EXPECT_EQ(Installed(), c.installed) << c.name << "\n" << ReadAll(Log());
    const std::string program = c.installed == std::string("1.0.0\n") ? "old program" : c.package_program;
    EXPECT_EQ(ReadAll(install_ / "service" / "orvek-player-service"), program) << c.name;
    EXPECT_EQ(ReadAll(bin_ / "running"), program) << c.name << ": the service started";
    EXPECT_EQ(ReadAll(install_ / "field-stamp.json"), "{\"systemName\":\"lobby\"}") << c.name;
    EXPECT_TRUE(TreeLeftovers().empty()) << c.name << ": " << TreeLeftovers().front();
    EXPECT_FALSE(fs::exists(Record())) << c.name;
    EXPECT_FALSE(fs::exists(root_->data() / "state" / "apply-update.lock")) << c.name;
    EXPECT_EQ(StartupReport(), std::vector<std::string>{c.report}) << c.name << "\n" << ReadAll(Log());

    // Nothing is left unfinished now: the next start changes nothing and says nothing more.
    const std::string log = ReadAll(Log());
    EXPECT_EQ(StartAsSystemdWould().exit_code, 0) << c.name;
    EXPECT_EQ(ReadAll(Log()), log) << c.name;
    EXPECT_EQ(Installed(), c.installed) << c.name;
  }
}

// The repair stays out of a live installer's way (the service that installer restarts runs it too),
// and a record it can't trust makes it delete nothing that may be the proven tree.
TEST_F(InstallerTest, TheRepairTrustsNeitherALiveInstallerNorABadRecord) {
  const fs::path state = root_->data() / "state";
  const fs::path previous = install_.parent_path() / ".Orvek Player.previous.77";
  // The state a power cut while checking leaves: the proven tree aside, the new one in its place.
  auto checking = [&](std::string record) {
    OldInstallation();
    fs::rename(install_, previous);
    WriteFile(install_ / "VERSION", "1.1.0\n");
    WriteFile(install_ / "service" / "orvek-player-service", "new program that fails to start");
    WriteFile(Record(), record);
    fs::remove(Log());
  };
  const std::string good =
      "step=checking\npid=77\nroot=" + install_.string() + "\nfrom=1.0.0\nto=1.1.0\nend\n";
  auto repair = [&] {
    EXPECT_TRUE(WriteRepairScript(state));
    auto res = base::RunProcess(base::Background(), {.argv = RepairCommand(state, install_), .timeout = 60s});
    EXPECT_TRUE(res);
    return res ? res->exit_code : -1;
  };

  checking(good);
  const int held = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(repair(), 0);
  ::close(held);
  EXPECT_EQ(Installed(), "1.1.0\n") << "a live installer sees to its own steps";
  EXPECT_TRUE(fs::exists(previous));
  EXPECT_TRUE(fs::exists(Record()));
  EXPECT_FALSE(fs::exists(Log()));
  EXPECT_EQ(repair(), 0);
  EXPECT_EQ(Installed(), "1.0.0\n") << "once it is gone";
  EXPECT_TRUE(TreeLeftovers().empty()) << TreeLeftovers().front();

  struct Case {
    const char* name;
    std::string record;
  } bad[] = {
      {"torn", good.substr(0, good.size() - 4)},
      {"another installation", "step=checking\npid=77\nroot=/opt/other\nfrom=1.0.0\nto=1.1.0\nend\n"},
      {"an unknown step", "step=cleaning\npid=77\nroot=" + install_.string() + "\nend\n"},
      {"a pid that is no number", "step=checking\npid=7*\nroot=" + install_.string() + "\nend\n"},
      {"garbage", std::string("\0\xff\n", 3)},
  };
  for (const Case& c : bad) {
    checking(c.record);
    EXPECT_EQ(repair(), 0) << c.name;
    EXPECT_EQ(Installed(), "1.1.0\n") << c.name;
    EXPECT_TRUE(fs::is_directory(previous)) << c.name << ": the tree that may be the proven one stays";
    EXPECT_FALSE(fs::exists(Record())) << c.name;
    EXPECT_TRUE(internal::RecentInstallError(ReadAll(Log())).starts_with("unreadable installation record "))
        << c.name << "\n"
        << ReadAll(Log());
    // With no installation at all, the tree moved aside is the only one to start.
    fs::remove_all(install_);
    WriteFile(Record(), c.record);
    EXPECT_EQ(repair(), 0) << c.name;
    EXPECT_EQ(Installed(), "1.0.0\n") << c.name;
    EXPECT_TRUE(TreeLeftovers().empty()) << c.name;
  }

  // Nothing unfinished: nothing is touched or written.
  fs::remove(Log());
  EXPECT_EQ(repair(), 0);
  EXPECT_FALSE(fs::exists(Log()));
  EXPECT_EQ(Installed(), "1.0.0\n");
}

// Under systemd the installer runs as a transient unit of its own.
TEST_F(InstallerTest, TransientUnit) {
  const fs::path args = bin_ / "systemd-run.args";
  WriteFile(bin_ / "systemd-run",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" +
                args.string() +
                "'\n"
                "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
                "shift\n"
                "setsid -f \"$@\" </dev/null >/dev/null 2>&1\n",
            fs::perms::owner_all);
  auto st = ApplyPackage(zip_.string(), {.install_root = install_,
                                         .systemctl = Systemctl(),
                                         .systemd_run = (bin_ / "systemd-run").string(),
                                         .launch = Launch::kTransientUnit,
                                         .health_url = health_url_,
                                         .settle = 1s});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(WaitFor([&] { return Finished(); })) << ReadAll(Log());
  EXPECT_NE(ReadAll(Log()).find(" service: spawned pid=4242\r\n"), std::string::npos);
  const std::string recorded = ReadAll(args);
  EXPECT_TRUE(std::regex_search(recorded,
                                std::regex("^--quiet\n--collect\n--no-ask-password\n--service-type=exec\n"
                                           "--unit=orvek-player-apply-update-\\d+\n--description=[^\n]+\n--\n"
                                           "/bin/sh\n[^\n]+/cache/updates/apply-update.sh\n-ZipPath\n")))
      << recorded;
  EXPECT_EQ(ReadAll(install_ / "VERSION"), "1.1.0\n");

  // systemd-run that fails: the start error is the caller's, and the log says so.
  WriteFile(bin_ / "systemd-run", "#!/bin/sh\necho 'Failed to start transient service unit' >&2\nexit 1\n",
            fs::perms::owner_all);
  auto failed = ApplyPackage(zip_.string(), {.install_root = install_,
                                             .systemctl = Systemctl(),
                                             .systemd_run = (bin_ / "systemd-run").string(),
                                             .launch = Launch::kTransientUnit});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "start apply-update: " + (bin_ / "systemd-run").string() +
                                          ": exit status 1: Failed to start transient service unit");
  EXPECT_NE(ReadAll(Log()).find(" service: spawn failed: "), std::string::npos);
}

}  // namespace
}  // namespace orvek::updater
