// The device report: a linked player tells the cloud what machine it runs on. It is posted only
// when its identifying part (the fingerprint) differs from the one last reported, which is kept in
// state/device-info.fingerprint. Body of the job "device.info"; the cloud link also reports after a
// new link and forgets the fingerprint on unlink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "hoststats/facility.h"

namespace orvek::playerapi {
struct Client;
}

namespace orvek::deviceinfo {

// JSON object with every key present, in this order: device_id, hostname, os_name, os_version,
// arch, cpu_model, cpu_cores, ram_mb, disk_gb, mac, ip_local, product_version, collected_at.
struct Snapshot {
  std::string device_id;        // the device token; "" when it fails
  std::string hostname;         // "" when it fails
  std::string os_name;          // os-release ID, else the kernel's name, else "linux"
  std::string os_version;       // os-release VERSION_ID, else the kernel release; "" when unreadable
  std::string arch;             // "amd64" on x86-64, "arm64" on AArch64 (the release naming)
  std::string cpu_model;        // first processor's model name
  int cpu_cores = 0;            // logical processors
  std::int64_t ram_mb = 0;      // total memory / 1048576
  std::int64_t disk_gb = 0;     // system volume size / 1073741824
  std::string mac;              // of the primary interface
  std::string ip_local;         // IPv4 of the primary interface
  std::string product_version;  // the product version
  std::string collected_at;     // RFC 3339 UTC, whole seconds

  // device id|host name|os version|mac|ip|product version, each trimmed.
  std::string Fingerprint() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::string EncodeSnapshot(const Snapshot& s);

// Collects the snapshot; every failed measurement leaves its field empty. Never fails.
Snapshot Collect(const base::Context& ctx);

// POST /players/<trimmed id>/device-info/ with the snapshot as JSON through `client`.
base::Status Post(const base::Context& ctx, const playerapi::Client& client, std::string_view player_id,
                  const Snapshot& s);

// For a linked player with a player id and a token: collects, and when the fingerprint differs
// from the stored one posts the report (client from the configuration, 60 s) and then stores the
// new fingerprint. A failed post is returned and leaves the stored fingerprint as it was. Not
// linked: nothing, success.
base::Status ReportIfChanged(const base::Context& ctx, const config::File& cfg);

// The job "device.info": reads the player configuration (its error returned), then
// ReportIfChanged, whose failure is logged as "deviceinfo: report: %v" and returned.
base::Status RunJob(const base::Context& ctx);

// Forgets the stored fingerprint, so the next link reports again. A missing file is success.
base::Status ClearFingerprintCache();

// The primary interface's (MAC, IPv4): among interfaces that are up and not loopback and have both
// a hardware address and a non-loopback IPv4 address, the first with a private (RFC 1918) address,
// else the first of them; ("", "") when none.
std::pair<std::string, std::string> PrimaryIPv4MAC(const std::vector<hoststats::NetInterface>& interfaces);

namespace internal {
struct Sources {
  hoststats::Facility facility;
  std::function<base::Result<std::string>()> device_token;
  std::function<std::string()> product_version;
  base::Clock* clock = nullptr;  // the real clock when null
};
Sources RealSources();
Snapshot Collect(const Sources& s);
base::Status ReportIfChanged(const base::Context& ctx, const config::File& cfg, const Sources& s);
std::filesystem::path FingerprintPath();
}  // namespace internal

}  // namespace orvek::deviceinfo
