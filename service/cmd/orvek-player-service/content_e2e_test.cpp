// The content store end to end against content that can't be had: the service program (a
// non-production copy) with a linked configuration, playing a newspaper whose posts point at
// pictures that are gone or are no address at all, or an attraction package that fails to install
// or would not fit on its disk.
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "base/disk_space.h"
#include "base/file_identity.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ContentEndToEnd : public LinkedService {
 protected:
  ContentEndToEnd() : LinkedService("content-e2e") {}

  void SetPlaylist(const json& objects) {
    cloud_.SetPlaylist("PL", json({{"id", "PL"}, {"media_objects", objects}}).dump());
  }
  json Attraction(const std::string& id, const std::string& path) const {
    return {{"id", "mo-" + id},
            {"type", "attraction"},
            {"duration", 30},
            {"media", {{"id", id}, {"minio_url", media_.URL(path)}, {"mime_type", "application/zip"}}}};
  }
  // The same with the time the cloud last changed its package file.
  json Attraction(const std::string& id, const std::string& path, const std::string& updated_at) const {
    json mo = Attraction(id, path);
    mo["media"]["updated_at"] = updated_at;
    return mo;
  }
  // The plan's items as stored, by media object id.
  std::map<std::string, json> Planned() const {
    const json doc =
        json::parse(base::ReadFile(root_.data() / "state" / "plan.json").value_or(""), nullptr, false);
    std::map<std::string, json> out;
    if (!doc.is_object() || !doc["items"].is_array()) return out;
    for (const auto& item : doc["items"]) out[item.value("mediaObjectId", "")] = item;
    return out;
  }
  // The cloud's ingest endpoint refuses every upload from now on, so the player keeps every line of
  // its cloud event log in its buffer (a line uploaded is dropped from it).
  void HoldCloudLog() {
    cloud_.AddHandler(cloud_.Api("/ingest/"), [](const fakecloud::RecordedRequest&) {
      return std::optional<fakecloud::Reply>(fakecloud::Reply{.status = 503, .body = R"({"detail": "busy"})"});
    });
  }
  // How many lines of the cloud event log, held by HoldCloudLog, have a message that begins with
  // `text`.
  std::size_t CloudLogCount(std::string_view text) const {
    std::size_t n = 0;
    std::istringstream buffer(base::ReadFile(root_.data() / "state" / "logs-buffer.ndjson").value_or(""));
    for (std::string line; std::getline(buffer, line);) {
      const json record = json::parse(line, nullptr, false);
      if (record.is_object() && record.contains("log") && record["log"].value("message", "").starts_with(text)) ++n;
    }
    return n;
  }
  std::size_t LogCount(std::string_view text) const {
    const std::string log = ServiceLog();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // A package of the usual entries and `extra`; its background is the file `background` when given,
  // `bg_sha256` the digest its manifest states for it.
  fs::path Package(const std::string& name, const std::string& bg_sha256, const fs::path& background,
                   const std::vector<attraction::testing::ZipEntry>& extra,
                   const std::string& manifest_id = "game") const {
    auto entries = attraction::testing::ValidEntries(attraction::testing::ManifestJSON(manifest_id, bg_sha256));
    if (!background.empty()) entries[2] = {.name = "assets/bg.mp4", .from_file = background};
    entries.insert(entries.end(), extra.begin(), extra.end());
    const fs::path file = root_.dir() / name;
    EXPECT_TRUE(attraction::testing::WriteZip(file, entries));
    return file;
  }
  fs::path Installed(const std::string& folder) const {
    return root_.data() / "cache" / "attractions" / folder / "manifest.json";
  }
  std::optional<base::FileIdentity> Identity(const fs::path& file) const { return base::IdentityOf(file); }
  // The content reconcile's record in the job list: when its last run ended ("" before the first),
  // and whether one runs now.
  std::pair<std::string, bool> ReconcileRecord() const {
    const json jobs = Get("/debug/jobs");
    if (jobs.is_array()) {
      for (const auto& j : jobs) {
        if (j.value("name", "") == "files.reconcile")
          return {j.value("lastRunAt", ""), j.value("inFlight", false)};
      }
    }
    return {"", true};
  }
  // Waits for a sync cycle to end (its report, beyond the first `reports`), then for every
  // reconcile pass asked for by then to end.
  bool CycleSettles(std::size_t reports, std::chrono::seconds limit = 90s) {
    if (!Eventually([&] { return cloud_.SyncReports().size() > reports; }, limit)) return false;
    const std::string last = ReconcileRecord().first;
    return Eventually(
        [&] {
          const auto [now, running] = ReconcileRecord();
          return now != last && !running;
        },
        limit);
  }
  // A restart, whose start-up runs a sync cycle at once; true once its passes ended.
  bool Restart() {
    Stop();
    const std::size_t reports = cloud_.SyncReports().size();
    StartService();
    return CycleSettles(reports);
  }
  // A file of `bytes` zeros (sparse: it costs the disk nothing).
  fs::path Zeros(std::uint64_t bytes) const {
    const fs::path file = root_.dir() / ("zeros-" + std::to_string(bytes));
    std::ofstream(file).close();
    fs::resize_file(file, bytes);
    return file;
  }
};

