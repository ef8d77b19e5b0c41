// Linked into the tests of an AddressSanitizer build. LeakSanitizer names a
// leak by the libraries its stack ran in; a Vulkan driver or layer, or an X11
// or D-Bus library, closed before exit leaves frames it cannot name, and the
// suppressions for those libraries miss. Those stay loaded until the process
// ends; every other library closes as usual.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <initializer_list>

extern "C" __attribute__((visibility("default"))) int dlclose(void* handle) {
  using Close = int (*)(void*);
  static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
  // The header declares the handle non-null, yet callers pass null; hide it
  // from the optimiser so the check stays.
  void* h = handle;
  asm("" : "+r"(h));
  link_map* map = nullptr;
  if (h != nullptr && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    for (const char* kept : {"libvulkan_lvp", "libVkLayer_", "libX", "libxcb", "libdbus"}) {
      if (std::strstr(map->l_name, kept) != nullptr) return 0;
    }
  }
  return real != nullptr ? real(handle) : 0;
}
