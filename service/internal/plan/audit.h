// An item's audit settings, as the plan and the desired-content list carry them. What the numbers
// mean is the audit plug-in's business; the content store only passes them on.
#pragma once

#include <cstdint>
#include <optional>

namespace orvek::plan {

// JSON: "enabled" (left out when false), "photosEnabled" (left out when unset, written when set,
// false included), "photoEveryN" and "captureOffsetMs" (left out when 0). Always written, also as {}.
struct AuditConfig {
  bool enabled = false;
  std::optional<bool> photos_enabled;
  std::int64_t photo_every_n = 0;
  std::int64_t capture_offset_ms = 0;

  bool Active() const { return enabled; }
  // Enabled, and photos not switched off.
  bool WantsPhotos() const { return enabled && photos_enabled.value_or(true); }

  friend bool operator==(const AuditConfig&, const AuditConfig&) = default;
};

}  // namespace orvek::plan
