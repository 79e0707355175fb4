#include "attraction/package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/quote.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "paths/paths.h"

namespace orvek::attraction {
namespace {

using base::EqualFold;

namespace fs = std::filesystem;
using base::Errorf;
using base::Quote;

constexpr std::size_t kChunk = 64 * 1024;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Folders being unpacked, and installed versions on their way out, are named with this prefix in
// the destination root. The leading "." keeps the content reconcile's pruning away from them.
constexpr std::string_view kStagingPrefix = ".import-";

// A folder that is removed with everything in it unless it was installed.
struct Staging {
  fs::path dir;
  ~Staging() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Puts the complete package in `staging` in place of `target` in one step, so a reader sees the
// old version or the new one, never a mix or nothing. The old version is then removed.
base::Status Install(Staging& staging, const fs::path& target) {
  const fs::path root = target.parent_path();
  if (::renameat2(AT_FDCWD, staging.dir.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    staging.dir.clear();
  } else if (errno == EEXIST) {
    if (::renameat2(AT_FDCWD, staging.dir.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      return std::unexpected(base::Error::FromErrno("rename", staging.dir.string(), errno));
    // `staging` now names the old version, which its destructor removes.
  } else {
    return std::unexpected(base::Error::FromErrno("rename", staging.dir.string(), errno));
  }
  (void)base::SyncDir(root);
  return {};
}

std::mutex& ImportMutex() {
  static std::mutex mu;
  return mu;
}

// Trim, "\" -> "/", one leading "./" dropped.
std::string NormalizeZipName(std::string_view name) {
  std::string out(base::TrimView(name));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.starts_with("./")) out.erase(0, 2);
  return out;
}

base::Status ValidateZipEntryPath(std::string_view name) {
  if (name == "manifest.json") return {};
  if (name.starts_with("assets/")) return ValidateAssetPath(name);
  if (name.starts_with("script/")) return ValidateScriptPath(name);
  return std::unexpected(Errorf("unexpected zip entry {}", Quote(name)));
}

// Each element of the entry's path must be a plain name, so the entry lands inside the package
// folder whatever the archive holds ("assets//x" or "assets/./x" included).
base::Status CheckElements(std::string_view name) {
  std::size_t i = 0;
  while (true) {
    const auto slash = name.find('/', i);
    const std::string_view part =
        name.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (auto st = base::CheckPathElement(part); !st) return st;
    if (slash == std::string_view::npos) return {};
    i = slash + 1;
  }
}

// Only plain files may be unpacked: a symbolic link or device entry could redirect later writes.
bool IsRegularEntry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = (attr >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG;
  }
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    return (attr & 0x10) == 0;  // the directory bit
  }
  return true;
}

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

std::string Hex(const unsigned char* data, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

base::Result<std::string> ReadManifest(zip_t* za, zip_uint64_t index, std::uint64_t cap) {
  ZipFilePtr f(zip_fopen_index(za, index, 0));
  if (!f) return std::unexpected(Errorf("open manifest.json: {}", zip_strerror(za)));
  std::string out;
  std::vector<char> buf(kChunk);
  while (out.size() < cap) {
    const auto want = std::min<std::uint64_t>(buf.size(), cap - out.size());
    const zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) return std::unexpected(Errorf("read manifest.json: {}", zip_file_strerror(f.get())));
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

struct Unpacked {
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t bytes = 0;
};

// Copies one entry to `target` through `target`.part, never below `floor`. `declared`: the size the
// archive states for the entry, which the caps were checked against.
base::Result<Unpacked> ExtractEntry(zip_t* za, zip_uint64_t index, const std::string& stored_name,
                                    std::uint64_t declared, const fs::path& target, base::SpaceFloor& floor) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(Errorf("mkdir {}: {}", target.parent_path().string(), ec.message()));
  ZipFilePtr f(zip_fopen_index(za, index, 0));
  if (!f) return std::unexpected(Errorf("open zip entry {}: {}", Quote(stored_name), zip_strerror(za)));

  const fs::path part = fs::path(target.string() + ".part");
  Fd out;
  out.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out.fd < 0) return std::unexpected(base::Error::FromErrno("open", part.string(), errno));

  auto fail = [&](base::Error err) -> base::Result<Unpacked> {
    ::close(out.Release());
    ::unlink(part.c_str());
    return std::unexpected(std::move(err));
  };

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return fail(base::Error("sha256: init failed"));
  Unpacked result;
  std::vector<char> buf(kChunk);
  while (true) {
    // At most one byte past the declared size is taken from the archive, and never written: that
    // byte shows the entry lies, which is the package's fault and fails the same way on any disk.
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), declared - result.bytes + 1);
    const zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) return fail(Errorf("read zip entry {}: {}", Quote(stored_name), zip_file_strerror(f.get())));
    if (n == 0) break;
    result.bytes += static_cast<std::uint64_t>(n);
    if (result.bytes > declared)
      return fail(Errorf("zip entry {}: holds more than the {} bytes it declares", Quote(stored_name), declared));
    if (!floor.Take(out.fd, static_cast<std::uint64_t>(n))) {
      return fail(
          base::NotEnoughSpace(fmt::format("unpacking zip entry {}: {} free, {} must stay free",
                                           Quote(stored_name), floor.last_free(), floor.keep_free())));
    }
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(base::Error::FromErrno("write", part.string(), errno));
      }
      done += w;
    }
  }
  // manifest.json, written last by the caller, marks the package installed: its files must be on
  // disk before that, not only in the page cache.
  if (::fdatasync(out.fd) != 0) return fail(base::Error::FromErrno("sync", part.string(), errno));
  if (::close(out.Release()) != 0) {
    ::unlink(part.c_str());
    return std::unexpected(base::Error::FromErrno("close", part.string(), errno));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    return std::unexpected(base::Error::FromErrno("rename", part.string(), errno));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  result.sha256 = Hex(digest, len);
  return result;
}

