// The Audio, Game and About pages of the settings panel, and the display
// list the Monitor row reads.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "audio/sink.h"
#include "core/game.h"
#include "core/keys.h"
#include "core/log.h"
#include "play/keys.h"
#include "play/settings_page_impl.h"
#include "services/profile.h"
#include "win/module.h"
#include "window/platform.h"

#ifndef BRV_RUNTIME_COMMIT
// Used when the build does not pass a commit in.
#define BRV_RUNTIME_COMMIT "unknown"
#endif

namespace zolt::play {

namespace {

// mu guards the other fields. `ever` marks the first fill, so refreshed_ms has no meaning before
// it is set.
struct DisplayList {
  std::mutex mu;
  std::vector<std::string> names;
  uint64_t refreshed_ms = 0;
  bool ever = false;
};
// Allocated once and not deleted, so no destructor at exit can take the mutex away from a thread
// still using it.
DisplayList& displays() {
  static DisplayList* const d = new DisplayList;
  return *d;
}
// Raised by display_list() and lowered after a refresh, so the display queries stop when nobody
// reads the list.
std::atomic<bool> g_displays_wanted{false};

// The steady clock keeps the refresh interval independent of changes to the system time.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// The lock is held to check the age and again to store the result, but not during the platform
// queries, so a page copying the list does not wait for them.
void display_list_refresh() {
  if (!g_displays_wanted.load(std::memory_order_relaxed)) return;
  DisplayList& d = displays();
  const uint64_t now = now_ms();
  {
    std::lock_guard hold(d.mu);
    // Leaves the request raised, so a later call serves it: after a refresh at 10000, a call at
    // 11500 returns here and one at 12000 goes on.
    if (d.ever && now - d.refreshed_ms < 2000) return;
  }
  std::vector<std::string> names;
  const int count = platform::display_count();
  // Display numbers start at 1 here; 0 in the monitor setting means the default display.
  for (int i = 1; i <= count; ++i) {
    char buffer[192];
    if (platform::display_name(i, buffer, sizeof buffer)) names.emplace_back(buffer);
  }
  std::lock_guard hold(d.mu);
  d.names = std::move(names);
  d.refreshed_ms = now;
  d.ever = true;
  // A page that is still open raises this again at its next read.
  g_displays_wanted.store(false, std::memory_order_relaxed);
}

// Asks for a refresh and returns what the last one stored, so the list is empty until the first
// refresh has run.
std::vector<std::string> display_list() {
  g_displays_wanted.store(true, std::memory_order_relaxed);
  DisplayList& d = displays();
  std::lock_guard hold(d.mu);
  return d.names;
}

namespace page {

void audio_page(Page& page) {
  Settings& e = page.edit;
  section("Volume");
  // The slider works in percent and the setting is a fraction: 0.8 shows as 80, and 55 is stored
  // as 0.55. The clamp below is needed because ImGui accepts typed values outside a slider's
  // range.
  float volume = static_cast<float>(e.volume * 100);
  if (ImGui::SliderFloat("Master volume", &volume, 0, 100, "%.0f%%")) {
    e.volume = std::clamp(volume, 0.0f, 100.0f) / 100.0;
    page.dirty = true;
  }
  mark("Master volume");
  tip("The volume of everything the game plays, applied as a gain in the audio output. [audio] volume in the ini or "
      "ZOLT_AUDIO_VOLUME wins at the start.");
  if (ImGui::Checkbox("Mute when the window is not in focus", &e.mute_unfocused)) page.dirty = true;
  mark("Mute when the window is not in focus");

  section("Output");
  // Loaded once and kept, so a device plugged in later shows up after the refresh button is
  // pressed.
  if (!page.audio_devices_loaded) load_audio_devices(page);
  const bool is_default = e.audio_device.empty() || e.audio_device == "default";
  // May point into e.audio_device, which the rows below can replace, so it is used again only in
  // the branch where the combo is closed.
  const char* preview = is_default ? "System default" : e.audio_device.c_str();
  if (ImGui::BeginCombo("Output device", preview)) {
    // The second test lets an empty stored name be replaced by "default" when this row is clicked,
    // although it is already shown as selected.
    if (ImGui::Selectable("System default", is_default) && e.audio_device != "default") {
      e.audio_device = "default";
      page.dirty = true;
    }
    mark("System default");
    for (size_t i = 0; i < page.audio_devices.size(); ++i) {
      const std::string& name = page.audio_devices[i];
      // Devices can share a name; the index keeps their ImGui ids apart.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(name.c_str(), name == e.audio_device) && name != e.audio_device) {
        e.audio_device = name;
        page.dirty = true;
      }
      mark(name.c_str());
      ImGui::PopID();
    }
    ImGui::EndCombo();
  } else {
    mark("Output device", preview);
    tip("Where the sound plays. The game opens its audio device once, so a new choice takes effect at the next start. "
        "[audio] device in the ini wins over this.");
  }
  restart_marker();
  if (ImGui::Button("Refresh the device list")) load_audio_devices(page);
  mark("Refresh the device list");
  ImGui::SameLine();
  char count[32];
  std::snprintf(count, sizeof count, "%d devices", static_cast<int>(page.audio_devices.size()));
  ImGui::TextDisabled("%s", count);
  mark("##device_count", count);
  // The stored name is reported but not changed, so the choice survives while its device is
  // unplugged.
  if (!is_default &&
      std::find(page.audio_devices.begin(), page.audio_devices.end(), e.audio_device) == page.audio_devices.end())
  {
    ImGui::TextColored(kOrange, "'%s' is not connected: the system default is used.", e.audio_device.c_str());
    mark("##not_connected", e.audio_device.c_str());
  }
}

// Both parts are separate statements, so a change in the first does not stop the second from being
// drawn.
void game_page(Page& page) {
  const detail::GameOps& ops = game_ops();
  if (ops.game_options && ops.game_options(page.edit)) page.dirty = true;
  if (fastboot_ui(page.edit.fastboot)) page.dirty = true;
}

}  // namespace page

using namespace page;

// Devices without a name are skipped because the setting identifies a device by name. The loaded
// flag is set even for an empty result, otherwise audio_page would query the devices every frame.
void load_audio_devices(Page& page) {
  page.audio_devices.clear();
  for (const audio::OutputDevice& d : output_devices())
    if (!d.name.empty()) page.audio_devices.push_back(d.name);
  page.audio_devices_loaded = true;
}

// Results are gathered with |= so that every widget is drawn; a chain of || would stop drawing at
// the first change.
bool fastboot_ui(FastbootSettings& s) {
  bool changed = false;
  section("Start-up and menus");
  changed |= ImGui::Checkbox("Skip the opening cutscene of a new game", &s.skip_intro);
  mark("Skip the opening cutscene of a new game");
  tip("A new game starts right after the game's own opening scene, in the same state the full cutscene leaves. Other "
      "cutscenes play as usual.");
  changed |= ImGui::Checkbox("Skip the title intro movie", &s.skip_boot_logos);
  mark("Skip the title intro movie");
  tip("The title screen comes up at once instead of after the 14 second logo movie.");
  changed |= ImGui::Checkbox("Faster menus", &s.fast_menus);
  mark("Faster menus");
  tip("The title, main menu, save slots and options run their animations, fades and waits faster. Movies and the game "
      "itself keep their speed.");
  // Hiding the slider leaves menu_speed as it was, so switching the option back on restores the
  // earlier speed.
  if (s.fast_menus) {
    changed |= ImGui::SliderInt("Menu speed", &s.menu_speed, 1, 4, "%dx");
    mark("Menu speed");
  }
  return changed;
}

std::string absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  // Works on the text alone, so links are not resolved and the path need not exist. "." in
  // /games/a becomes /games/a/ and then loses its last separator, while a bare root is kept whole.
  std::filesystem::path n = p.lexically_normal();
  // "dir/." normalises to "dir/": shown without the trailing separator.
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n.string();
}

