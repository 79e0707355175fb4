#include "window_position.h"

#include <gtest/gtest.h>

#include "fakes_test.h"

namespace orvek::display {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeService;
using testing::FakeWindow;
using testing::RecordingLog;
using Strings = std::vector<std::string>;

WindowLayout layout_of(const char* json) {
  auto l = parse_window_layout(json);
  EXPECT_TRUE(l) << json;
  return l.value_or(WindowLayout{});
}

const WorkArea kMonitor{0, 0, 1920, 1040};
const WorkArea kRightMonitor{1920, 0, 1920, 1040};

struct Harness {
  FakeWindow window;
  FakeHost host{window};
  FakeClock clock;
  RecordingLog log;
  FakeService service;
  ShellEnv env{clock, log, service};
  WindowState state;

  OpResult apply(const WindowLayout& l, bool skip_position = false) {
    std::lock_guard lock(state.mu);
    return apply_layout(window, l, state, skip_position, clock);
  }
  // A layout taken over and shown, as after a normal start.
  void start_with(const char* json) {
    service.layout = layout_of(json);
    apply_first_layout(host, state, env);
    window.calls.clear();
    clock.advance(1s);
  }
  void user_moves_to(Point visible) {
    handle_window_moved(window, state, {visible.x - window.inset.x, visible.y - window.inset.y}, clock);
  }
  void pass() { layout_watcher_pass(host, state, env); }
};

// ---- applying a layout ----

struct PlaceCase {
  const char* name;
  const char* layout;
  std::optional<std::vector<WorkArea>> areas;
  Point inset;
  Strings expected_calls;
  Point expected_visible;
  std::optional<Point> expected_pending;
};

TEST(ApplyLayout, PlacesTheVisibleFrameWithinTheMonitors) {
  const std::vector<PlaceCase> cases = {
      {"at its place",
       R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})",
       {{kMonitor}},
       {0, 0},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "move(100,100)"},
       {100, 100},
       {}},
      {"overlapping, centre on no monitor",
       R"({"mode":"fixed","width":1280,"height":720,"x":1800,"y":900})",
       {{kMonitor}},
       {0, 0},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "move(640,320)"},
       {640, 320},
       {}},
      {"on no monitor: centred and reported",
       R"({"mode":"fixed","width":1280,"height":720,"x":5000,"y":5000})",
       {{kMonitor}},
       {0, 0},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "centre"},
       {320, 160},
       Point{320, 160}},
      {"larger than the monitor",
       R"({"mode":"fixed","width":2560,"height":1440,"x":100,"y":100})",
       {{kMonitor}},
       {0, 0},
       {"fullscreen(off)", "size(2560,1440)", "min(2560,1440)", "max(2560,1440)", "move(0,0)"},
       {0, 0},
       {}},
      {"two monitors, centre on the second",
       R"({"mode":"fixed","width":1280,"height":720,"x":1500,"y":100})",
       {{kMonitor, kRightMonitor}},
       {0, 0},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "move(1920,100)"},
       {1920, 100},
       {}},
      {"width only: no resize, height 1080 for the arithmetic",
       R"({"mode":"fixed","width":1280,"x":100,"y":100})",
       {{kMonitor}},
       {0, 0},
       {"fullscreen(off)", "move(0,0)"},
       {0, 0},
       {}},
      {"visible frame 7 px inside the window",
       R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})",
       {{kMonitor}},
       {7, 7},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "move(93,93)"},
       {100, 100},
       {}},
      {"frame offset above its limit is clamped",
       R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})",
       {{kMonitor}},
       {40, -3},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "move(84,100)"},
       {124, 97},
       {}},
      {"no monitors: the place as it is",
       R"({"mode":"fixed","width":1280,"height":720,"x":5000,"y":5000})",
       std::vector<WorkArea>{},
       {0, 0},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "move(5000,5000)"},
       {5000, 5000},
       {}},
      {"monitor list unreadable counts as none",
       R"({"mode":"fixed","width":1280,"height":720,"x":-50,"y":7})",
       std::nullopt,
       {0, 0},
       {"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)", "move(-50,7)"},
       {-50, 7},
       {}},
      {"a place without size uses 1920x1080",
       R"({"mode":"fixed","x":10,"y":10})",
       std::vector<WorkArea>{{0, 0, 3840, 2160}},
       {0, 0},
       {"fullscreen(off)", "move(10,10)"},
       {10, 10},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.window.areas = c.areas;
    h.window.inset = c.inset;
    ASSERT_TRUE(h.apply(layout_of(c.layout)));
    EXPECT_EQ(h.window.calls, c.expected_calls);
    // The frame-offset case is the one where the window cannot land exactly: the fake keeps the
    // unclamped inset while the shell clamps it.
    if (c.inset.x <= kFrameOffsetLimit && c.inset.x >= 0 && c.inset.y >= 0) {
      EXPECT_EQ(h.window.visible(), c.expected_visible);
    }
    EXPECT_EQ(h.state.pending_save, c.expected_pending);
    EXPECT_TRUE(h.state.positioned);
  }
}