struct OpenedPackage {
  ZipPtr zip;
  zip_int64_t entries = 0;
};

// Opens a package file for reading: a regular file within the size cap that reads as a zip.
base::Result<OpenedPackage> OpenPackage(const fs::path& package, const ImportLimits& limits) {
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0) {
    return std::unexpected(
        base::Wrap("read package", base::Error::FromErrno("stat", package.string(), errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Error("read package: not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_package_bytes) {
    return std::unexpected(base::Error("package too large"));
  }

  int zerr = 0;
  ZipPtr za(zip_open(package.c_str(), ZIP_RDONLY, &zerr));
  if (!za) return std::unexpected(Errorf("invalid attraction package (not zip): {}", ZipErrorText(zerr)));

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0)
    return std::unexpected(base::Error("invalid attraction package (not zip): no central directory"));
  return OpenedPackage{std::move(za), count};
}

}  // namespace

base::Result<ImportedPackage> ImportZip(const fs::path& package, std::string_view source_name,
                                        const fs::path& destination_root, const CompleteManifest& complete,
                                        const ImportLimits& limits) {
  ImportedPackage result;
  result.source_name = std::string(base::TrimView(source_name));

  auto opened = OpenPackage(package, limits);
  if (!opened) return std::unexpected(opened.error());
  ZipPtr za = std::move(opened->zip);
  const zip_int64_t count = opened->entries;
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return std::unexpected(Errorf("package has too many entries ({} > {})", count, limits.max_entries));
  }

  // Every name and size is checked before anything is written.
  std::optional<zip_uint64_t> manifest_index;
  struct Filed {
    zip_uint64_t index = 0;
    std::string stored;  // the name as the archive holds it
    std::uint64_t declared = 0;
  };
  std::map<std::string, Filed> filed;
  std::uint64_t declared_total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return std::unexpected(Errorf("zip entry {}: {}", i, zip_strerror(za.get())));
    const std::string stored(raw);
    const std::string name = NormalizeZipName(stored);
    if (name.empty() || name.ends_with("/")) continue;
    auto entry_error = [&](const base::Error& why) {
      return std::unexpected(base::Wrapf(why, "zip entry {}: {}", Quote(stored), why));
    };
    if (auto ok = ValidateZipEntryPath(name); !ok) return entry_error(ok.error());
    if (auto ok = CheckElements(name); !ok) return entry_error(ok.error());
    if (!IsRegularEntry(za.get(), i)) return entry_error(base::Error("not a regular file"));
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za.get(), i, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_SIZE)) {
      return entry_error(base::Error(zip_strerror(za.get())));
    }
    if (name != "manifest.json" && zs.size > limits.max_entry_bytes) {
      return entry_error(Errorf("larger than {} bytes", limits.max_entry_bytes));
    }
    declared_total += zs.size;
    if (declared_total > limits.max_total_bytes) {
      return std::unexpected(Errorf("package unpacks to more than {} bytes", limits.max_total_bytes));
    }
    if (name == "manifest.json") {
      manifest_index = i;
    } else {
      filed[name] = {i, stored, zs.size};
    }
  }

  std::string manifest_bytes;
  if (manifest_index) {
    auto read = ReadManifest(za.get(), *manifest_index, limits.max_manifest_bytes);
    if (!read) return std::unexpected(read.error());
    manifest_bytes = std::move(*read);
  }
  if (manifest_bytes.empty()) return std::unexpected(base::Error("manifest.json missing in package"));
  if (auto ok = ParseManifestPackageJSON(manifest_bytes, result.manifest); !ok)
    return std::unexpected(ok.error());

  const Manifest& m = result.manifest;
  std::map<std::string, std::vector<std::string>> checksums;  // entry name -> expected digests
  for (const auto& asset : m.assets) {
    const std::string path = NormalizeZipName(asset.path);
    if (!filed.contains(path)) return std::unexpected(Errorf("asset missing in zip: {}", path));
    if (const std::string_view sum = base::TrimView(asset.sha256); !sum.empty())
      checksums[path].emplace_back(sum);
  }
  for (const std::string_view script : {std::string_view(m.script.entry), std::string_view(m.script.meta)}) {
    if (base::TrimView(script).empty()) continue;
    const std::string path = NormalizeZipName(script);
    if (!filed.contains(path)) return std::unexpected(Errorf("script missing in zip: {}", path));
  }

  auto dir = base::SafeJoin(destination_root, {SanitizeID(m.id)});
  if (!dir) return std::unexpected(dir.error());
  result.dir = *dir;

  std::lock_guard lock(ImportMutex());
  // The data disk keeps its floor of free space for the service's other writers: a package whose
  // declared sizes would cross it is refused before anything is written, and the real bytes are
  // held to it as they are unpacked.
  base::SpaceFloor floor(limits.keep_free_bytes, limits.free_space);
  std::error_code ec;
  fs::create_directories(destination_root, ec);
  if (ec) return std::unexpected(Errorf("mkdir {}: {}", destination_root.string(), ec.message()));
  {
    Fd root;
    root.fd = ::open(destination_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root.fd >= 0 && !floor.Fits(root.fd, declared_total)) {
      return std::unexpected(
          base::NotEnoughSpace(fmt::format("package unpacks to {} bytes, {} free, {} must stay free",
                                           declared_total, floor.last_free(), floor.keep_free())));
    }
  }
  // Unpacked beside the installed version, which stays in use until the new one is complete.
  static std::atomic<unsigned> counter{0};
  Staging staging{destination_root / fmt::format("{}{}-{}-{}", kStagingPrefix, dir->filename().string(),
                                                 ::getpid(), counter.fetch_add(1))};
  for (const char* sub : {"assets", "script"}) {
    fs::create_directories(staging.dir / sub, ec);
    if (ec) return std::unexpected(Errorf("mkdir {}: {}", (staging.dir / sub).string(), ec.message()));
  }
  for (const auto& [name, where] : filed) {
    // Every element of `name` was checked above, so this stays inside the package folder.
    const fs::path target = staging.dir / name;
    auto unpacked = ExtractEntry(za.get(), where.index, where.stored, where.declared, target, floor);
    if (!unpacked) return std::unexpected(unpacked.error());
    if (auto it = checksums.find(name); it != checksums.end()) {
      for (const auto& want : it->second) {
        if (!EqualFold(want, unpacked->sha256))
          return std::unexpected(Errorf("checksum mismatch for {}", name));
      }
    }
  }

  auto completed = complete ? complete(result.manifest) : base::Result<Manifest>(result.manifest);
  if (!completed) return std::unexpected(completed.error());
  if (auto st = ValidateManifest(*completed); !st) return std::unexpected(st.error());
  if (auto st = SaveManifestToDir(staging.dir, *completed); !st) return std::unexpected(st.error());
  if (auto st = Install(staging, result.dir); !st) return std::unexpected(st.error());
  result.manifest = std::move(*completed);
  if (result.source_name.empty()) result.source_name = "package.attraction";
  return result;
}

