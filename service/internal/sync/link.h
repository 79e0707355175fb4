// Whether the link a cycle works for is still the stored one: a cycle never writes over an unlink
// or a new link saved while it waited for the cloud.
#pragma once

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

}  // namespace orvek::sync