// One post's picture lives on a dead host and another's address is no address: the newspaper is
// planned all the same, its good pictures are served from the cache, the others stay at their
// cloud addresses for the page, no half-written file stays, and a later pass tries again.
TEST_F(ContentEndToEnd, ANewspaperWithPicturesThatCantBeFetchedIsPlanned) {
  media_.AddFile("/n/i1.png", "picture one");
  media_.AddFile("/n/i4.png", "picture four");
  auto media = [](const std::string& id, const std::string& key, const std::string& url) {
    return json{{"id", id}, {"mime_type", "image/png"}, {key, url}};
  };
  auto post = [](const std::string& id, const json& m) {
    return json{{"post", {{"id", id}, {"text", "post " + id}, {"media_list", {m}}}}};
  };
  cloud_.SetNewspaperPosts(json{{"data",
                                 {post("p1", media("i1", "minio_url", media_.URL("/n/i1.png"))),
                                  post("p2", media("i2", "remote_url", "http://127.0.0.1:1/dead.png")),
                                  post("p3", media("i3", "minio_url", "http://[::1/broken.png")),
                                  post("p4", media("i4", "minio_url", media_.URL("/n/i4.png")))}}}
                               .dump());
  SetPlaylist(json::array(
      {{{"id", "mo-news"}, {"type", "newspaper"}, {"duration", 20}, {"config", {{"widget_id", "w1"}}}}}));
  StartService();

  ASSERT_TRUE(Eventually([&] { return Planned().contains("mo-news"); }, 90s)) << ServiceLog();
  const json item = Planned()["mo-news"];
  EXPECT_EQ(item["type"], "newspaper");
  const fs::path widget = root_.data() / "cache" / "newspaper" / "w1";
  EXPECT_EQ(item["localPath"], widget.string());
  EXPECT_NE(ServiceLog().find("newspaper cache: download i2.png: "), std::string::npos) << ServiceLog();
  EXPECT_NE(ServiceLog().find("newspaper cache: download i3.png: "), std::string::npos) << ServiceLog();

  // A later pass asks for the posts again for the pictures still missing (the test itself has not
  // asked for them yet).
  const auto asked = [&] { return cloud_.RequestsTo("GET", cloud_.Api("/newspaper/p-1/posts/w1/")).size(); };
  const std::size_t first = asked();
  ASSERT_GE(first, 1u);
  ASSERT_TRUE(Eventually([&] { return asked() > first; }, 90s)) << ServiceLog();

  // The posts as the page gets them.
  const json posts = Get("/newspaper/posts/w1");
  ASSERT_TRUE(posts.is_object()) << ServiceLog();
  std::map<std::string, json> by_post;
  for (const auto& entry : posts["data"]) by_post[entry["post"]["id"]] = entry["post"]["media_list"][0];
  httplib::Client client("127.0.0.1", port_);
  for (const auto& [id, want] :
       std::map<std::string, std::string>{{"p1", "picture one"}, {"p4", "picture four"}}) {
    SCOPED_TRACE(id);
    const std::string local = by_post[id].value("local_url", "");
    ASSERT_TRUE(local.starts_with("/media/newspaper/w1/")) << by_post[id].dump();
    auto res = client.Get(local);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want);
  }
  EXPECT_FALSE(by_post["p2"].contains("local_url")) << by_post["p2"].dump();
  EXPECT_EQ(by_post["p2"]["remote_url"], "http://127.0.0.1:1/dead.png");
  EXPECT_FALSE(by_post["p3"].contains("local_url")) << by_post["p3"].dump();
  for (const auto& e : fs::recursive_directory_iterator(root_.data() / "cache"))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  Stop();
}

