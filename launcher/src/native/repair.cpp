/*
 * Resets chosen parts of the game's and launcher's settings, deletes cache files and leftover
 * copies, and can put back the files its last change kept. The work runs in stages: a precheck
 * finds the two folders, a plan lists one step per file without writing, the files marked for
 * keeping are copied to a new backup folder, and then the steps are carried out in plan order.
 * Undo reads the manifest of the newest backup, copies its files back and removes that backup.
 * What links the stages is the sort order of the backup names, since the last name in order is
 * taken as the newest.
 */
#include "native/repair.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/folder_listing.h"
#include "base/child.h"
#include "base/fsutil.h"
#include "base/ini.h"
#include "base/json_decode.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/guards.h"
#include "core/states.h"
#include "native/profiles.h"

namespace launcher {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The views point at string literals in the table, so rows never own text and stay valid for the
// whole run.
struct GroupRow {
  std::string_view group;
  std::vector<std::string_view> sections;
};

// Row order matters: it is the order of settings_group_names() and of the groups chosen_groups()
// returns. "other" has no sections of its own but needs its row, otherwise it would not be
// accepted as a group to reset. A section added to the game's settings but to no row here is reset
// along with "other".
const std::vector<GroupRow>& group_table() {
  static const std::vector<GroupRow> table = {
      {"graphics",
       {"nvn", "gfx", "upscale", "display", "picture", "hdr", "fps", "latency", "memory", "sched",
        "media"}},
      {"network", {"net"}},
      {"gameplay", {"brv", "play"}},
      {"clock", {"time"}},
      {"backups", {"backup"}},
      {"other", {}},
  };
  return table;
}

// Expects a lower-case section name, as section_keys() supplies; the comparison is exact.
// "display" gives "graphics", while "fs" is in no row and gives "other".
std::string_view group_of_section(std::string_view section) {
  for (const GroupRow& row : group_table()) {
    if (std::find(row.sections.begin(), row.sections.end(), section) != row.sections.end()) {
      return row.group;
    }
  }
  return "other";
}

// These keys survive a reset of their group, because reset_game_settings() asks here before it
// drops anything. "fs" and "account" are kept whole, though they fall in "other". Of "nvn" only
// two keys stay, and of "net" only uid, the co-op identity that apply_active_profile() maintains.
// Both names must be lower-case.
bool is_protected_key(std::string_view section, std::string_view key) {
  if (section == "fs" || section == "account") return true;
  if (section == "nvn") return key == "shader_cache" || key == "dump_missing";
  return section == "net" && key == "uid";
}

// The match is exact and case-sensitive. Both the repair plan and the undo consult it, so a name
// on the list is neither changed nor restored here.
bool is_protected_name(std::string_view name) {
  return std::find(std::begin(kProtectedNames), std::end(kProtectedNames), name) !=
         std::end(kProtectedNames);
}

// Fixed names looked for directly in the game folder. They are deleted with no backup copy, so
// only files the game can rebuild belong here.
constexpr std::string_view kCacheNames[] = {"pipeline_cache.bin", "pipeline_keys.bin",
                                            "shader_order.txt", "brv_freeze.txt"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYYmmdd-HHMMSS" at the start of a name.
bool starts_with_stamp(std::string_view name) {
  // The length test comes first so that name[8] and the loop stay in bounds. Text after the 15th
  // character is ignored, which lets a counter such as "-002" follow the stamp.
  if (name.size() < 15 || name[8] != '-') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && !is_digit(name[i])) return false;
  }
  return true;
}

fs::path root_dir(const RepairDirs& dirs, RepairRoot root) {
  return root == RepairRoot::game ? dirs.game_dir : dirs.config_dir;
}

