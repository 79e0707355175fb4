#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "support/child_process.h"
#include "support/exiting_child.h"
#include "support/written_bytes.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_fixture.h"

namespace orvek::telemetry {
namespace {

using namespace std::chrono_literals;
using playerapi::LogEntry;

LogEntry Entry(std::string message) {
  return LogEntry{.occurred_at = "2024-01-02T03:04:05Z", .level = "INFO", .message = std::move(message)};
}

std::string RecordLine(std::string message) {
  return EncodeBufferRecord(
      {.kind = "log", .buffered_at = "2024-01-02T03:04:05.5Z", .log = Entry(std::move(message))});
}

// A message that makes its record line exactly `bytes` long (with the fixture's clock).
std::string MessageFor(std::size_t bytes, std::string_view id) {
  const std::size_t overhead = RecordLine("").size();
  std::string m(id);
  m.resize(bytes - overhead, '.');
  return m;
}

TEST_F(TelemetryTest, AppendsInPlaceAndByRewriteGiveTheSameFile) {
  internal::AppendEntry(Entry("a"));                                 // no file yet: written whole
  internal::AppendEntry(Entry("b"));                                 // in place
  internal::AppendEntry(LogEntry{.level = "INFO", .message = "c"});  // no time: the append's time
  EXPECT_EQ(BufferText(), RecordLine("a") + "\n" + RecordLine("b") + "\n" + RecordLine("c") + "\n");

  // Someone else changed the file: the next append reads it instead of trusting what it knew.
  WriteBuffer({"junk", RecordLine("x")});
  std::ofstream(BufferPath(), std::ios::app) << "\n\n  " << RecordLine("y") << "  ";
  internal::AppendEntry(Entry("z"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"junk", RecordLine("x"), RecordLine("y"), RecordLine("z")}));
}

// Past its line limit the buffer drops a tenth of it at once, so the next thousand lines go to the
// end of the file as they come.
TEST_F(TelemetryTest, TheLineLimitDropsTheOldestTenth) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 10000; ++i) lines.push_back(RecordLine("m" + std::to_string(i)));
  WriteBuffer(lines);
  internal::AppendEntry(Entry("m10001"));
  auto got = Lines();
  ASSERT_EQ(got.size(), 9000u);
  EXPECT_EQ(got.front(), RecordLine("m1002"));
  EXPECT_EQ(got.back(), RecordLine("m10001"));
  for (int i = 10002; i <= 11001; ++i) internal::AppendEntry(Entry("m" + std::to_string(i)));
  got = Lines();
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got.front(), RecordLine("m1002"));
  EXPECT_EQ(got.back(), RecordLine("m11001"));
  internal::AppendEntry(Entry("m11002"));
  got = Lines();
  ASSERT_EQ(got.size(), 9000u);
  EXPECT_EQ(got.front(), RecordLine("m2003"));
  EXPECT_EQ(got.back(), RecordLine("m11002"));
}

TEST_F(TelemetryTest, TheSizeLimitDropsATenthAtATime) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5116; ++i) lines.push_back(RecordLine(MessageFor(2048, "m" + std::to_string(i))));
  ASSERT_EQ(lines[0].size(), 2048u);
  WriteBuffer(lines);
  internal::AppendEntry(Entry(MessageFor(2048, "n5116")));  // 5117 lines: 10,483,711 bytes, within
  ASSERT_EQ(Lines().size(), 5117u);
  internal::AppendEntry(Entry(MessageFor(2048, "n5117")));  // 5118 lines are over: the oldest 511 go
  auto got = Lines();
  ASSERT_EQ(got.size(), 4607u);
  EXPECT_EQ(got.front(), RecordLine(MessageFor(2048, "m511")));
  EXPECT_EQ(got.back(), RecordLine(MessageFor(2048, "n5117")));

  // A single line above the limit is kept alone.
  WriteBuffer({RecordLine("old")});
  internal::AppendEntry(Entry(std::string(11 << 20, 'x')));
  got = Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0].size(), std::size_t{10485760});
}