bool exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // A query that fails outright counts as absent, but a path that is there with an undeterminable
  // type counts as present.
  return std::filesystem::status_known(st) && st.type() != std::filesystem::file_type::not_found;
}

// A read-only input box lets the path be selected and copied. It shows at most 1023 characters,
// and the pushed label keeps the rows' identical "##path" ids apart.
void path_row(const char* label, const std::string& path, const char* note) {
  ImGui::TextUnformatted(label);
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, "%s", path.c_str());
  ImGui::PushID(label);
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##path", buffer, sizeof buffer, ImGuiInputTextFlags_ReadOnly);
  mark(label, buffer);
  ImGui::PopID();
  if (note && *note) ImGui::TextDisabled("%s", note);
}

namespace {

// The first source that gives a value wins: the setting, then an environment variable, then the
// default folders. A short name of abc reads ABC_EXEFS. The last fallback, game/exefs, is returned
// without checking that it exists.
std::string exefs_path(const game::GameDescriptor& g) {
  std::string p = setting(keys::kFsExefs, "");
  if (p.empty() && g.short_name && *g.short_name) {
    std::string var = g.short_name;
    // std::toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    var += "_EXEFS";
    if (const char* v = std::getenv(var.c_str()); v && *v) p = v;
  }
  if (p.empty()) p = exists("exefs/main") ? "exefs" : "game/exefs";
  return absolute(p);
}

// A configured folder is returned unchecked. Otherwise a folder counts only if it holds
// results.tsv, and the working folder is tried before the executable's.
std::string shader_cache_path() {
  const std::string set = setting(keys::kNvnShaderCache);
  if (!set.empty()) return absolute(set);
  if (exists("./shader_cache/spirv/results.tsv")) return absolute("./shader_cache/spirv");
  char exe[2048];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // The call returns 0 on failure and the buffer size, 2048, when the path was cut off, so 1..2047
  // means a complete path.
  if (n >= 1 && n <= 2047) {
    const std::string folder = std::filesystem::path(std::string(exe, n)).parent_path().string();
    if (!folder.empty() && exists(folder + "/shader_cache/spirv/results.tsv"))
      return absolute(folder + "/shader_cache/spirv");
  }
  return "not found";
}

// The log the runtime has open; the setting only when none is.
std::string log_file() {
  const char* open = log_path();
  if (open && *open) return open;
  return setting(keys::kLogPath);
}

}  // namespace

