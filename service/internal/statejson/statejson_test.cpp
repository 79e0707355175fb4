#include "statejson/statejson.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace orvek::statejson {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CorruptReasonTest, NamesTheDamage) {
  struct Case {
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty"},
      {"   ", "whitespace-only"},
      {"\n\t\xC2\xA0\xE3\x80\x80", "whitespace-only"},  // Unicode blanks count
      {std::string(10, '\0'), "all-zero"},
      {std::string(6, '\0') + "{}  ", "mostly-zero (6/10)"},
      {std::string(5, '\0') + "{\"a\"", "mostly-zero (5/9)"},
      {std::string("{\"a\":\0}", 7), "nul-bytes"},
      {"<!DOCTYPE html><html>", R"(bad-prefix "<!DOCTYP")"},
      {"\xEF\xBB\xBF{\"version\":4}", R"(bad-prefix "\ufeff{\"ver")"},
      {"  \n null", R"(bad-prefix "null")"},
      {"\xFF{}", R"(bad-prefix "\xff{}")"},
      {"  {\"items\":[]}\n", ""},
      {"[1]", ""},
      {"{", ""},  // only decoding can condemn it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CorruptReason(c.data), c.want) << c.want;
    // The same when the text comes a byte at a time, as a file read in pieces does.
    CorruptScan scan;
    for (char b : c.data) scan.Feed(std::string_view(&b, 1));
    EXPECT_EQ(scan.Reason(), c.want) << c.want;
  }
}

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearHealNotice();
    SetEventEmitter([this](std::string_view level, std::string_view message) {
      events_.push_back(std::string(level) + " " + std::string(message));
    });
  }
  void TearDown() override { SetEventEmitter(nullptr); }
  void Put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_{"statejson"};
  const fs::path dir_ = tmp_.path();
  std::vector<std::string> events_;
  // 2024-01-02T03:04:05Z
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1704164645))};
};

struct Plan {
  int version = 0;
};
base::Result<Plan> DecodePlan(std::istream& in) {
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object() || !j->contains("version")) return std::unexpected(base::Error("no version"));
  return Plan{(*j)["version"].get<int>()};
}

TEST_F(QuarantineTest, DamagedPlanIsSetAsideOnceAndReportedOnce) {
  const fs::path plan = dir_ / "plan.json";
  Put(plan, "<html>oops</html>");
  auto loaded = LoadOrQuarantine(plan, "plan.json", clock_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->quarantined);
  EXPECT_FALSE(loaded->data);
  EXPECT_EQ(Names(), std::vector<std::string>{"plan.json.corrupt-20240102-030405"});
  EXPECT_EQ(*base::ReadFile(dir_ / "plan.json.corrupt-20240102-030405"), "<html>oops</html>");
  EXPECT_EQ(PeekHealNotice(), "corrupt plan.json, rebuilding");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "ERROR [plan] corrupt state file quarantined path=" + plan.string() +
                            R"( reason=bad-prefix "<html>oo" size=17 → plan.json.corrupt-20240102-030405)");

  // The next load starts from nothing and reports nothing.
  loaded = LoadOrQuarantine(plan, "plan.json", clock_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->quarantined);
  EXPECT_EQ(events_.size(), 1u);
  ClearHealNotice();
  EXPECT_EQ(PeekHealNotice(), "");
}

TEST_F(QuarantineTest, RecordLoaderQuarantinesWhatDoesNotDecode) {
  const fs::path desired = dir_ / "desired.json";
  Put(desired, "{");
  auto rec = LoadRecord<Plan>(desired, "desired.json", DecodePlan, clock_);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->version, 0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].starts_with(
      "ERROR [desired] corrupt state file quarantined path=" + desired.string() + " reason=json-unmarshal: "))
      << events_[0];
  EXPECT_EQ(PeekHealNotice(), "corrupt desired.json, rebuilding");

  Put(desired, R"({"version":4})");
  rec = LoadRecord<Plan>(desired, "desired.json", DecodePlan, clock_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, 4);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(QuarantineTest, SecondQuarantineInTheSameSecondKeepsTheLaterCopy) {
  const fs::path plan = dir_ / "plan.json";
  Put(plan, "");
  ASSERT_TRUE(LoadOrQuarantine(plan, "plan.json", clock_));
  Put(plan, std::string(10, '\0'));
  clock_.Advance(500ms);
  ASSERT_TRUE(LoadOrQuarantine(plan, "plan.json", clock_));
  EXPECT_EQ(Names(), std::vector<std::string>{"plan.json.corrupt-20240102-030405"});
  EXPECT_EQ(*base::ReadFile(dir_ / "plan.json.corrupt-20240102-030405"), std::string(10, '\0'));
  EXPECT_NE(events_.back().find("reason=all-zero size=10"), std::string::npos);
}

TEST_F(QuarantineTest, FailedQuarantineKeepsTheFileAndSaysWhy) {
  const fs::path plan = dir_ / "plan.json";
  Put(plan, "   ");
  // A non-empty folder in the way of the quarantine name.
  fs::create_directories(dir_ / "plan.json.corrupt-20240102-030405" / "x");
  auto loaded = LoadOrQuarantine(plan, "plan.json", clock_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(
      loaded.error().message().starts_with("corrupt plan.json (whitespace-only): quarantine: rename "))
      << loaded.error().message();
  EXPECT_TRUE(fs::exists(plan));
  EXPECT_EQ(PeekHealNotice(), "");
  EXPECT_TRUE(events_.empty());

  auto st = QuarantineUnmarshalError(plan, "plan.json", base::Error("unexpected end of input"), clock_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("unexpected end of input (quarantine: rename "));
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "unexpected end of input");
}

TEST(QuarantineTagTest, TagFollowsTheLabel) {
  const TempDir tmp("statejson");
  const fs::path dir = tmp.path();
  std::vector<std::string> events;
  SetEventEmitter([&](std::string_view, std::string_view m) { events.emplace_back(m); });
  for (const char* label : {"Desired.JSON", "my-plan", "cursors.json"}) {
    std::ofstream(dir / "f") << "";
    ASSERT_TRUE(Quarantine(dir / "f", label, "empty"));
  }
  SetEventEmitter(nullptr);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].starts_with("[desired] "));
  EXPECT_TRUE(events[1].starts_with("[plan] "));
  EXPECT_TRUE(events[2].starts_with("[state] "));
}

}  // namespace
}  // namespace orvek::statejson
