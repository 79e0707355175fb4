// The stored pages: the program's own copy of the display web folder, served on the orvek scheme
// from the resource bundle the build made. Each HTML page goes out with the content security policy
// the build computed for it, filled with a fresh style nonce.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>

namespace orvek::display {

// Stored page path ("setup.html") -> policy template.
using PagePolicies = std::map<std::string, std::string>;

// The policies the build wrote into the bundle; nullopt when they are missing or malformed.
std::optional<PagePolicies> load_page_policies();

// Serves the stored pages on the orvek scheme of `web`, which is marked secure and open to
// cross-origin requests. `policies` must outlive the context.
void register_stored_pages(WebKitWebContext* web, const PagePolicies& policies);

}  // namespace orvek::display