struct FileStamp {
  std::uintmax_t ino;
  std::filesystem::file_time_type mtime;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp Stamp(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {st.st_ino, std::filesystem::last_write_time(p)};
}

// A full buffer, by its line count or by its size, stays within its limits while each new line
// costs about its own size on disk plus its share of one rewrite per block of lines, never a
// rewrite of the whole buffer; a flush that keeps every line writes nothing.
TEST_F(TelemetryTest, AFullBufferIsNotRewrittenForEachLine) {
  struct Case {
    const char* name;
    std::size_t line_bytes;
    std::size_t lines;
  } cases[] = {
      {"full by its line count", 300, 10000},
      {"full by its size", 2048, 5117},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.lines; ++i)
      lines.push_back(RecordLine(MessageFor(c.line_bytes, "old" + std::to_string(i))));
    WriteBuffer(lines);

    constexpr int kNew = 2000;
    const std::optional<std::uint64_t> before = orvek::testing::BytesWritten();
    ASSERT_TRUE(before) << "this kernel keeps no account of the bytes a process writes";
    for (int i = 0; i < kNew; ++i) {
      internal::AppendEntry(Entry(MessageFor(c.line_bytes, "new" + std::to_string(i))));
      if (i % 500 == 499) {  // reads only: nothing here adds to the bytes written
        const auto now = Lines();
        EXPECT_LE(now.size(), internal::kMaxLines);
        EXPECT_LE(BufferText().size() - 1, internal::kMaxBytes);
        EXPECT_EQ(now.back(), RecordLine(MessageFor(c.line_bytes, "new" + std::to_string(i))));
      }
    }
    const double per_line = static_cast<double>(orvek::testing::BytesWritten().value_or(0) - *before) / kNew;
    // The line itself, and a tenth of the buffer's lines dropped per rewrite: a rewrite of nine
    // tenths for each tenth of new lines makes ten lines' worth per line.
    EXPECT_LE(per_line, 12.0 * static_cast<double>(c.line_bytes + 1)) << per_line << " bytes per line";

    const FileStamp stamp = Stamp(BufferPath());
    FlushBuffered();
    EXPECT_EQ(Stamp(BufferPath()), stamp) << "a flush that keeps every line rewrote the buffer";
  }
}

TEST_F(TelemetryTest, DropRemovesExactlyWhatWasSent) {
  for (const char* m : {"a", "b", "a"}) internal::AppendEntry(Entry(m));
  const auto read = ReadLogBufferRecords();
  ASSERT_EQ(read.size(), 3u);
  clock_.Advance(1s);
  internal::AppendEntry(Entry("a"));  // appended after the read: another bufferedAt, so it stays
  DropLogBufferRecords(read);
  EXPECT_EQ(Messages(), std::vector<std::string>{"a"});
  DropLogBufferRecords(read);  // gone already: nothing changes
  EXPECT_EQ(Messages(), std::vector<std::string>{"a"});
  DropLogBufferRecords(ReadLogBufferRecords());
  EXPECT_FALSE(std::filesystem::exists(BufferPath()));
  DropLogBufferRecords({});
}

TEST_F(TelemetryTest, FlushKeepsLogRecordsAndRemovesLegacyOnes) {
  const std::filesystem::path image = dir_ / "state" / "pending-status" / "s1.jpg";
  std::filesystem::create_directories(image.parent_path());
  std::ofstream(image) << "jpeg";
  const std::string status = R"({"kind":"status","bufferedAt":"x","status":"working","statusJpegPath":" )" +
                             image.string() + R"( "})";
  const std::string no_entry = R"({"kind":"log","bufferedAt":"x"})";
  WriteBuffer({RecordLine("one"), "not json", status,
               R"({"kind":"media_show","bufferedAt":"y","mediaId":"m"})", no_entry, "{}", RecordLine("two")});
  FlushBuffered();
  EXPECT_EQ(Lines(), (std::vector<std::string>{RecordLine("one"), no_entry, RecordLine("two")}));
  EXPECT_FALSE(std::filesystem::exists(image));
  // Records without an entry stay in the buffer but are not offered for upload.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"one", "two"}));

  WriteBuffer({"junk only"});
  FlushBuffered();
  EXPECT_EQ(Lines(), std::vector<std::string>{"junk only"});  // no record at all: nothing written
}