// A package that fails to install (its 32 MiB background's checksum is wrong) is unpacked once however
// many passes it stays in the playlist, its failure shown on each; the same file with another time
// is unpacked again, once.
TEST_F(ContentEndToEnd, AFailingPackageIsUnpackedOnceUntilItsFileChanges) {
  constexpr std::uint64_t kAsset = 32u << 20;
  media_.AddDiskFile("/m/x", Package("bad.zip", std::string(64, 'a'), Zeros(kAsset), {}));
  SetPlaylist(json::array({Attraction("x", "/m/x")}));
  StartService();

  const std::string failure = "file-manager: attraction mo-x: checksum mismatch for assets/bg.mp4";
  ASSERT_TRUE(Eventually([&] { return LogCount(failure) >= 1; }, 90s)) << ServiceLog();
  const std::uint64_t after_first = service_->BytesWritten().value_or(0);
  ASSERT_GE(after_first, kAsset) << "the first pass unpacks the package";
  ASSERT_TRUE(Eventually([&] { return LogCount(failure) >= 3; }, 120s)) << ServiceLog();
  EXPECT_LT(service_->BytesWritten().value_or(0) - after_first, kAsset / 4)
      << "a pass after the first unpacked the same file again";
  EXPECT_FALSE(Planned().contains("mo-x"));
  EXPECT_EQ(media_.HitCount("/m/x"), 1u);

  const fs::path package = root_.data() / "cache" / "media" / "x.attraction";
  fs::last_write_time(package, fs::last_write_time(package) + 1s);
  const std::size_t seen = LogCount(failure);
  const std::uint64_t before = service_->BytesWritten().value_or(0);
  ASSERT_TRUE(Eventually([&] { return LogCount(failure) > seen; }, 90s)) << ServiceLog();
  EXPECT_GE(service_->BytesWritten().value_or(0) - before, kAsset) << "the changed file was not unpacked";
  Stop();
}

