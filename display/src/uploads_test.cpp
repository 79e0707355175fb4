#include "uploads.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "support/temp_dir.h"

namespace orvek::display {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::HttpFakeService;

// A temporary folder the files to upload are written into.
class UploadFolder {
 public:
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path() + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path() const { return dir_.path().string(); }

 private:
  TempDir dir_{"upload"};
};

std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  // A line that looks like a boundary must travel unharmed.
  return s + "\r\n------OrvekPlayer0--\r\n";
}

struct UploadFixture : ::testing::Test {
  HttpFakeService svc;
  Uploader up{svc.base()};
  UploadFolder dir;
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    svc.answer("POST", "/local/media", {200, R"({"filename":"x.jpg","type":"image","mediaType":"image"})"});
    svc.answer(
        "POST", "/local/attraction",
        {200,
         R"({"mediaObjectId":"m1","type":"attraction","filename":"show.attraction","attractionId":"a1","durationSec":60})"});
    svc.answer("PUT", "/local/media-last-dir", {200, R"({"mediaLastDir":"/stored/dir"})"});
  }
};

TEST_F(UploadFixture, FormCarriesTheFileUnchangedWithAnEscapedName) {
  struct Case {
    std::string name, in_form;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", "photo.jpg"},
      {"Фото отпуска.JPG", "Фото отпуска.JPG"},
      {"say \"hi\".png", "say %22hi%22.png"},
      {"two\r\nlines.mp4", "two%0D%0Alines.mp4"},
  };
  const std::string content = random_bytes(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name, content);
    auto r = up.upload_media_file(path);
    ASSERT_TRUE(r) << r.error();
    auto posts = svc.requests("POST", "/local/media");
    ASSERT_FALSE(posts.empty());
    const auto& req = posts.back();
    EXPECT_TRUE(req.content_type.starts_with("multipart/form-data; boundary=----OrvekPlayer"))
        << req.content_type;
    std::string digits =
        req.content_type.substr(std::string("multipart/form-data; boundary=----OrvekPlayer").size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(req.parts, 1);
    EXPECT_EQ(req.part_name, "file");
    EXPECT_EQ(req.filename, c.in_form);
    EXPECT_EQ(req.part_type, "application/octet-stream");
    EXPECT_EQ(req.body, content);
    // Then the folder is recorded and the record carries what the service stored.
    auto puts = svc.requests("PUT", "/local/media-last-dir");
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.back().body, "{\"dir\":\"" + dir.path() + "\"}");
    EXPECT_EQ(r->media_last_dir, "/stored/dir");
    EXPECT_EQ(to_json(*r), R"({"filename":"x.jpg","type":"image","mediaLastDir":"/stored/dir"})");
  }
}

