#include "httpclient/download.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "fakecloud/media_server.h"
#include "support/temp_dir.h"

namespace orvek::httpclient {
namespace {

namespace fs = std::filesystem;
using fakecloud::MediaServer;
using namespace std::chrono_literals;

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override { server_.Stop(); }

  base::Result<DownloadResult> Fetch(std::string_view path, DownloadRequest req = {}) {
    req.url = server_.URL(path);
    if (req.target.empty()) req.target = Target();
    return DownloadFile(base::Background(), client_, req);
  }
  fs::path Target() const { return dir_ / "file.bin"; }
  fs::path Part() const { return dir_ / "file.bin.part"; }
  std::string Read(const fs::path& p) const {
    auto text = base::ReadFile(p);
    return text ? *text : std::string("<missing>");
  }
  static MediaServer::Behaviour Cut(std::uint64_t after) {
    MediaServer::Behaviour b;
    b.cut_after = after;
    return b;
  }

  TempDir tmp_{"download"};
  const fs::path dir_ = tmp_.path();
  MediaServer server_;
  Client client_{Options{.connect_timeout = 5s, .stall_timeout = 5s}};
};

TEST_F(DownloadTest, WholeBodyReplacesTheTargetOnlyWhenComplete) {
  const std::string body = Pattern(300000, 'a');
  server_.AddFile("/f", body);
  { std::ofstream(Target()) << "old version"; }
  server_.PushBehaviour("/f", Cut(100000));
  auto cut = Fetch("/f");
  ASSERT_FALSE(cut);
  EXPECT_EQ(Read(Target()), "old version") << "a cut body must not replace the file";
  EXPECT_EQ(fs::file_size(Part()), 100000u);

  auto done = Fetch("/f");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, 206);
  EXPECT_EQ(done->resumed_from, 100000u);
  EXPECT_EQ(Read(Target()), body);
  EXPECT_FALSE(fs::exists(Part()));
  const auto hits = server_.Hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].range, "bytes=100000-");
  EXPECT_EQ(hits[1].if_range, "\"v1\"");
  EXPECT_EQ(hits[1].body_bytes, body.size() - 100000);
}

// After a cut, the part is continued only with the rest of the same version of the file.
TEST_F(DownloadTest, ResumeOnlyWithTheSameVersion) {
  struct Case {
    const char* name;
    bool honour_range;
    bool honour_if_range;
    bool validators;
    bool file_changed;
    std::uint64_t want_resumed_from;
  } cases[] = {
      {"server continues", true, true, true, false, 120000},
      {"server ignores Range", false, true, true, false, 0},
      {"file changed, server honours If-Range", true, true, true, true, 0},
      {"file changed, server ignores If-Range", true, false, true, true, 0},
      {"no validators to tell versions apart", true, true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Target());
    fs::remove(Part());
    const std::string v1 = Pattern(400000, 'a');
    const std::string v2 = Pattern(400000, 'A');
    server_.AddFile("/f", v1);
    MediaServer::Behaviour first = Cut(120000);
    first.send_validators = c.validators;
    server_.PushBehaviour("/f", first);
    ASSERT_FALSE(Fetch("/f"));
    if (c.file_changed) server_.AddFile("/f", v2);
    MediaServer::Behaviour second;
    second.honour_range = c.honour_range;
    second.honour_if_range = c.honour_if_range;
    second.send_validators = c.validators;
    server_.SetBehaviour("/f", second);
    auto done = Fetch("/f");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->resumed_from, c.want_resumed_from);
    EXPECT_TRUE(Read(Target()) == (c.file_changed ? v2 : v1)) << "the file mixes versions or is wrong";
    server_.SetBehaviour("/f", {});
  }
}

