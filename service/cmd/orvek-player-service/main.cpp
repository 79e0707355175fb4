#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  // A peer that closes its end (a log reader on a pipe, a client that went away) must cost a failed
  // write, not the whole service.
  std::signal(SIGPIPE, SIG_IGN);
  // Fixed allocator thresholds: blocks of 1 MiB and more are mapped and given back when freed, and
  // free memory at the top of every thread's heap is given back too. Left to adapt, the thresholds
  // grow with the first large block freed, and a burst of large requests leaves the heaps grown.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) {
    // Usage names the program as it was called, without its folder.
    auto slash = args[0].rfind('/');
    if (slash != std::string::npos) args[0] = args[0].substr(slash + 1);
  }
  return orvek::cli::Main(args);
}