TEST_F(UploadFixture, AttractionNamesAreCheckedBeforeAnythingIsSent) {
  for (const char* ok : {"Show.ATTRACTION", ".attraction", "парк.attraction"}) {
    auto r = up.upload_attraction_file(dir.file(ok, "zip"));
    ASSERT_TRUE(r) << ok << ": " << r.error();
    EXPECT_EQ(
        to_json(*r),
        R"({"mediaObjectId":"m1","type":"attraction","name":null,"filename":"show.attraction","attractionId":"a1","durationSec":60.0,"mediaLastDir":"/stored/dir"})");
  }
  const size_t sent = svc.requests("POST").size();
  for (const char* bad : {"show.attraction.zip", "show.attr", "attraction"}) {
    auto r = up.upload_attraction_file(dir.file(bad, "zip"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "expected .attraction file") << bad;
  }
  EXPECT_EQ(svc.requests("POST").size(), sent);
}

TEST_F(UploadFixture, EveryFailureHasItsText) {
  fs::create_directory(dir.path() + "/folder.jpg");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> run;
    std::string expected;  // exact, or a prefix when it ends with "*"
    bool sends = true;
  };
  const std::string jpg = dir.file("a.jpg", "jpeg");
  const std::string pkg = dir.file("b.attraction", "zip");
  const std::vector<Case> cases = {
      {"missing file", [] {}, [&] { return up.upload_media_file(dir.path() + "/none.jpg").error(); },
       "file not found", false},
      {"a folder", [] {}, [&] { return up.upload_media_file(dir.path() + "/folder.jpg").error(); },
       "file not found", false},
      {"a folder, attraction", [] {}, [&] { return up.upload_attraction_file(dir.path()).error(); },
       "file not found", false},
      {"name not valid UTF-8", [] {},
       [&] { return up.upload_media_file(dir.file("\xff\xfe.jpg", "x")).error(); }, "invalid filename",
       false},
      {"type the service refuses", [] {},
       [&] { return up.upload_media_file(dir.file("notes.txt", "x")).error(); },
       R"({"error":"unsupported file type"})", false},
      {"service refuses",
       [&] {
         svc.answer("POST", "/local/media", {400, "{\"error\":\"local mode is not enabled\"}\n"});
       },
       [&] { return up.upload_media_file(jpg).error(); }, R"({"error":"local mode is not enabled"})"},
      {"refusal without a text body",
       [&] {
         svc.answer("POST", "/local/media", {500, "\xff\xfe", "text/plain"});
       },
       [&] { return up.upload_media_file(jpg).error(); }, "HTTP 500"},
      {"refusal with an empty body",
       [&] {
         svc.answer("POST", "/local/media", {413, "  \n", "text/plain"});
       },
       [&] { return up.upload_media_file(jpg).error(); }, ""},
      {"answer not JSON",
       [&] {
         svc.answer("POST", "/local/media", {200, "ok", "text/plain"});
       },
       [&] { return up.upload_media_file(jpg).error(); }, "invalid upload response: *"},
      {"attraction answer without durationSec",
       [&] {
         svc.answer("POST", "/local/attraction",
                    {200, R"({"mediaObjectId":"m","type":"attraction","filename":"b","attractionId":"a"})"});
       },
       [&] { return up.upload_attraction_file(pkg).error(); },
       "invalid upload response: missing field `durationSec`"},
      {"attraction answer with a wrong type",
       [&] {
         svc.answer(
             "POST", "/local/attraction",
             {200,
              R"({"mediaObjectId":"m","type":"attraction","name":5,"filename":"b","attractionId":"a","durationSec":1})"});
       },
       [&] { return up.upload_attraction_file(pkg).error(); },
       "invalid upload response: invalid type for `name`*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t before = svc.requests("POST").size();
    const size_t dirs_before = svc.requests("PUT").size();
    std::string got = c.run();
    if (!c.expected.empty() && c.expected.back() == '*') {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(svc.requests("POST").size(), before + (c.sends ? 1 : 0));
    EXPECT_EQ(svc.requests("PUT").size(), dirs_before) << "no folder update after a failure";
  }
}

TEST_F(UploadFixture, UnreadableFileIsReportedWithTheSystemText) {
  std::string p = dir.file("locked.jpg", "x");
  const size_t sent = svc.requests().size();
  if (geteuid() != 0) {
    chmod(p.c_str(), 0);
    auto r = up.upload_media_file(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot read file: Permission denied");
  }
  // Root reads any file: make the open fail by leaving no descriptor free.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int next = dup(0);
  ASSERT_GE(next, 0);
  close(next);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = up.upload_media_file(p);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read file: Too many open files");
  EXPECT_EQ(svc.requests().size(), sent);
}

TEST_F(UploadFixture, ServiceDownGivesUploadFailed) {
  std::string base;
  {
    HttpFakeService gone;
    base = gone.base();
  }
  Uploader down(base);
  auto r = down.upload_media_file(dir.file("a.jpg", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("upload failed: ")) << r.error();
}

TEST_F(UploadFixture, FailedFolderUpdateLeavesTheUploadSuccessful) {
  svc.answer("PUT", "/local/media-last-dir", {400, R"({"error":"local mode is not enabled"})"});
  auto r = up.upload_media_file(dir.file("a.jpg", "x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->media_last_dir, "");
  svc.answer("PUT", "/local/media-last-dir", {200, R"({"other":1})"});
  r = up.upload_media_file(dir.file("a.jpg", "x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->media_last_dir, "");
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(UploadFixture, LargeUploadKeepsMemoryFlat) {
  const uint64_t size = 512ull << 20;
  std::string path = dir.path() + "/big.mp4";
  {
    std::ofstream(path, std::ios::binary).flush();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);  // sparse: no disk used
  }
  // Reset the peak so only the upload counts.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peak_rss_kib();
  ASSERT_GT(before, 0);
  auto r = up.upload_media_file(path);
  ASSERT_TRUE(r) << r.error();
  const long growth_mib = (peak_rss_kib() - before) / 1024;
  auto req = svc.requests("POST", "/local/media").back();
  EXPECT_EQ(req.size, size);
  EXPECT_EQ(req.nonzero, 0u);
  RecordProperty("peak_rss_growth_mib", static_cast<int>(growth_mib));
  EXPECT_LT(growth_mib, 64) << "the file must be streamed, not held in memory";
}

}  // namespace
}  // namespace orvek::display
