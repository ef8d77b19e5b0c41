// The host description's calls, one form per host (host_linux.cpp,
// host_macos.cpp): the processor topology, the user's first preferred
// language, a modal alert, whether a message box is one, and the program
// that opens documents.
#pragma once

#include <string>

#include "win/host.h"

namespace zwin {

// Performance and efficiency processors as the host reports them.
Topology host_topology();

// The first preferred language as a tag ("en-US"); empty when none.
std::string host_preferred_language();

// Whether a user can be asked at all (a desktop to show a dialog on).
bool host_display_present();
// Shows a modal alert (MessageBoxA's type) and waits; true when the default
// button was chosen.
bool host_dialog_default_chosen(const char* text, const char* caption, UINT type);
// Whether a message box shows the user a dialog as a matter of course: on
// macOS it does; on Linux it is standard error and the log, a dialog only
// when asked for.
bool host_message_box_is_dialog();

// The program that opens a document or address with its application.
const char* host_shell_opener();

}  // namespace zwin
