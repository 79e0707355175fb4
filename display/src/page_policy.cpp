#include "page_policy.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>

#include "service_address.h"
#include "text_util.h"

namespace orvek::display {
namespace {

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Whether the attribute text of a start tag names a src attribute.
bool has_src_attribute(std::string_view attrs) {
  std::string a = ascii_lower(attrs);
  for (size_t p = a.find("src"); p != std::string::npos; p = a.find("src", p + 1)) {
    bool start_ok = p == 0 || std::isspace(static_cast<unsigned char>(a[p - 1]));
    size_t q = p + 3;
    while (q < a.size() && std::isspace(static_cast<unsigned char>(a[q]))) ++q;
    bool end_ok = q >= a.size() || a[q] == '=' || a[q] == '/' || a[q] == '>' ||
                  std::isspace(static_cast<unsigned char>(a[p + 3]));
    if (start_ok && end_ok) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string l = ascii_lower(html);
  size_t pos = 0;
  while (pos < l.size()) {
    size_t comment = l.find("<!--", pos);
    size_t tag = l.find("<script", pos);
    if (tag == std::string::npos) break;
    if (comment != std::string::npos && comment < tag) {
      size_t end = l.find("-->", comment + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    size_t after = tag + 7;
    if (after < l.size() &&
        !(std::isspace(static_cast<unsigned char>(l[after])) || l[after] == '>' || l[after] == '/')) {
      pos = after;  // e.g. <scripts>
      continue;
    }
    size_t gt = l.find('>', after);
    if (gt == std::string::npos) break;
    std::string_view attrs = html.substr(after, gt - after);
    size_t close = l.find("</script", gt + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(attrs)) out.emplace_back(html.substr(gt + 1, close - gt - 1));
    pos = close + 8;
  }
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string build_policy(std::string_view lab_host, const std::vector<std::string>& script_hashes,
                         bool with_nonce_slot) {
  const std::string svc = service_origin();
  std::string p = "default-src 'self' " + svc;
  // wss: the devices hub, whose host follows the project domain the service hands out.
  p += "; connect-src 'self' " + svc + " " + service_origin("ws") +
       " http://127.0.0.1:8084 ws://127.0.0.1:8084 wss:";
  if (!lab_host.empty()) {
    p += " https://" + std::string(lab_host) + " wss://" + std::string(lab_host);
  }
  p += "; script-src 'self' 'unsafe-inline' " + svc;
  for (const auto& h : script_hashes) p += " " + h;
  p += "; style-src 'self' 'unsafe-inline' " + svc + " http://127.0.0.1:8084";
  if (with_nonce_slot) p += " " + std::string(kNonceSlot);
  p += "; img-src 'self' " + svc + " https: data: blob:";
  p += "; media-src 'self' " + svc + " https: blob:";
  p += "; font-src 'self' data:";
  return p;
}

std::string make_style_nonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return base64(raw, sizeof raw);
}

PolicedPage fill_style_nonce(std::string_view policy_template, std::string_view html) {
  PolicedPage out{std::string(policy_template), std::string(html)};
  size_t slot = out.policy.find(kNonceSlot);
  if (slot == std::string::npos) return out;
  std::string nonce = make_style_nonce();
  if (nonce.empty()) {
    // Without a nonce the page's style element cannot be allowed; drop the slot, keep the page.
    out.policy.erase(slot > 0 ? slot - 1 : slot, kNonceSlot.size() + (slot > 0 ? 1 : 0));
    return out;
  }
  out.policy.replace(slot, kNonceSlot.size(), "'nonce-" + nonce + "'");
  for (size_t p = out.body.find(kStyleNoncePlaceholder); p != std::string::npos;
       p = out.body.find(kStyleNoncePlaceholder, p + nonce.size())) {
    out.body.replace(p, kStyleNoncePlaceholder.size(), nonce);
  }
  return out;
}

}  // namespace orvek::display