// A steady playlist: an attraction whose 32 MiB background installs, and a package whose manifest
// is broken. The attraction is installed once, however many sync cycles (scheduled, or of a start)
// bring the same playlist again; a quiet minute writes neither the list nor the plan nor the
// package; the broken manifest's stray byte reaches the service log escaped; and the attraction's
// folder, once no longer wanted, goes with a line in the service log.
TEST_F(ContentEndToEnd, AnInstalledAttractionIsInstalledOnceAndAQuietMinuteWritesNoContentFile) {
  constexpr std::uint64_t kAsset = 32u << 20;
  media_.AddDiskFile("/m/x", Package("good.zip", "", Zeros(kAsset), {}));
  const fs::path broken = root_.dir() / "broken.zip";
  ASSERT_TRUE(attraction::testing::WriteZip(broken, attraction::testing::ValidEntries("{\"id\": \"g\xff")));
  media_.AddDiskFile("/m/broken", broken);
  SetPlaylist(json::array({Attraction("x", "/m/x"), Attraction("broken", "/m/broken")}));
  StartService();

  // The start's sync cycle installs it.
  ASSERT_TRUE(CycleSettles(0)) << ServiceLog();
  ASSERT_TRUE(Planned().contains("mo-x")) << ServiceLog();
  const std::string failure = "file-manager: attraction mo-broken: invalid manifest json: ";
  ASSERT_TRUE(Eventually([&] { return LogCount(failure) >= 1; }, 90s)) << ServiceLog();
  const fs::path state = root_.data() / "state";
  const auto desired = Identity(state / "desired.json"), plan = Identity(state / "plan.json");
  const auto manifest = Identity(Installed("game"));
  ASSERT_TRUE(desired && plan && manifest);
  const std::uint64_t before = service_->BytesWritten().value_or(0);
  const auto start = std::chrono::steady_clock::now();

  // The next scheduled sync cycle and the reconcile it asks for.
  ASSERT_TRUE(CycleSettles(cloud_.SyncReports().size())) << ServiceLog();
  const std::uint64_t written = service_->BytesWritten().value_or(0) - before;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::cout << "written over a quiet sync cycle: " << written << " bytes in " << seconds.count() << " s\n";
  EXPECT_LT(written, kAsset / 4) << "the installed package was unpacked again";
  EXPECT_EQ(Identity(Installed("game")), manifest) << "the installed package was unpacked again";
  EXPECT_EQ(Identity(state / "desired.json"), desired) << "an unchanged playlist wrote the list";
  EXPECT_EQ(Identity(state / "plan.json"), plan) << "an unchanged playlist wrote the plan";

  // Two more sync cycles, each of a start: the same.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Restart()) << ServiceLog();
    EXPECT_TRUE(Planned().contains("mo-x"));
    EXPECT_EQ(Identity(Installed("game")), manifest) << "the installed package was unpacked again";
    EXPECT_EQ(Identity(state / "desired.json"), desired);
    EXPECT_EQ(Identity(state / "plan.json"), plan);
  }
  EXPECT_EQ(media_.HitCount("/m/x"), 1u);

  const std::string log = ServiceLog();
  EXPECT_NE(log.find(R"("g\xff)"), std::string::npos) << log;
  EXPECT_EQ(log.find('\xff'), std::string::npos) << "a raw byte of the manifest reached the service log";

  SetPlaylist(json::array({Attraction("broken", "/m/broken")}));
  ASSERT_TRUE(Restart()) << ServiceLog();
  EXPECT_FALSE(fs::exists(Installed("game")));
  EXPECT_EQ(LogCount("[media:cache_gc] removed attraction dir=game"), 1u) << ServiceLog();
  Stop();
}

// The data folder on its own small file system: a package whose entries would leave less than
// the free-space floor fails with that reason, the floor holds while it is tried, pass after pass,
// and nothing of it stays.
using SmallDiskContent = OnSmallDisk<ContentEndToEnd>;

