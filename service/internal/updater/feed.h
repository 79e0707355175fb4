// The release feed: which feed a player uses (by its environment and project domain), whether it
// updates at all, what the feed's latest.yml offers, how versions compare, and the download of a
// package into the updates folder, checked against the feed's size and SHA-512 digest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "buildconfig/buildconfig.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

struct curl_slist;

namespace orvek::updater {

// Every feed request, a whole package download included.
inline constexpr std::chrono::seconds kFeedTimeout{600};
inline constexpr std::chrono::seconds kFeedConnectTimeout{30};
// A download fails when no byte came for this long; what came stays for a resume.
inline constexpr std::chrono::seconds kFeedStallTimeout{120};
// latest.yml is a few lines; a longer reply is refused.
inline constexpr std::size_t kMaxLatestYmlBytes = 1 << 20;
// A line of latest.yml may hold at most this many bytes (its "\n" aside).
inline constexpr std::size_t kMaxLatestYmlLine = 64 * 1024 - 1;
// The largest package the player downloads.
inline constexpr std::uint64_t kMaxReleaseBytes = 1ull << 30;

// The test hooks a non-production build honours (see buildconfig::TestHook): curl CONNECT_TO
// entries "host:port:127.0.0.1:port" (comma-separated; only loopback targets count) that send the
// feed's host names to a loopback peer, and a CA bundle trusted in place of the system's.
inline constexpr const char* kTestConnectToHook = "ORVEK_TEST_CONNECT_TO";
inline constexpr const char* kTestCAFileHook = "ORVEK_TEST_CA_FILE";

// One release as latest.yml names it.
struct Release {
  std::string version;
  std::string path;        // as written; only its bare file name is used
  std::string sha512;      // standard Base64 with padding; empty when the feed gives none
  std::uint64_t size = 0;  // 0 when the feed gives none

  friend bool operator==(const Release&, const Release&) = default;
};

struct ClientOptions {
  std::chrono::milliseconds timeout = kFeedTimeout;
  // The build configuration; buildconfig::Load, read on every use, when empty.
  std::function<buildconfig::File()> build_config;
  // The release-feed credentials; EmbeddedReleasesAuth when empty.
  std::function<buildconfig::FieldAuth()> credentials;
  // When not empty, the only certificate authorities trusted for https.
  std::string ca_file;
  // curl CONNECT_TO entries; entries whose target is not a loopback address are left out.
  std::vector<std::string> connect_to;
  // The updates folder; paths::UpdatesDir when empty.
  std::filesystem::path updates_dir;
};

// The client of every feed request. Holds only its options: copies share nothing.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // The feed folder's address (ending in "/"), or "updates not available" when the configuration
  // names no feed: https://releases[-<env>].<domain>/player/linux/ and .../player/canary/.
  base::Result<std::string> FeedURL(const config::File& cfg) const;
  base::Result<std::string> CanaryFeedURL(const config::File& cfg) const;

  // The release that the feed's latest.yml names. Errors: FeedURL's, transport failures,
  // "latest.yml HTTP <status>", latest.yml's own ("invalid latest.yml", a line too long, a reply
  // over kMaxLatestYmlBytes).
  base::Result<Release> FetchLatest(const base::Context& ctx, const config::File& cfg) const;
  base::Result<Release> FetchLatestCanary(const base::Context& ctx, const config::File& cfg) const;
  // The same for the feed folder at `address` (ending in "/").
  base::Result<Release> FetchLatestAt(const base::Context& ctx, std::string_view address,
                                      const config::File& cfg) const;

