// The content security policy of the stored pages. Script hashes are computed when the program is
// built; the style nonce is made for every response of a page that carries the placeholder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvek::display {

// What a stored page's style element carries in place of its nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORVEK_STYLE_NONCE__";
// In a policy template, where the response's nonce source goes.
inline constexpr std::string_view kNonceSlot = "{style-nonce}";

// The bodies of the inline scripts of an HTML page (script elements without a src attribute),
// exactly as the browser hashes them.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-<base64>'" of the bytes.
std::string sha256_source(std::string_view bytes);

// The policy of one page: the fixed directives plus the given script hash sources; when
// `with_nonce_slot` the style sources end with kNonceSlot, to be filled per response.
std::string build_policy(std::string_view lab_host, const std::vector<std::string>& script_hashes,
                         bool with_nonce_slot);

// Fills the template's nonce slot and the page's placeholder with a fresh nonce.
struct PolicedPage {
  std::string policy;
  std::string body;
};
PolicedPage fill_style_nonce(std::string_view policy_template, std::string_view html);

std::string make_style_nonce();

}  // namespace orvek::display
