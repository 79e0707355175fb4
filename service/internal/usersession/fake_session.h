// Test support: a SessionSource whose facts the test sets, and a private X server (Xvfb) on a free
// display number.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "usersession/session.h"

namespace orvek::usersession::testing {

class FakeSessionSource : public SessionSource {
 public:
  uid_t uid = ::geteuid();
  std::map<std::string, std::string> env;
  std::vector<LoginSession> sessions;
  std::map<uid_t, UserRecord> users;
  std::map<uid_t, std::string> xauthority;
  std::set<std::string> existing;
  std::map<std::string, uid_t> owners;

  uid_t ServiceUid() override { return uid; }
  std::optional<std::string> ServiceEnv(std::string_view name) override {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> ServiceEnvironment() override {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }
  std::vector<LoginSession> Sessions() override { return sessions; }
  base::Result<UserRecord> LookupUser(uid_t u) override {
    auto it = users.find(u);
    if (it == users.end()) return std::unexpected(base::Error("unknown user"));
    return it->second;
  }
  std::filesystem::path XAuthorityFor(const UserRecord& user, std::string_view) override {
    auto it = xauthority.find(user.uid);
    return it == xauthority.end() ? std::filesystem::path() : std::filesystem::path(it->second);
  }
  bool Exists(const std::filesystem::path& path) override { return existing.count(path.string()) > 0; }
  std::optional<uid_t> OwnerOf(const std::filesystem::path& path) override {
    auto it = owners.find(path.string());
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
};

// A Runner that starts nothing: it records each command (with the text of its standard input file
// as it was at the call) and answers as the test says.
class FakeRunner : public Runner {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::string stdin_text;
    std::filesystem::path stdout_path;
    std::filesystem::path output_path;
    bool waited = false;
    std::chrono::nanoseconds timeout{0};
  };

  // Answers; by default every start succeeds and every wait gives exit code 0.
  std::function<base::Status(const Command&)> on_start;
  std::function<base::Result<std::uint32_t>(const Command&, std::chrono::nanoseconds)> on_wait;

  base::Status RunCommandLine(const Command& command) override;
  base::Result<std::uint32_t> RunCommandLineWait(const Command& command,
                                                 std::chrono::nanoseconds timeout) override;

  std::vector<Call> Calls() const;
  std::size_t CallCount() const;

 private:
  Call Record(const Command& command, bool waited, std::chrono::nanoseconds timeout);
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// The service's own environment with DISPLAY pointing at `display`: the shape of a console run
// or a test under Xvfb.
FakeSessionSource OwnEnvironmentWithDisplay(const std::string& display);

// A private Xvfb, stopped when the object goes away.
class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts Xvfb with one screen of width x height x 24 on a display number it picks itself.
  base::Status Start(int width = 1280, int height = 720);
  void Stop();
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace orvek::usersession::testing
