#include "updater/feed.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "updater/feed_fixture.h"

namespace orvek::updater {
namespace {

namespace fs = std::filesystem;
using fakecloud::ReleaseFeed;
using testing::FeedTest;
using testing::Linked;

TEST(LatestYml, LinesKeysAndLimits) {
  const std::string long_value(64 * 1024, 'a');
  struct Case {
    const char* name;
    std::string body;
    std::optional<Release> want;  // none: an error
    std::string error = "invalid latest.yml";
  } cases[] = {
      {"the top-level digest wins, the size comes from the list entry",
       "version: 1.4.2\nfiles:\n  - url: orvek-player-1.4.2.zip\n    sha512: AAAA==\n    size: 123456\n"
       "path: orvek-player-1.4.2.zip\nsha512: BBBB==\nreleaseDate: '2024-05-01T10:00:00.000Z'\n",
       Release{"1.4.2", "orvek-player-1.4.2.zip", "BBBB==", 123456}},
      {"CRLF line ends, no final line end",
       "version: 1.0.0\r\npath: a.zip\r\nsize: 7\r\nsha512: Q==", Release{"1.0.0", "a.zip", "Q==", 7}},
      {"quotes stay part of the value", "version: '1.2.3'\npath: \"a.zip\"\n",
       Release{"'1.2.3'", "\"a.zip\"", "", 0}},
      {"a later line of a key replaces the earlier",
       "version: 1\nversion: 2\npath: a\npath: b\nsize: 5\nsize: x\n", Release{"2", "b", "", 0}},
      {"comments, blank and other lines are passed over",
       "# version: 9\n\n   \nname: x\n  version:   3.0.0  \n\tpath:\tp.zip\n",
       Release{"3.0.0", "p.zip", "", 0}},
      {"the size is the leading number", "version: 1\npath: a\nsize:   42abc\n", Release{"1", "a", "", 42}},
      {"a size past 64 bits saturates", "version: 1\npath: a\nsize: 99999999999999999999999\n",
       Release{"1", "a", "", UINT64_MAX}},
      {"a line of 64 KiB less one byte", "version: 1\npath: a\n# " + long_value.substr(3) + "\n",
       Release{"1", "a", "", 0}},
      {"version without path", "version: 1.0.0\n", std::nullopt},
      {"path without version", "path: a.zip\nversion:\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"a 65 KiB line", "version: 1\npath: a\n# " + std::string(65 * 1024, 'x') + "\n", std::nullopt,
       "latest.yml: line longer than 64 KiB"},
  };
  for (const Case& c : cases) {
    auto got = internal::ParseLatestYAML(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(Versions, SemanticVersionPrecedence) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"1.2.3", "1.2.4", true},
      {"1.2.3", "v1.2.3", false},
      {"v1.2.3", "1.2.3", false},
      {" 1.2.3 ", "1.2.3", false},
      {"1.2.3", "1.2.3-rc.1", false},  // a pre-release of the own version
      {"1.2.3-rc.1", "1.2.3", true},
      {"1.2.3", "latest", false},  // not a semantic version
      {"latest", "1.2.3", false},
      {"0.0.0", "0.0.1", true},
      {"1", "1.0.1", true},  // short forms
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.3", true},
      {"1.9.0", "1.10.0", true},  // numbers, not text
      {"9.0.0", "99999999999999999999.0.0", true},
      {"1.2.3", "01.2.4", false},  // leading zeros are no version
      {"1.2.3", "1.2.4-01", false},
      {"1.2.3", "1.3-rc", false},                 // short forms take no suffix
      {"1.2.3+build.1", "1.2.3+build.2", false},  // build metadata is ignored
      {"1.2.3", "1.2.4+x", true},
      {"1.2.3", "", false},
      {"1.2.3", "1.2.4.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
  }
  // Pre-releases in the order Semantic Versioning gives.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_TRUE(IsNewerVersion(order[i], order[i + 1])) << order[i] << " < " << order[i + 1];
    EXPECT_FALSE(IsNewerVersion(order[i + 1], order[i])) << order[i + 1] << " > " << order[i];
  }
}

TEST(Versions, CurrentVersionOfAPlayerThatCantTell) {
  struct Case {
    const char* product;
    const char* want;
  } cases[] = {{" 2.0.1 ", "2.0.1"}, {"unknown", "0.0.0"}, {"UNKNOWN", "0.0.0"}};
  for (const Case& c : cases) {
    ::setenv("ORVEK_PRODUCT_VERSION", c.product, 1);
    EXPECT_EQ(CurrentVersion(), c.want) << c.product;
  }
  ::unsetenv("ORVEK_PRODUCT_VERSION");
  EXPECT_TRUE(IsNewerVersion("0.0.0", "0.0.1"));
  EXPECT_EQ(FormatUpdateMessage("Скачивание", "1.0.0", "1.1.0"), "Скачивание 1.0.0 → 1.1.0");
  EXPECT_EQ(FormatUpdateMessage("Скачивание", "", "1.1.0"), "Скачивание");
}

TEST(Environment, WordsUpdatesAndFeedAddresses) {
  EXPECT_EQ(internal::MapHostEnv(" Development "), "dev");
  EXPECT_EQ(internal::MapHostEnv("develop"), "dev");
  EXPECT_EQ(internal::MapHostEnv("STAGING"), "stage");
  EXPECT_EQ(internal::MapHostEnv("qa"), "prod");
  EXPECT_EQ(internal::MapHostEnv(""), "prod");
  EXPECT_FALSE(internal::IsNonProdEnvironment(" Production "));
  EXPECT_TRUE(internal::IsNonProdEnvironment(""));

  const config::File unlinked{};
  const std::string default_dev = "https://releases-dev." + std::string(buildconfig::DefaultProjectDomain());
  struct Case {
    const char* name;
    std::string build_env;
    config::File cfg;
    bool enabled;
    std::string effective;
    std::string feed;  // "" when not available
  } cases[] = {
      {"linked, staging", "prod", Linked(" Staging "), true, "staging",
       "https://releases-stage.example.test/player/linux/"},
      {"linked, no environment", "prod", Linked(""), true, "", "https://releases.example.test/player/linux/"},
      {"linked, production", "dev", Linked("production"), true, "production",
       "https://releases.example.test/player/linux/"},
      {"linked, blank project domain", "dev", Linked("dev", "  "), true, "dev", ""},
      {"unlinked, production build", "prod", unlinked, false, "prod", ""},
      {"unlinked, build without environment", "", unlinked, true, "", default_dev + "/player/linux/"},
      {"unlinked, build of another word", " QA ", unlinked, true, "qa", default_dev + "/player/linux/"},
      {"unlinked, staging build", "staging", unlinked, true, "staging",
       "https://releases-stage." + std::string(buildconfig::DefaultProjectDomain()) + "/player/linux/"},
      {"local mode counts as unlinked", "prod", config::File{.mode = "local", .player_id = "p", .token = "t"},
       false, "prod", ""},
  };
  for (const Case& c : cases) {
    Client client(
        ClientOptions{.build_config = [&] { return buildconfig::File{.environment = c.build_env}; }});
    EXPECT_EQ(client.UpdatesEnabled(c.cfg), c.enabled) << c.name;
    EXPECT_EQ(client.EffectiveUpdateEnv(c.cfg), c.effective) << c.name;
    auto feed = client.FeedURL(c.cfg);
    auto canary = client.CanaryFeedURL(c.cfg);
    if (c.feed.empty()) {
      ASSERT_FALSE(feed) << c.name;
      EXPECT_EQ(feed.error().message(), "updates not available") << c.name;
      EXPECT_FALSE(canary) << c.name;
    } else {
      ASSERT_TRUE(feed) << c.name;
      EXPECT_EQ(*feed, c.feed) << c.name;
      ASSERT_TRUE(canary) << c.name;
      EXPECT_EQ(*canary, c.feed.substr(0, c.feed.size() - 6) + "canary/") << c.name;
    }
  }
}

TEST(ReleaseName, OnlyAPlainFileNameOfTheFeedPath) {
  struct Case {
    std::string path;
    std::string want;  // "" when refused
  } cases[] = {
      {"orvek-player-1.4.2.zip", "orvek-player-1.4.2.zip"},
      {"builds/2024/orvek-player-1.4.2.zip", "orvek-player-1.4.2.zip"},
      {"builds\\orvek.zip", "orvek.zip"},
      {" spaced.zip ", "spaced.zip"},
      {"", ""},
      {".", ""},
      {"a/..", ""},
      {"dir/", ""},
      {"-rf.zip", ""},
      {std::string("bad\x01.zip"), ""},
      {std::string("nul\0.zip", 8), ""},
  };
  for (const Case& c : cases) {
    auto got = internal::ReleaseFileName(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), "invalid release path");
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TestHooks, OnlyANonProductionBuildFollowsThem) {
  ::setenv(kTestCAFileHook, "/tmp/ca.pem", 1);
  ::setenv(kTestConnectToHook,
           "releases.example.test:443:127.0.0.1:8443, bad, away.example.test:443:10.1.2.3:443,"
           "releases-dev.example.test:443:localhost:9443",
           1);
  const ClientOptions prod = internal::HooksFor(buildconfig::File{.environment = "production"});
  EXPECT_EQ(prod.ca_file, "");
  EXPECT_TRUE(prod.connect_to.empty());
  const ClientOptions none = internal::HooksFor(buildconfig::File{});  // no build configuration
  EXPECT_TRUE(none.connect_to.empty());
  const ClientOptions dev = internal::HooksFor(buildconfig::File{.environment = "dev"});
  EXPECT_EQ(dev.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(dev.connect_to, (std::vector<std::string>{"releases.example.test:443:127.0.0.1:8443",
                                                      "releases-dev.example.test:443:localhost:9443"}));
  ::unsetenv(kTestCAFileHook);
  ::unsetenv(kTestConnectToHook);
}

// The feed of every environment on its own virtual host, reached through the addresses the player
// builds.
TEST_F(FeedTest, EachEnvironmentReadsItsOwnHost) {
  feed_->AddFile(testing::kProdHost, "/player/linux/latest.yml", "version: 1.0.1\npath: prod.zip\n");
  feed_->AddFile(testing::kStageHost, "/player/linux/latest.yml", "version: 1.0.2\npath: stage.zip\n");
  feed_->AddFile(testing::DefaultDevHost(), "/player/canary/latest.yml",
                 "version: 1.0.3\npath: canary.zip\n");
  feed_->AddFile(testing::DefaultDevHost(), "/player/linux/latest.yml", "not a feed\n");
  const Client client = MakeClient("dev");
  auto prod = client.FetchLatest(base::Background(), Linked("production"));
  ASSERT_TRUE(prod) << prod.error().message();
  EXPECT_EQ(prod->path, "prod.zip");
  auto stage = client.FetchLatest(base::Background(), Linked("staging"));
  ASSERT_TRUE(stage) << stage.error().message();
  EXPECT_EQ(stage->path, "stage.zip");
  auto canary = client.FetchLatestCanary(base::Background(), config::File{});  // unlinked dev build
  ASSERT_TRUE(canary) << canary.error().message();
  EXPECT_EQ(canary->version, "1.0.3");
  auto broken = client.FetchLatest(base::Background(), config::File{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid latest.yml");

  feed_->SetBehaviour(testing::kProdHost, "/player/linux/latest.yml", {.status = 500});
  auto failed = client.FetchLatest(base::Background(), Linked("prod"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "latest.yml HTTP 500");
  EXPECT_EQ(failed.error().http_status(), 500);

  feed_->AddFile(testing::kProdHost, "/player/linux/latest.yml",
                 "version: 1\npath: a\n" + std::string(2 << 20, '#') + "\n");
  feed_->SetBehaviour(testing::kProdHost, "/player/linux/latest.yml", {});
  auto huge = client.FetchLatest(base::Background(), Linked("prod"));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("too large"), std::string::npos) << huge.error().message();
}

TEST_F(FeedTest, DownloadStoresAVerifiedPackageUnderItsBareName) {
  const std::string package(300 * 1024 + 7, 'p');
  feed_->Publish(testing::kProdHost, "linux", "1.1.0", "orvek-player-1.1.0.zip", package);
  feed_->AddFile(testing::kProdHost, "/player/linux/latest.yml",
                 ReleaseFeed::LatestYml("1.1.0", "builds/x/orvek-player-1.1.0.zip",
                                        ReleaseFeed::Sha512Base64(package), package.size()));
  const Client client = MakeClient();
  const config::File cfg = Linked("prod");
  auto release = client.FetchLatest(base::Background(), cfg);
  ASSERT_TRUE(release) << release.error().message();
  auto file = client.Download(base::Background(), *release, cfg);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, Updates() / "orvek-player-1.1.0.zip");
  EXPECT_EQ(testing::ReadAll(*file), package);
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a package only the service can read or change";
  EXPECT_FALSE(fs::exists(file->string() + ".part"));
  const auto requests = feed_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].host, testing::kProdHost);
  EXPECT_EQ(requests[1].path, "/player/linux/orvek-player-1.1.0.zip") << "only the bare name is appended";
}

// Whatever goes wrong with a package, nothing of it is left to install.
TEST_F(FeedTest, AFailedPackageLeavesNothingBehind) {
  const std::string package(200 * 1024, 'q');
  const std::string sha = ReleaseFeed::Sha512Base64(package);
  const std::string path = "/player/linux/pkg.zip";
  struct Case {
    const char* name;
    Release release;
    ReleaseFeed::Behaviour behaviour;
    std::string error;
    bool requested = true;
  } cases[] = {
      {"wrong digest", {"1.1.0", "pkg.zip", sha, 0}, {.corrupt = true}, "sha512 mismatch"},
      {"a body one byte short",
       {"1.1.0", "pkg.zip", sha, package.size()},
       {.short_by = 1},
       "size mismatch: got 204799 want 204800"},
      {"a size the body doesn't have",
       {"1.1.0", "pkg.zip", sha, package.size() + 5},
       {},
       "size mismatch: got 204800 want 204805"},
      {"not found", {"1.1.0", "pkg.zip", sha, 0}, {.status = 404}, "download HTTP 404"},
      {"no digest in the feed", {"1.1.0", "pkg.zip", "", package.size()}, {}, "sha512 missing", false},
      {"a path that names no file", {"1.1.0", "dir/..", sha, 0}, {}, "invalid release path", false},
      {"larger than any release",
       {"1.1.0", "pkg.zip", sha, kMaxReleaseBytes + 1},
       {},
       "release too large: 1073741825 bytes, limit 1073741824",
       false},
  };
  feed_->AddFile(testing::kProdHost, path, package);
  const Client client = MakeClient();
  for (const Case& c : cases) {
    feed_->SetBehaviour(testing::kProdHost, path, c.behaviour);
    feed_->ClearRequests();
    auto file = client.Download(base::Background(), c.release, Linked("prod"));
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().message(), c.error) << c.name;
    EXPECT_EQ(feed_->Requests().size(), c.requested ? 1u : 0u) << c.name;
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(Updates(), ec) || fs::is_empty(Updates(), ec)) << c.name << ": files left behind";
  }
}