// (section, key) pairs in first-seen order, names lower-cased, each with the
// value of its last line; keys above the first header are left out.
std::vector<std::pair<std::pair<std::string, std::string>, std::string>> section_keys(
    const IniDoc& doc) {
  // The set answers whether a pair was seen; the vector keeps the order, which a set alone would
  // lose. That order becomes the order of the rewritten brv.ini.
  std::vector<std::pair<std::string, std::string>> order;
  std::set<std::pair<std::string, std::string>> seen;
  std::optional<std::string> current;
  for (const std::string& line : doc.lines) {
    if (auto name = ini_section_name(line)) {
      current = std::move(*name);
      continue;
    }
    if (!current) continue;
    const auto sep = ini_key_separator(line);
    if (!sep) continue;
    std::pair<std::string, std::string> id{*current,
                                           ascii_lower(trim_unicode(std::string_view(line).substr(0, *sep)))};
    if (seen.insert(id).second) order.push_back(std::move(id));
  }
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> out;
  for (auto& id : order) {
    // Values are looked up only after the scan, so a key written twice keeps its first position
    // but takes its later value.
    std::string value = ini_get(doc, id.first, id.second).value_or("");
    out.emplace_back(std::move(id), std::move(value));
  }
  return out;
}

// No list means every group, while an empty list is an error. The result follows table order and
// holds no duplicates: "network", "graphics", "network" becomes "graphics", "network".
// build_repair_plan() relies on this when it compares sizes to see whether all groups were chosen.
Result<std::vector<std::string>> chosen_groups(const std::optional<std::vector<std::string>>& groups) {
  const std::vector<std::string>& all = settings_group_names();
  if (!groups) return all;
  if (groups->empty()) return fail("Pick at least one group of game settings to reset.");
  for (const std::string& g : *groups) {
    if (std::find(all.begin(), all.end(), g) == all.end()) {
      return fail("Unknown group of game settings '" + g + "'.");
    }
  }
  std::vector<std::string> ordered;
  for (const std::string& g : all) {
    if (std::find(groups->begin(), groups->end(), g) != groups->end()) ordered.push_back(g);
  }
  return ordered;
}

// A file replaced by `new_text`, its old bytes kept in the reset backup.
RepairStep rewrite_step(std::string rel, const char* action, std::string new_text, std::uint64_t size,
                        RepairRoot root) {
  RepairStep step;
  step.rel = std::move(rel);
  step.new_text = std::move(new_text);
  step.action = action;
  step.size = size;
  step.root = root;
  step.backed_up = true;
  return step;
}

// Gives no step when brv.ini cannot be read or the reset would change nothing.
std::optional<RepairStep> game_settings_step(const fs::path& game_dir,
                                             const std::vector<std::string>& groups,
                                             bool all_groups) {
  auto bytes = read_file(game_dir / "brv.ini");
  if (!bytes) return std::nullopt;
  const std::string old_text = utf8_lossy(*bytes);
  std::string new_text = reset_game_settings(old_text, groups);
  // The rebuilt text loses lines that hold no key, such as blank ones, so a plain text comparison
  // can differ even when no setting does. For a partial reset only the flattened settings count,
  // so such a file yields no step. A full reset compares the text itself and also tidies those
  // lines away.
  const bool differs = all_groups ? new_text != old_text
                                  : ini_flatten(ini_parse(new_text)) != ini_flatten(ini_parse(old_text));
  if (!differs) return std::nullopt;
  RepairStep step = rewrite_step("brv.ini", "game_settings", std::move(new_text), bytes->size(), RepairRoot::game);
  // An empty list marks a full reset; step_sentence() picks its wording by this and plan_to_json()
  // passes it on.
  if (!all_groups) step.groups = groups;
  return step;
}

// Keeps three keys of launcher.json and drops the rest. A file that is not a JSON object, or a
// kept key whose value is not a string, is not an error: it just contributes nothing, so a damaged
// file is reset to an empty object.
std::optional<RepairStep> launcher_prefs_step(const fs::path& config_dir) {
  auto bytes = read_file(config_dir / "launcher.json");
  if (!bytes) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value, which the check below has
  // to test for.
  const json root = json_text::parse(*bytes, nullptr, false);
  json kept = json::object();  // sorted keys: channel, dump_dir, game_dir
  if (!root.is_discarded() && root.is_object()) {
    for (const char* key : {"dump_dir", "game_dir", "channel"}) {
      const auto it = root.find(key);
      if (it != root.end() && it->is_string()) kept[key] = *it;
    }
  }
  std::string new_text = json_text::dump(kept, 2, json::error_handler_t::replace);
  // Compares bytes, so a file with the same keys in another layout still gets a step.
  if (new_text == *bytes) return std::nullopt;
  return rewrite_step("launcher.json", "launcher_prefs", std::move(new_text), bytes->size(), RepairRoot::config);
}

