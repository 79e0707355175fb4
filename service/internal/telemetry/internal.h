// Pieces of the cloud event log shared between its files.
#pragma once

#include <string>

namespace orvek::telemetry::internal {

// Appends one encoded record line to the buffer (see AppendEntry).
void AppendRecordLine(const std::string& line);
// The buffer part of FlushBuffered, under the buffer lock.
void FlushBufferLines();

}  // namespace orvek::telemetry::internal
