// SDL's names, answered here: each forwards to the library, opened at the
// first call. Without the library a call does nothing and answers zero; the
// start answers that it failed, with the reason as SDL's error text.

#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include <SDL.h>
#include <SDL_vulkan.h>

#include "sdl/entries.h"
#include "sdl/library.h"

namespace {

enum Entry : size_t {
#define BRV_SDL_INDEX(ret, name, params, args) k_##name,
  BRV_SDL_ENTRIES(BRV_SDL_INDEX) BRV_SDL_OWN_ENTRIES(BRV_SDL_INDEX)
#undef BRV_SDL_INDEX
};

template <auto* Declared>
auto real(Entry e) {
  return reinterpret_cast<decltype(Declared)>(zolt::sdl::library().entries[e]);
}

template <typename R>
R nothing() {
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace

extern "C" {

#define BRV_SDL_STUB(ret, name, params, args)               \
  ret SDLCALL name params {                                 \
    if (auto call = real<&::name>(k_##name)) return call args; \
    return nothing<ret>();                                  \
  }
BRV_SDL_ENTRIES(BRV_SDL_STUB)
#undef BRV_SDL_STUB

int SDLCALL SDL_Init(Uint32 flags) {
  if (auto call = real<&::SDL_Init>(k_SDL_Init)) return call(flags);
  return -1;
}

int SDLCALL SDL_InitSubSystem(Uint32 flags) {
  if (auto call = real<&::SDL_InitSubSystem>(k_SDL_InitSubSystem)) return call(flags);
  return -1;
}

const char* SDLCALL SDL_GetError(void) {
  if (auto call = real<&::SDL_GetError>(k_SDL_GetError)) return call();
  return zolt::sdl::library().error.c_str();
}

int SDLCALL SDL_SetError(const char* fmt, ...) {
  char text[512];
  va_list list;
  va_start(list, fmt);
  std::vsnprintf(text, sizeof text, fmt, list);
  va_end(list);
  if (auto call = real<&::SDL_SetError>(k_SDL_SetError)) return call("%s", text);
  return -1;
}

}  // extern "C"
