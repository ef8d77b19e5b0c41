// The window shell on GTK 3 and WebKitGTK 4.1: what runs the application
// shell/shell.h describes.
#pragma once

#include "base/result.h"
#include "shell/shell.h"

namespace launcher::shell {

// Builds the application, opens the main window of the context, calls the
// setup hook once and runs the event loop on this (the main) thread. Returns
// the loop's exit code, or an error text when the application cannot be
// built (no display, for one).
Result<int> run_app(AppSpec spec);

// A native message box with `text` that returns once it is closed; returns at
// once when no display can be opened.
void show_fatal_message(const std::string& title, const std::string& text);

}  // namespace launcher::shell