// The size is taken while planning, since the file is gone once the step has run. new_text stays
// unset, and that is what makes write_step() delete rather than write.
RepairStep delete_step(std::string rel, const char* action, const fs::path& path, bool backed_up) {
  RepairStep step;
  step.rel = std::move(rel);
  step.action = action;
  step.size = file_size_or_zero(path);
  step.root = RepairRoot::game;
  step.backed_up = backed_up;
  return step;
}

// Cache and leftover sentences carry the file name; the others are the same for each step of their
// action. Any action not tested above the last line is worded as an old copy.
std::string step_sentence(const RepairStep& step) {
  if (step.action == "game_settings") {
    return step.groups.empty()
               ? "Game settings (brv.ini) are back to their defaults; your game files, profile and "
                 "paths are kept"
               : "The chosen game settings (brv.ini) are back to their defaults; the other "
                 "settings, your game files, profile and paths are kept";
  }
  if (step.action == "controls") {
    return "Controls (controls.ini) removed; the game creates it again with its default bindings";
  }
  if (step.action == "launcher_prefs") {
    return "Launcher settings are back to their defaults; the game folder, dump folder and "
           "update channel are kept";
  }
  if (step.action == "caches") return "Cache file " + step.rel + " removed; the game builds it again";
  return "Old copy " + step.rel + " removed";
}

// A step without new_text is a removal. Both kinds of path are built from the step's root, so the
// same code serves the game folder and the launcher's settings folder.
Status write_step(AppHandle& app, const RepairDirs& dirs, const RepairStep& step) {
  const fs::path path = root_dir(dirs, step.root) / step.rel;
  if (!step.new_text) {
    if (Status s = remove_file(path); !s) {
      return fail("cannot remove " + slash_path_text(path) + ": " + s.error());
    }
    return {};
  }
  if (step.root == RepairRoot::config && step.rel == "launcher.json") {
    // Under the lock every writer of launcher.json takes.
    const ordered_json kept = json_text::parse_ordered(*step.new_text, false);
    // The callback replaces the whole object instead of merging into it; merging would leave the
    // dropped preferences in place.
    return edit_launcher_config_json(app, [&](ordered_json& root) {
      root = kept;
      return true;
    });
  }
  return write_file_atomic(path, *step.new_text);
}

// Copies the files the plan keeps into a new reset backup; its name, or the
// error after the half-made backup was removed.
Result<std::string> make_reset_backup(const RepairDirs& dirs, const std::vector<RepairStep>& plan) {
  // The name is chosen before the folder exists, and list_reset_backups() must not yet see the new
  // backup, because the name has to sort after those already there.
  auto name = choose_reset_backup_name(dirs.game_dir, std::time(nullptr));
  if (!name) return fail(name.error());
  const fs::path folder = dirs.game_dir / kResetBackupFolder / *name;
  ResetManifest manifest;
  // The lambda gathers every failure into one status, so the half-made folder is removed in a
  // single place. No original file has been touched at this point, which is why the error can say
  // that nothing was changed.
  Status outcome = [&]() -> Status {
    if (Status s = create_dir_all(folder); !s) {
      return fail("Cannot create " + slash_path_text(folder) + ": " + s.error());
    }
    for (const RepairStep& step : plan) {
      if (!step.backed_up) continue;
      const std::string root = std::string(repair_root_id(step.root));
      const fs::path source = root_dir(dirs, step.root) / step.rel;
      // Copies sit under "game" or "config" inside the backup, so files of the same name from both
      // folders cannot overwrite each other.
      const fs::path copy = folder / root / step.rel;
      if (Status s = copy_file_replace(source, copy); !s) return s;
      if (file_size_or_zero(source) != file_size_or_zero(copy)) {
        return fail("The backup copy of " + step.rel + " is not complete.");
      }
      manifest.entries.push_back({root, step.rel});
    }
    // Written last, after every copy has succeeded, so a manifest never lists a file that was not
    // copied.
    return write_file_atomic(folder / "manifest.json", reset_manifest_text(manifest));
  }();
  if (!outcome) {
    (void)remove_dir_all(folder);
    return fail(outcome.error() + " Nothing was changed.");
  }
  return *name;
}