TEST(ApplyLayout, CoordinatesAtThe32BitLimitsStayDefined) {
  // Sums such as x + w overflow 32 bits here; the sanitizer build would report it.
  for (const char* l :
       {R"({"mode":"fixed","width":4294967295,"height":4294967295,"x":2147483647,"y":2147483647})",
        R"({"mode":"fixed","width":4294967295,"height":1,"x":-2147483648,"y":-2147483648})"}) {
    Harness h;
    h.window.areas = std::vector<WorkArea>{{INT32_MAX - 10, INT32_MIN, UINT32_MAX, UINT32_MAX}, kMonitor};
    EXPECT_TRUE(h.apply(layout_of(l)));
    Point p = clamp_to_monitors(INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX, *h.window.areas);
    EXPECT_EQ(p, (Point{INT32_MAX - 10, INT32_MIN}));
  }
}

TEST(ApplyLayout, PlaceWithOnlyXIsNoPlace) {
  Harness h;
  ASSERT_TRUE(h.apply(layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":100})")));
  EXPECT_EQ(h.window.placements(), Strings{"centre"});
  // Once placed, a layout without a place leaves the window where it is.
  h.window.calls.clear();
  h.state.applied_size.reset();
  ASSERT_TRUE(h.apply(layout_of(R"({"mode":"fixed","width":1280,"height":720,"y":100})")));
  EXPECT_EQ(h.window.placements(), Strings{});
}

TEST(ApplyLayout, RepeatedLayoutNeitherResizesNorMoves) {
  Harness h;
  auto l = layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  ASSERT_TRUE(h.apply(l));
  h.window.calls.clear();
  ASSERT_TRUE(h.apply(l));
  EXPECT_EQ(h.window.calls, Strings{"fullscreen(off)"});

  // Full screen forgets size and place: the same fixed layout afterwards is applied anew.
  ASSERT_TRUE(h.apply(layout_of(R"({"mode":"fullscreen"})")));
  EXPECT_FALSE(h.state.positioned);
  h.window.calls.clear();
  ASSERT_TRUE(h.apply(l));
  EXPECT_EQ(h.window.calls, (Strings{"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)",
                                     "move(100,100)"}));
}

TEST(ApplyLayout, WindowMovedAwayIsMovedBack) {
  Harness h;
  auto l = layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  ASSERT_TRUE(h.apply(l));
  h.window.outer = {500, 500};  // moved behind the program's back
  h.window.calls.clear();
  ASSERT_TRUE(h.apply(l));
  EXPECT_EQ(h.window.placements(), Strings{"move(100,100)"});
}