TEST_F(TelemetryTest, ClearRemovesTheBufferAndPendingImages) {
  EXPECT_TRUE(ClearBuffer());  // nothing there: fine
  internal::AppendEntry(Entry("a"));
  const auto pending = dir_ / "state" / "pending-status";
  std::filesystem::create_directories(pending / "sub");
  std::ofstream(pending / "a.jpg") << "x";
  ASSERT_TRUE(ClearBuffer());
  EXPECT_FALSE(std::filesystem::exists(BufferPath()));
  EXPECT_FALSE(std::filesystem::exists(pending / "a.jpg"));
  EXPECT_TRUE(std::filesystem::exists(pending / "sub"));
  internal::AppendEntry(Entry("b"));  // after a clear the buffer starts afresh
  EXPECT_EQ(Lines(), std::vector<std::string>{RecordLine("b")});

  // A buffer that can't be removed is reported.
  std::filesystem::remove(BufferPath());
  std::filesystem::create_directories(BufferPath() / "x");
  auto st = ClearBuffer();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("remove " + BufferPath().string() + ": "))
      << st.error().message();
}

TEST_F(TelemetryTest, AnUnreadableBufferIsNeverReplaced) {
  std::filesystem::create_directories(BufferPath() / "x");  // exists, but can't be read as a file
  internal::AppendEntry(Entry("a"));
  DropLogBufferRecords({{.kind = "log", .buffered_at = "b", .log = Entry("a")}});
  FlushBuffered();
  EXPECT_TRUE(std::filesystem::is_directory(BufferPath() / "x"));
  EXPECT_TRUE(ReadLogBufferRecords().empty());
}

// Kills a process that rewrites a full buffer over and over, at random moments: every time, the
// buffer it leaves is complete, either before or after one append.
TEST_F(TelemetryTest, ACrashDuringARewriteNeverLosesTheBuffer) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    lines.push_back(
        EncodeBufferRecord({.kind = "log", .buffered_at = "t", .log = Entry("line " + std::to_string(i))}));
  }
  WriteBuffer(lines);
  std::mt19937 rng(12345);
  long next = 10000;
  for (int round = 0; round < 8; ++round) {
    std::string error;
    const pid_t pid = SpawnChild({.program = REWRITE_LOOP, .args = {std::to_string(next)}}, &error);
    ASSERT_GT(pid, 0) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 120));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the loop ended on its own: " << status;

    const auto records = ReadLogBufferRecords();
    ASSERT_EQ(Lines().size(), records.size()) << "round " << round;
    // A trim leaves 9000 lines, and the loop's drop may take one more.
    ASSERT_GE(records.size(), 8999u) << "round " << round;
    ASSERT_LE(records.size(), 10000u) << "round " << round;
    // Consecutive numbers: nothing lost, nothing torn.
    const long first = std::stol(records.front().log->message.substr(5));
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].log->message, "line " + std::to_string(first + static_cast<long>(i)))
          << "round " << round;
    }
    next = first + static_cast<long>(records.size());
  }
}

// Lines still coming from job runs left in flight at a stop are appended while the process ends:
// the append must not touch what the exit handlers freed.
TEST_F(TelemetryTest, AppendsWhileTheProcessExitsAreSafe) {
  EXPECT_EQ(EndOfExitingChild([] {
              static std::atomic<int> appended{0};
              std::thread([] {
                for (;;) {
                  internal::AppendEntry(Entry("job: still running"));
                  ++appended;
                }
              }).detach();
              while (appended.load() == 0) std::this_thread::yield();
            }),
            "");
}

}  // namespace
}  // namespace orvek::telemetry
