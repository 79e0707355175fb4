#include "usersession/session.h"

#include <charconv>

#include "base/text.h"

namespace orvek::usersession {
namespace {

using base::TrimView;

constexpr std::string_view kUserPath = "/usr/local/bin:/usr/bin:/bin";

bool ParseUid(std::string_view text, uid_t& out) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = static_cast<uid_t>(value);
  return true;
}

std::filesystem::path RuntimeDir(uid_t uid) {
  return std::filesystem::path("/run/user") / std::to_string(uid);
}

// Replaces or adds NAME=value in an environment block.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

bool HasEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
  }
  return false;
}

Target SessionUserTarget(SessionSource& source, const UserRecord& user, const LoginSession& session) {
  Target t;
  t.own_identity = false;
  t.uid = user.uid;
  t.gid = user.gid;
  t.groups = user.groups;
  t.user = user.name;
  SetEnv(t.env, "HOME", user.home.string());
  SetEnv(t.env, "USER", user.name);
  SetEnv(t.env, "LOGNAME", user.name);
  SetEnv(t.env, "SHELL", user.shell.empty() ? "/bin/sh" : user.shell);
  SetEnv(t.env, "PATH", kUserPath);
  if (auto lang = source.ServiceEnv("LANG"); lang && !lang->empty()) SetEnv(t.env, "LANG", *lang);
  SetEnv(t.env, "DISPLAY", session.display);
  if (auto xauth = source.XAuthorityFor(user, session.display); !xauth.empty()) {
    SetEnv(t.env, "XAUTHORITY", xauth.string());
  }
  const auto runtime = RuntimeDir(user.uid);
  if (source.Exists(runtime)) {
    SetEnv(t.env, "XDG_RUNTIME_DIR", runtime.string());
    if (source.Exists(runtime / "bus"))
      SetEnv(t.env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string());
  }
  return t;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::optional<LoginSession> ParseSessionFile(std::string_view id, std::string_view text) {
  LoginSession s;
  s.id = std::string(id);
  bool have_uid = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimView(line.substr(0, eq));
    std::string_view value = TrimView(line.substr(eq + 1));
    if (key == "UID") {
      have_uid = ParseUid(value, s.uid);
    } else if (key == "USER") {
      s.user = std::string(value);
    } else if (key == "TYPE") {
      s.type = std::string(value);
    } else if (key == "CLASS") {
      s.klass = std::string(value);
    } else if (key == "DISPLAY") {
      s.display = std::string(value);
    } else if (key == "SEAT") {
      s.seat = std::string(value);
    } else if (key == "STATE") {
      s.state = std::string(value);
    } else if (key == "ACTIVE") {
      s.active = value == "1";
    } else if (key == "REMOTE") {
      s.remote = value == "1";
    }
  }
  if (!have_uid) return std::nullopt;
  return s;
}

std::optional<LoginSession> PickGraphicalSession(const std::vector<LoginSession>& sessions) {
  std::optional<LoginSession> best;
  for (const auto& s : sessions) {
    const bool graphical = s.type == "x11" && !s.display.empty();
    const bool user_class = s.klass.empty() || s.klass == "user";
    const bool active = s.active || s.state == "active";
    if (!graphical || !user_class || !active || s.remote) continue;
    if (!best || (s.seat == "seat0" && best->seat != "seat0")) best = s;
  }
  return best;
}

base::Result<Target> ResolveTarget(SessionSource& source) {
  const uid_t self = source.ServiceUid();
  const auto own_display = source.ServiceEnv("DISPLAY");
  const bool has_display = own_display && !own_display->empty();
  auto own = [&] {
    Target t;
    t.uid = self;
    t.env = source.ServiceEnvironment();
    return t;
  };

  if (self == 0) {
    if (auto session = PickGraphicalSession(source.Sessions())) {
      auto user = source.LookupUser(session->uid);
      if (!user)
        return std::unexpected(base::Wrap(fmt::format("session user {}", session->uid), user.error()));
      return SessionUserTarget(source, *user, *session);
    }
    if (has_display) return own();
    return std::unexpected(base::Error("no active console session"));
  }

  if (has_display) return own();
  // A service running as a desktop user without DISPLAY of its own (a user unit, say): take the X
  // variables of that user's graphical session.
  std::vector<LoginSession> mine;
  for (const auto& s : source.Sessions()) {
    if (s.uid == self) mine.push_back(s);
  }
  auto session = PickGraphicalSession(mine);
  if (!session) return std::unexpected(base::Error("no active console session"));
  Target t = own();
  SetEnv(t.env, "DISPLAY", session->display);
  if (!HasEnv(t.env, "XAUTHORITY")) {
    if (auto user = source.LookupUser(self)) {
      if (auto xauth = source.XAuthorityFor(*user, session->display); !xauth.empty()) {
        SetEnv(t.env, "XAUTHORITY", xauth.string());
      }
    }
  }
  if (!HasEnv(t.env, "XDG_RUNTIME_DIR") && source.Exists(RuntimeDir(self))) {
    SetEnv(t.env, "XDG_RUNTIME_DIR", RuntimeDir(self).string());
  }
  return t;
}

base::Result<std::optional<UserRecord>> FileUser(SessionSource& source) {
  if (source.ServiceUid() != 0) return std::optional<UserRecord>();
  std::optional<uid_t> uid;
  if (auto session = PickGraphicalSession(source.Sessions())) {
    uid = session->uid;
  } else if (auto display = source.ServiceEnv("DISPLAY"); display && !display->empty()) {
    // An X session started outside logind (a kiosk's xinit, say): its user owns the cookie file.
    if (auto xauth = source.ServiceEnv("XAUTHORITY"); xauth && !xauth->empty()) {
      if (auto owner = source.OwnerOf(*xauth); owner && *owner != 0) uid = owner;
    }
  }
  if (!uid) return std::unexpected(base::Error(std::string(kNoFileUser)));
  auto user = source.LookupUser(*uid);
  if (!user) return std::unexpected(base::Wrap(fmt::format("session user {}", *uid), user.error()));
  return std::optional<UserRecord>(std::move(*user));
}

}  // namespace orvek::usersession