// Names come sorted with the oldest first, so the surplus is at the front. With 5 backups and keep
// = 3, indexes 0 and 1 are removed. Adding keep to i, rather than subtracting it from the size,
// avoids unsigned wrap-around. A folder that cannot be removed is left without an error.
void keep_newest_backups(const fs::path& game_dir, std::size_t keep) {
  const std::vector<std::string> names = list_reset_backups(game_dir);
  if (names.size() <= keep) return;
  for (std::size_t i = 0; i + keep < names.size(); ++i) {
    (void)remove_dir_all(game_dir / kResetBackupFolder / names[i]);
  }
}

}  // namespace

// Built once from the table, so the list offered to callers cannot drift from the groups the reset
// knows. The reference stays valid for the whole run.
const std::vector<std::string>& settings_group_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const GroupRow& row : group_table()) out.emplace_back(row.group);
    return out;
  }();
  return names;
}

// These texts are stored: they name the subfolders of a backup and the "root" field of its
// manifest. undo_last_repair() matches the same two words, so changing one here would make
// existing backups impossible to undo.
std::string_view repair_root_id(RepairRoot root) {
  return root == RepairRoot::game ? "game" : "config";
}

Result<RepairDirs> repair_dirs(AppHandle& app) {
  auto config_path = launcher_config_path(app);
  if (!config_path) return fail(config_path.error());
  const fs::path parent = config_path->parent_path();
  if (parent.empty()) return fail("The launcher settings folder is not known.");
  return RepairDirs{game_dir_from_config(read_launcher_config(app).game_dir), parent};
}

// Either the recorded play state or a found game process is enough to refuse. An update being
// installed or a running setup refuses too, since both could be writing the same files. Repair and
// undo both start here; last_repair() only reads and calls repair_dirs() directly.
Result<RepairDirs> repair_precheck(AppHandle& app, PlayState& play, SetupState& setup) {
  const bool playing = play.status.with([](const GameStatus& s) { return s.state == "running"; });
  if (playing || game_process_running()) {
    return fail("The game is running. Close it first, then repair.");
  }
  if (Status s = ensure_no_update_installing(app); !s) return fail(s.error());
  const bool setting_up =
      setup.progress.with([](const SetupProgress& p) { return p.state == "running"; });
  if (setting_up) return fail("Setup is running. Wait for it to finish, then repair.");
  return repair_dirs(app);
}

// Builds a new document from the keys to keep instead of deleting from the old one. With the group
// "network", uid stays in [net] and every other key of that section goes, while the other sections
// keep their keys. Lines that hold no key are not carried over.
std::string reset_game_settings(std::string_view old_text, const std::vector<std::string>& groups) {
  const IniDoc old_doc = ini_parse(old_text);
  IniDoc doc;
  // One "\r\n" anywhere makes the whole new text use it, so a file with mixed endings comes out
  // uniform.
  doc.line_ending = old_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  doc.final_newline = true;
  for (const auto& [id, value] : section_keys(old_doc)) {
    const auto& [section, key] = id;
    const std::string_view group = group_of_section(section);
    const bool reset = std::find(groups.begin(), groups.end(), group) != groups.end();
    if (reset && !is_protected_key(section, key)) continue;
    (void)ini_set(doc, section, key, value);
  }
  return ini_to_string(doc);
}

