#include "telemetry/testing.h"

#include "telemetry/telemetry.h"

namespace orvek::telemetry::testing {

DataRoot::~DataRoot() { WaitIdle(); }

std::vector<std::string> CloudLogMessages() {
  WaitIdle();
  std::vector<std::string> out;
  for (const auto& r : ReadLogBufferRecords()) {
    if (r.log) out.push_back(r.log->message);
  }
  return out;
}

}  // namespace orvek::telemetry::testing
