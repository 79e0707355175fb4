#include "usersession/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usersession/fake_session.h"

namespace orvek::usersession {
namespace {

using ::testing::Contains;
using testing::FakeSessionSource;
using ::testing::Not;

TEST(ParseSessionFile, ReadsLogindRecord) {
  constexpr std::string_view kFile =
      "# This is private data. Do not parse.\n"
      "UID=1000\nUSER=alice\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\n"
      "SCOPE=session-2.scope\nDISPLAY=:0\nSEAT=seat0\nVTNR=2\nLEADER=1234\n";
  auto s = ParseSessionFile("2", kFile);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "2");
  EXPECT_EQ(s->uid, 1000u);
  EXPECT_EQ(s->user, "alice");
  EXPECT_EQ(s->type, "x11");
  EXPECT_EQ(s->klass, "user");
  EXPECT_EQ(s->display, ":0");
  EXPECT_EQ(s->seat, "seat0");
  EXPECT_TRUE(s->active);
  EXPECT_FALSE(s->remote);

  EXPECT_FALSE(ParseSessionFile("3", "USER=bob\nTYPE=x11\n")) << "no UID, no session";
  EXPECT_FALSE(ParseSessionFile("4", "UID=abc\n"));
}

LoginSession X11(std::string id, uid_t uid, std::string seat = "seat0") {
  LoginSession s;
  s.id = std::move(id);
  s.uid = uid;
  s.type = "x11";
  s.klass = "user";
  s.display = ":0";
  s.seat = std::move(seat);
  s.active = true;
  s.state = "active";
  return s;
}

TEST(PickGraphicalSession, KeepsOnlyActiveLocalX11UserSessions) {
  auto tty = X11("1", 1000);
  tty.type = "tty";
  tty.display.clear();
  auto greeter = X11("2", 110);
  greeter.klass = "greeter";
  auto remote = X11("3", 1001);
  remote.remote = true;
  auto inactive = X11("4", 1002);
  inactive.active = false;
  inactive.state = "online";
  auto wayland = X11("5", 1003);
  wayland.type = "wayland";
  wayland.display.clear();
  EXPECT_FALSE(PickGraphicalSession({tty, greeter, remote, inactive, wayland}));

  auto elsewhere = X11("6", 1004, "seat1");
  auto console = X11("7", 1005, "seat0");
  auto picked = PickGraphicalSession({elsewhere, console});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, "7") << "the physical console's seat wins";
  EXPECT_EQ(PickGraphicalSession({elsewhere})->id, "6");
}

FakeSessionSource RootWithAlice() {
  FakeSessionSource src;
  src.uid = 0;
  src.env = {{"PATH", "/usr/sbin:/usr/bin"}, {"LANG", "ru_RU.UTF-8"}, {"INVOCATION_ID", "abc"}};
  src.sessions = {X11("2", 1000)};
  src.users[1000] = UserRecord{.name = "alice",
                               .uid = 1000,
                               .gid = 1000,
                               .home = "/home/alice",
                               .shell = "/bin/bash",
                               .groups = {1000, 44}};
  src.xauthority[1000] = "/run/user/1000/gdm/Xauthority";
  src.existing = {"/run/user/1000", "/run/user/1000/bus"};
  return src;
}

TEST(ResolveTarget, RootStartsAsTheSessionUserWithThatUsersEnvironment) {
  auto src = RootWithAlice();
  src.env["DISPLAY"] = ":5";  // the session still wins over the service's own display
  auto t = ResolveTarget(src);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->own_identity);
  EXPECT_EQ(t->uid, 1000u);
  EXPECT_EQ(t->gid, 1000u);
  EXPECT_EQ(t->groups, (std::vector<gid_t>{1000, 44}));
  for (const char* want : {"HOME=/home/alice", "USER=alice", "LOGNAME=alice", "SHELL=/bin/bash",
                           "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=ru_RU.UTF-8", "DISPLAY=:0",
                           "XAUTHORITY=/run/user/1000/gdm/Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}) {
    EXPECT_THAT(t->env, Contains(std::string(want)));
  }
  EXPECT_THAT(t->env, Not(Contains(std::string("INVOCATION_ID=abc")))) << "nothing of the service's own";
}

