#include "mediaaudit/photos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <future>
#include <map>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/held_post.h"
#include "mediaaudit/camera.h"
#include "paths/paths.h"
#include "telemetry/testing.h"

namespace orvek::mediaaudit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using json = nlohmann::json;

// A stored photo's bytes as the upload sees them: a JPEG's first bytes, then zeros (cheap to
// deflate, so the packages stay quick to build and send) and a tail that makes each one different.
std::string Photo(std::size_t size, unsigned seed) {
  std::string b(size, '\0');
  b.replace(0, 3, "\xFF\xD8\xFF");
  const std::string tail = fmt::format("#{}", seed);
  b.replace(size - tail.size(), tail.size(), tail);
  return b;
}

void SetMtime(const fs::path& p, base::SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t dos_time = 0, dos_date = 0;
  zip_uint16_t method = 0;
};

std::vector<ZipEntry> ReadZip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e{.name = st.name, .method = st.comp_method};
    e.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    // The DOS fields as written, read from the central directory's raw mtime.
    const time_t mt = st.mtime;
    struct tm tm;
    ::localtime_r(&mt, &tm);  // libzip turns the DOS fields into local time
    e.dos_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    e.dos_date =
        static_cast<std::uint16_t>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    out.push_back(std::move(e));
  }
  zip_close(za);
  zip_error_fini(&err);
  return out;
}

class PhotoStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(
        config::Save({.player_id = "p1", .token = "t1", .player_api_base_url = cloud_.PlayerAPIBase()}));
    ASSERT_TRUE(paths::EnsureLayout());
  }
  // A stored photo written straight into the store, `age` old.
  void Put(const std::string& id, const std::string& jpeg, PhotoMeta meta, std::chrono::seconds age) {
    const fs::path dir = paths::AuditPhotosDir();
    std::ofstream(dir / (id + ".jpg"), std::ios::binary) << jpeg;
    std::ofstream(dir / (id + ".json"), std::ios::binary) << nlohmann::ordered_json(meta).dump();
    SetMtime(dir / (id + ".jpg"), clock_.Now() - age);
  }
  // The same with Photo(size, seed) as its JPEG, written sparse: the zeros cost no disk.
  void Put(const std::string& id, std::size_t size, unsigned seed, PhotoMeta meta, std::chrono::seconds age) {
    const std::string tail = fmt::format("#{}", seed);
    Put(id, "\xFF\xD8\xFF", std::move(meta), age);
    const fs::path jpg = paths::AuditPhotosDir() / (id + ".jpg");
    {
      std::fstream f(jpg, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size - tail.size()));
      f << tail;
    }
    SetMtime(jpg, clock_.Now() - age);
  }
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> ids;
    auto photos = ListPendingPhotos(clock_);
    EXPECT_TRUE(photos);
    if (photos) {
      for (const auto& p : *photos) ids.push_back(p.id);
    }
    return ids;
  }

  telemetry::testing::DataRoot root_{"mediaaudit-photos"};
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(PhotoStoreTest, SaveListAndPrune) {
  ASSERT_TRUE(SavePendingPhoto("\xFF\xD8\xFFjpeg",
                               {.client_event_id = "e1", .kind = "image", .captured_at = "c"}, clock_));
  const fs::path dir = paths::AuditPhotosDir();
  std::string meta;
  std::getline(std::ifstream(dir / "e1.json"), meta);
  EXPECT_EQ(meta, R"({"client_event_id":"e1","kind":"image","captured_at":"c"})");
  EXPECT_EQ(fs::status(dir / "e1.jpg").permissions() & fs::perms::all, fs::perms(0644));

  // Leftovers and halves are never listed.
  std::ofstream(dir / "half.jpg") << "x";
  std::ofstream(dir / "lone.json") << "{}";
  std::ofstream(dir / "t.jpg.tmp") << "x";
  std::ofstream(dir / "bad.jpg") << "x";
  std::ofstream(dir / "bad.json") << "[";
  fs::create_directory(dir / "folder.jpg");
  std::ofstream(dir / "folder.json") << "{}";
  std::ofstream(dir / "noid.jpg") << "x";
  std::ofstream(dir / "noid.json") << "{}";
  auto list = *ListPendingPhotos(clock_);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) {
    if (p.id == "noid") {
      EXPECT_EQ(p.meta.client_event_id, "noid");
    }
  }

  // Older than 24 h: gone at the next listing.
  Put("old", "\xFF\xD8\xFF", {.client_event_id = "old"}, 24h + 1s);
  Put("young", "\xFF\xD8\xFF", {.client_event_id = "young"}, 23h);
  auto ids = StoredIDs();
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains("old")));
  EXPECT_THAT(ids, ::testing::Contains("young"));
  EXPECT_FALSE(fs::exists(dir / "old.json"));
}

