/*
 * Describes the game to the runtime in three layers: data_info holds the identity, core_info
 * copies it and adds title defaults, probes and polling sleeps, and registered_info copies that
 * and adds the play table. Each layer is a static built on first use, so the addresses handed out
 * stay valid. The play table's callbacks fan out to the separate patches for install, removal,
 * settings changes and frames, while status_all joins their status texts in one buffer.
 */
#include "games/brv/descriptor.h"

#include <atomic>
#include <cstring>

#include "core/config.h"
#include "games/brv/aim.h"
#include "games/brv/brv_craft.h"
#include "games/brv/brv_menu.h"
#include "games/brv/brv_options.h"
#include "games/brv/brv_quality.h"
#include "games/brv/brv_render.h"
#include "games/brv/brv_sort.h"
#include "games/brv/brv_taa.h"
#include "games/brv/brv_title.h"
#include "games/brv/defaults.h"
#include "games/brv/jump.h"
#include "games/brv/linkplay.h"
#include "games/brv/play_patches.h"
#include "games/brv/save_repair.h"
#include "play/game_tables.h"
#include "play/settings.h"
#include "services/profile.h"
#include "tt/probes.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

constexpr uint64_t kPollSleepNs = 1000000;
constexpr int64_t kSaveBytes = 64ll << 20;

// Every row uses the same 1 ms sleep. core_info takes the count with sizeof, so a new row needs no
// second edit.
constexpr game::PollSleep kPollSleeps[] = {
    {0x5AAE44, kPollSleepNs}, {0x5ABC00, kPollSleepNs}, {0x5AC350, kPollSleepNs}, {0x5AC9FC, kPollSleepNs},
    {0x5ACA6C, kPollSleepNs}, {0x5AD21C, kPollSleepNs}, {0x231580, kPollSleepNs}, {0x545328, kPollSleepNs},
    {0x545408, kPollSleepNs}, {0x583384, kPollSleepNs},
};

// The defaults_rev line has to agree with the revision in kControlsDefaults, both 5 now. A changed
// default or binding belongs here and in a row of kChanges or kAdditions under a new revision.
constexpr const char* kDefaultsText =
    "\n"
    "[meta]\n"
    "defaults_rev = 5\n"
    "\n"
    "[display]\n"
    "render_scale = auto\n"
    "fps_limit = auto\n"
    "\n"
    "[bindings.all]\n"
    "W = move_forward\n"
    "S = move_back\n"
    "A = move_left\n"
    "D = move_right\n"
    "Up = look_up\n"
    "Down = look_down\n"
    "Left = look_left\n"
    "Right = look_right\n"
    "E = btn_a\n"
    "Return = btn_a\n"
    "Keypad Enter = btn_a\n"
    "Mouse1 = btn_zr\n"
    "Mouse3 = btn_zl\n"
    "Space = btn_r\n"
    "Left Shift = btn_b\n"
    "Backspace = btn_b\n"
    "Tab = btn_x\n"
    "F = btn_y\n"
    "Q = btn_l\n"
    "Left Ctrl = btn_lstick\n"
    "V = btn_rstick\n"
    "Escape = btn_plus\n"
    "C = btn_minus\n"
    "1 = dpad_up\n"
    "2 = dpad_down\n"
    "3 = dpad_left\n"
    "4 = dpad_right\n"
    "\n"
    "[bindings.play]\n"
    "Mouse2 = mouse_mode\n"
    "\n"
    "[bindings.menu]\n"
    "Mouse3 = btn_b\n"
    "WheelUp = dpad_up\n"
    "WheelDown = dpad_down\n";

// These four inputs also stand in the text above: Mouse2 under [bindings.play], the other three
// under [bindings.menu]. The first number is the revision that brought the row, the second its
// binding context.
constexpr DefaultsAddition kAdditions[] = {
    {5, 1, "Mouse2", 45},
    {4, 4, "Mouse3", 34},
    {4, 4, "WheelUp", 19},
    {4, 4, "WheelDown", 20},
};

// The new value of each row equals the value in the text's [display] section; the old one is what
// the default was before that revision.
constexpr DefaultsChange kChanges[] = {
    {2, "display", "render_scale", "100", "auto"},
    {3, "display", "fps_limit", "60", "auto"},
};

