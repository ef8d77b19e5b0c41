/*
 * Wires the GTK window shell into the default launcher parts and hands them to the three-argument
 * launcher_main.
 */
#include "desktop/desktop_main.h"

#include <utility>

#include "desktop/webview.h"
#include "program/entry.h"

namespace launcher {

int launcher_main(int argc, char** argv) {
  LauncherParts parts = default_launcher_parts();
  parts.run_window = shell::run_app;
  parts.show_fatal = shell::show_fatal_message;
  return launcher_main(argc, argv, std::move(parts));
}

}  // namespace launcher
