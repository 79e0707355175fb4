// Cloud tasks: the table of ingest package flushers that the task "ingest.upload" runs by name.
// The service wiring fills it at start-up; a flusher reports whether it sent something.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::playertask {

// Uploads one package's pending data; true when at least one batch went out.
using Flusher = std::function<base::Result<bool>()>;

// Stores `flusher` under `package`, replacing an earlier one of that name.
void RegisterIngestPackageFlusher(std::string package, Flusher flusher);
// The flusher registered under `package`, or an empty function.
Flusher IngestPackageFlusher(std::string_view package);

}  // namespace orvek::playertask
