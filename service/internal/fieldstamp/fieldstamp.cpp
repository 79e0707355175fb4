#include "fieldstamp/fieldstamp.h"

#include "base/atomic_file.h"
#include "base/json.h"
#include "buildconfig/buildconfig.h"
#include "paths/paths.h"

namespace orvek::fieldstamp {
namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

void MergeText(const nlohmann::json& j, const char* key, std::string& out) {
  std::string value;
  base::ReadMember(j, key, value);
  if (!Blank(value)) out = std::move(value);
}

}  // namespace

bool File::DomainOverrideAllowed() const {
  if (allow_domain_override) return *allow_domain_override;
  return buildconfig::Load().IsNonProd();
}

const File& Load() {
  static const File stamp = internal::LoadFrom(paths::InstallRoot());
  return stamp;
}

namespace internal {

File Defaults() {
  return File{.project_domain = std::string(buildconfig::DefaultProjectDomain()),
              .system_name = "kaldane",
              .apps_display_name = "Kaldane Player",
              .publisher = "Vostrel"};
}

File LoadFrom(const std::filesystem::path& install_root) {
  File stamp = Defaults();
  if (install_root.empty()) return stamp;
  auto text = base::ReadFile(install_root / "field-stamp.json");
  if (!text) return stamp;
  auto parsed = base::ParseJson(*text);
  if (!parsed || parsed->is_null()) return stamp;
  try {
    File merged = stamp;
    MergeText(*parsed, "projectDomain", merged.project_domain);
    MergeText(*parsed, "systemName", merged.system_name);
    MergeText(*parsed, "appsDisplayName", merged.apps_display_name);
    MergeText(*parsed, "publisher", merged.publisher);
    auto it = parsed->find("allowDomainOverride");
    if (it != parsed->end() && !it->is_null()) merged.allow_domain_override = it->get<bool>();
    return merged;
  } catch (const std::exception&) {
    return stamp;  // a stamp of the wrong shape counts as undecodable
  }
}

}  // namespace internal
}  // namespace orvek::fieldstamp
