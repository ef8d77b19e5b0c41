/*
 * Loads SDL at run time and resolves the entry points listed in entries.h into one table.
 * library() builds the candidate paths and passes them to open_library(), which fills the table in
 * the order of entry_names(). The stubs in calls.cpp index it with an enum expanded from the same
 * two lists, so both places must keep the plain list first and the hand-written one second.
 */
#include "sdl/library.h"

#include <dlfcn.h>

#include "core/log.h"
#include "sdl/entries.h"
#include "win/platform.h"

namespace zolt::sdl {

const std::vector<const char*>& entry_names() {
#define BRV_SDL_NAME(ret, name, params, args) #name,
  static const std::vector<const char*> names = {
      BRV_SDL_ENTRIES(BRV_SDL_NAME) BRV_SDL_OWN_ENTRIES(BRV_SDL_NAME)};
#undef BRV_SDL_NAME
  return names;
}

Library open_library(const std::vector<std::string>& candidates) {
  Library lib;
  // Sized before the first load is tried, so a failed open still leaves a null at each index the
  // stubs read.
  lib.entries.assign(entry_names().size(), nullptr);
  std::string tried;
  for (const std::string& path : candidates) {
    // Local: the stubs, not the library, answer for SDL's names in this
    // process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      tried += (tried.empty() ? "" : "; ") + std::string(why ? why : path.c_str());
      continue;
    }
    lib.handle = handle;
    std::string missing;
    for (size_t i = 0; i < lib.entries.size(); ++i) {
      lib.entries[i] = dlsym(handle, entry_names()[i]);
      if (!lib.entries[i]) missing += std::string(missing.empty() ? "" : ", ") + entry_names()[i];
    }
    // An older SDL lacks a few calls: those answer as if nothing were there.
    if (!missing.empty()) logf(LogLevel::warning, "sdl", "%s lacks %s", path.c_str(), missing.c_str());
    return lib;
  }
  lib.error = "SDL cannot be loaded (" + tried + ")";
  return lib;
}

const Library& library() {
  static const Library lib = [] {
    Library opened = open_library({zwin::executable_folder() + "/" + zwin::sdl_library_file(), zwin::sdl_library_file()});
    if (!opened.handle)
      logf(LogLevel::error, "sdl", "%s: no window, host gamepads or SDL audio", opened.error.c_str());
    return opened;
  }();
  return lib;
}

}  // namespace zolt::sdl
