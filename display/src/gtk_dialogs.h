// The file dialogs the pages' pick commands open: GTK's native file chooser, with the media or the
// attraction package filter.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace orvek::display {

class GtkDialogs : public FileDialogs {
 public:
  // Any thread but the event-loop thread: the dialog runs there while this call waits.
  std::vector<std::string> open(const DialogRequest& req) override;
};

}  // namespace orvek::display
