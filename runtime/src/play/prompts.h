// The button prompts: which icon set the game's prompts show (the game's
// own, a pad family's, or keyboard and mouse, or chosen from the last
// device used), the pack name of the icon for a console button, the icon
// pack, and the texture hook that swaps the game's icon textures for the
// pack's pixels when the game supplies a prompt table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "play/icon_pack.h"
#include "play/settings.h"

namespace zolt::gfx {
struct TexOverrideReq;
}

namespace zolt::play {

struct PromptInputs {
  PromptStyle style = PromptStyle::auto_;
  bool label_abxy = false;
  Ctx context = Ctx::menu;
  uint64_t settings_generation = 0;  // rises whenever the settings change
  uint8_t last_device = 0;           // 0 none, 1 keyboard and mouse, 2 gamepad
  int32_t last_pad_kind = 0;
  int32_t first_pad_kind = -1;  // -1: no gamepad
};

// The console buttons an icon can show: 0 A .. 9 Minus, 10 the d-pad.
enum Btn : uint8_t { kBtnA = 0, kBtnB, kBtnX, kBtnY, kBtnL, kBtnR, kBtnZL, kBtnZR, kBtnPlus, kBtnMinus, kBtnDpad };
inline constexpr int kPromptIcons = 19;  // 17 and 18: the map's mouse buttons

// What a game supplies to have its icon textures replaced.
struct PromptIcon {
  uint8_t btn = 0xFF;
  uint8_t pressed = 0;  // the icon shows the button held down
  const char* asset = "";
};
using PromptAddFn = void (*)(void* state, int icon, const void* bytes, size_t count);
struct PromptTable {
  PromptIcon icons[kPromptIcons];
  uint32_t icon_size = 0;  // square; 0 replaces nothing
  bool flip = false;       // the game's rows run bottom-up
  // Finds the icon textures under the RomFS folder, add() for each; the count.
  int (*recognise)(const char* romfs, PromptAddFn add, void* state) = nullptr;
};

struct ResolveIn {
  PromptStyle style = PromptStyle::switch_;  // already resolved from auto
  bool label_abxy = false;
  Ctx context = Ctx::menu;
  const Settings* settings = nullptr;
};

// kind: 0 other, 1 Xbox, 2 PlayStation, 3 Switch, 4 Steam; -1 no pad.
PromptStyle auto_style(uint8_t last_device, int32_t last_kind, int32_t first_kind);
// One console button bit under xbox, playstation, steam or steamdeck.
std::string pad_pack_name(PromptStyle style, const PadSettings& pad, bool label_abxy, uint64_t mask);
// "x/dpad" for a directional d-pad name, else empty.
std::string pad_pack_fallback(const std::string& name);
std::string kbm_pack_name(const InputId& input);
bool input_for_button(const Settings& settings, Ctx context, uint8_t btn, InputId* out);
std::string resolve_icon(const ResolveIn& in, int icon);
const PromptTable* prompt_game();
const char* icon_asset_name(int icon);

// Loaded once, on first call; null when no pack could be read.
const IconPack* prompts_pack();

void prompts_update(const Settings& settings, const PromptInputs& inputs);
// A PromptStyle value: the last update's; before the first, [prompts]
// style (automatic as with no input yet).
uint8_t prompts_effective_style();
const char* prompts_effective_name();

// Stands in for the pack search (tests, and packs built in memory); null
// goes back to the loaded pack.
void prompts_install_pack(const IconPack* pack);

namespace detail {
// auto_style on a host that is (or is not) a handheld.
PromptStyle auto_style_on(bool handheld, uint8_t last_device, int32_t last_kind, int32_t first_kind);
// The game descriptor's table; this game registers none.
void set_prompt_game(const PromptTable* table);
// Forgets the last update and the recognised textures (tests).
void prompts_reset();
// Runs the pack search again.
const IconPack* prompts_reload_pack();
// The texture hook as the texture pipeline calls it.
bool prompts_texture_hook(const gfx::TexOverrideReq& request, uint8_t* rgba, void* user);
// Whether prompts_update installed the hook.
bool prompts_hook_installed();
// How many updates resolved the names.
uint64_t prompts_resolves();
}  // namespace detail

}  // namespace zolt::play
