// The two tables a game's descriptor hands play mode: its factory defaults
// and its play callbacks. Only what play mode reads is here so far; every
// slot may be null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::play {
enum class Act : uint8_t;
struct DisplaySettings;
struct GameVocab;
struct Settings;
class GameHost;
struct GameFrame;
namespace mm {
struct Geometry;
}
}  // namespace zolt::play

namespace zolt::game {

// The game's live render state, for mapping the window onto its picture.
struct DisplayLive {
  int32_t render_width = 0;
  int32_t render_height = 0;
  double aspect = 0;  // 0: the picture is 16:9
  uint64_t reserved = 0;
  uint8_t dynamic_resolution = 0;
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;
};

// A binding that a defaults revision brought: files written under an older
// revision get it unless they bind that input in that context already.
struct DefaultsAddition {
  int32_t revision;
  uint8_t context;  // play::Ctx
  const char* input;
  uint8_t action;  // play::Act
};
// A setting whose default a revision changed: moved only while a file still
// holds the old default.
struct DefaultsChange {
  int32_t revision;
  const char* section;
  const char* key;
  const char* old_value;
  const char* new_value;
};

struct GameDefaults {
  const char* controls_text = nullptr;  // the factory controls.ini text
  int32_t defaults_revision = 0;
  const DefaultsAddition* additions = nullptr;
  int32_t addition_count = 0;
  const play::GameVocab* names = nullptr;  // null: the built-in vocabulary
  const DefaultsChange* changes = nullptr;
  int32_t change_count = 0;
};

struct GamePlay {
  uint64_t frame_update_site = 0;  // offset from the game's base; 0 = none
  void (*install_render)(uint64_t base, const play::DisplaySettings& display, int width, int height) = nullptr;
  void (*install)(uint64_t base, play::GameHost* host, const play::Settings& settings) = nullptr;
  void (*remove)() = nullptr;
  void (*settings_changed)(const play::Settings& settings) = nullptr;
  void (*pre_frame)() = nullptr;
  void (*frame)(bool playing, double dt, play::GameFrame* frame) = nullptr;
  DisplayLive (*display_live)() = nullptr;
  // An action to pulse, or Act::none.
  play::Act (*menu_frame)(bool pointer_gate, const play::mm::Geometry& geometry) = nullptr;
  bool (*menu_over_value)() = nullptr;
  bool (*menu_active)() = nullptr;
  bool (*menu_in_game)(bool pointer_on) = nullptr;
  void (*aim_text)(const char** text, float* aim_radians) = nullptr;
  void (*status_text)(char* buffer, size_t size) = nullptr;  // 512-byte buffer
  uint64_t flags = 0;  // the overlay's picture controls: bit 4 the quality-preset list
  // The settings panel's game rows: the controls page's sections 0 to 2 and
  // the "Game" tab; true marks the settings changed.
  bool (*controls_ui)(int section, play::Settings& settings) = nullptr;
  bool (*game_tab_ui)(play::Settings& settings) = nullptr;
  // Writes the named preset into the display settings; false for a name it
  // does not know.
  bool (*quality_preset)(const char* name, play::DisplaySettings& display) = nullptr;
};

}  // namespace zolt::game
