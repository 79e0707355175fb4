#include "playertask/playertask.h"

#include <map>
#include <mutex>

namespace orvek::playertask {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Flusher, std::less<>> flushers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterIngestPackageFlusher(std::string package, Flusher flusher) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.flushers[std::move(package)] = std::move(flusher);
}

Flusher IngestPackageFlusher(std::string_view package) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.flushers.find(package);
  return it == r.flushers.end() ? Flusher() : it->second;
}

}  // namespace orvek::playertask
