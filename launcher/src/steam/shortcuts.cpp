/*
 * Adds, removes and counts the game's and the launcher's entries in Steam's shortcuts.vdf, one
 * list per numbered account folder, along with their artwork in config/grid. steam_add and
 * steam_remove refuse while Steam runs, then collect the account folders and one ShortcutTarget
 * and hand each account to add_to_user or remove_from_user. Those read the whole list, change it
 * in memory, see that a backup exists and replace the file. The target's quoted path and name tie
 * the steps together: they identify our entry and yield the app id that names the artwork files.
 * The mutable state shared between calls is the running probe, guarded by a mutex.
 */
#include "steam/shortcuts.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "platform/platform.h"
#include "steam/artwork.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

std::mutex probe_lock;
std::function<bool()> running_probe;

bool steam_running() {
  std::function<bool()> probe;
  {
    // The probe is copied under the lock and called after its release, so a slow probe holds
    // nobody up and one that calls set_steam_running_probe cannot deadlock.
    std::lock_guard guard(probe_lock);
    probe = running_probe;
  }
  return probe ? probe() : is_process_running(platform::steam_process_name());
}

// Steam's names follow the channel only when it is exactly "testing".
bool testing_channel(std::string_view channel) { return channel == "testing"; }

// Inside an AppImage the running binary sits in a temporary mount whose path changes between
// starts, so a shortcut to it would soon point nowhere. The APPIMAGE variable names the AppImage
// file itself; it counts only when it is set, not empty and names a file.
std::optional<fs::path> own_executable() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage && is_file(appimage)) {
    return fs::path(appimage);
  }
  return host_facts().exe_path;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Keys match without regard to ASCII case, values of another kind under the same key are passed
// over, and null means no such text. The pointer leads into `list` and lasts only as long as the
// list is not changed.
const VdfEntry* first_text(const VdfList& list, std::string_view key) {
  for (const VdfEntry& e : list) {
    if (e.kind == VdfEntry::Kind::text && ascii_iequals(e.key, key)) return &e;
  }
  return nullptr;
}

// The id is written in decimal with the suffix right behind it: id 3000000000 and "p.png" give
// "3000000000p.png".
fs::path artwork_path(const fs::path& grid, std::uint32_t app_id, const ArtworkFile& file) {
  return grid / (std::to_string(app_id) + std::string(file.suffix));
}

// One above the largest numeric key, so a gap is not filled: keys "0", "1" and "5" give "6", and a
// list without numeric keys gives "0". Keys that are not numbers or exceed 32 bits are ignored.
std::string next_key(const VdfList& shortcuts) {
  std::optional<std::uint64_t> largest;
  for (const VdfEntry& e : shortcuts) {
    const auto n = parse_unsigned(e.key);
    if (!n || *n > UINT32_MAX) continue;
    if (!largest || *n > *largest) largest = *n;
  }
  return largest ? std::to_string(*largest + 1) : "0";
}

// Made once and not overwritten: with a backup already there the call succeeds without copying, so
// the saved copy keeps the state before our first change. A missing list also counts as success.
Status backup_steam_list(const fs::path& config, const fs::path& list) {
  const fs::path backup = config / "shortcuts.vdf.korvane-backup";
  // An empty file holds no list of Steam's to keep.
  const auto meta = read_metadata(list);
  if (!meta || meta->size == 0 || entry_exists(backup)) return {};
  if (Status copied = launcher::copy_file(list, backup); !copied) {
    return fail("could not save a backup of Steam's shortcut list: " + copied.error());
  }
  return {};
}

