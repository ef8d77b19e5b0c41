// The launcher's process entry with every part of the launcher and its GTK
// window: what the program's main calls.
#pragma once

namespace launcher {

int launcher_main(int argc, char** argv);

}  // namespace launcher