// Reads the folders but writes nothing, so it can serve for a preview as well as for a repair. The
// steps come in the order of the blocks below, whatever the order of `actions`. Groups are checked
// even when "game_settings" is not asked for, so a bad group list refuses any repair.
Result<std::vector<RepairStep>> build_repair_plan(const fs::path& game_dir,
                                                  const fs::path& config_dir,
                                                  const std::vector<std::string>& actions,
                                                  const std::optional<std::vector<std::string>>& groups) {
  for (const std::string& a : actions) {
    if (std::find(std::begin(kRepairActions), std::end(kRepairActions), a) ==
        std::end(kRepairActions)) {
      return fail("Unknown repair action '" + a + "'.");
    }
  }
  auto chosen = chosen_groups(groups);
  if (!chosen) return fail(chosen.error());
  const bool all_groups = chosen->size() == settings_group_names().size();
  const auto asked = [&](std::string_view id) {
    return std::find(actions.begin(), actions.end(), id) != actions.end();
  };

  std::vector<RepairStep> plan;
  if (asked("game_settings")) {
    if (auto step = game_settings_step(game_dir, *chosen, all_groups)) plan.push_back(std::move(*step));
  }
  if (asked("controls") && is_file(game_dir / "controls.ini")) {
    plan.push_back(delete_step("controls.ini", "controls", game_dir / "controls.ini", true));
  }
  if (asked("launcher_prefs")) {
    if (auto step = launcher_prefs_step(config_dir)) plan.push_back(std::move(*step));
  }
  if (asked("caches")) {
    for (std::string_view name : kCacheNames) {
      const fs::path path = game_dir / name;
      if (is_file(path)) plan.push_back(delete_step(std::string(name), "caches", path, false));
    }
  }
  if (asked("leftovers")) {
    FolderListing listing(game_dir);
    if (const std::error_code& ec = listing.open_error()) {
      return fail("Cannot read " + slash_path_text(game_dir) + ": " + errno_text(ec.value()));
    }
    // All names are collected and sorted first, because a folder listing comes in no fixed order
    // and the plan should be the same each time.
    std::vector<std::string> names;
    while (auto name = find_leftover_copy(listing)) names.push_back(std::move(*name));
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
      // The path must be made before the name is moved into the step.
      const fs::path path = game_dir / name;
      plan.push_back(delete_step(std::move(name), "leftovers", path, false));
    }
  }
  // Last check on the finished plan: one step with a path in its name, or with a protected name,
  // refuses the whole plan before anything is written.
  for (const RepairStep& step : plan) {
    if (!is_plain_name(step.rel) || is_protected_name(step.rel)) {
      return fail("Refusing to touch " + step.rel + ".");
    }
  }
  return plan;
}

// The plan is built afresh here, so a preview shown earlier is not reused. An empty plan ends
// early, with no backup made and no old one removed.
Result<RepairResult> apply_repair_plan(AppHandle& app, PlayState& play, SetupState& setup,
                                       const std::vector<std::string>& actions,
                                       const std::optional<std::vector<std::string>>& groups) {
  auto dirs = repair_precheck(app, play, setup);
  if (!dirs) return fail(dirs.error());
  auto plan = build_repair_plan(dirs->game_dir, dirs->config_dir, actions, groups);
  if (!plan) return fail(plan.error());
  RepairResult result;
  if (plan->empty()) {
    result.done.push_back("Nothing needed changing.");
    return result;
  }
  const bool any_backup = std::any_of(plan->begin(), plan->end(),
                                      [](const RepairStep& s) { return s.backed_up; });
  // The backup must be complete before the first step runs. A plan that only deletes caches or
  // leftovers makes none, and result.backup then stays empty.
  if (any_backup) {
    auto name = make_reset_backup(*dirs, *plan);
    if (!name) return fail(name.error());
    result.backup = std::move(*name);
  }
  std::size_t made = 0;
  for (const RepairStep& step : *plan) {
    if (Status s = write_step(app, *dirs, step); !s) {
      // Steps already made are not rolled back; the message gives their number and points to the
      // undo when a backup exists.
      return fail("Stopped at " + step.rel + ": " + s.error() + ". " + std::to_string(made) +
                  " change(s) were made before it." +
                  (result.backup ? " Use Undo last repair to put the earlier files back." : ""));
    }
    ++made;
    std::string sentence = step_sentence(step);
    // Only neighbouring repeats are merged, so a sentence can return later in the list.
    if (result.done.empty() || result.done.back() != sentence) result.done.push_back(std::move(sentence));
  }
  // Runs after the steps, so the backup just made counts as one of the three and a stopped repair
  // removes no older one.
  keep_newest_backups(dirs->game_dir, 3);
  return result;
}

