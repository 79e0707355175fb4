// The field stamp (field-stamp.json in the installation root): the project domain, names and
// publisher an installer marked the installation with, and whether the project domain may be
// overridden. Read once per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvek::fieldstamp {

struct File {
  std::string project_domain;     // default: the product's default project domain
  std::string system_name;        // default "kaldane"
  std::string apps_display_name;  // default "Kaldane Player"
  std::string publisher;          // default "Vostrel"; shown by no view
  std::optional<bool> allow_domain_override;

  // The stamp's allowDomainOverride when it has one; else whether the build configuration, read
  // now, is non-production.
  bool DomainOverrideAllowed() const;

  friend bool operator==(const File&, const File&) = default;
};

// The field stamp. The first call reads it (concurrent first calls read it once); every later call
// gives the same values even when the file changes. A missing or broken file gives the defaults,
// silently.
const File& Load();

namespace internal {
File Defaults();
// Reads `install_root`/field-stamp.json; an empty root, or a file that can't be read or decoded,
// gives the defaults. Each text counts when it is not blank and is then kept as written.
File LoadFrom(const std::filesystem::path& install_root);
}  // namespace internal

}  // namespace orvek::fieldstamp
