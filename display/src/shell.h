// The display program's start-up over GTK 3 and WebKitGTK 4.1.
#pragma once

namespace orvek::display {

// Builds window "main" with its web view on the stored start page, runs the setup step and the
// event loop. Returns the process's exit status; fatal start-up failures end the process.
int run_app();

}  // namespace orvek::display