// RootWithAlice as seen by a service running as `uid`, with or without alice's logind session, and
// with `display` as its own DISPLAY (unset when null); bob (1001) is known too.
FakeSessionSource Machine(uid_t uid, bool logind_session, const char* display) {
  auto src = RootWithAlice();
  src.uid = uid;
  src.users[1001] = UserRecord{.name = "bob", .uid = 1001, .gid = 1001, .home = "/home/bob"};
  if (!logind_session) src.sessions.clear();
  if (display) src.env["DISPLAY"] = display;
  return src;
}

TEST(ResolveTarget, Cases) {
  struct Case {
    const char* name;
    uid_t uid;
    bool logind_session;  // an X11 session of uid 1000
    const char* display;  // the service's DISPLAY, nullptr when unset
    const char* error;    // expected error, nullptr for success
    bool own_identity;
    const char* env_display;
  };
  const Case cases[] = {
      {"root, no session, own DISPLAY", 0, false, ":99", nullptr, true, ":99"},
      {"root, no session, no DISPLAY", 0, false, nullptr, "no active console session", false, nullptr},
      {"root, no session, empty DISPLAY", 0, false, "", "no active console session", false, nullptr},
      {"user with DISPLAY", 1000, true, ":7", nullptr, true, ":7"},
      {"user without DISPLAY, own session", 1000, true, nullptr, nullptr, true, ":0"},
      {"user without DISPLAY, someone else's session", 1001, true, nullptr, "no active console session",
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = Machine(c.uid, c.logind_session, c.display);
    auto t = ResolveTarget(src);
    if (c.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->own_identity, c.own_identity);
    EXPECT_THAT(t->env, Contains(std::string("DISPLAY=") + c.env_display));
    EXPECT_THAT(t->env, Contains(std::string("INVOCATION_ID=abc"))) << "own environment kept";
  }
}

TEST(ResolveTarget, UserWithoutDisplayTakesItsSessionsXVariables) {
  auto src = RootWithAlice();
  src.uid = 1000;
  auto t = ResolveTarget(src);
  ASSERT_TRUE(t);
  EXPECT_THAT(t->env, Contains(std::string("XAUTHORITY=/run/user/1000/gdm/Xauthority")));
  EXPECT_THAT(t->env, Contains(std::string("XDG_RUNTIME_DIR=/run/user/1000")));
}

TEST(ResolveTarget, UnknownSessionUserIsAnError) {
  auto src = RootWithAlice();
  src.users.clear();
  auto t = ResolveTarget(src);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "session user 1000: unknown user");
}

TEST(FileUser, RootActsForTheUserAtTheScreenOrForNobody) {
  struct Case {
    const char* name;
    uid_t uid;
    bool logind_session;     // an X11 session of uid 1000
    const char* display;     // the service's DISPLAY, nullptr when unset
    const char* xauthority;  // the service's XAUTHORITY, nullptr when unset
    std::optional<uid_t> xauthority_owner;
    std::optional<uid_t> want;  // the user acted for; nullopt with `own` false: an error
    bool own;                   // the service's own rights
  };
  const Case cases[] = {
      {"not root", 1001, false, ":0", nullptr, std::nullopt, std::nullopt, true},
      {"root, session", 0, true, ":5", "/root/.Xauthority", 0, 1000, false},
      {"root, no session, X cookie of a user", 0, false, ":0", "/home/bob/.Xauthority", 1001, 1001, false},
      {"root, no session, X cookie of root", 0, false, ":0", "/root/.Xauthority", 0, std::nullopt, false},
      {"root, no session, cookie unknown", 0, false, ":0", "/gone", std::nullopt, std::nullopt, false},
      {"root, no session, no cookie", 0, false, ":0", nullptr, std::nullopt, std::nullopt, false},
      {"root, no session, no DISPLAY", 0, false, nullptr, "/home/bob/.Xauthority", 1001, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = Machine(c.uid, c.logind_session, c.display);
    if (c.xauthority) src.env["XAUTHORITY"] = c.xauthority;
    if (c.xauthority && c.xauthority_owner) src.owners[c.xauthority] = *c.xauthority_owner;
    auto user = FileUser(src);
    if (c.own) {
      ASSERT_TRUE(user) << user.error().message();
      EXPECT_FALSE(*user);
    } else if (c.want) {
      ASSERT_TRUE(user) << user.error().message();
      ASSERT_TRUE(*user);
      EXPECT_EQ((*user)->uid, *c.want);
    } else {
      ASSERT_FALSE(user);
      EXPECT_EQ(user.error().message(), kNoFileUser);
    }
  }
}

}  // namespace
}  // namespace orvek::usersession
