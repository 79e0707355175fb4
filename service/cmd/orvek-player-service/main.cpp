#include <csignal>
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  // A peer that closes its end (a log reader on a pipe, a client that went away) must cost a failed
  // write, not the whole service.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) {
    // Usage names the program as it was called, without its folder.
    auto slash = args[0].rfind('/');
    if (slash != std::string::npos) args[0] = args[0].substr(slash + 1);
  }
  return orvek::cli::Main(args);
}
