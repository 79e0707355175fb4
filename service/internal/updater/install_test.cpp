#include "updater/install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "support/data_root.h"
#include "support/zip_writer.h"
#include "telemetry/telemetry.h"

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
      // A fresh apply lock holds every zip back, whatever the case of its extension.
      {"/u/PKG.ZIP", "apply-update already in progress"},
      {"/u/pkg.zip", "apply-update already in progress"},
  };
  WriteFile(root.data() / "state" / "apply-update.lock", "");
  fs::last_write_time(root.data() / "state" / "apply-update.lock", fs::file_time_type::clock::now() - 5min);
  EXPECT_TRUE(InstallInProgress());
  for (const Case& c : cases) {
    auto st = ApplyPackage(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(root.data() / "state" / "update-install.log")) << "nothing was started";
  fs::last_write_time(root.data() / "state" / "apply-update.lock", fs::file_time_type::clock::now() - 25min);
  EXPECT_FALSE(InstallInProgress()) << "a lock left by an installer that died long ago";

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

// The installer script itself, in a scratch installation with a fake systemctl.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDataRoot>("updater-install", "data");
    install_ = root_->dir() / "opt" / "Orvek Player";
    WriteFile(install_ / "VERSION", "1.0.0\n");
    WriteFile(install_ / "service" / "orvek-player-service", "old program", fs::perms::owner_all);
    WriteFile(install_ / "field-stamp.json", "{\"systemName\":\"lobby\"}");
    WriteFile(install_ / "service" / "retired.txt", "a file the new release no longer has");
    bin_ = root_->dir() / "bin";
    WriteFake(0);
    fs::create_directories(root_->data() / "state");
    fs::create_directories(root_->data() / "cache" / "updates");
    zip_ = root_->data() / "cache" / "updates" / "orvek-player-1.1.0.zip";
    ASSERT_TRUE(WriteZip(zip_, Package()));
  }
  void TearDown() override { root_.reset(); }

  // systemctl that records its calls; its restart waits for the gate file when there is one and
  // fails `failures` times.
  void WriteFake(int failures) {
    WriteFile(bin_ / "systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  (bin_ / "calls").string() +
                  "'\n"
                  "[ \"$1\" = show ] && { echo 4242; exit 0; }\n"
                  "i=0; while [ -e '" +
                  (bin_ / "gate").string() +
                  "' ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\n"
                  "n=$(cat '" +
                  (bin_ / "failed").string() +
                  "' 2>/dev/null || echo 0)\n"
                  "if [ \"$n\" -lt " +
                  std::to_string(failures) + " ]; then echo $((n+1)) > '" + (bin_ / "failed").string() +
                  "'; echo 'Job failed' >&2; exit 1; fi\n"
                  "exit 0\n",
              fs::perms::owner_all);
  }

  static std::vector<ZipEntry> Package() {
    return {{"orvek-player-1.1.0/", ""},
            {"orvek-player-1.1.0/VERSION", "1.1.0\n"},
            {"orvek-player-1.1.0/service/orvek-player-service", "new program"},
            {"orvek-player-1.1.0/display/web/index.html", "<html></html>"}};
  }

  fs::path Log() const { return root_->data() / "state" / "update-install.log"; }
  // The installer logged its end and removed its lock.
  bool Finished() const {
    return ReadAll(Log()).find("apply-update done") != std::string::npos &&
           !fs::exists(root_->data() / "state" / "apply-update.lock");
  }
  fs::path Result() const { return root_->data() / "state" / "last-update-result.json"; }
  std::string Systemctl() const { return (bin_ / "systemctl").string(); }

  // Runs the installer script to its end, as the service would start it.
  base::ProcessResult RunScript(const fs::path& zip) {
    const fs::path script = root_->data() / "cache" / "updates" / "apply-update.sh";
    EXPECT_TRUE(internal::WriteBootstrapIfChanged(script, BootstrapScript()));
    auto res = base::RunProcess(base::Background(),
                                {.argv = {"/bin/sh", script.string(), "-ZipPath", zip.string(), "-LogPath",
                                          Log().string(), "-InstallRoot", install_.string(), "-ServiceUnit",
                                          "OrvekPlayerService.service", "-Systemctl", Systemctl()},
                                 .timeout = 60s});
    EXPECT_TRUE(res);
    return res ? *res : base::ProcessResult{};
  }

  // Every file below the scratch folder whose name is `name`.
  std::vector<fs::path> FindNamed(std::string_view name) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root_->dir())) {
      if (e.path().filename() == name) out.push_back(e.path());
    }
    return out;
  }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& dir : {install_.parent_path(), root_->data() / "cache" / "updates"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n != "Orvek Player" && !n.ends_with(".zip") && n != "apply-update.sh") out.push_back(n);
      }
    }
    return out;
  }

  std::unique_ptr<TempDataRoot> root_;
  fs::path install_;
  fs::path bin_;
  fs::path zip_;
};

