#include "mediaaudit/counters.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace orvek::mediaaudit {
namespace {

std::string StoredKey(std::string_view key) {
  if (key.size() <= ShowCounters::kMaxKeyBytes) return std::string(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::int64_t ShowCounters::Add(std::string_view key) {
  Count& c = counts_[StoredKey(key)];
  c.last_used = ++tick_;
  const std::int64_t shows = ++c.shows;
  if (counts_.size() > max_keys_) Trim();
  return shows;
}

void ShowCounters::Trim() {
  std::vector<std::uint64_t> uses;
  uses.reserve(counts_.size());
  for (const auto& [key, c] : counts_) uses.push_back(c.last_used);
  // The newest half stays: everything used at or after the median use.
  auto mid = uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 2);
  std::nth_element(uses.begin(), mid, uses.end());
  const std::uint64_t cut = *mid;
  std::erase_if(counts_, [cut](const auto& kv) { return kv.second.last_used < cut; });
}

std::size_t ShowCounters::KeyBytes() const {
  std::size_t n = 0;
  for (const auto& [key, c] : counts_) n += key.size();
  return n;
}

}  // namespace orvek::mediaaudit
