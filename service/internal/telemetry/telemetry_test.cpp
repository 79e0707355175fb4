#include "telemetry/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "telemetry/telemetry_fixture.h"

namespace orvek::telemetry {
namespace {

using playerapi::LogEntry;

// What a caller does with each kind of line: a general line, a shown playlist item, and a host
// line behind its gate.
void EmitOneOfEach() {
  EmitLog("warn", "[display] on");
  EmitPlaylistShow("[media:playlist] item");
  if (AllowHostStatsLoki()) EmitHostStats("[host] cpu=1%");
  WaitIdle();
}

TEST_F(TelemetryTest, WhichLinesAreKept) {
  struct Case {
    const char* name;
    const char* build;
    config::File config;
    bool monitoring_enabled;
    bool host_stats;
    std::vector<std::string> want;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"production, linked", "prod", Linked(""), true, true, {"[display] on", "[media:playlist] item"}},
      {"production, local",
       "production",
       Local(),
       true,
       true,
       {"[display] on, name: Lobby", "[media:playlist] item, name: Lobby"}},
      {"production, unlinked", "prod", config::File{.player_name = "Lobby"}, true, true, none},
      {"non-production, linked, default settings", "dev", Linked(""), true, false, {"[display] on"}},
      {"non-production, linked, host statistics on",
       "dev",
       Linked(""),
       true,
       true,
       {"[display] on", "[host] cpu=1%"}},
      {"non-production, linked, switched off", "dev", Linked(""), false, true, none},
      {"non-production, local",
       "dev",
       Local(),
       true,
       true,
       {"[display] on, name: Lobby", "[media:playlist] item, name: Lobby", "[host] cpu=1%, name: Lobby"}},
      {"non-production, local, switched off", "stage", Local(), false, false, {"[display] on, name: Lobby"}},
      {"non-production, unlinked", "dev", config::File{}, true, true, none},
      {"local mode wins over a stored link",
       "dev",
       config::File{.mode = " local ", .player_id = "p", .token = "t"},
       true,
       false,
       {"[display] on", "[media:playlist] item"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearBuffer());
    monitoring::internal::ResetForTest();
    SetBuild(c.build);
    SaveConfig(c.config);
    if (std::string_view(c.build).starts_with("prod")) {
      std::filesystem::remove(monitoring::ConfigPath());
    } else {
      monitoring::Config m = monitoring::Defaults();
      m.enabled = c.monitoring_enabled;
      m.host_stats.enabled = c.host_stats;
      ASSERT_TRUE(monitoring::Save(m));
    }
    EmitOneOfEach();
    EXPECT_EQ(Messages(), c.want);
  }
}

TEST_F(TelemetryTest, RecordOfALinkedPlayer) {
  SaveConfig(Linked());
  EmitLog(" warn ", "[schedule] start");
  WaitIdle();
  EXPECT_EQ(
      BufferText(),
      R"({"kind":"log","bufferedAt":"2024-01-02T03:04:05.5Z","log":{"occurredAt":"2024-01-02T03:04:05Z",)"
      R"("level":"WARNING","message":"[schedule] start, name: Lobby","application":"player",)"
      R"("environment":"production","metadata":{"level":"WARNING","player_id":"p1"}}})"
      "\n");
  EXPECT_EQ(std::filesystem::status(BufferPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(TelemetryTest, LocalModeRecordAndServiceLog) {
  struct Case {
    const char* build;
    const char* environment;
  };
  for (const Case& c : {Case{" Develop ", "develop"}, Case{"DEV", "develop"}, Case{"development", "develop"},
                        Case{"stage", "production"}, Case{"prod", "production"}}) {
    SCOPED_TRACE(c.build);
    ASSERT_TRUE(ClearBuffer());
    SetBuild(c.build);
    SaveConfig(Local());
    base::LogCapture log;
    EmitLog("", "[display] off");
    WaitIdle();
    auto records = ReadLogBufferRecords();
    ASSERT_EQ(records.size(), 1u);
    const LogEntry& e = *records[0].log;
    EXPECT_EQ(e.level, "INFO");
    EXPECT_EQ(e.environment, c.environment);
    EXPECT_EQ(e.metadata.at("player_id"), "local");
    EXPECT_TRUE(log.Contains("telemetry local: [display] off, name: Lobby"));
  }
}

TEST_F(TelemetryTest, LevelsAndTheNameSuffix) {
  SaveConfig(Linked());
  struct Case {
    const char* level;
    const char* message;
    const char* want_level;
    const char* want_message;
  };
  const Case cases[] = {
      {"warn", "a", "WARNING", "a, name: Lobby"},
      {"WARN", "b", "WARNING", "b, name: Lobby"},
      {"warning", "c", "WARNING", "c, name: Lobby"},
      {"", "d", "INFO", "d, name: Lobby"},
      {"  ", "e", "INFO", "e, name: Lobby"},
      {"error", "f", "ERROR", "f, name: Lobby"},
      {"debug", "g", "DEBUG", "g, name: Lobby"},
      {"INFO", "player name: x", "INFO", "player name: x"},
      {"INFO", "Name: y", "INFO", "Name: y, name: Lobby"},
  };
  for (const Case& c : cases) EmitLog(c.level, c.message);
  WaitIdle();
  auto records = ReadLogBufferRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].log->level, cases[i].want_level) << i;
    EXPECT_EQ(records[i].log->metadata.at("level"), cases[i].want_level) << i;
    EXPECT_EQ(records[i].log->message, cases[i].want_message) << i;
  }

  ASSERT_TRUE(ClearBuffer());
  SaveConfig(Linked(""));
  EmitLog("INFO", "h");
  WaitIdle();
  EXPECT_EQ(Messages(), std::vector<std::string>{"h"});
}

TEST_F(TelemetryTest, LogsGateCountsLinesSinceStart) {
  SetBuild("dev");
  SaveConfig(Linked(""));
  monitoring::Config m = monitoring::Defaults();
  m.logs = {3, 1};
  ASSERT_TRUE(monitoring::Save(m));
  for (int i = 1; i <= 10; ++i) EmitLog("INFO", "l" + std::to_string(i));
  WaitIdle();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"l3", "l6", "l9"}));
}

