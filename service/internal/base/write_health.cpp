#include "base/write_health.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace orvek::base {
namespace {

namespace fs = std::filesystem;

struct Health {
  std::mutex mu;
  fs::path root;                // lexically normal and absolute; empty: nothing is watched
  std::optional<Error> failure;
};

Health& Shared() {
  static Health health;
  return health;
}

fs::path Normal(const fs::path& p) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  return (ec ? p : absolute).lexically_normal();
}

// Whether `path` names `root` itself or something below it (both normal).
bool Below(const fs::path& path, const fs::path& root) {
  const auto r = std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first;
  // A trailing separator of the root reads as an empty last element.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

}  // namespace

void WatchWritesBelow(const fs::path& root) {
  const fs::path normal = root.empty() ? fs::path() : Normal(root);
  Health& h = Shared();
  std::lock_guard lock(h.mu);
  h.root = normal;
  h.failure.reset();
}

void NoteWrite(const fs::path& target, const Status& outcome) {
  Health& h = Shared();
  {
    std::lock_guard lock(h.mu);
    if (h.root.empty()) return;
  }
  const fs::path normal = Normal(target);
  std::lock_guard lock(h.mu);
  if (h.root.empty() || !Below(normal, h.root)) return;
  if (outcome) {
    h.failure.reset();
  } else {
    h.failure = outcome.error();
  }
}

std::optional<Error> WriteFailure() {
  Health& h = Shared();
  std::lock_guard lock(h.mu);
  return h.failure;
}

}  // namespace orvek::base
