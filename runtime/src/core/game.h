// The record through which the one game this runtime runs describes itself.
// Every reader goes through zolt::game::info().
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::services {
struct TitleProfile;
}

namespace zolt::game {

// Filled in by the per-game module, the test harness and play mode.
struct FrameStepSites;
struct GameProbes;
struct GameDefaults;
struct GamePlay;
struct PromptIcons;

// A guest sleep the scheduler shortens: the caller's return address as an
// offset from the main module's base, and the sleep it is cut to.
struct PollSleep {
  uint64_t offset;
  uint64_t sleep_ns;
};

struct GameDescriptor {
  const char* short_name;    // "brv": names the game in play mode's lines
  const char* title;         // window title, message-box caption
  const char* product_name;  // the overlay's About page
  const char* short_title;   // names the game in the RomFS completeness message
  uint64_t title_id;
  const char* version;  // the game version the patches are made for
  uint64_t guest_base;  // guest address of the main module
  uint32_t supported_languages;
  uint8_t newer_console;  // 1 for a title made for the newer console
  const char* game_executable;
  const char* setup_executable;
  const char* launcher_settings_file;
  const char* settings_file;  // the runtime's settings file name
  const char* shader_cache_file;
  const char* product_folder;  // per-user folder of the save directory
  uint32_t min_romfs_files;    // 0: no RomFS check
  uint64_t min_romfs_bytes;
  void (*title_defaults)(services::TitleProfile& profile);
  const FrameStepSites* frame_step_sites;
  const GameProbes* probes;
  const GameDefaults* defaults;
  const GamePlay* play;
  const PromptIcons* prompt_icons;
  const PollSleep* poll_sleeps;
  uint32_t poll_sleep_count;
};

static_assert(sizeof(GameDescriptor) == 192);
static_assert(offsetof(GameDescriptor, title_id) == 32);
static_assert(offsetof(GameDescriptor, guest_base) == 48);
static_assert(offsetof(GameDescriptor, supported_languages) == 56);
static_assert(offsetof(GameDescriptor, newer_console) == 60);
static_assert(offsetof(GameDescriptor, game_executable) == 64);
static_assert(offsetof(GameDescriptor, settings_file) == 88);
static_assert(offsetof(GameDescriptor, min_romfs_files) == 112);
static_assert(offsetof(GameDescriptor, min_romfs_bytes) == 120);
static_assert(offsetof(GameDescriptor, title_defaults) == 128);
static_assert(offsetof(GameDescriptor, play) == 160);
static_assert(offsetof(GameDescriptor, poll_sleeps) == 176);
static_assert(offsetof(GameDescriptor, poll_sleep_count) == 184);

// The registered descriptor; before registration a neutral record: empty
// texts, guest base 0x7100000000, everything else zero.
const GameDescriptor& info();
// Makes `descriptor` the registered one (null returns to the neutral record).
void set_current(const GameDescriptor* descriptor);
// True once a descriptor is registered.
bool registered();

}  // namespace zolt::game
