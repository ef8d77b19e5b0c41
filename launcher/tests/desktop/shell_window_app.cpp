// The launcher's entry as the program runs it, for the window tests.
#include "desktop/desktop_main.h"

int main(int argc, char** argv) { return launcher::launcher_main(argc, argv); }