// Brings back only the files listed in the manifest; deleted caches and leftovers are not in it.
// Files return whole, so settings changed since the repair are replaced too. Once the backup is
// removed, a further undo uses the next older one.
Result<RepairResult> undo_last_repair(AppHandle& app, PlayState& play, SetupState& setup) {
  auto dirs = repair_precheck(app, play, setup);
  if (!dirs) return fail(dirs.error());
  const std::vector<std::string> names = list_reset_backups(dirs->game_dir);
  if (names.empty()) return fail("There is nothing to undo.");
  const fs::path folder = dirs->game_dir / kResetBackupFolder / names.back();
  auto manifest = read_reset_manifest(folder);
  if (!manifest) return fail(manifest.error());
  RepairResult result;
  for (const ResetManifestEntry& entry : manifest->entries) {
    std::optional<RepairRoot> root;
    if (entry.root == "game") root = RepairRoot::game;
    if (entry.root == "config") root = RepairRoot::config;
    if (!root) return fail("The backup lists an unknown place '" + entry.root + "'.");
    // The manifest is read from disk, so its names get the same check as a plan's before they
    // become part of a target path.
    if (!is_plain_name(entry.rel) || is_protected_name(entry.rel)) {
      return fail("The backup lists a file that is not allowed: " + entry.rel + ".");
    }
    const fs::path target = root_dir(*dirs, *root) / entry.rel;
    // A failure returns with the backup still in place, so the undo can be run again; copying a
    // file back twice gives the same result.
    if (Status s = copy_file_replace(folder / entry.root / entry.rel, target); !s) {
      return fail(s.error());
    }
    result.done.push_back(entry.rel + " restored");
  }
  (void)remove_dir_all(folder);
  return result;
}

Result<std::optional<LastRepair>> last_repair(AppHandle& app) {
  auto dirs = repair_dirs(app);
  if (!dirs) return fail(dirs.error());
  const std::vector<std::string> names = list_reset_backups(dirs->game_dir);
  if (names.empty()) return std::optional<LastRepair>();
  auto manifest = read_reset_manifest(dirs->game_dir / kResetBackupFolder / names.back());
  // An unreadable manifest counts as no last repair here, while undo_last_repair() reports it as
  // an error.
  if (!manifest) return std::optional<LastRepair>();
  LastRepair last;
  last.name = names.back();
  for (const ResetManifestEntry& entry : manifest->entries) last.files.push_back(entry.rel);
  return std::optional<LastRepair>(std::move(last));
}

// Sorting is part of the contract: callers take back() as the newest backup and remove from the
// front.
std::vector<std::string> list_reset_backups(const fs::path& game_dir) {
  std::vector<std::string> names;
  FolderListing listing(game_dir / kResetBackupFolder);
  while (auto name = next_reset_backup(listing)) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  return names;
}

// Any file system error counts as "no", because the error code is dropped.
bool reset_backup_exists(const fs::path& game_dir, std::string_view name) {
  std::error_code ec;
  return fs::is_directory(game_dir / kResetBackupFolder / name, ec);
}

// Gives a name that is unused and sorts after the newest stamped one. Say the newest is S-002 and
// the stamp is again S: S and S-002 do not sort after it, so the third try gives S-003. The
// counter is padded to three digits so that text order matches number order up to 999.
Result<std::string> choose_reset_backup_name(const fs::path& game_dir, std::time_t now) {
  std::string newest;
  for (const std::string& name : list_reset_backups(game_dir)) {
    if (starts_with_stamp(name)) newest = std::max(newest, name);
  }
  std::string stamp = local_stamp(now);
  // A clock that went back must not give a name that sorts before the newest.
  if (!newest.empty() && newest.substr(0, 15) > stamp) stamp = newest.substr(0, 15);
  const fs::path root = game_dir / kResetBackupFolder;
  for (int n = 1; n <= 999; ++n) {
    std::string name = stamp;
    if (n > 1) {
      char counter[8];
      std::snprintf(counter, sizeof counter, "-%03d", n);
      name += counter;
    }
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name.
    if (name > newest && !fs::exists(fs::symlink_status(root / name, ec))) return name;
  }
  return fail("Too many reset backups were made within one second.");
}

