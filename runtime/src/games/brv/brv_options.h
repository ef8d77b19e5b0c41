// PC options in the game's own options page: its three tabs plus six PC
// tabs (Display, Performance, Graphics, Picture, Mouse, Controller) and
// three rows on its sound tab. The game draws the page and slides the
// values; the hooks fill the game's option records for the tab on show,
// answer its value and text requests, switch tabs, keep every tab's values,
// preview picture changes and on save hand the edits to play mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace zolt::play {
class GameHost;
struct Settings;
}  // namespace zolt::play

namespace zolt::games::brv {

// ---- Rows ----

struct OptionRow {
  const char* label;
  const char* description;
  const char* names[4];  // a list row's value names
  uint8_t name_count;    // 0: a slider
  uint8_t min;
  uint8_t max;         // a slider without a max function
  const char* format;  // printf of value x scale + offset
  double offset;
  double scale;
  const char* const* name_table;  // a named slider's texts, from min
  uint8_t table_count;
  const char* text_at_min;
  const char* (*text)(int value, char* buffer, size_t size);
  int (*max_fn)();
  int (*get)(const play::Settings&);
  void (*set)(play::Settings&, int);
  uint8_t restart;
  uint8_t live;  // picture rows preview at once
};

struct OptionTab {
  const char* title;  // null: one of the game's own tabs
  uint8_t game_id;
  const OptionRow* rows;
  int count;
};

inline constexpr int kTabCount = 9;
inline constexpr int kRowPlaces = 13;
extern const OptionTab kTabs[kTabCount];

// A row's largest value: name count - 1, the max function's answer, or max.
int row_largest(const OptionRow& row);
// The getter's answer clamped to [min, largest].
int row_value(const OptionRow& row, const play::Settings& settings);
// A slider's value text.
std::string row_text(const OptionRow& row, int value);

// The value texts that come from the running system.
const char* device_text(int value, char* buffer, size_t size);
int device_max();
const char* monitor_text(int value, char* buffer, size_t size);
int monitor_max();
const char* preset_text(int value, char* buffer, size_t size);
int preset_max();
const char* mouse_mode_text(int value, char* buffer, size_t size);
int mouse_mode_max();
std::string mouse_mode_key_name(const play::Settings& settings);
int key_index(const char* const* keys, const std::string& text);

// Applies every row whose value differs from its committed value, tabs in
// order; true when any differed.
bool build_settings(play::Settings& settings);

// ---- The page ----

// Sites, as offsets from the main module's base.
inline constexpr uint64_t kSiteOptOpen = 0x1006628;
inline constexpr uint64_t kSiteOptValue = 0xE81B3C;
inline constexpr uint64_t kSiteOptValueNames = 0x100FCE0;
inline constexpr uint64_t kSiteOptRowDrawn = 0x100B294;
inline constexpr uint64_t kSiteOptSliderText = 0x100F1B4;
inline constexpr uint64_t kSiteOptTextById = 0xEBA100;
inline constexpr uint64_t kSiteOptCommit = 0x10092A0;
inline constexpr uint64_t kSiteOptStore = 0x100B920;
inline constexpr uint64_t kSiteOptTabPrev = 0x100DE9C;
inline constexpr uint64_t kSiteOptTabNext = 0x100E084;
inline constexpr uint64_t kSiteOptListCap = 0x1012A60;
inline constexpr uint64_t kSiteOptBarList = 0x10132A4;
inline constexpr uint64_t kSiteOptBarState = 0x10132D0;
inline constexpr uint64_t kSiteOptBarIcons = 0x101334C;
inline constexpr uint64_t kSiteOptBarTitle = 0xEB1B40;

// The game's functions the page calls.
inline constexpr uint64_t kFnSetText = 0xF35F20;
inline constexpr uint64_t kGameObjectSlot = 0x35618F0;
inline constexpr uint64_t kFnLayout = 0x9132FC;
inline constexpr uint64_t kFnElementIndex = 0xA72644;
inline constexpr uint64_t kFnRebuild[3] = {0x10070E0, 0x1007380, 0x1008728};
inline constexpr uint64_t kFnBarChild = 0xA6F92C;
inline constexpr uint64_t kFnChildProperty = 0xA7C05C;

inline constexpr uint8_t kFirstOptionId = 37;
inline constexpr uint8_t kSentinelId = 50;
inline constexpr uint16_t kFirstTextId = 801;

void options_install(uint64_t base, play::GameHost* host);
void options_frame();

void write_records(int tab);
void store_to_vector();
int change_tab(Ctx* ctx, int direction);
uint64_t text_pane(Ctx* ctx, uint64_t row_pane);

namespace detail {
// The page's state as tests see it.
struct OptionsView {
  bool active;
  int tab;
  uint64_t page;
  bool capturing;
  std::string pending_key;
};
OptionsView options_view();
int options_value(int tab, int row);
int options_committed(int tab, int row);
void options_set_value(int tab, int row, int value);
// The output devices the page listed at its last opening.
std::vector<std::string> options_devices();
void options_set_devices(const std::vector<std::string>& names);
// The description hook, for its benchmark.
int hook_text_by_id(Ctx* ctx, uint64_t site, void* user);
// Forgets the records, page and values (a new fake page).
void options_reset();

// What the page takes from outside; tests put in their own, null goes back
// to the runtime's.
struct OptionsEnv {
  std::vector<std::string> (*devices)();
  int (*display_count)();
  bool (*display_name)(int index, char* buffer, int size);
};
void set_options_env(const OptionsEnv* env);
}  // namespace detail

}  // namespace zolt::games::brv