TEST_F(TelemetryTest, PageLines) {
  SaveConfig(Linked(""));
  EmitMediaLog(" video ", "warn", "  started ");
  EmitMediaLog("Video", "", "x");
  EmitMediaLog("state", "info", "y");
  EmitMediaLog("playback", "info", "z");
  EmitMediaLog("", "info", "w");
  EmitMediaLog("image", "info", "   ");
  EmitUpdate("INFO", "Обновление скачано");
  base::LogCapture log;
  EmitAttraction(" error ", "  boom ");
  WaitIdle();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"[media:video] started", "[display] x", "[display:state] y",
                                                  "[playback] z", "[display] w",
                                                  "[update] Обновление скачано", "[media:attraction] boom"}));
  EXPECT_EQ(ReadLogBufferRecords()[0].log->level, "WARNING");
  EXPECT_TRUE(log.Contains("attraction ERROR: [media:attraction] boom"));

  // The attraction's service-log line is written whatever the player's state.
  SaveConfig(config::File{});
  base::LogCapture unlinked;
  EmitAttraction("", "t");
  WaitIdle();
  EXPECT_TRUE(unlinked.Contains("attraction INFO: [media:attraction] t"));

  // Text from a page can't start a line of its own in the service log.
  base::LogCapture escaped;
  EmitAttraction("info", "a\n2024/01/02 03:04:05.000000 forged");
  WaitIdle();
  EXPECT_TRUE(escaped.Contains("attraction INFO: [media:attraction] a\\n2024/01/02 03:04:05.000000 forged"));
}

TEST_F(TelemetryTest, UnreadableConfigurationDropsTheLine) {
  std::filesystem::create_directories(dir_ / "state");
  std::filesystem::remove(dir_ / "config.json.last-good");  // nothing to come back from
  std::ofstream(dir_ / "config.json") << "{broken";
  EmitLog("INFO", "lost");
  WaitIdle();
  EXPECT_FALSE(std::filesystem::exists(BufferPath()));
}

TEST_F(TelemetryTest, FlushHonoursTheSwitch) {
  const std::string status = R"({"kind":"status","bufferedAt":"x","statusJpegPath":"/nonexistent"})";
  SetBuild("dev");
  monitoring::Config m = monitoring::Defaults();
  m.enabled = false;
  ASSERT_TRUE(monitoring::Save(m));
  WriteBuffer({status});
  FlushBuffered();
  EXPECT_EQ(Lines(), std::vector<std::string>{status});
  SetBuild("prod");
  FlushBuffered();
  EXPECT_FALSE(std::filesystem::exists(BufferPath()));
}

// The stop's wait for the log has a bound. The worker is held up here as by a disk that stopped
// answering: its configuration file is a pipe that nobody writes. At the deadline the lines still
// waiting are dropped and counted, and every line ends up either on disk or counted.
TEST_F(TelemetryTest, TheStopWaitsForTheLogOnlyUntilItsDeadline) {
  SaveConfig(Local());
  EmitLog("INFO", "before");
  EXPECT_TRUE(DrainBefore(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(Messages(), std::vector<std::string>{"before, name: Lobby"});
  ASSERT_TRUE(ClearBuffer());

  const std::filesystem::path cfg = dir_ / "config.json";
  std::filesystem::remove(cfg);
  ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
  // Held open for writing, so the worker's read waits for data instead of its open for a writer.
  const int pipe = ::open(cfg.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  base::LogCapture log;
  constexpr int kLines = 5;
  for (int i = 0; i < kLines; ++i) EmitLog("INFO", "held " + std::to_string(i));
  EXPECT_FALSE(DrainBefore(std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
  int dropped = -1;
  for (const auto& line : log.Lines())
    std::sscanf(line.c_str(), "telemetry: stop: %d lines not written", &dropped);
  // At most the line the worker holds gets through.
  EXPECT_GE(dropped, kLines - 1) << ::testing::PrintToString(log.Lines());

  // The disk answers again: a worker already reading the pipe gets the configuration through it,
  // later reads find a file.
  const std::string text = R"({"mode": "local", "playerName": "Lobby"})";
  std::ofstream(dir_ / "config.regular") << text;
  std::filesystem::rename(dir_ / "config.regular", cfg);
  ASSERT_EQ(::write(pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(pipe);
  WaitIdle();
  EXPECT_EQ(Messages().size() + static_cast<std::size_t>(dropped), std::size_t{kLines});
}

}  // namespace
}  // namespace orvek::telemetry