// Puts one account's artwork and entry in place. The list is parsed before any image is written,
// so an unreadable list ends the call with no artwork left behind, and the list itself is replaced
// last, when the icon file its entry names is already there.
Status add_to_user(const fs::path& user, const ShortcutTarget& target) {
  const fs::path config = user / "config";
  const fs::path grid = config / "grid";
  if (Status made = create_dir_all(grid); !made) {
    return fail("could not create " + slash_path_text(grid) + ": " + made.error());
  }
  const fs::path list_path = config / "shortcuts.vdf";
  auto top = read_shortcuts_file(list_path);
  if (!top) return fail(top.error());
  const std::uint32_t id = steam_app_id(target);
  for (const ArtworkFile& file : kArtworkFiles) {
    if (Status written = write_file_replacing(artwork_path(grid, id, file), artwork_png(file.kind, target.testing));
        !written) {
      return written;
    }
  }
  // Index 4 must stay the icon's row in kArtworkFiles; reordering that table would make the entry
  // point to another image.
  const fs::path icon = artwork_path(grid, id, kArtworkFiles[4]);
  VdfEntry entry = shortcut_entry(target, id, icon);
  VdfList& shortcuts = shortcuts_map(*top);
  auto ours = std::find_if(shortcuts.begin(), shortcuts.end(),
                           [&](const VdfEntry& e) { return is_our_shortcut(e, target); });
  // An existing entry keeps its key and its place and only its fields are replaced, so adding
  // twice leaves one entry. Only a new entry needs a key, since shortcut_entry leaves it empty.
  if (ours != shortcuts.end()) {
    ours->list = std::move(entry.list);
  } else {
    entry.key = next_key(shortcuts);
    shortcuts.push_back(std::move(entry));
  }
  // This has to come before the write: afterwards the file on disk would already hold our entry. A
  // failed backup leaves the list as it was.
  if (Status saved = backup_steam_list(config, list_path); !saved) return saved;
  return write_file_replacing(list_path, write_vdf_list(*top));
}

// The result tells whether the list lost an entry; deleted artwork alone does not make it true.
Result<bool> remove_from_user(const fs::path& user, const ShortcutTarget& target) {
  const fs::path config = user / "config";
  const fs::path list_path = config / "shortcuts.vdf";
  auto top = read_shortcuts_file(list_path);
  if (!top) return fail(top.error());
  VdfList& shortcuts = shortcuts_map(*top);
  const std::size_t before = shortcuts.size();
  // Every matching entry goes, not just the first, and the size comparison below shows whether
  // there was one. An unchanged list is neither backed up nor rewritten.
  std::erase_if(shortcuts, [&](const VdfEntry& e) { return is_our_shortcut(e, target); });
  bool changed = false;
  if (shortcuts.size() != before) {
    if (Status saved = backup_steam_list(config, list_path); !saved) return fail(saved.error());
    if (Status written = write_file_replacing(list_path, write_vdf_list(*top)); !written) {
      return fail(written.error());
    }
    changed = true;
  }
  // Artwork the user replaced stays.
  const std::uint32_t id = steam_app_id(target);
  // Runs even when no entry matched, so images left without an entry are cleared too. A file is
  // deleted only if its bytes equal what artwork_png gives, which works because those images come
  // out the same each time.
  for (const ArtworkFile& file : kArtworkFiles) {
    const fs::path path = artwork_path(config / "grid", id, file);
    auto bytes = read_file(path);
    if (bytes && *bytes == artwork_png(file.kind, target.testing)) (void)remove_file(path);
  }
  return changed;
}

// Counts accounts, not entries: two matching entries in one list add 1. A list that cannot be read
// is skipped, so one damaged file does not cost the whole status. Without a target the answer is
// 0.
std::size_t count_steam_shortcut_accounts(const std::vector<fs::path>& users,
                                          const std::optional<ShortcutTarget>& target) {
  if (!target) return 0;
  std::size_t count = 0;
  for (const fs::path& user : users) {
    auto top = read_shortcuts_file(user / "config" / "shortcuts.vdf");
    if (!top) continue;
    const auto list = std::find_if(top->begin(), top->end(), [](const VdfEntry& e) {
      return e.kind == VdfEntry::Kind::list && ascii_iequals(e.key, "shortcuts");
    });
    if (list == top->end()) continue;
    if (std::any_of(list->list.begin(), list->list.end(),
                    [&](const VdfEntry& e) { return is_our_shortcut(e, *target); })) {
      ++count;
    }
  }
  return count;
}

}  // namespace

Result<SteamTarget> parse_steam_target(std::string_view text) {
  if (text == "launcher") return SteamTarget::launcher;
  if (text == "game") return SteamTarget::game;
  return fail("unknown Steam target \"" + std::string(text) + "\"");
}

std::string steam_shortcut_name(SteamTarget target, bool testing) {
  std::string name = target == SteamTarget::game ? "Korvane" : "Korvane Launcher";
  if (testing) name += " (Testing)";
  return name;
}

