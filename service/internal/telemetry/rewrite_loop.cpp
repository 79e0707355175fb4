// Appends numbered lines to a full log buffer until killed, and rewrites the whole file often; the
// crash test kills it at random moments and checks the buffer it finds.
// Usage: telemetry_rewrite_loop <first number>   (ORVEK_PLAYER_DATA names the data root)
#include <cstdlib>
#include <string>

#include "telemetry/telemetry.h"

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 0;
  for (;; ++n) {
    orvek::telemetry::internal::AppendEntry(
        {.occurred_at = "2024-01-02T03:04:05Z", .level = "INFO", .message = "line " + std::to_string(n)});
    // Appends to a full buffer rewrite it only once per block of lines: a drop of the oldest
    // record rewrites it in between.
    if (n % 7 == 0) {
      const auto records = orvek::telemetry::ReadLogBufferRecords();
      if (!records.empty()) orvek::telemetry::DropLogBufferRecords({records.front()});
    }
  }
}