base::Result<std::string> PackageManifestID(const fs::path& package, const ImportLimits& limits) {
  auto opened = OpenPackage(package, limits);
  if (!opened) return std::unexpected(opened.error());
  ZipPtr za = std::move(opened->zip);
  const zip_int64_t count = opened->entries;
  // The last entry named manifest.json counts, as for an import.
  std::optional<zip_uint64_t> manifest_index;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (raw != nullptr && NormalizeZipName(raw) == "manifest.json") manifest_index = i;
  }
  std::string bytes;
  if (manifest_index) {
    auto read = ReadManifest(za.get(), *manifest_index, limits.max_manifest_bytes);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  }
  if (bytes.empty()) return std::unexpected(base::Error("manifest.json missing in package"));
  Manifest manifest;
  if (auto ok = ParseManifestPackageJSON(bytes, manifest); !ok) return std::unexpected(ok.error());
  return std::string(base::TrimView(manifest.id));
}

base::Status RemoveImportLeftovers(const fs::path& destination_root) {
  std::lock_guard lock(ImportMutex());
  std::error_code ec;
  fs::directory_iterator it(destination_root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(Errorf("open {}: {}", destination_root.string(), ec.message()));
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    // A folder being unpacked or replaced, or one an importer of an earlier version left without
    // its manifest: never installed, so nothing plays from it.
    const bool staging = name.starts_with(kStagingPrefix);
    const bool half_installed =
        !name.starts_with(".") && !fs::exists(entry.path() / "manifest.json", type_ec);
    if (!staging && !half_installed) continue;
    std::error_code rm_ec;
    fs::remove_all(entry.path(), rm_ec);
  }
  return {};
}

std::string SanitizeID(std::string_view id) { return paths::AttractionFolderName(id); }

Manifest ApplyDevicesEndpoints(Manifest m, std::string_view session_id, const deviceshub::Hub& hub) {
  const std::string_view session = base::TrimView(session_id);
  if (session.empty()) return m;
  m.hub.session_id = std::string(session);
  m.hub.url = hub.WSURL();
  m.hub.controller_url = deviceshub::ControllerURL(hub, session);
  return m;
}

Manifest ApplyDevicesEndpointsForConfig(Manifest m, const config::File& file, std::string_view session_id) {
  return ApplyDevicesEndpoints(std::move(m), session_id, deviceshub::FromConfig(file));
}

std::string LabHTTPSBaseFromConfig(const config::File& file) {
  const deviceshub::Hub from = deviceshub::FromConfig(file);
  const deviceshub::Hub hub = deviceshub::New(from.environment, from.main_domain);
  std::string host;
  if (hub.environment == "prod") {
    host = "lab." + hub.main_domain;
  } else if (hub.environment == "stage") {
    host = "lab-stage." + hub.main_domain;
  } else {
    host = "lab-dev." + hub.main_domain;
  }
  return "https://" + host + "/attraction";
}

}  // namespace orvek::attraction
