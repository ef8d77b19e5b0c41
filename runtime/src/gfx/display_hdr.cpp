#include "gfx/display_hdr.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zolt::gfx {
namespace {

std::atomic<ScreenAnswer (*)(void*)> g_query{nullptr};

// SDL reports no extended range: every screen it lists answers as SDR.
// The native handle cannot be matched to SDL's displays, so the first
// display (the main screen) answers.
ScreenAnswer sdl_screen(void*) {
  ScreenAnswer a;
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_GetNumVideoDisplays() < 1) return a;
  a.found = true;
  if (const char* name = SDL_GetDisplayName(0)) a.name = name;
  a.query = "SDL display 0";
  return a;
}

// Cut to fit with the terminator, never inside a UTF-8 sequence.
void copy_cut(char* dst, size_t size, const std::string& text) {
  size_t n = text.size();
  if (n >= size) {
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

}  // namespace

bool query_display_hdr(void* window, DisplayHdrInfo* out) {
  if (!out) return false;
  *out = DisplayHdrInfo{};
  auto* query = g_query.load(std::memory_order_acquire);
  const ScreenAnswer a = query ? query(window) : sdl_screen(window);
  if (!a.found) {
    copy_cut(out->source, sizeof out->source, "no screen");
    return false;
  }
  out->valid = true;
  out->hdr = a.potential > 1.0;
  out->peak_nits = float(a.potential * 100.0);
  out->sdr_white_nits = 100;
  copy_cut(out->name, sizeof out->name, a.name.empty() ? std::string("screen") : a.name);
  char source[160];
  std::snprintf(source, sizeof source, "%s EDR potential %.2f, now %.2f", a.query.c_str(), a.potential, a.now);
  copy_cut(out->source, sizeof out->source, source);
  return true;
}

namespace detail {
void set_screen_query(ScreenAnswer (*query)(void*)) { g_query.store(query, std::memory_order_release); }
}  // namespace detail

}  // namespace zolt::gfx
