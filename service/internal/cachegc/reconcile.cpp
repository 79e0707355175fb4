#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "cachegc/gc.h"
#include "paths/paths.h"
#include "telemetry/telemetry.h"

namespace orvek::cachegc {

Report ReconcileInventory(const KeepSet& media_keep, const KeepSet& widget_keep,
                          const KeepSet& newspaper_file_keep) {
  auto res = PruneInventoryAt(paths::CacheDir(), paths::NewspaperCacheDir(), media_keep, widget_keep,
                              newspaper_file_keep);
  if (!res.status) {
    base::Logf("cache gc: {}", base::EscapeControl(res.status.error().message()));
  } else if (res.report.RemovedTotal() > 0) {
    const std::string line =
        fmt::format("[media:cache_gc] removed media={} newspaper_files={} newspaper_dirs={}",
                    res.report.media.size(), res.report.newspaper_files.size(), res.report.widgets.size());
    // Also in the service log: cached content is gone, and an unlinked player tells no cloud.
    base::LogLine(line);
    telemetry::EmitLog("INFO", line);
  }
  return res.report;
}

}  // namespace orvek::cachegc
