// Installing an attraction package: the zip is opened from disk, every entry name is checked before
// anything is written, and the package is unpacked into its own folder of the attractions cache.
// Also the folder name of a package, the hub endpoints the player writes into a manifest and the
// lab's base address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "attraction/manifest.h"
#include "base/disk_space.h"
#include "base/error.h"
#include "config/config.h"
#include "deviceshub/deviceshub.h"

namespace orvek::attraction {

struct ImportLimits {
  std::uint64_t max_package_bytes = 536870912;  // the package file
  std::uint64_t max_manifest_bytes = 1048576;   // read of manifest.json; longer ones are cut
  std::uint64_t max_entry_bytes = 536870912;    // one unpacked entry
  std::uint64_t max_total_bytes = 2147483648;   // all entries together, unpacked
  std::size_t max_entries = 10000;
  // Free space the import leaves on the destination's file system, and what reads it (tests).
  std::uint64_t keep_free_bytes = base::kKeepFreeBytes;
  base::FreeSpaceProbe free_space;
};

struct ImportedPackage {
  Manifest manifest;  // as installed: completed by the caller and validated in full
  std::filesystem::path dir;
  std::string source_name;  // trimmed; "package.attraction" when blank
};

// What the caller makes of a package's manifest before the package is installed (this player's
// hub endpoints): the manifest to save, or an error that stops the import.
using CompleteManifest = std::function<base::Result<Manifest>(Manifest)>;

// Installs the package file `package` as `destination_root`/SanitizeID(manifest id). It is unpacked
// into a fresh folder beside the installed one, its manifest is completed by `complete` (taken as
// it is when empty), validated in full and saved there, and only then does the new folder take the
// installed one's place, in one step. Any failure removes what was unpacked and leaves an installed
// version as it was, still playing.
// Refused, before anything is written: a package larger than its cap ("package too large"), a file
// that is not a zip ("invalid attraction package (not zip): ..."), more entries or more unpacked
// bytes than the caps, an entry outside manifest.json, assets/ and script/ ("zip entry %q: ..."),
// one that is not a regular file, a missing manifest ("manifest.json missing in package"), one that
// fails the package rules, and missing assets or scripts; "not enough disk space: ..." (kind
// kNoSpace) when the declared sizes would leave less than keep_free_bytes free. While unpacking: an
// entry that holds more than it declares ("zip entry %q: holds more than the <n> bytes it
// declares", the package's fault and not of kind kNoSpace, found at its first byte beyond, which is
// never written), one whose SHA-256 differs from the manifest's ("checksum mismatch for <entry>"),
// bytes that would leave less than keep_free_bytes free ("not enough disk space: ..."), and any
// write error. Then `complete`'s error, the full validation's, the save's. Imports run one at a
// time in this process. The file is read from disk entry by entry, never whole.
base::Result<ImportedPackage> ImportZip(const std::filesystem::path& package, std::string_view source_name,
                                        const std::filesystem::path& destination_root,
                                        const CompleteManifest& complete, const ImportLimits& limits = {});

// The trimmed id that the manifest of the package file `package` states, read without unpacking
// anything: the file must open as a zip archive within the size cap, and its manifest.json must pass
// the package rules (the errors ImportZip gives for these). For telling which installed package a
// file is.
base::Result<std::string> PackageManifestID(const std::filesystem::path& package,
                                            const ImportLimits& limits = {});

// Removes from `destination_root` what an import that never finished left there (a process ended
// mid-import): folders still being unpacked or replaced, and package folders without a manifest.
// For the service's start-up, before any import runs.
base::Status RemoveImportLeftovers(const std::filesystem::path& destination_root);

// The folder name of a package id: the id trimmed, every character (a whole UTF-8 character)
// other than A-Z, a-z, 0-9, "-" and "_" replaced by "-", leading and trailing "-" stripped;
// "attraction" when nothing is left.
std::string SanitizeID(std::string_view id);

// With a non-blank session id: the hub url "wss://<devices host>/ws", the trimmed session id and
// the controller url of `hub` set in the manifest; with a blank one the manifest as it was.
Manifest ApplyDevicesEndpoints(Manifest m, std::string_view session_id, const deviceshub::Hub& hub);
// The same with the hub of the player configuration.
Manifest ApplyDevicesEndpointsForConfig(Manifest m, const config::File& file, std::string_view session_id);

// "https://" + the lab host + "/attraction": "lab." + domain for "prod", "lab-stage." + domain for
// "stage", else "lab-dev." + domain, with the hub of the player configuration.
std::string LabHTTPSBaseFromConfig(const config::File& file);

}  // namespace orvek::attraction
