// Whether the service can write its own files. Every whole-file write in the watched folder (the
// service's data folder) notes how it ended, and the last failure stands until a later write there
// succeeds. Some file there is rewritten at least once a minute (the run diagnostics' runtime
// snapshot), so a folder that turns read-only or fills up while nothing else needs saving shows
// within that minute, and shows cleared as soon as writes succeed again.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace orvek::base {

// From now on, writes of files below `root` are noted (those before are forgotten); an empty root
// notes none, as before the first call.
void WatchWritesBelow(const std::filesystem::path& root);

// Notes how a write of `target` ended; nothing when `target` does not lie below the watched root.
// Writers of whole files call it with their outcome (WriteFileAtomic does).
void NoteWrite(const std::filesystem::path& target, const Status& outcome);

// The error of the last write below the watched root that failed, while none has succeeded since.
std::optional<Error> WriteFailure();

}  // namespace orvek::base