// Checks the form only: an "entries" array whose items have text fields "root" and "rel". Whether
// the names may be used is for undo_last_repair() to decide.
Result<ResetManifest> read_reset_manifest(const fs::path& backup_dir) {
  auto bytes = read_file(backup_dir / "manifest.json");
  if (bytes && !is_valid_utf8(*bytes)) bytes = fail("stream did not contain valid UTF-8");
  if (!bytes) return fail("The backup list is missing: " + bytes.error());
  const auto damaged = [](const std::string& why) { return fail("The backup list is damaged: " + why); };
  auto root = strict_json::parse(*bytes);
  if (!root) return damaged(root.error());
  auto entries = strict_json::member(*root, "entries", true);
  if (!entries) return damaged(entries.error());
  if (!(*entries)->is_array()) return damaged(json_decode::invalid_type(**entries, "a sequence"));
  ResetManifest manifest;
  for (const json& item : **entries) {
    ResetManifestEntry entry;
    auto root_text = strict_json::text_field(item, "root", true);
    if (!root_text) return damaged(root_text.error());
    auto rel_text = strict_json::text_field(item, "rel", true);
    if (!rel_text) return damaged(rel_text.error());
    entry.root = std::move(*root_text);
    entry.rel = std::move(*rel_text);
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

std::string reset_manifest_text(const ResetManifest& manifest) {
  ordered_json out;
  // Set before the loop so that a manifest without files still has an empty array, which the
  // reader requires.
  out["entries"] = ordered_json::array();
  for (const ResetManifestEntry& e : manifest.entries) {
    out["entries"].push_back(ordered_json{{"root", e.root}, {"rel", e.rel}});
  }
  return json_text::dump(out, 2, json::error_handler_t::replace);
}

// Copies to a ".tmp" file next to the target and then renames it, so the target holds its old
// content until the copy is complete. Being in the same folder keeps the rename within one file
// system.
Status copy_file_replace(const fs::path& source, const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (Status s = create_dir_all(parent); !s) {
      return fail("Cannot create " + slash_path_text(parent) + ": " + s.error());
    }
  }
  fs::path tmp = target;
  tmp += ".tmp";
  // The qualifier is needed: with fs::path arguments a plain call would also find
  // std::filesystem::copy_file.
  if (Status s = launcher::copy_file(source, tmp); !s) {
    return fail("Cannot copy " + slash_path_text(source) + ": " + s.error());
  }
  if (Status s = rename_path(tmp, target); !s) {
    (void)remove_file(tmp);
    return fail("Cannot place " + slash_path_text(target) + ": " + s.error());
  }
  return {};
}

// A missing file and an empty one both give 0.
std::uint64_t file_size_or_zero(const fs::path& path) {
  auto meta = read_metadata(path);
  return meta ? meta->size : 0;
}

bool is_plain_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The length 3 is given because the set contains a zero character, where a plain literal would
  // end. Both slashes are refused on every platform.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// "bytes" is the size before the change, and an empty "groups" on a game settings step means all
// groups.
ordered_json plan_to_json(const std::vector<RepairStep>& steps) {
  ordered_json changes = ordered_json::array();
  for (const RepairStep& s : steps) {
    ordered_json change;
    change["action"] = s.action;
    change["file"] = s.rel;
    change["what"] = s.new_text ? "reset" : "remove";
    change["bytes"] = s.size;
    change["backup"] = s.backed_up;
    change["groups"] = s.groups;
    changes.push_back(std::move(change));
  }
  ordered_json out;
  out["changes"] = std::move(changes);
  return out;
}

ordered_json to_json(const RepairResult& result) {
  ordered_json out;
  out["done"] = result.done;
  // An explicit null tells the page that no backup was made, so the field is always present.
  out["backup"] = result.backup ? ordered_json(*result.backup) : ordered_json(nullptr);
  return out;
}

ordered_json to_json(const LastRepair& last) {
  ordered_json out;
  out["name"] = last.name;
  out["files"] = last.files;
  return out;
}

}  // namespace launcher
