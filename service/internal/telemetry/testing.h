// Test helpers for code that writes the cloud event log: a data root that outlives the log's
// worker, and the messages the log has kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/data_root.h"

namespace orvek::telemetry::testing {

// A TempDataRoot whose folder goes only once the cloud event log's worker is idle: the worker
// writes into the data root, and removing it earlier races the worker's temp-file renames.
class DataRoot : public TempDataRoot {
 public:
  using TempDataRoot::TempDataRoot;
  ~DataRoot();
};

// The messages of the log records in the cloud event log buffer, in file order, once every line
// emitted so far is kept.
std::vector<std::string> CloudLogMessages();

}  // namespace orvek::telemetry::testing
