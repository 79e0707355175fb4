// The build configuration (build-config.json in the installation): whether this is a production
// build, the debug extras, the release-feed credentials and the development capture settings.
// The service only reads it, and reads it afresh on every Load, so a changed file counts at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::buildconfig {

// HTTP Basic credentials for the release feed and content downloads.
struct FieldAuth {
  std::string user;
  std::string password;

  friend bool operator==(const FieldAuth&, const FieldAuth&) = default;
};

struct YandexDisk {
  std::string root_path;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;

  friend bool operator==(const YandexDisk&, const YandexDisk&) = default;
};

struct CaptureUpload {
  bool enabled = false;
  int every_nth_mo = 0;  // the uploader takes 1 for a value below 1
  int min_interval_sec = 0;
  bool newspaper_every_post = false;
  YandexDisk yandex_disk;

  friend bool operator==(const CaptureUpload&, const CaptureUpload&) = default;
};

// build-config.json; every key optional. A default-constructed File is the configuration of a build
// without a readable build-config.json: production, debug off.
struct File {
  bool debug = false;
  std::string environment = "prod";
  std::optional<FieldAuth> releases_auth;
  std::optional<CaptureUpload> capture_upload;

  // True unless the environment, trimmed and lower-cased, is exactly "prod" or "production"; an
  // empty environment (a file without the key) is non-production.
  bool IsNonProd() const;
  // Debug on, non-production, capture upload present and enabled, and the four disk settings all
  // non-empty as written.
  bool CaptureEnabled() const;

  friend bool operator==(const File&, const File&) = default;
};

// The build configuration: build-config.json beside the running program, else in the installation
// root's "service" folder; a file that can't be read or decoded is passed over silently. Never
// fails: without a usable file, File{}. Reads up to two small files on every call.
File Load();

// The release-feed credentials set when the program was built (CMake settings ORVEK_RELEASES_USER
// and ORVEK_RELEASES_PASSWORD), each trimmed; both empty unless the build sets them. Never log them.
FieldAuth EmbeddedReleasesAuth();

// The project domain of the product when nothing else names one (CMake setting
// ORVEK_DEFAULT_PROJECT_DOMAIN).
std::string_view DefaultProjectDomain();

// The trimmed value of the environment variable `name` (a test hook such as ORVEK_TEST_HUB_URL,
// which points the player at a loopback peer or makes it trust a test certificate), honoured only
// by a non-production build; "" in a production build, whatever the variable holds.
std::string TestHook(const char* name);

namespace internal {
// The candidate files in the order Load tries them: beside `program_dir` (left out when empty),
// then `install_root`/service (left out when empty).
std::vector<std::filesystem::path> Candidates(const std::filesystem::path& program_dir,
                                              const std::filesystem::path& install_root);
// The first candidate that reads and decodes; File{} when none does.
File LoadFrom(const std::vector<std::filesystem::path>& candidates);
// TestHook for the build configuration `build`.
std::string TestHookFor(const File& build, const char* name);
}  // namespace internal

}  // namespace orvek::buildconfig