// The counts 4 and 2 are written by hand and must follow the arrays. game_defaults_record loops up
// to them, so a count too high reads past the end and one too low drops rows.
constexpr ControlsDefaults kControlsDefaults = {kDefaultsText, 5, kAdditions, 4, kChanges, 2};

// Fallbacks are kept as text whatever the type, such as "250" for an int.
constexpr ConfigKey kConfigKeys[] = {
    {"link_interact_everywhere", "bool", "false"},
    {"link_story_coop", "bool", "false"},
    {"taller_fov", "bool", "true"},
    {"render_override", "bool", "true"},
    {"scene_viewport_fix", "bool", "true"},
    {"target_fix", "text", "screen"},
    {"frame_time_fix", "bool", "true"},
    {"event_hold", "bool", "true"},
    {"event_hold_ms", "int", "1500"},
    {"mouse_camera", "bool", "true"},
    {"game_frame_limit", "bool", "false"},
    {"camera_every_frame", "bool", "true"},
    {"camera_grace_ms", "int", "250"},
    {"camera_aim", "bool", "true"},
    {"camera_aim_reach", "int", "2"},
    {"jump_momentum", "bool", "true"},
    {"jump_momentum_strength", "real", "1.0"},
    {"quality_preset", "text", "switch2"},
    {"fog_strength", "real", "1.0"},
    {"quality_probe", "bool", "false"},
    {"lod_distance", "real", "1.0"},
    {"game_taa", "int", "0"},
    {"title_quit", "bool", "true"},
    {"kbm_icons", "bool", "true"},
    {"options_menu", "bool", "true"},
    {"menu_mouse", "bool", "true"},
    {"menu_log", "int", "1"},
    {"menu_in_game", "bool", "true"},
    {"menu_in_game_ignore", "text", ""},
    {"menu_key_guides", "text", "881468973=btn_minus"},
    {"inventory_sort", "bool", "true"},
    {"inventory_autosort", "bool", "false"},
    {"craft_search", "bool", "true"},
    {"uuid_repair", "bool", "true"},
};

void title_defaults(services::TitleProfile& p) {
  const game::GameDescriptor& d = data_info();
  p.program_id = d.title_id;
  p.name = d.title;
  p.display_version = d.version;
  p.supported_languages = d.supported_languages;
  p.account_save_size = kSaveBytes;
  p.account_save_journal = kSaveBytes;
  p.device_save_size = kSaveBytes;
  p.device_save_journal = kSaveBytes;
  p.main_thread_stack = 1ull << 20;
  p.main_thread_priority = 44;
  p.main_thread_core = 0;
  p.firmware = "20.5.0";
  p.nickname = "Player";
  p.account_nickname = "Player";
  // Both words are constants, so the profile gets the same uid on every run.
  p.uid[0] = 1;
  p.uid[1] = 0x7e3a91c45b20d6f8ull;
}

const detail::StatusParts kStatusParts = {play_status_text, menu_status_text, quality_status_text, taa_status_text};
// Points at the table status_all reads; set_status_parts can swap it.
std::atomic<const detail::StatusParts*> g_status{&kStatusParts};

const game::GamePlay& play_table() {
  static const game::GamePlay table = [] {
    game::GamePlay t{};
    t.flags = kPlayFlags;
    t.frame_update_site = kFrameUpdateSite;
    // The menu layer joins with its patch.
    t.install_render = play_install_render;
    t.install = install_all;
    t.remove = remove_all;
    t.settings_changed = settings_changed_all;
    t.frame = frame_all;
    t.display_live = play_display_live;
    t.status_text = status_all;
    t.menu_frame = menu_frame;
    t.menu_in_game = menu_in_game;
    t.menu_active = menu_active;
    t.menu_over_value = menu_over_value;
    t.quality_preset = quality_preset;
    return t;
  }();
  return table;
}

}  // namespace

const game::GameDescriptor& data_info() {
  static const game::GameDescriptor identity = [] {
    game::GameDescriptor d{};
    d.short_name = "brv";
    d.title = "Tovanel Brenvia";
    d.product_name = "Korvane";
    d.short_title = "Brenvia";
    d.title_id = 0x0100C0DE5EED0000ull;
    d.version = "2.0.1";
    d.guest_base = 0x7100000000ull;
    d.supported_languages = 0x1FFFF;
    d.newer_console = 1;
    d.game_executable = "brv.exe";
    d.setup_executable = "brv_setup.exe";
    d.launcher_settings_file = "brv_launcher.ini";
    d.settings_file = "brv.ini";
    d.shader_cache_file = "shader_cache.brvshc";
    d.product_folder = "Korvane";
    d.min_romfs_files = 36;
    d.min_romfs_bytes = 7246052773ull;
    // game_defaults_record needs only controls_defaults. If it called data_info, this initialiser
    // would re-enter itself, which is undefined for a function's static.
    d.defaults = &game_defaults_record();
    return d;
  }();
  return identity;
}

