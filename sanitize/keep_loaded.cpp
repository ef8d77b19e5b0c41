// Linked into the tests of an AddressSanitizer build. LeakSanitizer names a
// leak by the libraries its stack ran in; a Vulkan driver, layer or X11
// library closed before exit leaves frames it cannot name, and the
// suppressions for those libraries miss. Keeping every library loaded until
// the process ends lets them match.
extern "C" __attribute__((visibility("default"))) int dlclose(void*) { return 0; }
