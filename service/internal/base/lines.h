// Lines of the JSON-lines outboxes: reading a file's lines, taking away those an upload sent, and
// letting the uploads of one outbox take turns.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace orvek::base {

// The lines of a JSON-lines file: the whole text trimmed, split at "\n", each line trimmed, empty
// ones left out.
inline std::vector<std::string> SplitTrimmedLines(std::string_view text) {
  std::vector<std::string> lines;
  text = TrimView(text);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = TrimView(text.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// `lines` without one occurrence of each of `gone`, the rest in order: what an outbox keeps after
// an upload of the lines it read, when others were appended meanwhile.
inline std::vector<std::string> WithoutEachOnce(std::vector<std::string> lines,
                                                const std::vector<std::string>& gone) {
  std::unordered_map<std::string_view, std::size_t> pending;
  for (const auto& l : gone) ++pending[l];
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (auto& l : lines) {
    if (auto it = pending.find(l); it != pending.end() && it->second > 0) {
      --it->second;
      continue;
    }
    kept.push_back(std::move(l));
  }
  return kept;
}

// One upload of an outbox at a time. An upload takes its turn before it reads the lines and keeps
// it until it has removed what it sent, so the next one reads only what is left: no line goes out
// twice. The turn is never held for long, as every upload request has its own time-out.
class UploadTurns {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> Take() {
    waiting_.fetch_add(1);
    std::unique_lock turn(mu_);
    waiting_.fetch_sub(1);
    return turn;
  }
  // Uploads waiting for their turn right now.
  int waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::atomic<int> waiting_{0};
};

}  // namespace orvek::base
