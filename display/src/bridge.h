// The command bridge between the pages and the shell: the script placed into every allowed page
// before its own scripts, and the checks every command message passes before it is dispatched.
#pragma once

#include <string>
#include <string_view>

namespace orvek::display {

// The script-message handler the bridge posts to.
inline constexpr const char* kMessageHandlerName = "orvekInvoke";
// The stored pages' scheme and origin; the local API's cross-origin rule allows this origin.
inline constexpr const char* kStoredScheme = "orvek";
inline constexpr const char* kStoredOrigin = "orvek://app";

// The bridge script with the process's invoke key. It defines the page globals `OrvekNative`
// (core.invoke, window.getCurrent().startDragging()) and `OrvekNativeInternal` (invoke), only in
// the top frame of an allowed page, and starts a window drag for elements marked with the
// `data-orvek-drag-region` attribute.
std::string bridge_script(std::string_view invoke_key);

// Whether a top-level document at `uri` may call commands: the stored pages and the service's
// /display/ pages (127.0.0.1 or localhost, the service's port).
bool is_command_origin(std::string_view uri);

// Constant-time comparison of the message's key with the process's key.
bool key_matches(std::string_view given, std::string_view expected);

}  // namespace orvek::display
