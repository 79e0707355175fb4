#include "cachegc/gc.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"

namespace orvek::cachegc {
namespace {

namespace fs = std::filesystem;

struct Listed {
  std::string name;
  fs::file_type type;
};

// The folder's entries sorted by name, with their own type (a symbolic link is a link, never the
// thing it points at). A missing folder gives kNotFound.
base::Result<std::vector<Listed>> List(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(base::Error::FromErrno("open", dir.string(), ec.value()));
  std::vector<Listed> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    auto type = it->symlink_status(tec).type();
    if (!tec) out.push_back({it->path().filename().string(), type});
  }
  if (ec) return std::unexpected(base::Error::FromErrno("readdirent", dir.string(), ec.value()));
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

bool IsPart(const std::string& name) { return name.ends_with(".part"); }

// Removes one file; false (after logging `what`) when it stayed.
bool RemoveFile(const fs::path& path, const char* what, const std::string& name) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    base::Logf("cache gc: remove {} {}: {}", what, name,
               base::Error::FromErrno("remove", path.string(), ec.value()));
    return false;
  }
  return true;
}

}  // namespace

PruneResult PruneInventoryAt(const fs::path& media_dir, const fs::path& newspaper_dir,
                             const KeepSet& media_keep, const KeepSet& widget_keep,
                             const KeepSet& newspaper_file_keep) {
  PruneResult out;
  auto media = List(media_dir);
  if (!media && !media.error().Is(base::ErrorKind::kNotFound)) {
    out.status = std::unexpected(media.error());
    return out;
  }
  if (media) {
    for (const auto& e : *media) {
      if (e.type != fs::file_type::regular || IsPart(e.name) || media_keep.contains(e.name)) continue;
      if (RemoveFile(media_dir / e.name, "media", e.name)) out.report.media.push_back(e.name);
    }
  }

  auto widgets = List(newspaper_dir);
  if (!widgets) {
    if (!widgets.error().Is(base::ErrorKind::kNotFound)) out.status = std::unexpected(widgets.error());
    return out;
  }
  for (const auto& w : *widgets) {
    if (w.type != fs::file_type::directory) continue;
    const fs::path dir = newspaper_dir / w.name;
    if (!widget_keep.contains(w.name)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) {
        base::Logf("cache gc: remove newspaper widget {}: {}", w.name,
                   base::Error::FromErrno("unlinkat", dir.string(), ec.value()));
      } else {
        out.report.widgets.push_back(w.name);
      }
      continue;
    }
    auto files = List(dir);
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.type != fs::file_type::regular || IsPart(f.name)) continue;
      const std::string key = w.name + "/" + f.name;
      if (newspaper_file_keep.contains(key)) continue;
      if (RemoveFile(dir / f.name, "newspaper file", key)) out.report.newspaper_files.push_back(key);
    }
  }
  return out;
}

}  // namespace orvek::cachegc