// A link planted where the part or the package goes is never written through.
TEST_F(FeedTest, ALinkInTheUpdatesFolderIsNotFollowed) {
  const std::string package(64 * 1024, 'l');
  feed_->AddFile(testing::kProdHost, "/player/linux/pkg.zip", package);
  const Release release{"1.1.0", "pkg.zip", ReleaseFeed::Sha512Base64(package), package.size()};
  const fs::path outside = root_->data() / "outside.txt";
  fs::create_directories(Updates());
  const Client client = MakeClient();

  { std::ofstream(outside) << "keep"; }
  fs::create_symlink(outside, Updates() / "pkg.zip.part");
  EXPECT_FALSE(client.Download(base::Background(), release, Linked("prod")));
  EXPECT_EQ(testing::ReadAll(outside), "keep");
  EXPECT_FALSE(fs::exists(Updates() / "pkg.zip"));

  // A link at the package's own name is replaced, not followed.
  fs::remove(Updates() / "pkg.zip.part");
  fs::create_symlink(outside, Updates() / "pkg.zip");
  auto file = client.Download(base::Background(), release, Linked("prod"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(testing::ReadAll(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(*file));
  EXPECT_EQ(testing::ReadAll(*file), package);
}

// A cut transfer keeps what came; the next download continues it, and the digest covers both parts.
TEST_F(FeedTest, AnInterruptedDownloadResumesAndStillVerifies) {
  std::string package(400 * 1024, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + i / 1000);
  const std::string path = "/player/linux/pkg.zip";
  feed_->AddFile(testing::kProdHost, path, package);
  feed_->SetBehaviour(testing::kProdHost, path, {.cut_after = 150 * 1024});
  const Client client = MakeClient();
  const Release release{"1.1.0", "pkg.zip", ReleaseFeed::Sha512Base64(package), package.size()};
  auto first = client.Download(base::Background(), release, Linked("prod"));
  ASSERT_FALSE(first);
  ASSERT_TRUE(fs::exists(Updates() / "pkg.zip.part"));
  EXPECT_GT(fs::file_size(Updates() / "pkg.zip.part"), 0u);
  EXPECT_FALSE(fs::exists(Updates() / "pkg.zip"));

  feed_->SetBehaviour(testing::kProdHost, path, {});
  auto second = client.Download(base::Background(), release, Linked("prod"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(testing::ReadAll(*second), package);
  const auto requests = feed_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].range.starts_with("bytes=")) << "the second request continues the part";
  EXPECT_NE(requests[1].range, "bytes=0-");
}

// Feed credentials go only to https on the feed's host, never to where a redirect points, and
// never in production.
TEST_F(FeedTest, CredentialsStayWithTheFeedHost) {
  const std::string package = "package bytes";
  feed_->Publish(testing::kDevHost, "linux", "1.1.0", "pkg.zip", package);
  feed_->RequireBasicAuth(testing::kDevHost, "feeduser", "feedpass");
  feed_->SetBehaviour(testing::kDevHost, "/player/linux/pkg.zip",
                      {.redirect_to = At(testing::kOtherHost, "/files/pkg.zip")});
  feed_->AddFile(testing::kOtherHost, "/files/pkg.zip", package);
  ClientOptions options = Options();
  options.credentials = [] { return buildconfig::FieldAuth{"feeduser", "feedpass"}; };
  const Client client(options);
  const config::File cfg = Linked("dev");

  auto release = client.FetchLatest(base::Background(), cfg);
  ASSERT_TRUE(release) << release.error().message();
  auto file = client.Download(base::Background(), *release, cfg);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(testing::ReadAll(*file), package);
  const auto requests = feed_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].authorization, "Basic ZmVlZHVzZXI6ZmVlZHBhc3M=");
  EXPECT_EQ(requests[1].authorization, "Basic ZmVlZHVzZXI6ZmVlZHBhc3M=");
  EXPECT_EQ(requests[2].host, testing::kOtherHost);
  EXPECT_EQ(requests[2].authorization, "") << "credentials followed the redirect to another host";

  // A redirect that leaves https is not followed at all.
  feed_->SetBehaviour(testing::kDevHost, "/player/linux/pkg.zip",
                      {.redirect_to = "http://" + std::string(testing::kOtherHost) + "/files/pkg.zip"});
  fs::remove(*file);
  feed_->ClearRequests();
  auto downgraded = client.Download(base::Background(), *release, cfg);
  ASSERT_FALSE(downgraded);
  EXPECT_NE(downgraded.error().message().find("Protocol \"http\" not supported"), std::string::npos)
      << downgraded.error().message();
  EXPECT_EQ(feed_->Requests().size(), 1u);

  // Production: never, whatever the build holds; nor to an address that isn't the feed's.
  feed_->ClearRequests();
  feed_->Publish(testing::kProdHost, "linux", "1.1.0", "pkg.zip", package);
  ASSERT_TRUE(client.FetchLatest(base::Background(), Linked("prod")));
  feed_->AddFile("127.0.0.1", "/player/linux/latest.yml", "version: 1\npath: a\n");
  feed_->RequireBasicAuth("127.0.0.1", "feeduser", "feedpass");
  auto loopback = client.FetchLatestAt(base::Background(), feed_->URL("127.0.0.1", "/player/linux/"), cfg);
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().message(), "latest.yml HTTP 401");
  const auto later = feed_->Requests();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].authorization, "");
  EXPECT_EQ(later[1].authorization, "");
}

}  // namespace
}  // namespace orvek::updater