TEST_F(PhotoStoreTest, PrunesByCountAndSize) {
  for (int i = 0; i < 2000; ++i)
    Put(fmt::format("p{:04}", i), "\xFF\xD8\xFF", {}, std::chrono::seconds(4000 - i));
  ASSERT_TRUE(SavePendingPhoto("\xFF\xD8\xFF", {.client_event_id = "newest"}, clock_));
  auto ids = StoredIDs();
  ASSERT_EQ(ids.size(), 2000u);
  EXPECT_EQ(ids.front(), "p0001");  // the oldest went
  EXPECT_EQ(ids.back(), "newest");

  for (const auto& e : fs::directory_iterator(paths::AuditPhotosDir())) fs::remove(e.path());
  // 300 MiB twice is past 500 MiB: the older goes (sparse files, nothing written).
  for (int i = 0; i < 2; ++i) {
    Put(fmt::format("big{}", i), "\xFF\xD8\xFF", {}, std::chrono::seconds(100 - i));
    fs::resize_file(paths::AuditPhotosDir() / fmt::format("big{}.jpg", i), 300ull << 20);
    SetMtime(paths::AuditPhotosDir() / fmt::format("big{}.jpg", i),
             clock_.Now() - std::chrono::seconds(100 - i));
  }
  EXPECT_THAT(StoredIDs(), ElementsAre("big1"));
}

TEST_F(PhotoStoreTest, SanitisedIDs) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc-DEF_09", "abc-DEF_09"},
      {"  a b  ", "a_b"},
      {"Привет/..", "_________"},
      {"a\xFF"
       "b",
       "a_b"},
      {"x\xE2\x82", "x__"},
      {"e\xCC\x81", "e_"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(SanitizePhotoID(in), want) << in;
  EXPECT_THAT(SanitizePhotoID(" \t "), ::testing::MatchesRegex("[0-9a-f-]{36}"));

  ASSERT_TRUE(SavePendingPhoto(
      "\xFF\xD8\xFF",
      {.client_event_id = "ид 1", .show_at = "2024-03-04T05:06:08Z", .captured_at = "bad time"}, clock_));
  EXPECT_TRUE(fs::exists(paths::AuditPhotosDir() / "___1.jpg"));
  auto list = *ListPendingPhotos(clock_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].meta.client_event_id, "ид 1");

  auto zip = BuildPhotosZip({{list[0], "\xFF\xD8\xFF"}}, clock_);
  ASSERT_TRUE(zip);
  auto entries = ReadZip(zip->bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "___1.jpg");
  // The unparsable captured_at gives way to show_at, written in UTC.
  EXPECT_EQ(entries[0].dos_date, ((2024 - 1980) << 9) | (3 << 5) | 4);
  EXPECT_EQ(entries[0].dos_time, (5 << 11) | (6 << 5) | 4);
  EXPECT_EQ(entries[1].name, "manifest.json");
  EXPECT_EQ(
      entries[1].data,
      R"({"photos":[{"client_event_id":"ид 1","filename":"___1.jpg","show_at":"2024-03-04T05:06:08Z","captured_at":"bad time"}]})");
  EXPECT_EQ(zip->earliest, "bad time");
}

TEST_F(PhotoStoreTest, PackagesUpToTheCapAndAFailureKeepsTheRest) {
  base::LogCapture log;
  // 30 photos of 2,000,000 bytes: 26 fit one 50 MiB package; the second upload fails.
  for (int i = 0; i < 30; ++i) {
    Put(fmt::format("ph{:02}", i), 2'000'000, static_cast<unsigned>(i),
        {.client_event_id = fmt::format("ph{:02}", i),
         .kind = "image",
         .media_object_id = "mo",
         .captured_at = fmt::format("2024-05-01T10:{:02}:00Z", i)},
        std::chrono::seconds(1000 - i));
  }
  int uploads = 0;
  cloud_.AddHandler("/", [&](const fakecloud::RecordedRequest& req) -> std::optional<fakecloud::Reply> {
    if (req.path.find("/ingest/") == std::string::npos) return std::nullopt;
    if (++uploads == 2) return fakecloud::Reply{.status = 503, .body = R"({"detail":"busy"})"};
    return std::nullopt;
  });
  PhotoFlush result = FlushPhotosViaIngest(base::Context(), clock_);
  EXPECT_EQ(result.packages, 1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->http_status(), 503);
  auto left = StoredIDs();
  EXPECT_THAT(left, ElementsAre("ph26", "ph27", "ph28", "ph29"));

  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 1u);
  const json manifest = json::parse(batches[0].manifest);
  const std::string id = manifest["batch_id"];
  EXPECT_EQ(manifest["package"], "audit.photos");
  EXPECT_EQ(manifest["filename"], "audit-photos__" + id + ".zip");
  EXPECT_EQ(manifest["content_type"], "application/zip");
  EXPECT_EQ(manifest["period"], json({{"from", "2024-05-01T10:00:00Z"}, {"to", "2024-05-01T10:25:00Z"}}));
  EXPECT_EQ(manifest["stats"]["photos"], 26);
  EXPECT_EQ(manifest["stats"]["bytes"], batches[0].payload.size());
  EXPECT_LE(batches[0].payload.size(), 52'428'800u);
  auto entries = ReadZip(batches[0].payload);
  ASSERT_EQ(entries.size(), 27u);
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(entries[static_cast<std::size_t>(i)].name, fmt::format("ph{:02}.jpg", i));
    EXPECT_EQ(entries[static_cast<std::size_t>(i)].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[static_cast<std::size_t>(i)].data, Photo(2'000'000, static_cast<unsigned>(i)));
  }
  EXPECT_EQ(entries[0].dos_time, (10 << 11) | (0 << 5));
  EXPECT_EQ(entries.back().name, "manifest.json");
  const auto zm = nlohmann::ordered_json::parse(entries.back().data);
  ASSERT_EQ(zm["photos"].size(), 26u);
  EXPECT_EQ(
      zm["photos"][3].dump(),
      R"({"client_event_id":"ph03","filename":"ph03.jpg","kind":"image","media_object_id":"mo","captured_at":"2024-05-01T10:03:00Z"})");
  EXPECT_TRUE(log.Contains("ingest audit.photos: uploaded zip batch " + id + " (26 photos, "));

  // The next flush sends the four that stayed.
  result = FlushPhotosViaIngest(base::Context(), clock_);
  EXPECT_EQ(result.packages, 1);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(StoredIDs().empty());
}

