/*
 * Holds the one pointer to the current game's descriptor and falls back to a neutral record, so
 * info() always has something to return.
 */
#include "core/game.h"

#include <atomic>

namespace zolt::game {
namespace {

// Texts are empty rather than null, so they can be read as strings before registration.
constexpr GameDescriptor kNeutral = {
    .short_name = "",
    .title = "",
    .product_name = "",
    .short_title = "",
    .title_id = 0,
    .version = "",
    .guest_base = 0x7100000000ull,
    .supported_languages = 0,
    .newer_console = 0,
    .game_executable = "",
    .setup_executable = "",
    .launcher_settings_file = "",
    .settings_file = "",
    .shader_cache_file = "",
    .product_folder = "",
    .min_romfs_files = 0,
    .min_romfs_bytes = 0,
    .title_defaults = nullptr,
    .frame_step_sites = nullptr,
    .probes = nullptr,
    .defaults = nullptr,
    .play = nullptr,
    .prompt_icons = nullptr,
    .poll_sleeps = nullptr,
    .poll_sleep_count = 0,
};

// Constant-initialised, so a descriptor set during static initialisation isn't overwritten later.
constinit std::atomic<const GameDescriptor*> g_current{nullptr};

}  // namespace

const GameDescriptor& info() {
  // Loaded once, so the test and the dereference see the same pointer.
  const GameDescriptor* d = g_current.load(std::memory_order_acquire);
  return d ? *d : kNeutral;
}

// Keeps the pointer, not a copy: the descriptor must outlive its readers.
void set_current(const GameDescriptor* descriptor) { g_current.store(descriptor, std::memory_order_release); }

bool registered() { return g_current.load(std::memory_order_acquire) != nullptr; }

}  // namespace zolt::game
