// What kind of machine the game runs on (handheld PC, Steam Deck, Wine),
// each answered once per process, and Steam's on-screen keyboard, opened
// and closed by handing steam:// URLs to Steam on a worker thread.
#pragma once

#include <string>

namespace zolt {

bool host_is_handheld();
bool host_is_steam_deck();
bool host_is_wine();
bool host_steam_keyboard_wanted();
// Negative values count as 0.
void host_steam_keyboard_open(int x, int y, int width, int height);
void host_steam_keyboard_close();

namespace detail {

// First line of the board's DMI field, trimmed and lower-cased; empty when
// it cannot be read. Under Wine through the Z: drive, elsewhere natively.
std::string smbios(const char* field);
// The variable's value, trimmed and lower-cased, when 1 to 63 characters long.
std::string env_lower(const char* name);
// Folder of the native DMI fields (by default the host layer's board-facts
// folder), for tests.
void set_dmi_root(const std::string& folder);

// 1 on, 0 off, -1 automatic.
int parse_switch(const std::string& text);

struct HostAnswer {
  bool yes = false;
  std::string reason;
};
HostAnswer decide_handheld(const std::string& setting, const std::string& steam_deck_env, const std::string& name,
                           const std::string& family);
HostAnswer decide_steam_keyboard(const std::string& setting, bool wine, bool steam_deck, const std::string& gamepad_ui,
                                 const std::string& steam_os);

// Queues a URL for the worker, which hands URLs on in order.
void steam_url_queue(const std::string& url);

}  // namespace detail
}  // namespace zolt