// The quotes are part of the stored values: is_our_shortcut compares them and steam_app_id hashes
// them, so changing the quoting would orphan the entries and artwork already made. An executable
// path without a parent gives a start folder of two bare quotes.
std::optional<ShortcutTarget> shortcut_target(SteamTarget target, bool testing) {
  const auto exe = own_executable();
  if (!exe) return std::nullopt;
  ShortcutTarget t;
  t.app_name = steam_shortcut_name(target, testing);
  t.exe = quoted(exe->string());
  t.start_dir = quoted(exe->has_parent_path() ? exe->parent_path().string() : std::string());
  t.launch_options = target == SteamTarget::game ? "--play" : "";
  t.testing = testing;
  return t;
}

// The CRC-32 of the quoted path followed directly by the name, with the top bit set: a CRC of
// 0x12345678 becomes 0x92345678. The same path and name give the same id each time, which is how
// removal finds the artwork again without reading the id from the list.
std::uint32_t steam_app_id(const ShortcutTarget& target) {
  const std::string bytes = target.exe + target.app_name;
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc) | 0x80000000u;
}

// Only folders that hold a "userdata" folder count. Without HOME there are none.
std::vector<fs::path> steam_roots() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  const fs::path h(home);
  const fs::path candidates[] = {
      h / ".local/share/Steam", h / ".steam/steam",
      h / ".var/app" / std::string(kSteamFlatpakId) / ".local/share/Steam",
      h / "Library/Application Support/Steam"};
  std::vector<fs::path> roots;
  std::set<fs::path> seen;
  for (const fs::path& c : candidates) {
    if (!is_dir(c / "userdata")) continue;
    // Two candidates can be one folder through a link, and each account would then be handled
    // twice. The resolved path decides, and the first candidate's own spelling is kept.
    if (!seen.insert(canonical_or_same(c)).second) continue;
    roots.push_back(c);
  }
  return roots;
}

