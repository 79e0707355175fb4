// The meter session's trace: one line per frame sent or received and a few lines about the
// association, appended to trace.txt in the energy meter's state folder. The file is kept below a
// size cap by moving it to trace.txt.1 (one older file kept). Frames that carry authentication
// material are traced by their length only, so no password, challenge or challenge answer reaches
// the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvek::meterdlms::dlmsreader {

enum class TraceLevel { kOff = 0, kError = 1, kWarning = 2, kInfo = 3, kVerbose = 4 };

class Trace {
 public:
  // `dir` empty: no file. `echo` also prints each line to standard output.
  Trace(std::filesystem::path dir, uint64_t max_bytes, bool echo);

  // Appends one line (a newline is added). The file is opened and closed for each line, created
  // with mode 0644; a file that can't be opened is skipped.
  void Line(std::string_view line) const;

  std::filesystem::path path() const;

 private:
  std::filesystem::path dir_;
  uint64_t max_bytes_;
  bool echo_;
};

}  // namespace orvek::meterdlms::dlmsreader
