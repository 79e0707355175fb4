// The native commands the pages call: file pickers, uploads and the window drag.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uploads.h"

namespace orvek::display {

enum class DialogKind { media, attraction };

struct DialogRequest {
  DialogKind kind = DialogKind::media;
  bool multiple = false;
  std::optional<std::string> start_dir;  // trimmed, non-empty
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Blocks until the dialog closes. The chosen paths as bytes; empty when cancelled or when the
  // dialog could not be opened.
  virtual std::vector<std::string> open(const DialogRequest& req) = 0;
};

class WindowDragger {
 public:
  virtual ~WindowDragger() = default;
  // Starts a system move of the window with the mouse button the user holds down.
  virtual std::expected<void, std::string> start_drag() = 0;
};

struct CommandDeps {
  FileDialogs& dialogs;
  WindowDragger& dragger;
  const Uploader& uploader;
};

// The answer of a command: its JSON text, or the plain error text the page's call rejects with.
using CommandAnswer = std::expected<std::string, std::string>;

// Names of every command the pages may call (the eight commands and the window part's drag).
bool is_granted_command(std::string_view name);
inline constexpr const char* kCoreStartDragging = "window.start_dragging";

// Runs one command to its end (dialogs, uploads) and answers it. `args_json` is the command's
// argument object. nullopt: the name is not a command of the shell.
std::optional<CommandAnswer> dispatch_command(std::string_view name, std::string_view args_json,
                                              CommandDeps& deps);

}  // namespace orvek::display