// Account folders have names of digits only, and "0" is left out. They are sorted within each root
// while the roots keep their order. A folder that cannot be listed ends the loop for that root,
// keeping what was found so far.
std::vector<fs::path> steam_user_folders() {
  std::vector<fs::path> users;
  for (const fs::path& root : steam_roots()) {
    std::vector<fs::path> here;
    std::error_code ec;
    for (fs::directory_iterator it(root / "userdata", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const bool digits = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (digits && name != "0" && is_dir(it->path())) here.push_back(it->path());
    }
    std::sort(here.begin(), here.end());
    users.insert(users.end(), here.begin(), here.end());
  }
  return users;
}

// The reference points into `top`, so adding another entry to `top` afterwards can leave it
// dangling.
VdfList& shortcuts_map(VdfList& top) {
  for (VdfEntry& e : top) {
    if (e.kind == VdfEntry::Kind::list && ascii_iequals(e.key, "shortcuts")) return e.list;
  }
  top.push_back(VdfEntry::make_list("shortcuts"));
  return top.back().list;
}

// Name and executable must both match exactly, including case and quotes; only the field names are
// matched loosely. An entry made for another path or for the other channel is therefore not ours.
bool is_our_shortcut(const VdfEntry& entry, const ShortcutTarget& target) {
  if (entry.kind != VdfEntry::Kind::list) return false;
  const VdfEntry* name = first_text(entry.list, "AppName");
  const VdfEntry* exe = first_text(entry.list, "Exe");
  return name && exe && name->text == target.app_name && exe->text == target.exe;
}

// The key stays empty here because it depends on the list the entry goes into; add_to_user sets
// it. The icon is stored as a path, so the image file has to stay in the grid folder.
VdfEntry shortcut_entry(const ShortcutTarget& target, std::uint32_t app_id, const fs::path& icon) {
  using E = VdfEntry;
  return E::make_list("", {
      E::make_integer("appid", app_id),
      E::make_text("AppName", target.app_name),
      E::make_text("Exe", target.exe),
      E::make_text("StartDir", target.start_dir),
      E::make_text("icon", icon.string()),
      E::make_text("ShortcutPath", ""),
      E::make_text("LaunchOptions", target.launch_options),
      E::make_integer("IsHidden", 0),
      E::make_integer("AllowDesktopConfig", 1),
      E::make_integer("AllowOverlay", 1),
      E::make_integer("OpenVR", 0),
      E::make_integer("Devkit", 0),
      E::make_text("DevkitGameID", ""),
      E::make_integer("DevkitOverrideAppID", 0),
      E::make_integer("LastPlayTime", 0),
      E::make_text("FlatpakAppID", ""),
      E::make_list("tags"),
  });
}

void set_steam_running_probe(std::function<bool()> probe) {
  std::lock_guard guard(probe_lock);
  running_probe = std::move(probe);
}

// Steam is checked first because it writes its own list when it closes, which would overwrite an
// entry added meanwhile. The accounts are then handled in turn, and the first failure ends the
// loop and is returned.
Result<std::string> steam_add(SteamTarget which, bool testing) {
  if (steam_running()) {
    return fail(
        "Close Steam first (Steam, Exit), then press the button again. Steam only saves its shortcut list when it "
        "closes.");
  }
  const std::vector<fs::path> users = steam_user_folders();
  if (users.empty()) {
    return fail(
        "Steam was not found on this PC, or nobody has signed in to it yet. Start Steam once, sign in, close it, "
        "and try again.");
  }
  const auto target = shortcut_target(which, testing);
  if (!target) return fail("could not find this launcher's own path");
  for (const fs::path& user : users) {
    if (Status added = add_to_user(user, *target); !added) return fail(added.error());
  }
  return "Added \"" + target->app_name + "\" to Steam for " + std::to_string(users.size()) + " account" +
         (users.size() == 1 ? "" : "s") + ". Start Steam again to see it, with its artwork.";
}

// Finding nothing to remove is a success with its own message, both when no account exists and
// when no list held the entry.
Result<std::string> steam_remove(SteamTarget which, bool testing) {
  if (steam_running()) return fail("Close Steam first (Steam, Exit), then press the button again.");
  const auto target = shortcut_target(which, testing);
  if (!target) return fail("could not find this launcher's own path");
  const std::vector<fs::path> users = steam_user_folders();
  if (users.empty()) return std::string("It was not in Steam.");
  bool changed = false;
  for (const fs::path& user : users) {
    auto removed = remove_from_user(user, *target);
    if (!removed) return fail(removed.error());
    changed = changed || *removed;
  }
  if (!changed) return std::string("It was not in Steam.");
  return "Removed \"" + target->app_name + "\" from Steam. Start Steam again.";
}

ordered_json steam_status(bool testing) {
  const std::vector<fs::path> users = steam_user_folders();
  const std::vector<fs::path> roots = steam_roots();
  // Each inner pair starts with a string, so the JSON library builds an object from the list, with
  // its keys in this order.
  return {{"found", !users.empty() && !roots.empty()},
          {"running", steam_running()},
          {"accounts", users.size()},
          {"game_added", count_steam_shortcut_accounts(users, shortcut_target(SteamTarget::game, testing))},
          {"launcher_added", count_steam_shortcut_accounts(users, shortcut_target(SteamTarget::launcher, testing))},
          {"game_name", steam_shortcut_name(SteamTarget::game, testing)},
          {"launcher_name", steam_shortcut_name(SteamTarget::launcher, testing)}};
}

// The channel is read from the configuration on each call, so a change applies to the next command
// without registering again.
void install_steam_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("steam_status", [](CommandContext& ctx) -> CommandResult {
    const bool testing = testing_channel(read_launcher_config(ctx.app).channel);
    return ctx.blocking([testing] { return steam_status(testing); });
  });
  for (const bool add : {true, false}) {
    // `add` is captured by value because the handler runs long after the loop variable is gone.
    dispatcher.set_body(add ? "steam_add" : "steam_remove", [add](CommandContext& ctx) -> CommandResult {
      const bool testing = testing_channel(read_launcher_config(ctx.app).channel);
      auto target = parse_steam_target(ctx.args.text("target"));
      if (!target) return fail(target.error());
      auto done = ctx.blocking([add, which = *target, testing] {
        return add ? steam_add(which, testing) : steam_remove(which, testing);
      });
      // Two results lie inside each other: the outer one is for the blocking call itself, the
      // inner one for the Steam work. Both must be checked before `**done` reaches the message.
      if (!done) return fail(done.error());
      if (!*done) return fail(done->error());
      return ordered_json(**done);
    });
  }
}

}  // namespace launcher
