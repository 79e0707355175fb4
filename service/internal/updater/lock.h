// The one lock of the updater's downloads and installation starts, taken by a check and by a
// canary update, so that two of them never write the same package or start two installations.
#pragma once

#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace orvek::updater::internal {

std::timed_mutex& UpdaterLock();

// Takes the lock, waiting as long as `ctx` lives. Errors: the context's error.
base::Result<std::unique_lock<std::timed_mutex>> WaitForUpdaterLock(const base::Context& ctx);

}  // namespace orvek::updater::internal
