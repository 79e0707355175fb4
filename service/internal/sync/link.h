// Whether the link a cycle works for is still the stored one: a cycle never writes over an unlink
// or a new link saved while it waited for the cloud.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "config/config.h"

namespace orvek::sync {

inline constexpr std::string_view kLinkChanged = "link changed during the cycle, rest skipped";

// `stored` is linked with the player id and token of `cycle`.
inline bool SameLink(const config::File& stored, const config::File& cycle) {
  return config::Linked(stored) && base::Trim(stored.player_id) == base::Trim(cycle.player_id) &&
         base::Trim(stored.token) == base::Trim(cycle.token);
}

inline base::Error LinkChangedError() {
  return base::Error(std::string(kLinkChanged)).WithKind(base::ErrorKind::kCanceled);
}
inline bool IsLinkChanged(const base::Error& err) { return err.message() == kLinkChanged; }

// Runs `write` under the configuration writers' lock while the link of `cycle` is still the stored
// one, so an unlink or a new link saved meanwhile is never written over; the configuration itself is
// left as it is. LinkChangedError() when the link changed, else `write`'s outcome.
inline base::Status WhileSameLink(const config::File& cycle, const std::function<base::Status()>& write) {
  std::optional<base::Status> outcome;
  auto done = config::Update([&](config::File& stored) -> base::Status {
    outcome = SameLink(stored, cycle) ? write() : std::unexpected(LinkChangedError());
    // Refused so that Update saves nothing: only `write` had work to do.
    return std::unexpected(base::Error("configuration unchanged"));
  });
  // Without an outcome the configuration could not be read.
  if (!outcome) return std::unexpected(done.error());
  return *outcome;
}

}  // namespace orvek::sync