TEST_F(DownloadTest, APartAsLongAsTheFileIsStartedOver) {
  const std::string body = Pattern(5000, 'a');
  server_.AddFile("/f", body);
  ASSERT_TRUE(Fetch("/f"));  // learn the validator
  fs::rename(Target(), Part());
  std::ofstream(Part(), std::ios::app) << "garbage past the end";
  const std::string etag = "\"v1\"";
  ASSERT_EQ(::setxattr(Part().c_str(), "user.orvek.validator", etag.data(), etag.size(), 0), 0);
  auto done = Fetch("/f");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->resumed_from, 0u);
  EXPECT_EQ(Read(Target()), body);
  const auto hits = server_.Hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[1].status, 416);
  EXPECT_EQ(hits[2].range, "");
}

TEST_F(DownloadTest, SizeCapRefusesAnnouncedAndUnannouncedBodies) {
  server_.AddFile("/big", Pattern(200000, 'a'));
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "Content-Length" : "no Content-Length");
    MediaServer::Behaviour b;
    b.send_length = announced;
    server_.SetBehaviour("/big", b);
    DownloadRequest req;
    req.max_bytes = 100000;
    auto res = Fetch("/big", req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find("download too large"), std::string::npos) << res.error().message();
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_FALSE(fs::exists(Part()));
  }
}

