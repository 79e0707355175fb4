// Show counts per counting key, the basis of the every-Nth photo. The keys come from what the
// display posts, so the table is bounded: past kMaxKeys the least recently counted half goes
// (those keys start again from zero), and a very long key is kept as its digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvek::mediaaudit {

class ShowCounters {
 public:
  static constexpr std::size_t kMaxKeys = 20000;
  static constexpr std::size_t kMaxKeyBytes = 256;

  explicit ShowCounters(std::size_t max_keys = kMaxKeys) : max_keys_(max_keys) {}

  // Counts one more show under `key` and answers the new count. Not thread-safe.
  std::int64_t Add(std::string_view key);
  std::size_t Size() const { return counts_.size(); }
  // Bytes held by the keys (for the bound's test).
  std::size_t KeyBytes() const;

 private:
  struct Count {
    std::int64_t shows = 0;
    std::uint64_t last_used = 0;
  };
  void Trim();

  std::size_t max_keys_;
  std::uint64_t tick_ = 0;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace orvek::mediaaudit