TEST_F(PhotoStoreTest, LargestPhotosGoTwentyFiveToAPackage) {
  for (int i = 0; i < 26; ++i)
    Put(fmt::format("L{:02}", i), kMaxPhotoBytes, static_cast<unsigned>(i),
        {.client_event_id = fmt::format("L{:02}", i)}, std::chrono::seconds(100 - i));
  PhotoFlush result = FlushPhotosViaIngest(base::Context(), clock_);
  EXPECT_EQ(result.packages, 2);
  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(json::parse(batches[0].manifest)["stats"]["photos"], 25);
  EXPECT_EQ(json::parse(batches[1].manifest)["stats"]["photos"], 1);
  // No captured_at anywhere: no period.
  EXPECT_FALSE(json::parse(batches[1].manifest).contains("period"));
}

TEST_F(PhotoStoreTest, NonJPEGAndOversizedAreDropped) {
  base::LogCapture log;
  Put("html", "<html>", {.client_event_id = "html"}, 30s);
  Put("huge", 52'428'800, 1, {.client_event_id = "huge"}, 20s);
  Put("ok", 1000, 2, {.client_event_id = "ok"}, 10s);
  PhotoFlush result = FlushPhotosViaIngest(base::Context(), clock_);
  EXPECT_EQ(result.packages, 1);
  EXPECT_TRUE(log.Contains("mediaaudit: drop non-jpeg pending photo html"));
  EXPECT_TRUE(log.Contains("mediaaudit: drop oversized pending photo huge bytes=52428800"));
  EXPECT_TRUE(StoredIDs().empty());
  auto batches = cloud_.IngestBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(json::parse(batches[0].manifest)["stats"]["photos"], 1);

  // Unlinked: nothing goes.
  Put("later", 1000, 3, {.client_event_id = "later"}, 5s);
  ASSERT_TRUE(config::Save({}));
  result = FlushPhotosViaIngest(base::Context(), clock_);
  EXPECT_EQ(result.packages, 0);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(cloud_.IngestBatches().size(), 1u);
}


TEST_F(PhotoStoreTest, OverlappingFlushesTakeTurns) {
  for (const char* id : {"a", "b", "c"}) Put(id, 1000, 1, {.client_event_id = id}, 30s);
  fakecloud::HeldIngestPost held(cloud_);
  auto hourly = std::async(std::launch::async, [&] { return FlushPhotosViaIngest(base::Context(), clock_); });
  ASSERT_TRUE(held.WaitHeld());
  Put("late", 1000, 2, {.client_event_id = "late"}, 10s);

  // A flush whose context ends while the first one uploads sends nothing and says why.
  auto [gone, cancel] = base::WithCancel(base::Background());
  cancel();
  PhotoFlush given_up = FlushPhotosViaIngest(gone, clock_);
  EXPECT_EQ(given_up.packages, 0);
  ASSERT_TRUE(given_up.error);
  EXPECT_EQ(given_up.error->message(), "context canceled");

  // A cloud task's flush meanwhile waits for its turn, then sends only what is left.
  auto task = std::async(std::launch::async, [&] { return FlushPhotosViaIngest(base::Context(), clock_); });
  task.wait_for(2s);  // long enough for a flush that does not wait to have listed the photos
  held.Release();
  const PhotoFlush first = hourly.get();
  const PhotoFlush second = task.get();
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(second.error);

  std::map<std::string, int> sent;
  for (const auto& batch : cloud_.IngestBatches()) {
    const auto entries = ReadZip(batch.payload);
    ASSERT_FALSE(entries.empty());
    const json manifest = json::parse(entries.back().data);
    for (const auto& photo : manifest["photos"]) ++sent[photo["client_event_id"]];
  }
  EXPECT_EQ(sent, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"late", 1}}));
  EXPECT_TRUE(StoredIDs().empty());
}
}  // namespace
}  // namespace orvek::mediaaudit
