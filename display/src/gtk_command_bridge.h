// The command bridge on the WebKit side: the bridge script placed into every allowed page before
// its own scripts, and the handler that checks each command message (page, key, command name) and
// runs the command beside the event loop.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "commands.h"

namespace orvek::display {

struct CommandBridge {
  std::string key;                // the process's invoke key
  WebKitWebView* view = nullptr;  // whose page may call; event-loop thread only
  CommandDeps* deps = nullptr;    // what the commands run with
};

// Registers the message handler on `ucm` and adds the bridge script. `bridge` must outlive `ucm`.
// False when the handler cannot be registered; nothing is added then.
bool install_command_bridge(WebKitUserContentManager* ucm, CommandBridge& bridge);

}  // namespace orvek::display
