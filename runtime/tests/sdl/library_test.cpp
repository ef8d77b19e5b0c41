/*
 * Checks that SDL is loaded lazily, at the first call into it, and that the loader walks a list of
 * candidate files until one opens. The first test needs a process in which nothing has called SDL
 * yet, so it has to run before the second, which opens the library itself.
 */
#include "sdl/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <SDL.h>

#include "win/platform.h"

namespace {


// RTLD_NOLOAD yields a handle if the library is already resident and never loads it. That handle
// counts as a reference, so it is closed again.
bool library_in_process() {
  void* handle = dlopen(zwin::sdl_library_file(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(SdlLibrary, IsOpenedAtTheFirstCallAndTheCallReachesIt) {
  ASSERT_FALSE(library_in_process()) << "SDL was loaded before any call into it";
  SDL_version version{};
  SDL_GetVersion(&version);
  EXPECT_TRUE(library_in_process());
  // The library Debian installs beside the headers these stubs were built with.
  EXPECT_EQ(version.major, SDL_MAJOR_VERSION);
  EXPECT_EQ(version.minor, SDL_MINOR_VERSION);
  EXPECT_EQ(version.patch, SDL_PATCHLEVEL);
  EXPECT_EQ(SDL_SetError("code %d", 7), -1);
  EXPECT_STREQ(SDL_GetError(), "code 7");
}

TEST(SdlLibrary, CandidatesAreTriedInTurnAndAMissingOneIsNamed) {
  const zolt::sdl::Library none = zolt::sdl::open_library({"/nonexistent/libSDL2-test.so"});
  EXPECT_EQ(none.handle, nullptr);
  EXPECT_NE(none.error.find("/nonexistent/libSDL2-test.so"), std::string::npos) << none.error;
  // Even a failed open keeps one slot per entry name, all null.
  ASSERT_EQ(none.entries.size(), zolt::sdl::entry_names().size());
  for (void* entry : none.entries) EXPECT_EQ(entry, nullptr);

  const zolt::sdl::Library found = zolt::sdl::open_library({"/nonexistent/libSDL2-test.so", zwin::sdl_library_file()});
  ASSERT_NE(found.handle, nullptr) << found.error;
  EXPECT_TRUE(found.error.empty());
  for (size_t i = 0; i < found.entries.size(); ++i)
    EXPECT_NE(found.entries[i], nullptr) << zolt::sdl::entry_names()[i];
}

}  // namespace