TEST(ShowWindowOnce, ShowsOnceAndReappliesAFixedPlace) {
  Harness h;
  {
    std::lock_guard lock(h.state.mu);
    h.state.layout = layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":1800,"y":900})");
    h.window.fail_show = true;
    show_window_once(h.window, h.state, h.clock, h.log);
    EXPECT_FALSE(h.state.shown);
    EXPECT_EQ(h.log.lines, Strings{"[window] show failed: no display"});

    h.window.fail_show = false;
    show_window_once(h.window, h.state, h.clock, h.log);
    EXPECT_TRUE(h.state.shown);
    EXPECT_EQ(h.window.calls, (Strings{"show", "focus", "move(640,320)"}));
    h.window.calls.clear();
    show_window_once(h.window, h.state, h.clock, h.log);
    EXPECT_TRUE(h.window.calls.empty());
  }
  // A mode the shell does not know is applied as a window, but its place is not re-applied.
  Harness u;
  ASSERT_TRUE(u.apply(layout_of(R"({"mode":"","width":1280,"height":720,"x":100,"y":100})")));
  EXPECT_EQ(u.window.calls, (Strings{"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)",
                                     "move(100,100)"}));
  u.window.calls.clear();
  std::lock_guard lock(u.state.mu);
  u.state.layout = layout_of(R"({"mode":"","width":1280,"height":720,"x":100,"y":100})");
  show_window_once(u.window, u.state, u.clock, u.log);
  EXPECT_EQ(u.window.calls, (Strings{"show", "focus"}));
}

// ---- the watcher's cases (the table in window_position.h) ----

struct WatcherCase {
  const char* name;
  const char* stored;
  const char* fetched;
  bool recent;
  bool pending;
  Point last_set;
  bool shown;
  Strings calls;
  bool pending_after;
  int restarts;
  bool stored_is_fetched;
};

TEST(LayoutWatcher, EachCaseActsAsItsTableSays) {
  const char* cloud = R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":false})";
  const char* cloud_new = R"({"mode":"fixed","width":1280,"height":720,"x":200,"y":200,"localMode":false})";
  const char* local_new = R"({"mode":"fixed","width":1280,"height":720,"x":200,"y":200,"localMode":true})";
  const char* full = R"({"mode":"fullscreen","localMode":false})";
  const std::vector<WatcherCase> cases = {
      {"unchanged: recent move, shown", cloud, cloud, true, true, {600, 400}, true, {}, true, 0, true},
      {"unchanged: recent move, never shown",
       cloud,
       cloud,
       true,
       false,
       {100, 100},
       false,
       {"fullscreen(off)", "show", "focus", "move(100,100)"},
       false,
       0,
       true},
      {"unchanged: nothing pending", cloud, cloud, false, false, {100, 100}, true, {}, false, 0, true},
      {"restart to place: cloud window moved away",
       cloud,
       cloud,
       false,
       true,
       {600, 400},
       true,
       {},
       false,
       1,
       true},
      {"put back: pending but already in place",
       cloud,
       cloud,
       false,
       true,
       {100, 100},
       true,
       {"fullscreen(off)"},
       false,
       0,
       true},
      {"dragged: new layout while dragging",
       cloud,
       full,
       true,
       false,
       {600, 400},
       true,
       {"fullscreen(on)"},
       true,
       0,
       true},
      {"new cloud place",
       cloud,
       cloud_new,
       false,
       true,
       {100, 100},
       false,
       {"fullscreen(off)"},
       false,
       1,
       true},
      {"new layout: new local place",
       cloud,
       local_new,
       false,
       true,
       {100, 100},
       true,
       {"fullscreen(off)", "move(200,200)"},
       false,
       0,
       true},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.name);
    Harness h;
    h.start_with(r.stored);
    h.window.outer = {100, 100};
    {
      std::lock_guard lock(h.state.mu);
      h.state.last_user_move = r.recent ? std::optional(h.clock.now() - 500ms) : std::nullopt;
      h.state.reposition_pending = r.pending;
      h.state.last_set_position = r.last_set;
      h.state.shown = r.shown;
    }
    h.service.layout = layout_of(r.fetched);
    h.pass();
    EXPECT_EQ(h.window.calls, r.calls);
    EXPECT_EQ(h.state.reposition_pending, r.pending_after);
    EXPECT_EQ(h.service.restarts, r.restarts);
    EXPECT_EQ(h.state.layout, layout_of(r.fetched));
    if (r.restarts) {
      EXPECT_EQ(h.log.lines, Strings{"[window] cloud position restore via display restart"});
    }
  }
}

TEST(LayoutWatcher, NoWindowOrNoLayoutSkipsThePass) {
  Harness h;
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  h.host.exists = false;
  h.pass();
  EXPECT_EQ(h.service.fetches, 1);  // only setup's
  h.host.exists = true;
  h.service.layout.reset();
  h.pass();
  EXPECT_TRUE(h.window.calls.empty());
}

