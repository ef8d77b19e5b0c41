// The in-game settings panel: the overlay's "Settings" panel, drawn with
// Dear ImGui on the overlay's thread. It edits a copy of play mode's
// settings and hands whole copies back through UiHost; play mode applies
// and saves them at its next frame boundary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "play/hosts.h"
#include "play/settings.h"

namespace zolt::audio {
struct OutputDevice;
}

namespace zolt::play {

struct Page {
  bool loaded = false;
  bool dirty = false;
  Settings edit;
  Ctx shown_context = Ctx::play;
  int32_t capture_row = -1;
  bool link_vertical = true;
  bool switch_texts_ready = false;
  char output_text[kActCount][128] = {};
  std::string output_error[kActCount];
  bool aspect_custom = false;
  bool capturing_fps_key = false;
  bool capturing_quit_key = false;
  std::string notice;
  bool notice_warning = false;
  std::vector<std::string> monitors;
  std::vector<std::string> audio_devices;
  bool audio_devices_loaded = false;
};

// One frame of the whole panel, on the page that lives until exit.
void draw_settings_page(UiHost& host);
// Normalises the working copy and hands it to play mode.
void apply_now(UiHost& host, Page& page);
void set_notice(Page& page, const std::string& text, bool warning);
// 0 windowed, 1 borderless, 2 exclusive; 0 for any other text.
int window_mode_index(const std::string& mode);

void controls_page(UiHost& host, const LiveStatus& status, Page& page);
// The other bindings with this one's context, input and trigger.
std::vector<int> conflicts_of(const Page& page, int index);

void load_audio_devices(Page& page);
void draw_about_page(const std::string& settings_path);
void path_row(const char* label, const std::string& path, const char* note);
// Lexically normal absolute form; empty stays empty, a failure gives the input.
std::string absolute(const std::string& path);
// False for an empty path and for one that is not there; never throws.
bool exists(const std::string& path);
bool fastboot_ui(FastbootSettings& settings);

// The list of displays the Monitor row offers. SDL's display calls run on
// the game thread only, so that thread refreshes the list when it pumps
// events (at most every 2 s while the page asks for it); the page reads
// copies.
void display_list_refresh();
std::vector<std::string> display_list();

namespace detail {

// One frame on a page of the caller's (`menu_edits_seen`: the count of
// game-menu edits last taken over).
void draw_page(UiHost& host, Page& page, uint64_t* menu_edits_seen);

// The play table's three operations as the panel calls them; tests put
// their own in place of the table's.
struct GameOps {
  bool (*mouse_rows)(int slot, Settings& settings) = nullptr;
  bool (*game_options)(Settings& settings) = nullptr;
  bool (*quality_preset)(const char* id, DisplaySettings& display) = nullptr;
};
// Empty goes back to the table's.
void set_game_ops(const GameOps& ops);
// Replaces the flags the play table gives; negative goes back to the table.
void set_game_flags_override(int64_t flags);

// Host facts, for tests to answer in the platform's place; a null field
// keeps the real answer.
struct PageFacts {
  bool (*steam_deck)() = nullptr;
  bool (*metalfx_available)() = nullptr;
  const char* (*metalfx_why)() = nullptr;
  std::vector<audio::OutputDevice> (*output_devices)() = nullptr;
  uint64_t (*menu_edits)() = nullptr;
};
void set_page_facts(const PageFacts& facts);

// Called after every widget the page draws with its label (and a combo's
// preview or a row's text as `value`, else null), while the item is the
// last one, and with "##tooltip" for each tooltip shown; tests find
// widgets and read what they show through it.
using ItemSink = void (*)(const char* label, const char* value);
void set_item_sink(ItemSink sink);

}  // namespace detail
}  // namespace zolt::play