TEST_F(SmallDiskContent, AnImportThatWouldCrossTheFloorFailsAndLeavesItIntact) {
  const auto free_bytes = [&] {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(root_.data().c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  // Four entries of 40 MiB of zeros, declared as they are, in a package of a few hundred KiB.
  const fs::path zeros = Zeros(40u << 20);
  std::vector<attraction::testing::ZipEntry> big;
  for (int i = 0; i < 4; ++i)
    big.push_back({.name = "assets/zeros" + std::to_string(i) + ".bin", .from_file = zeros});
  media_.AddDiskFile("/m/big", Package("big.zip", "", {}, big));
  SetPlaylist(json::array({Attraction("big", "/m/big")}));

  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> lowest = free_bytes();
  std::thread watch([&] {
    while (!done) {
      lowest = std::min<std::uint64_t>(lowest, free_bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  StartService();
  const std::string reason = "file-manager: attraction mo-big: not enough disk space: ";
  const bool failed = Eventually([&] { return LogCount(reason) >= 2; }, 120s);
  done = true;
  watch.join();
  ASSERT_TRUE(failed) << ServiceLog();
  EXPECT_GE(lowest.load(), base::kKeepFreeBytes);
  EXPECT_FALSE(Planned().contains("mo-big"));
  for (const auto& e : fs::directory_iterator(root_.data() / "cache" / "attractions"))
    ADD_FAILURE() << "left in the attractions cache: " << e.path();
  Stop();
  const std::string log = ServiceLog();
  EXPECT_EQ(log.find("no space left"), std::string::npos) << log;
  EXPECT_EQ(log.find("No space left"), std::string::npos) << log;
}

// On a disk that holds an attraction of 2 x 40 MiB once but not twice, beside three small ones:
// the installed versions stay, planned and never unpacked again, over sync cycles; then the cloud
// names a newer version of each that fails (a 404, one under a new media id, a wrong checksum, one
// over the free-space floor) and each installed version stays planned and untouched, its failure
// shown, the newer package not fetched again.
TEST_F(SmallDiskContent, InstalledAttractionsStayWhileTheirNewerVersionsFail) {
  const fs::path zeros = Zeros(40u << 20);
  std::vector<attraction::testing::ZipEntry> big;
  for (int i = 0; i < 2; ++i)
    big.push_back({.name = "assets/zeros" + std::to_string(i) + ".bin", .from_file = zeros});
  auto bigger = big;
  bigger.push_back({.name = "assets/more.bin", .data = "a newer version"});
  media_.AddDiskFile("/m/a1", Package("a1.zip", "", {}, {}, "a"));
  media_.AddDiskFile("/m/b1", Package("b1.zip", "", {}, {}, "b"));
  media_.AddDiskFile("/m/c1", Package("c1.zip", "", {}, big, "c"));
  media_.AddDiskFile("/m/d1", Package("d1.zip", "", {}, {}, "d"));
  const std::string v1 = "2026-01-01T00:00:00Z", v2 = "2026-02-01T00:00:00Z";
  SetPlaylist(json::array({Attraction("a", "/m/a1", v1), Attraction("b", "/m/b1", v1),
                           Attraction("c", "/m/c1", v1), Attraction("d", "/m/d1", v1)}));
  HoldCloudLog();
  StartService();
  const auto all_planned = [&] {
    const auto planned = Planned();
    return planned.contains("mo-a") && planned.contains("mo-b") && planned.contains("mo-c") &&
           planned.contains("mo-d");
  };
  ASSERT_TRUE(Eventually(all_planned, 90s)) << ServiceLog();
  std::map<std::string, std::optional<base::FileIdentity>> installed;
  for (const char* id : {"a", "b", "c", "d"}) installed[id] = Identity(Installed(id));
  const auto unchanged = [&] {
    for (const auto& [id, identity] : installed)
      EXPECT_EQ(Identity(Installed(id)), identity) << "attraction " << id << " was removed or installed again";
    EXPECT_TRUE(all_planned()) << ServiceLog();
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Restart()) << ServiceLog();
    unchanged();
  }
  EXPECT_EQ(LogCount("not enough disk space"), 0u) << ServiceLog();

  media_.AddDiskFile("/m/b2", Package("b2.zip", std::string(64, 'a'), {}, {}, "b"));
  media_.AddDiskFile("/m/c2", Package("c2.zip", "", {}, bigger, "c"));
  json d2 = Attraction("d", "/m/d2", v2);
  d2["media"]["id"] = "d2";
  SetPlaylist(json::array(
      {Attraction("a", "/m/a2", v2), Attraction("b", "/m/b2", v2), Attraction("c", "/m/c2", v2), d2}));
  const std::vector<std::string> failures = {
      "file-manager: attraction mo-a: attraction package download failed",
      "file-manager: attraction mo-d: attraction package download failed",
      "file-manager: attraction mo-b: checksum mismatch for assets/bg.mp4",
      "file-manager: attraction mo-c: not enough disk space: package unpacks to "};
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Restart()) << ServiceLog();
    for (const auto& failure : failures) EXPECT_GE(LogCount(failure), static_cast<std::size_t>(i)) << failure;
    unchanged();
  }
  EXPECT_EQ(media_.HitCount("/m/b2"), 1u) << "a newer package that failed was fetched again";
  EXPECT_EQ(media_.HitCount("/m/c2"), 1u) << "a newer package that failed was fetched again";
  Stop();
  // Whoever published them hears why the screen still shows the installed versions, as of a failed
  // download: once in each run that tried the package file.
  EXPECT_EQ(CloudLogCount("[media:attraction] error: b.attraction \u2014 checksum mismatch for assets/bg.mp4"), 2u);
  EXPECT_EQ(CloudLogCount("[media:attraction] error: c.attraction \u2014 not enough disk space: package unpacks to "),
            2u);
}

// Packages whose entries hold more than they declare: one whose only entry claims 11 bytes and
// holds 100 MiB; one whose first entry claims 1 MiB and holds 80 MiB, which would still fit, and
// whose next entry, 40 MiB as declared, would then reach the free-space floor. Each fails at the
// first byte past what its entry claims, as the package's fault: the same file is not unpacked
// again on the passes that follow, nothing of it stays, and the cloud hears of each once.
TEST_F(SmallDiskContent, PackagesThatHoldMoreThanTheyDeclareAreUnpackedOnce) {
  const fs::path lie = Package("lie.zip", "", {}, {{.name = "assets/zeros.bin", .from_file = Zeros(100u << 20)}});
  ASSERT_TRUE(attraction::testing::PatchDeclaredSizes(lie, 11, "assets/zeros.bin"));
  const fs::path early = Package("early.zip", "", {},
                                 {{.name = "assets/aa.bin", .from_file = Zeros(80u << 20)},
                                  {.name = "assets/zz.bin", .from_file = Zeros(40u << 20)}});
  ASSERT_TRUE(attraction::testing::PatchDeclaredSizes(early, 1u << 20, "assets/aa.bin"));
  media_.AddDiskFile("/m/lie", lie);
  media_.AddDiskFile("/m/early", early);
  SetPlaylist(json::array({Attraction("lie", "/m/lie"), Attraction("early", "/m/early")}));
  HoldCloudLog();
  StartService();

  struct Failure {
    std::string item, file, reason;
  };
  const std::vector<Failure> failures = {
      {"mo-lie", "lie.attraction", "zip entry \"assets/zeros.bin\": holds more than the 11 bytes it declares"},
      {"mo-early", "early.attraction", "zip entry \"assets/aa.bin\": holds more than the 1048576 bytes it declares"}};
  const auto line = [](const Failure& f) { return "file-manager: attraction " + f.item + ": "; };
  const auto each_failed = [&](std::size_t times) {
    for (const auto& f : failures)
      if (LogCount(line(f)) < times) return false;
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return each_failed(1); }, 90s)) << ServiceLog();
  const std::uint64_t after_first = service_->BytesWritten().value_or(0);
  ASSERT_TRUE(Eventually([&] { return each_failed(3); }, 120s)) << ServiceLog();
  const std::uint64_t written = service_->BytesWritten().value_or(0) - after_first;
  std::cout << "written after the first failures, over two more passes: " << written << " bytes\n";
  EXPECT_LT(written, 8u << 20) << "a pass after the first unpacked the same file again";
  for (const auto& f : failures) EXPECT_EQ(LogCount(line(f) + f.reason), LogCount(line(f))) << ServiceLog();
  EXPECT_FALSE(Planned().contains("mo-lie"));
  EXPECT_FALSE(Planned().contains("mo-early"));
  for (const auto& e : fs::directory_iterator(root_.data() / "cache" / "attractions"))
    ADD_FAILURE() << "left in the attractions cache: " << e.path();
  Stop();
  for (const auto& f : failures)
    EXPECT_EQ(CloudLogCount("[media:attraction] error: " + f.file + " \u2014 " + f.reason), 1u) << f.item;
}

}  // namespace
}  // namespace orvek::cli