  // Downloads the release's package into the updates folder under the bare file name of its path
  // and returns that file. The body streams into "<name>.part" (mode 0600, never through a link)
  // and through a SHA-512 digest in the same pass; an interrupted transfer keeps the part and the
  // next download of that name resumes it. Only a complete package whose size (when the feed gives
  // one) and digest match is renamed to its name; a mismatch removes the part.
  // Errors: "invalid release path", CheckPackageType's (a Windows installer, any package but a
  // zip), "sha512 missing" (nothing is downloaded without a digest),
  // "release too large: ...", "download HTTP <status>", "size mismatch: got N want M",
  // "sha512 mismatch", transport and file errors.
  base::Result<std::filesystem::path> Download(const base::Context& ctx, const Release& release,
                                               const config::File& cfg) const;
  base::Result<std::filesystem::path> DownloadCanary(const base::Context& ctx, const Release& release,
                                                     const config::File& cfg) const;
  base::Result<std::filesystem::path> DownloadAt(const base::Context& ctx, std::string_view address,
                                                 const Release& release, const config::File& cfg) const;

  // The environment that decides the update rules: cfg's for a linked player, else the build's;
  // trimmed and lower-cased, not mapped.
  std::string EffectiveUpdateEnv(const config::File& cfg) const;
  // A linked player, or a build that is not production.
  bool UpdatesEnabled(const config::File& cfg) const;
  std::filesystem::path UpdatesDir() const;

 private:
  std::string BuildEnvironment() const;
  // Credentials, test certificate and loopback routing for one feed request to `url`.
  void Customize(CURL* handle, std::string_view url, const config::File& cfg) const;

  ClientOptions options_;
  httpclient::Client http_;
  std::shared_ptr<curl_slist> connect_to_;  // options_.connect_to for curl; shared by copies
};

// Checks a package already on disk against the release that names it, as a download is checked:
// its size (when the feed gives one) and its SHA-512 digest. Errors: "sha512 missing",
// "size mismatch: got N want M", "sha512 mismatch", and the file's own (a link is not followed).
base::Status VerifyPackage(const std::filesystem::path& file, const Release& release);

// A client with the kFeedTimeout time-out; a non-production build takes kTestConnectToHook and
// kTestCAFileHook from the environment.
Client NewClient();

// UpdatesEnabled with the build configuration as it is now.
bool UpdatesEnabled(const config::File& cfg);
// The release-feed credentials built into the program (both empty unless the build sets them).
buildconfig::FieldAuth EmbeddedReleasesAuth();

// True when `candidate` is a higher semantic version than `current` (a leading "v" optional; the
// short forms "1" and "1.2" count as 1.0.0 and 1.2.0; pre-releases below their release; build
// metadata ignored). False when either is not a semantic version.
bool IsNewerVersion(std::string_view current, std::string_view candidate);

// The product version, trimmed; "0.0.0" when it is empty or "unknown", so any valid feed version is
// newer.
std::string CurrentVersion();

// text, plus " <current> → <other>" when both versions are non-empty.
std::string FormatUpdateMessage(std::string_view text, std::string_view current, std::string_view other);

namespace internal {
// "dev" for dev/develop/development, "stage" for stage/staging, else "prod" (trimmed, any case).
std::string MapHostEnv(std::string_view environment);
// False only for "prod" and "production" (trimmed, any case).
bool IsNonProdEnvironment(std::string_view environment);
std::string EffectiveUpdateEnv(std::string_view build_env, const config::File& cfg);
bool UpdatesEnabledFor(std::string_view build_env, const config::File& cfg);

struct FeedContext {
  std::string host_env;  // "dev", "stage" or "prod"
  std::string domain;
  bool available = false;

  friend bool operator==(const FeedContext&, const FeedContext&) = default;
};
FeedContext FeedContextFor(std::string_view build_env, const config::File& cfg);

// latest.yml's four keys, line by line (see the Release fields).
base::Result<Release> ParseLatestYAML(std::string_view body);
// "v" + the trimmed text when that is a semantic version, else "".
std::string NormalizeSemver(std::string_view v);
// The bare file name of a feed path, checked: no "..", separators, control bytes or leading "-".
base::Result<std::string> ReleaseFileName(std::string_view path);
// The test hooks of `build` (empty in a production build).
ClientOptions HooksFor(const buildconfig::File& build);
// The entries of `list` (comma-separated CONNECT_TO entries) whose target is a loopback address.
std::vector<std::string> LoopbackConnectTo(std::string_view list);
}  // namespace internal

}  // namespace orvek::updater