// ---- scenarios ----

TEST(PositionKeeping, LocalDragIsPostedOnceAndNotUndone) {
  Harness h;
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":true})");
  h.user_moves_to({300, 200});
  h.clock.advance(300ms);
  position_saver_pass(h.state, h.env);
  position_saver_pass(h.state, h.env);
  EXPECT_EQ(h.service.positions, (std::vector<Point>{{300, 200}}));

  // The service now carries the new place: within 1.5 s only the layout is taken over, afterwards
  // the window is found where it is.
  h.service.layout =
      layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":300,"y":200,"localMode":true})");
  h.window.outer = {300, 200};
  h.pass();
  h.clock.advance(1600ms);
  h.pass();
  h.pass();
  EXPECT_EQ(h.window.placements(), Strings{});
  EXPECT_FALSE(h.state.reposition_pending);
}

TEST(PositionKeeping, ContinuousDragPostsAtMostOncePerCheckEndingWithTheFinalPlace) {
  Harness h;
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":true})");
  for (int t = 0; t < 3000; t += 50) {
    h.user_moves_to({100 + t / 10, 100 + t / 20});
    h.clock.advance(50ms);
    if (t % 300 == 250) position_saver_pass(h.state, h.env);
  }
  position_saver_pass(h.state, h.env);
  EXPECT_LE(h.service.positions.size(), 11u);
  EXPECT_GE(h.service.positions.size(), 10u);
  EXPECT_EQ(h.service.positions.back(), (Point{100 + 2950 / 10, 100 + 2950 / 20}));
}

TEST(PositionKeeping, CloudDragIsRestoredByOneRestartPerProcess) {
  Harness h;
  const char* cloud = R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":false})";
  h.start_with(cloud);
  h.service.restart_status = 503;
  h.user_moves_to({600, 400});
  h.window.outer = {600, 400};
  for (int i = 0; i < 4; ++i) {
    h.pass();
    h.clock.advance(500ms);
  }
  position_saver_pass(h.state, h.env);
  EXPECT_TRUE(h.service.positions.empty());
  EXPECT_EQ(h.service.restarts, 1);
  EXPECT_EQ(h.log.lines, (Strings{"[window] cloud position restore via display restart",
                                  "[window] display restart request failed: HTTP 503"}));

  // The service did not restart us: a second drag stays where the user left it.
  h.user_moves_to({700, 300});
  h.window.outer = {700, 300};
  for (int i = 0; i < 5; ++i) {
    h.pass();
    h.clock.advance(500ms);
  }
  EXPECT_EQ(h.service.restarts, 1);
  EXPECT_EQ(h.window.placements(), Strings{});
  EXPECT_EQ(h.log.lines.size(), 2u);
}

TEST(PositionKeeping, CloudDragBackToThePlaceNeedsNoRestart) {
  Harness h;
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  h.user_moves_to({600, 400});
  h.clock.advance(400ms);
  h.user_moves_to({100, 100});
  h.window.outer = {100, 100};
  for (int i = 0; i < 5; ++i) {
    h.pass();
    h.clock.advance(500ms);
  }
  EXPECT_EQ(h.service.restarts, 0);
  EXPECT_FALSE(h.state.reposition_pending);
  EXPECT_EQ(h.window.placements(), Strings{});
}

TEST(PositionKeeping, OwnMovesAndFullScreenMovesAreNotRecorded) {
  Harness h;
  h.service.layout =
      layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":true})");
  apply_first_layout(h.host, h.state, h.env);
  h.clock.advance(200ms);
  h.user_moves_to({100, 100});  // the window manager reporting our own move
  EXPECT_FALSE(h.state.last_user_move);
  h.clock.advance(100ms);
  h.user_moves_to({120, 100});
  EXPECT_TRUE(h.state.last_user_move);

  Harness f;
  f.start_with(R"({"mode":"fullscreen","localMode":true})");
  f.user_moves_to({300, 300});
  position_saver_pass(f.state, f.env);
  EXPECT_FALSE(f.state.last_user_move);
  EXPECT_TRUE(f.service.positions.empty());
}

