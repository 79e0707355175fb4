#include "filemanager/import_failures.h"

#include <iterator>

namespace orvek::filemanager::internal {

std::optional<base::Error> ImportFailures::Find(const std::filesystem::path& package) const {
  auto it = failures_.find(package);
  if (it == failures_.end() || DiskShort(it->second.error) || base::IdentityOf(package) != it->second.file)
    return std::nullopt;
  return it->second.error;
}

bool ImportFailures::Record(const std::filesystem::path& package, const base::Error& error) {
  auto file = base::IdentityOf(package);
  auto it = failures_.find(package);
  const bool news = it == failures_.end() || it->second.file != file ||
                    DiskShort(it->second.error) != DiskShort(error);
  if (!file) {
    failures_.erase(package);
  } else {
    failures_.insert_or_assign(package, Failure{*file, error});
  }
  return news;
}

void ImportFailures::Forget(const std::filesystem::path& package) { failures_.erase(package); }

void ImportFailures::Retain(const cachegc::KeepSet& names) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    it = names.contains(it->first.filename().string()) ? std::next(it) : failures_.erase(it);
  }
}

}  // namespace orvek::filemanager::internal
