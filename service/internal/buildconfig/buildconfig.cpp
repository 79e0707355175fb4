#include "buildconfig/buildconfig.h"

#include <algorithm>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "paths/paths.h"

namespace orvek::buildconfig {

// Found by the JSON library through argument-dependent lookup, so outside the unnamed namespace.
void from_json(const nlohmann::json& j, FieldAuth& a) {
  base::ReadMember(j, "user", a.user);
  base::ReadMember(j, "password", a.password);
}

void from_json(const nlohmann::json& j, YandexDisk& y) {
  base::ReadMember(j, "rootPath", y.root_path);
  base::ReadMember(j, "clientId", y.client_id);
  base::ReadMember(j, "clientSecret", y.client_secret);
  base::ReadMember(j, "refreshToken", y.refresh_token);
}

void from_json(const nlohmann::json& j, CaptureUpload& c) {
  base::ReadMember(j, "enabled", c.enabled);
  base::ReadMember(j, "everyNthMo", c.every_nth_mo);
  base::ReadMember(j, "minIntervalSec", c.min_interval_sec);
  base::ReadMember(j, "newspaperEveryPost", c.newspaper_every_post);
  base::ReadMember(j, "yandexDisk", c.yandex_disk);
}

namespace {

using base::TrimView;

std::filesystem::path ProgramDir() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program.parent_path();
}

template <class T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T value;
  from_json(*it, value);
  out = std::move(value);
}

// A decoded file starts from the zero record, not from the no-file defaults: a file without an
// environment key marks a non-production build. JSON null decodes to that zero record too.
File Decode(const nlohmann::json& j) {
  File f;
  f.environment.clear();
  if (j.is_null()) return f;
  base::ReadMember(j, "debug", f.debug);
  base::ReadMember(j, "environment", f.environment);
  ReadOptional(j, "releasesAuth", f.releases_auth);
  ReadOptional(j, "captureUpload", f.capture_upload);
  return f;
}

}  // namespace

bool File::IsNonProd() const {
  const std::string env = base::Lower(TrimView(environment));
  return env != "prod" && env != "production";
}

bool File::CaptureEnabled() const {
  if (!debug || !IsNonProd() || !capture_upload || !capture_upload->enabled) return false;
  const YandexDisk& y = capture_upload->yandex_disk;
  return !y.root_path.empty() && !y.client_id.empty() && !y.client_secret.empty() && !y.refresh_token.empty();
}

File Load() { return internal::LoadFrom(internal::Candidates(ProgramDir(), paths::InstallRoot())); }

std::string TestHook(const char* name) { return internal::TestHookFor(Load(), name); }

namespace internal {

std::vector<std::filesystem::path> Candidates(const std::filesystem::path& program_dir,
                                              const std::filesystem::path& install_root) {
  std::vector<std::filesystem::path> out;
  if (!program_dir.empty()) out.push_back(program_dir / "build-config.json");
  if (!install_root.empty()) out.push_back(install_root / "service" / "build-config.json");
  return out;
}

File LoadFrom(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto parsed = base::ParseJson(*text);
    if (!parsed) continue;
    try {
      return Decode(*parsed);
    } catch (const std::exception&) {
      // A file of the wrong shape counts as undecodable: the next candidate is tried.
    }
  }
  return File{};
}

std::string TestHookFor(const File& build, const char* name) {
  if (!build.IsNonProd()) return {};
  const char* value = std::getenv(name);
  return value ? base::Trim(value) : std::string();
}

}  // namespace internal
}  // namespace orvek::buildconfig
