// The service program's entry: command line, time zone, data folders, then install, uninstall or
// run the service body.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "servicemanager/servicemanager.h"

namespace orvek::cli {

struct EntryOptions {
  servicemanager::SystemdSetup systemd;
  // The data root the unit gives the service: the installation's repair lives in its state folder.
  std::filesystem::path service_data_root = std::string(servicemanager::kServiceDataRoot);
};

// The exit status of a command-line check (ORVEK_CHECK_COMMAND_LINE=1) that was asked for the
// usage: it was shown, and there is nothing to run.
inline constexpr int kHelpShown = 3;

// Runs the program with `args` (args[0] is the program name) and returns its exit status:
// 0 after install, uninstall or an orderly stop; 1 after "data layout: ...", "install: ...",
// "uninstall: ..." or "orvek-player:service: ..."; 2 on a command-line error (an unknown option or
// value, an -addr that cannot be an address, a word that is no option, or both -install-service
// and -uninstall-service), before anything is made. With ORVEK_CHECK_COMMAND_LINE=1 in the
// environment only the command line is checked, nothing made or run: 0 when it is right, 2 as
// above, kHelpShown after -h.
// Ends the process itself when the service body does not stop in time.
int Main(const std::vector<std::string>& args, const EntryOptions& options = {});

}  // namespace orvek::cli