// The free-space floor holds for every body: one announced too long for it, one without a length,
// and one that never ends, which is stopped once what it wrote would leave less than the floor.
TEST_F(DownloadTest, ABodyThatWouldFillTheDiskIsRefused) {
  server_.AddFile("/f", Pattern(1000, 'a'));
  const auto available = [&] {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  ASSERT_GT(available(), 64u << 20);
  constexpr std::uint64_t kMoreThanAnyDisk = std::uint64_t{1} << 62;
  struct Case {
    const char* name;
    bool send_length;
    bool endless;
  } cases[] = {{"announced", true, false}, {"no length", false, false}, {"endless", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaServer::Behaviour b;
    b.send_length = c.send_length;
    b.endless = c.endless;
    server_.PushBehaviour("/f", b);
    DownloadRequest req;
    // The endless body has room for 16 MiB of it. Other tests share the disk and may free space
    // meanwhile, which only lets it run longer: the cap, far above, ends it should the floor fail.
    req.keep_free_bytes = c.endless ? available() - (16u << 20) : kMoreThanAnyDisk;
    req.max_bytes = 1ull << 30;
    auto res = Fetch("/f", req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find("not enough disk space"), std::string::npos)
        << res.error().message();
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_FALSE(fs::exists(Part()));
  }
}

TEST_F(DownloadTest, ErrorStatusesAreResultsAndWriteNothing) {
  server_.AddFile("/f", "content");
  for (int status : {404, 500}) {
    MediaServer::Behaviour b;
    b.status = status;
    server_.PushBehaviour("/f", b);
    auto res = Fetch("/f");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, status);
    EXPECT_FALSE(res->Ok());
    EXPECT_FALSE(fs::exists(Target()));
  }
  auto missing = Fetch("/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// A body that stops, goes silent after its head or only trickles ends under the client's bounds
// and keeps what came for a resume; one that brought nothing leaves no part. Each case has a bound
// of its own, far above the client's and below the stall time-out of the slow cases, so a client
// that lets a slow body run fails the case instead of holding the test.
TEST_F(DownloadTest, AStalledOrTricklingBodyFailsAndKeepsItsPart) {
  server_.AddFile("/slow", Pattern(100000, 'a'));
  constexpr std::uint64_t kSome = ~std::uint64_t{0};  // some bytes, fewer than the whole
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    std::uint64_t silent_after;
    Options options;
    std::uint64_t kept;
  } cases[] = {
      {"stalled", 30s, ~std::uint64_t{0}, {.connect_timeout = 5s, .stall_timeout = 1s}, 1},
      {"silent after its head",
       0ms,
       0,
       {.connect_timeout = 5s, .stall_timeout = 30s, .min_bytes_per_second = 1024, .min_rate_window = 1s},
       0},
      {"trickling",
       50ms,
       ~std::uint64_t{0},
       {.connect_timeout = 5s, .stall_timeout = 30s, .min_bytes_per_second = 1024, .min_rate_window = 1s},
       kSome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Part());
    MediaServer::Behaviour b;
    b.chunk_bytes = 1;
    b.chunk_delay = c.delay;
    b.silent_after = c.silent_after;
    server_.PushBehaviour("/slow", b);
    const Client impatient(c.options);
    DownloadRequest req;
    req.url = server_.URL("/slow");
    req.target = Target();
    auto [bound, cancel] = base::WithTimeout(base::Background(), 15s);
    auto res = DownloadFile(bound, impatient, req);
    const bool bound_ended = bound.Done();
    cancel();
    ASSERT_FALSE(res);
    EXPECT_FALSE(bound_ended) << "the case's own bound ended the transfer: " << res.error().message();
    EXPECT_TRUE(res.error().Is(base::ErrorKind::kDeadlineExceeded)) << res.error().message();
    EXPECT_FALSE(fs::exists(Target()));
    if (c.kept == 0) {
      EXPECT_FALSE(fs::exists(Part()));
    } else if (c.kept == kSome) {
      ASSERT_TRUE(fs::exists(Part()));
      EXPECT_GT(fs::file_size(Part()), 0u);
      EXPECT_LT(fs::file_size(Part()), 100000u);
    } else {
      ASSERT_TRUE(fs::exists(Part()));
      EXPECT_EQ(fs::file_size(Part()), c.kept);
    }
  }
}

// A download that fails before its first byte (an error status, a host that refuses, an address
// that is not one) leaves no part behind, pass after pass; a part that holds bytes of an earlier
// try stays for its resume.
TEST_F(DownloadTest, AFailureBeforeTheFirstByteLeavesNoPart) {
  server_.AddFile("/f", "content");
  MediaServer::Behaviour missing;
  missing.status = 404;
  server_.SetBehaviour("/f", missing);
  const std::string refused = "http://127.0.0.1:1/dead.png";
  for (const std::string& url :
       {server_.URL("/f"), refused, std::string("http://[::1/broken.png"), std::string("not an address")}) {
    SCOPED_TRACE(url);
    DownloadRequest req;
    req.url = url;
    req.target = Target();
    auto res = DownloadFile(base::Background(), client_, req);
    EXPECT_TRUE(!res || !res->Ok());
    EXPECT_FALSE(fs::exists(Part()));
    EXPECT_FALSE(fs::exists(Target()));
  }

  { std::ofstream(Part()) << "earlier bytes"; }
  const std::string etag = "\"v1\"";
  ASSERT_EQ(::setxattr(Part().c_str(), "user.orvek.validator", etag.data(), etag.size(), 0), 0);
  DownloadRequest req;
  req.url = refused;
  req.target = Target();
  ASSERT_FALSE(DownloadFile(base::Background(), client_, req));
  EXPECT_EQ(Read(Part()), "earlier bytes");
}

TEST_F(DownloadTest, CancelEndsTheTransfer) {
  server_.AddFile("/slow", Pattern(100000, 'a'));
  MediaServer::Behaviour b;
  b.chunk_bytes = 1000;
  b.chunk_delay = 10s;
  server_.PushBehaviour("/slow", b);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  DownloadRequest req;
  req.url = server_.URL("/slow");
  req.target = Target();
  auto res = DownloadFile(ctx, client_, req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kCanceled)) << res.error().message();
}

TEST_F(DownloadTest, ConcurrentDownloadsOfOneTargetRunOneAfterTheOther) {
  const std::string body = Pattern(200000, 'a');
  server_.AddFile("/f", body);
  MediaServer::Behaviour slow;
  slow.chunk_bytes = 50000;
  slow.chunk_delay = 50ms;
  server_.SetBehaviour("/f", slow);
  DownloadRequest req;
  req.skip_if_exists = true;
  std::vector<base::Result<DownloadResult>> results(4, std::unexpected(base::Error("not run")));
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = Fetch("/f", req); });
  }
  int fetched = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Ok());
    if (!r->already_present) ++fetched;
  }
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(server_.HitCount("/f"), 1u);
  EXPECT_EQ(Read(Target()), body);
}

}  // namespace
}  // namespace orvek::httpclient
