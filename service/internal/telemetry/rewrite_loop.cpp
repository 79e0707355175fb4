// Appends numbered lines to a full log buffer until killed, so that every append rewrites the
// whole file; the crash test kills it at random moments and checks the buffer it finds.
// Usage: telemetry_rewrite_loop <first number>   (ORVEK_PLAYER_DATA names the data root)
#include <cstdlib>
#include <string>

#include "telemetry/telemetry.h"

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 0;
  for (;; ++n) {
    orvek::telemetry::internal::AppendEntry(
        {.occurred_at = "2024-01-02T03:04:05Z", .level = "INFO", .message = "line " + std::to_string(n)});
    // A drop of a record that is not there rewrites the buffer unchanged.
    if (n % 7 == 0) {
      orvek::telemetry::DropLogBufferRecords(
          {{.kind = "log", .buffered_at = "never", .log = orvek::playerapi::LogEntry{}}});
    }
  }
}
