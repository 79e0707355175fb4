// Which user, and with which environment, a program for the screen is started: the choice made
// from logind's sessions and the service's own identity, kept apart from fork/exec so that every
// case is tested with a fake source.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "usersession/usersession.h"

namespace orvek::usersession {

// One logind session, as /run/systemd/sessions/<id> describes it.
struct LoginSession {
  std::string id;
  uid_t uid = 0;
  std::string user;
  std::string type;     // "x11", "wayland", "tty", ...
  std::string klass;    // "user", "greeter", ...
  std::string display;  // the X display (":0") of an X11 session
  std::string seat;     // "seat0" for the physical console
  std::string state;    // "active", "online", "closing"
  bool active = false;
  bool remote = false;
};

// A session file's KEY=value lines. Lines without "=" and unknown keys are ignored; a file
// without a UID gives no session.
std::optional<LoginSession> ParseSessionFile(std::string_view id, std::string_view text);

struct UserRecord {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
  std::string shell;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The facts of the machine the choice depends on.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual uid_t ServiceUid() = 0;
  // The service's own environment: one variable, and the whole block.
  virtual std::optional<std::string> ServiceEnv(std::string_view name) = 0;
  virtual std::vector<std::string> ServiceEnvironment() = 0;
  virtual std::vector<LoginSession> Sessions() = 0;
  virtual base::Result<UserRecord> LookupUser(uid_t uid) = 0;
  // The X authority file that the user's own programs on `display` use; empty when none is known.
  virtual std::filesystem::path XAuthorityFor(const UserRecord& user, std::string_view display) = 0;
  virtual bool Exists(const std::filesystem::path& path) = 0;
  // The owner of the file at `path`; none when it can't be had.
  virtual std::optional<uid_t> OwnerOf(const std::filesystem::path& path) = 0;
};

// Who runs the program and with what environment.
struct Target {
  // True: the service's own identity and environment, unchanged.
  bool own_identity = true;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string user;
  std::vector<std::string> env;  // "NAME=value" entries
};

// The graphical session the screen belongs to: an active, local X11 session of class "user" with
// a display, the one on seat0 first. None when logind knows no such session.
std::optional<LoginSession> PickGraphicalSession(const std::vector<LoginSession>& sessions);

// The rule: a service running as root starts programs as the user of the active graphical
// session, with that user's environment (HOME, USER, LOGNAME, SHELL, PATH, LANG, DISPLAY,
// XAUTHORITY, XDG_RUNTIME_DIR and the session bus); without such a session, a service that has a
// DISPLAY itself starts them in its own environment. A service running as another user starts them
// as itself: in its own environment when it has a DISPLAY, else with the X variables of its own
// graphical session. Otherwise the error is "no active console session".
base::Result<Target> ResolveTarget(SessionSource& source);

// The error of FileUser when a service running as root has nobody to act for.
inline constexpr std::string_view kNoFileUser = "no signed-in user to open the file as";

// Whose rights a file named by a request is opened with, so the service never reads for a caller
// what the person at the screen could not. A service that does not run as root uses its own (no
// value). A root service acts for the user of the active graphical session, else for the owner of
// the X authority file (XAUTHORITY) of its own DISPLAY when that owner is not root. Errors:
// kNoFileUser when there is no such user; the user lookup's ("session user 1000: ...").
base::Result<std::optional<UserRecord>> FileUser(SessionSource& source);

// The real source: geteuid, environ, /run/systemd/sessions, the passwd database and /proc.
SessionSource& SystemSessionSource();

// A fork/exec runner that asks `source` (which must outlive it) before every start.
std::unique_ptr<Runner> NewRunner(SessionSource& source);

}  // namespace orvek::usersession
