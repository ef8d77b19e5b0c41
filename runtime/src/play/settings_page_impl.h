// What the settings page's files share: colours, row helpers, the game's
// operations and host facts, and the capture steps the panel frame runs.
#pragma once

#include <imgui.h>

#include <string>

#include "play/settings_page.h"

namespace zolt::play::page {

inline const ImVec4 kYellow{1.0f, 0.85f, 0.3f, 1.0f};
inline const ImVec4 kOrange{1.0f, 0.65f, 0.25f, 1.0f};
inline const ImVec4 kInfo{0.6f, 0.9f, 0.6f, 1.0f};
inline const ImVec4 kSteamDeck{0.45f, 0.85f, 1.0f, 1.0f};
inline const ImVec4 kPressed{0.2f, 0.6f, 0.3f, 1.0f};
inline const ImVec4 kReleased{0.25f, 0.25f, 0.28f, 1.0f};
inline const ImVec4 kRed{1.0f, 0.35f, 0.35f, 1.0f};
inline const ImVec4 kConflict{0.65f, 0.38f, 0.10f, 1.0f};

// The last item, for the tests' widget finder.
void mark(const char* label, const char* value = nullptr);
// The tooltip of the last item, shown also while it is disabled.
void tip(const char* text);
// The orange "restart" word after the last item, with its tooltip.
void restart_marker();
// A titled separator.
void section(const char* title);
// One combo over `names`; true when another choice was taken.
bool combo(const char* label, int* current, const char* const* names, int count);

uint64_t game_flags();
const detail::GameOps& game_ops();
bool steam_deck();
bool metalfx_available();
const char* metalfx_why();
std::vector<audio::OutputDevice> output_devices();

// Output texts from the working copy, errors cleared.
void refill_outputs(Page& page);
// The five live frame-rate counter fields of `edit` from a fresh copy.
void refresh_fps_block(UiHost& host, Page& page);
// Ends a binding or quit-key capture that runs.
void cancel_binding_capture(UiHost& host, Page& page);

// Step 2 of the panel frame: acts on a captured input or a cancel.
void take_capture_result(UiHost& host, Page& page);
void start_fps_key_capture(UiHost& host, Page& page);

void display_page(UiHost& host, const LiveStatus& status, Page& page);
void graphics_page(Page& page);
void audio_page(Page& page);
void game_page(Page& page);

}  // namespace zolt::play::page