void draw_about_page(const std::string& settings_path) {
  const game::GameDescriptor& g = game::info();
  section("Build");
  // product_name must be non-empty to be used, while title is taken whenever it is not null.
  const char* name = g.product_name && *g.product_name ? g.product_name : g.title ? g.title : "zolt";
  ImGui::Text("%s", name);
  mark("##name", name);
  const char* version = g.version ? g.version : "?";
  ImGui::Text("Game version %s", version);
  mark("##version", version);
  ImGui::Text("Runtime commit %s", BRV_RUNTIME_COMMIT);
  // This is when this source file was compiled, so a build that reuses its object keeps the older
  // time.
  ImGui::Text("Built %s %s", __DATE__, __TIME__);
  section("Folders and files in use");
  path_row("Working folder", absolute("."), nullptr);
  path_row("Settings (controls)", absolute(settings_path), "Written by Apply and save.");
  if (g.settings_file && *g.settings_file)
    path_row("Game ini", absolute(g.settings_file),
             "Runtime options ([fs], [nvn], [audio] ...); docs/CONFIG.md lists the keys.");
  path_row("Log", absolute(log_file()), nullptr);
  path_row("RomFS", absolute(services::romfs_dir()), "[fs] romfs");
  path_row("ExeFS", exefs_path(g), "[fs] exefs; --exefs on the command line wins.");
  path_row("Save data", absolute(services::save_dir()), "[fs] save_dir");
  const std::string cache = shader_cache_path();
  // "not found" is a message, and absolute() would turn it into a path below the working folder.
  path_row("Shader cache", cache == "not found" ? cache : absolute(cache), "[nvn] shader_cache");
  path_row("Pipeline cache", absolute(setting(keys::kNvnPipelineCache)),
           "[nvn] pipeline_cache; the pipeline keys sit beside it.");
  if (g.shader_cache_file && *g.shader_cache_file)
    path_row("Shader pack", absolute(g.shader_cache_file), "Made by the setup tool.");
}

}  // namespace zolt::play