// Started from a process whose whole group is then killed (as a stop kills the service), the
// installer goes on, installs, restarts the service and leaves the result that the next start
// reports once.
TEST_F(InstallerTest, TheInstallerOutlivesWhoStartedIt) {
  WriteFile(bin_ / "gate", "");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string helper = APPLY_HELPER;
  std::vector<std::string> args = {helper, zip_.string(), install_.string(), Systemctl()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t starter = 0;
  ASSERT_EQ(posix_spawn(&starter, helper.c_str(), nullptr, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);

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
  std::size_t at = 0;
  for (const std::string& step :
       {" service: spawning apply-update zip=" + zip + "\r\n", std::string(" service: spawned pid="),
        " apply-update start zip=" + zip + "\n", std::string(" expanded to "),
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
  EXPECT_EQ(ReadAll(bin_ / "calls"), "restart OrvekPlayerService.service\n");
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

// A package that would write outside its folder is refused before anything is unpacked.
TEST_F(InstallerTest, HostilePackagesWriteNothingOutsideTheirFolder) {
  const fs::path outside = root_->dir() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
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

// Failures end with an error line that the next start reports; a failed restart brings the old
// installation back.
TEST_F(InstallerTest, FailuresReachTheNextStart) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;  // empty: no zip at all
    int restart_failures;
    std::string error_prefix;
  } cases[] = {
      {"no zip", {}, 0, "zip not found: "},
      {"no folder in the zip", {{"VERSION", "1.1.0"}}, 0, "package folder missing in zip"},
      {"no service program", {{"pkg/VERSION", "1.1.0"}}, 0, "service/orvek-player-service missing in "},
      {"no version", {{"pkg/service/orvek-player-service", "x"}}, 0, "VERSION missing in "},
      {"the restart fails", Package(), 1,
       Systemctl() + " restart OrvekPlayerService.service exited with 1: Job failed"},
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
    fs::remove(bin_ / "failed");
    fs::remove(bin_ / "calls");
    WriteFake(c.restart_failures);
    fs::remove(Log());
    const auto res = RunScript(zip);
    EXPECT_EQ(res.exit_code, 1) << c.name;
    const std::string error = internal::RecentInstallError(ReadAll(Log()));
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.name << ": " << error;
    EXPECT_EQ(ReadAll(install_ / "VERSION"), "1.0.0\n") << c.name;
    EXPECT_EQ(ReadAll(install_ / "service" / "orvek-player-service"), "old program") << c.name;
    EXPECT_FALSE(fs::exists(Result())) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name << ": " << Leftovers().front();
    lines.clear();
    EmitStartupResult(report);
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR Ошибка установки: " + error}) << c.name;
  }
  EXPECT_EQ(ReadAll(bin_ / "calls"),
            "restart OrvekPlayerService.service\nrestart OrvekPlayerService.service\n")
      << "the old installation was started again";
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
                                         .launch = Launch::kTransientUnit});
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
