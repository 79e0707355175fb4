// Fakes of the shell's seams for the logic tests.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "window_position.h"

namespace orvek::display::testing {

class FakeClock : public Clock {
 public:
  Instant now() const override { return now_; }
  void sleep_for(std::chrono::milliseconds d) override { now_ += d; }
  void advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  Instant now_ = Instant{} + std::chrono::hours(1);
};

class RecordingLog : public LineLog {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// A window on a virtual desktop: records every operation; the visible frame sits `inset` inside
// the outer rectangle.
class FakeWindow : public WindowOps {
 public:
  std::vector<std::string> calls;
  Point outer{10, 10};
  Point inset{0, 0};
  uint32_t width = 800, height = 600;
  std::optional<std::vector<WorkArea>> areas = std::vector<WorkArea>{{0, 0, 1920, 1040}};
  bool fail_show = false;

  OpResult set_fullscreen(bool on) override { return rec(fmt::format("fullscreen({})", on ? "on" : "off")); }
  OpResult set_size(uint32_t w, uint32_t h) override {
    width = w;
    height = h;
    return rec(fmt::format("size({},{})", w, h));
  }
  OpResult set_min_size(uint32_t w, uint32_t h) override { return rec(fmt::format("min({},{})", w, h)); }
  OpResult set_max_size(uint32_t w, uint32_t h) override { return rec(fmt::format("max({},{})", w, h)); }
  OpResult move_outer(int32_t x, int32_t y) override {
    outer = {x, y};
    return rec(fmt::format("move({},{})", x, y));
  }
  OpResult centre() override {
    WorkArea a = areas && !areas->empty() ? areas->front() : WorkArea{0, 0, 1920, 1080};
    outer = {static_cast<int32_t>(a.x + (int64_t(a.width) - width) / 2) - inset.x,
             static_cast<int32_t>(a.y + (int64_t(a.height) - height) / 2) - inset.y};
    return rec("centre");
  }
  OpResult show() override {
    if (fail_show) return std::unexpected(std::string("no display"));
    return rec("show");
  }
  OpResult focus() override { return rec("focus"); }
  std::optional<Point> outer_position() override { return outer; }
  std::optional<std::vector<WorkArea>> work_areas() override { return areas; }
  std::optional<Point> visible_frame_inset() override { return inset; }

  Point visible() const { return {outer.x + inset.x, outer.y + inset.y}; }
  // Moves and centring only.
  std::vector<std::string> placements() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.starts_with("move") || c == "centre") out.push_back(c);
    return out;
  }

 private:
  OpResult rec(std::string c) {
    calls.push_back(std::move(c));
    return {};
  }
};

class FakeHost : public WindowHost {
 public:
  explicit FakeHost(FakeWindow& w) : w_(w) {}
  bool exists = true;
  bool with_window(const std::function<void(WindowOps&)>& fn) override {
    if (!exists) return false;
    fn(w_);
    return true;
  }

 private:
  FakeWindow& w_;
};

class FakeService : public ServiceClient {
 public:
  std::optional<WindowLayout> layout;
  long position_status = 204;
  long restart_status = 202;
  std::vector<Point> positions;
  int restarts = 0;
  int fetches = 0;

  std::optional<WindowLayout> fetch_window_layout() override {
    ++fetches;
    return layout;
  }
  PostResult post_window_position(Point p) override {
    positions.push_back(p);
    return {true, position_status};
  }
  PostResult post_display_restart() override {
    ++restarts;
    return {true, restart_status};
  }
};

}  // namespace orvek::display::testing