const game::GameDescriptor& core_info() {
  static const game::GameDescriptor core = [] {
    // A copy, so the fields added below do not show up in data_info's record.
    game::GameDescriptor d = data_info();
    d.title_defaults = title_defaults;
    d.probes = tt::brv::brv_game_probes();
    d.poll_sleeps = kPollSleeps;
    d.poll_sleep_count = sizeof(kPollSleeps) / sizeof(kPollSleeps[0]);
    return d;
  }();
  return core;
}

const game::GameDescriptor& registered_info() {
  static const game::GameDescriptor full = [] {
    game::GameDescriptor d = core_info();
    d.play = &play_table();
    return d;
  }();
  return full;
}

const ControlsDefaults& controls_defaults() { return kControlsDefaults; }

const ConfigKey* config_keys(size_t* count) {
  if (count) *count = sizeof(kConfigKeys) / sizeof(kConfigKeys[0]);
  return kConfigKeys;
}

// menu_install comes before title_install, whose hook hands the quit guide's layout to the menu.
// The two link settings are read here and passed as plain values, so linkplay_install sees them as
// they are at install time.
void install_all(uint64_t base, play::GameHost* host, const play::Settings& settings) {
  save_uuid_repair();
  play_install(base, host, settings);
  menu_install(base);
  quality_install(base, settings);
  taa_install(base);
  jump_install(base);
  aim_install(base);
  options_install(base, host);
  title_install(base, host);
  sort_install(base);
  craft_install(base);
  linkplay_install(base, setting(keys::kBrvLinkInteractEverywhere),
                   setting(keys::kBrvLinkStoryCoop));
}

// Undoes these five patches in the reverse of their install order, play last. The title's hooks
// are not among them: they stay for the process.
void remove_all() {
  linkplay_remove();
  taa_remove();
  quality_remove();
  menu_remove();
  play_remove();
}

void settings_changed_all(const play::Settings& settings) {
  play_settings_changed(settings);
  render_settings_changed(settings.display);
  quality_settings_changed(settings);
}

// Only play_frame is told whether play is active; the other four run either way, so title_frame
// keeps tracking buttons between presses.
void frame_all(bool active, double dt, play::GameFrame* frame) {
  linkplay_frame();
  quality_frame();
  play_frame(active, dt, frame);
  title_frame();
  options_frame();
}

void status_all(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // Loaded once, so the whole text comes from one table even if set_status_parts swaps it
  // meanwhile.
  const detail::StatusParts& parts = *g_status.load(std::memory_order_acquire);
  buffer[0] = 0;
  if (parts.play) parts.play(buffer, size);
  // The last byte is forced to zero after each part, so strlen stays inside the buffer even if a
  // part fills it without a terminator.
  buffer[size - 1] = 0;
  size_t len = std::strlen(buffer);
  for (auto part : {parts.menu, parts.quality}) {
    // Needs room for one character and the terminator. The part is written straight after the text
    // so far, with no separator: with size 8 and "abc" present, it gets 5 bytes from offset 3.
    if (part && len + 1 < size) {
      part(buffer + len, size - len);
      buffer[size - 1] = 0;
      len = std::strlen(buffer);
    }
  }
  // One byte more than above, for the space. With size 8 and "abc" present, the space goes to
  // offset 3 and the part gets the 4 bytes from offset 4.
  if (parts.taa && len + 2 < size) {
    buffer[len] = ' ';
    buffer[len + 1] = 0;
    parts.taa(buffer + len + 1, size - len - 1);
    buffer[size - 1] = 0;
  }
}

namespace detail {
// Null brings back the built-in parts. Only the pointer is kept, so a caller's table must outlive
// its use.
void set_status_parts(const StatusParts* parts) { g_status.store(parts ? parts : &kStatusParts); }
}  // namespace detail

}  // namespace zolt::games::brv

void zolt_register_game_brv() { zolt::game::set_current(&zolt::games::brv::registered_info()); }