TEST(PositionKeeping, MoveIsRecordedClampedToTheMonitor) {
  Harness h;
  h.window.inset = {7, 7};
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":true})");
  h.user_moves_to({1500, 600});  // partly off the monitor
  EXPECT_EQ(h.state.pending_save, (Point{640, 320}));
  EXPECT_EQ(h.window.placements(), Strings{});  // the handler never moves the window
}

TEST(PositionKeeping, LayoutSwitchedToFullScreenDuringADrag) {
  Harness h;
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":true})");
  h.user_moves_to({300, 200});
  h.service.layout = layout_of(R"({"mode":"fullscreen","localMode":true})");
  h.pass();
  EXPECT_EQ(h.window.calls, Strings{"fullscreen(on)"});
  EXPECT_TRUE(h.state.reposition_pending);
  h.clock.advance(2s);
  h.window.calls.clear();
  h.pass();
  h.pass();
  EXPECT_EQ(h.window.calls, Strings{"fullscreen(on)"});
  EXPECT_FALSE(h.state.reposition_pending);
}

TEST(PositionKeeping, FailedPositionPostIsLoggedOnceAndDropped) {
  Harness h;
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":true})");
  h.service.position_status = 400;
  h.user_moves_to({300, 200});
  position_saver_pass(h.state, h.env);
  position_saver_pass(h.state, h.env);
  EXPECT_EQ(h.service.positions.size(), 1u);
  EXPECT_EQ(h.log.lines, Strings{"[window] save position failed: HTTP 400 for (300, 200)"});
}

TEST(ShowFallback, ServiceDownShowsTheWindowAndTheFirstLayoutIsTakenOverLater) {
  Harness h;
  apply_first_layout(h.host, h.state, h.env);  // service down: stays hidden
  EXPECT_FALSE(h.state.shown);
  run_show_fallback(h.host, h.state, h.env);
  EXPECT_EQ(h.log.lines, Strings{"[window] show fallback \u2014 layout not ready within 5000ms"});
  EXPECT_EQ(h.window.calls, (Strings{"show", "focus"}));
  EXPECT_TRUE(h.state.shown);

  // A cloud full-screen layout equals the initial record; it is applied all the same.
  h.window.calls.clear();
  h.service.layout = layout_of(R"({"mode":"fullscreen","localMode":false})");
  h.pass();
  EXPECT_EQ(h.window.calls, Strings{"fullscreen(on)"});
  h.window.calls.clear();
  h.pass();
  EXPECT_TRUE(h.window.calls.empty());
}

TEST(ShowFallback, FirstCloudPlaceIsAppliedWithoutARestart) {
  Harness h;
  run_show_fallback(h.host, h.state, h.env);
  h.window.calls.clear();
  h.service.layout = layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  h.pass();
  EXPECT_EQ(h.service.restarts, 0);
  EXPECT_EQ(h.window.placements(), Strings{"move(100,100)"});
}

TEST(ShowFallback, SilentWhenTheWindowIsAlreadyShown) {
  Harness h;
  h.start_with(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  EXPECT_TRUE(h.state.shown);
  run_show_fallback(h.host, h.state, h.env);
  EXPECT_TRUE(h.log.lines.empty());
  EXPECT_TRUE(h.window.calls.empty());
}

TEST(ShowFallback, ServiceUpOnlyAtTheFallbackAppliesItsLayout) {
  Harness h;
  h.service.layout = layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  run_show_fallback(h.host, h.state, h.env);
  EXPECT_EQ(h.log.lines.size(), 1u);
  // Showing re-applies the place once more, since the window manager may move a window it maps.
  EXPECT_EQ(h.window.calls, (Strings{"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)",
                                     "move(100,100)", "show", "focus", "move(100,100)"}));
}

TEST(Setup, FixedLayoutIsInPlaceBeforeTheWindowIsShown) {
  Harness h;
  h.service.layout = layout_of(R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100})");
  apply_first_layout(h.host, h.state, h.env);
  // Showing re-applies the place once more, since the window manager may move a window it maps.
  EXPECT_EQ(h.window.calls, (Strings{"fullscreen(off)", "size(1280,720)", "min(1280,720)", "max(1280,720)",
                                     "move(100,100)", "show", "focus", "move(100,100)"}));
}

}  // namespace
}  // namespace orvek::display
