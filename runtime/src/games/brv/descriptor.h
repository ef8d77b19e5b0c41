// This game's descriptor: identity, title defaults, probes and polling
// sleeps, controls defaults and the play-mode table whose callbacks fan out
// to the individual patches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/game.h"

namespace zolt::play {
class GameHost;
struct GameFrame;
struct Settings;
}  // namespace zolt::play

// Builds the descriptor once and makes it the registered one; safe to call
// more than once.
void zolt_register_game_brv();

namespace zolt::games::brv {

// The static identity of the game.
const game::GameDescriptor& data_info();
// The identity with title defaults, probes and polling sleeps; no play table.
const game::GameDescriptor& core_info();
// What zolt_register_game_brv registers: the core with the play table.
const game::GameDescriptor& registered_info();

// The frame-update function play mode hooks, from the main module's base.
inline constexpr uint64_t kFrameUpdateSite = 0x1FDCDE4;
inline constexpr uint64_t kPlayFlags = 0x10;

// Controls defaults. Play mode's GameDefaults has no rows yet; these are
// what it takes once it does.
struct DefaultsAddition {
  uint32_t revision;
  uint32_t layer;  // binding context
  const char* input;
  uint32_t action;
};
struct DefaultsChange {
  uint32_t revision;
  const char* section;
  const char* key;
  const char* old_value;
  const char* new_value;
};
struct ControlsDefaults {
  const char* text;
  uint32_t revision;
  const DefaultsAddition* additions;
  uint32_t addition_count;
  const DefaultsChange* changes;
  uint32_t change_count;
};
const ControlsDefaults& controls_defaults();

// Every key of section [brv] the module reads.
struct ConfigKey {
  const char* key;
  const char* type;  // bool, int, real, text
  const char* fallback;
};
const ConfigKey* config_keys(size_t* count);

// The fan-outs of the play table.
void install_all(uint64_t base, play::GameHost* host, const play::Settings& settings);
void remove_all();
void settings_changed_all(const play::Settings& settings);
void frame_all(bool active, double dt, play::GameFrame* frame);
void status_all(char* buffer, size_t size);

namespace detail {
// The status parts status_all joins after the play part; null writes nothing.
struct StatusParts {
  void (*play)(char*, size_t);
  void (*menu)(char*, size_t);
  void (*quality)(char*, size_t);
  void (*taa)(char*, size_t);
};
void set_status_parts(const StatusParts* parts);
}  // namespace detail

}  // namespace zolt::games::brv
