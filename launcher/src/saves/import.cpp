/*
 * Copies a picked or found save into a staging folder beside the current one, moves the old save
 * aside, then renames the staging folder into place. A record written before the first move lets
 * settle_import_in tell how far a stopped import got: staging still there means before the swap,
 * staging gone means after it. That settling has to run before a new import makes its own record
 * and copies, because it deletes by name prefix. move_back_missing undoes the moves both for an
 * import that fails and for one that was stopped.
 */
#include "saves/import.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "native/repair.h"
#include "saves/restore.h"
#include "saves/save_folders.h"

namespace launcher {

namespace {

constexpr std::string_view kMetaDataSize = "67108864";

// An unset variable and one set to nothing read the same, so callers only test for empty.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Tries each name under each subfolder of base and keeps those that hold save files, so one user
// folder can add more than one source.
void add_sources(const fs::path& base, const std::vector<std::string>& tries, const char* label,
                 std::vector<SaveSource>& out) {
  for (const fs::path& user : list_subfolders(base)) {
    for (const std::string& name : tries) {
      const fs::path candidate = user / name;
      if (has_save_files(candidate)) out.push_back({label, slash_path_text(candidate), newest_mtime(candidate)});
    }
  }
}

// Compares whole path components, not text: /a/save2 is not inside /a/save, while /a/save itself
// and /a/save/x are. Nothing is resolved here, so import_save passes both paths through
// canonical_or_same first.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The folder sits beside the root, not in it: root "save" with stamp S gives save.before-S and, if
// that is taken, save.before-S-2, then -3. settle_import_in accepts only names of this form when
// it moves entries back, so the two must change together.
fs::path pick_aside_folder(const fs::path& root, const std::string& stamp) {
  fs::path base = root;
  base += ".before-" + stamp;
  if (!entry_exists(base)) return base;
  for (int n = 2;; ++n) {
    fs::path candidate = base;
    candidate += "-" + std::to_string(n);
    if (!entry_exists(candidate)) return candidate;
  }
}

// USER.importing: the import's stamp, its aside folder (empty when nothing
// moved aside) and the names of the entries it moves there, one a line,
// written before the first of them moves.
fs::path importing_record(const fs::path& account, std::string_view user) {
  return account / (std::string(user) + ".importing");
}

void write_missing_meta_file(const SaveDirs& dirs) {
  const fs::path meta = save_meta_file(dirs);
  if (!is_file(meta)) (void)write_file_atomic(meta, emulator_save_id_text(dirs.user));
}

// Reads the record, undoes or finishes the import it describes, deletes it, then sweeps up
// leftovers by name. Without a readable record only the sweep runs.
void settle_import_in(const SaveDirs& dirs) {
  const fs::path account = save_account_dir(dirs);
  const fs::path record = importing_record(account, dirs.user);
  if (Result<std::string> text = read_file(record)) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text->size();) {
      const std::size_t end = text->find('\n', at);
      if (end == std::string::npos) break;  // a record is whole or absent: it is written atomically
      lines.push_back(text->substr(at, end - at));
      at = end + 1;
    }
    // Both the stamp and the aside line must be there, though the second may be empty: an import
    // with nothing to move writes S and two newlines, which split into S and an empty line. Entry
    // names start at index 2.
    if (lines.size() >= 2 && !lines[0].empty()) {
      const fs::path staging = account / (dirs.user + ".import-" + lines[0]);
      // The swap renames this folder away, so finding it shows that the swap did not happen.
      if (entry_exists(staging)) {
        // Stopped before the imported save took its place: the old one comes
        // back. Only from a folder this import could have made: one beside
        // the save root, named after it.
        const fs::path named(lines[1]);
        const std::string aside_name = dirs.root.filename().string() + ".before-";
        if (!lines[1].empty() && named.parent_path() == dirs.root.parent_path() &&
            named.filename().string().compare(0, aside_name.size(), aside_name) == 0) {
          const fs::path aside = named / "account";
          std::vector<fs::path> moved;
          for (std::size_t i = 2; i < lines.size(); ++i) {
            // The names come from a file and are joined to the account folder, so one that
            // is_plain_name refuses is skipped.
            if (is_plain_name(lines[i])) moved.push_back(account / lines[i]);
          }
          move_back_missing(moved, aside);
          // The aside folder may hold the only copy of an entry that could not be moved back, so
          // it is deleted only once none of the listed ones is left in it.
          bool emptied = true;
          for (const fs::path& entry : moved) emptied = emptied && !entry_exists(aside / entry.filename());
          // Nothing of the old save is left there but the copy of its meta file.
          if (emptied) remove_tree_quietly(named);
        }
        remove_tree_quietly(staging);
      } else {
        // Stopped after it: the meta file the import still owed.
        write_missing_meta_file(dirs);
      }
    }
    (void)remove_file(record);
  }
  // Copies of an import stopped before its record was written, and the
  // temporary files of the record and of the meta file.
  const std::string copies = dirs.user + ".import-", records = dirs.user + ".importing.";
  const std::string meta_tmp = dirs.user + ".meta.tmp";
  // Paths are gathered first and removed after the loop, so the folder does not change while it is
  // being listed.
  FolderListing listing(account);
  std::vector<fs::path> doomed;
  while (auto entry = next_dir_entry(listing)) {
    const std::string n = utf8_lossy(entry->path().filename().string());
    if (n.compare(0, copies.size(), copies) == 0 || n.compare(0, records.size(), records) == 0 || n == meta_tmp)
      doomed.push_back(entry->path());
  }
  for (const fs::path& path : doomed) remove_tree_quietly(path);
}

}  // namespace

void settle_interrupted_import(const fs::path& game_dir) { settle_import_in(save_dirs(game_dir)); }

std::vector<SaveSource> find_save_sources() {
  const std::string home = env_or_empty("HOME");
  const fs::path data = fs::path(home) / "Library" / "Application Support";
  fs::path eden;
  // EDEN_DIR wins outright. Without it the Library folder is preferred to the XDG one, and stays
  // the choice when neither exists.
  if (const std::string dir = env_or_empty("EDEN_DIR"); !dir.empty()) {
    eden = dir;
  } else {
    const std::string xdg = env_or_empty("XDG_DATA_HOME");
    const fs::path share = xdg.empty() ? fs::path(home) / ".local" / "share" : fs::path(xdg);
    if (is_dir(data / "eden")) {
      eden = data / "eden";
    } else if (is_dir(share / "eden")) {
      eden = share / "eden";
    } else {
      eden = data / "eden";
    }
  }
  const std::string ryu_env = env_or_empty("RYUJINX_DIR");
  const fs::path ryujinx = ryu_env.empty() ? data / "Ryujinx" : fs::path(ryu_env);

  std::vector<SaveSource> out;
  // For a user folder U this tries U/<program id> and then U/0000000000000000; the Ryujinx call
  // below tries U/0 and U/1.
  add_sources(eden / "nand" / "user" / "save" / "0000000000000000",
              {std::string(kGameProgramId), "0000000000000000"}, "Eden", out);
  add_sources(ryujinx / "bis" / "user" / "save", {"0", "1"}, "Ryujinx", out);
  // import_save takes the front entry when no folder was picked, so the order decides which save
  // is imported. Equal times keep the order of adding, Eden before Ryujinx.
  std::stable_sort(out.begin(), out.end(),
                   [](const SaveSource& a, const SaveSource& b) { return a.time > b.time; });
  return out;
}

nlohmann::ordered_json to_json(const std::vector<SaveSource>& sources) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SaveSource& s : sources) out.push_back({{"label", s.label}, {"path", s.path}});
  return out;
}

nlohmann::ordered_json to_json(const ImportResult& r) {
  nlohmann::ordered_json out;
  out["source"] = r.source;
  out["files"] = r.files;
  out["backup"] = r.backup ? nlohmann::ordered_json(*r.backup) : nlohmann::ordered_json(nullptr);
  out["target"] = r.target;
  return out;
}

// The owner line is the program id in lower case without its leading zeros (00AB would give ab),
// while the attr line takes the form program_id_le_hex returns, followed by the user and fixed
// padding.
std::string emulator_save_id_text(std::string_view user) {
  std::string owner = ascii_lower(kGameProgramId);
  owner.erase(0, owner.find_first_not_of('0'));
  return "size=" + std::string(kMetaDataSize) + "\njournal=" + std::string(kMetaDataSize) + "\nowner=" + owner +
         "\nattr=" + program_id_le_hex() + std::string(user) + std::string(16, '0') + "01" +
         std::string(62, '0') + "\n";
}

// Stops at the first failure and leaves what has already moved in the aside folder; the caller
// brings it back with move_back_missing.
Status move_files_into(const fs::path& aside_account, const std::vector<fs::path>& entries,
                       const fs::path& account_dir, std::string_view user) {
  if (Status s = create_dir_all(aside_account); !s) return s;
  for (const fs::path& entry : entries) {
    if (Status s = rename_path(entry, aside_account / entry.filename()); !s) return s;
  }
  // The meta file is copied rather than moved: the account keeps its own, and the imported save
  // goes on using it.
  const fs::path meta = account_dir / (std::string(user) + ".meta");
  if (is_file(meta)) {
    if (Status s = launcher::copy_file(meta, aside_account / meta.filename()); !s) return s;
  }
  return {};
}

// Moves an entry back only when it is in the aside folder and its old place is free. That makes it
// fit for a half-done move, where some entries never left, and for being run twice.
void move_back_missing(const std::vector<fs::path>& entries, const fs::path& aside_account) {
  for (const fs::path& entry : entries) {
    const fs::path kept = aside_account / entry.filename();
    if (entry_exists(kept) && !entry_exists(entry)) (void)rename_path(kept, entry);
  }
}

Result<ImportResult> import_save(const Config& config, const std::optional<std::string>& source) {
  fs::path from;
  // A source of nothing but blanks counts as none given and falls through to the search.
  const std::string picked = source ? std::string(trim_unicode(*source)) : std::string();
  if (!picked.empty()) {
    if (is_save_folder(picked)) {
      from = picked;
    } else if (is_save_folder(fs::path(picked) / "save")) {
      from = fs::path(picked) / "save";
    } else {
      return fail(picked + " holds no Brenvia save (it needs the G00 and S00 folders).");
    }
  } else {
    const std::vector<SaveSource> sources = find_save_sources();
    if (sources.empty()) return fail("No Brenvia save found in Eden or Ryujinx. Use \"Pick a folder\" instead.");
    from = sources.front().path;
  }
  const SaveDirs dirs = save_dirs_from_config(config);
  if (!is_save_folder(from)) {
    return fail(slash_path_text(from) + " holds no Brenvia save (no G00 and S00 folders).");
  }
  // The root itself counts as inside, so picking the live save folder is refused too.
  if (inside(canonical_or_same(from), canonical_or_same(dirs.root))) {
    return fail(slash_path_text(from) + " is inside the save folder the game plays. Pick a copy outside it.");
  }
  const fs::path account = save_account_dir(dirs);
  if (Status s = create_dir_all(account); !s) {
    return fail("Cannot create " + slash_path_text(account) + ": " + s.error());
  }
  // Must come before the new staging folder and record: the sweep would delete the first, and
  // writing the second would lose the list of entries an earlier import still has to bring back.
  settle_import_in(dirs);
  const std::string stamp = utc_now_text("%Y%m%d-%H%M%S");
  const fs::path staging = account / (dirs.user + ".import-" + stamp);
  remove_tree_quietly(staging);
  std::uint64_t copied = 0;
  Status made = create_dir_all(staging);
  // Only these three folders are taken, and one that is missing is skipped. The first failure ends
  // the loop and keeps its error for the message.
  for (const char* part : {"B00", "G00", "S00"}) {
    if (!made) break;
    if (is_dir(from / part)) made = copy_tree_counted(from / part, staging / part, copied);
  }
  if (!made) {
    remove_tree_quietly(staging);
    return fail("Copying the save failed (" + made.error() + "). Your current save was not touched.");
  }
  // The folders can exist and still be empty; stopping here keeps a good save from being swapped
  // for nothing.
  if (copied == 0) {
    remove_tree_quietly(staging);
    return fail("The folder holds no save files.");
  }
  save_step("import-staged");

  std::vector<fs::path> old;
  // The commit, work and journal entries go aside together with the save they belong to, so none
  // of them is left beside the imported one.
  const std::string commit = dirs.user + ".commit";
  const std::string work = dirs.user + ".work.";
  const std::string journal = dirs.user + ".journal.";
  FolderListing listing(account);
  while (auto entry = next_dir_entry(listing)) {
    const std::string name = entry->path().filename().string();
    if (name == commit || name.compare(0, work.size(), work) == 0 ||
        name.compare(0, journal.size(), journal) == 0) {
      old.push_back(entry->path());
    }
  }
  const fs::path save = save_folder(dirs);
  if (entry_exists(save)) old.push_back(save);

  std::optional<fs::path> aside;
  // With nothing to move, aside stays unset, the record gets an empty second line and the result
  // reports no backup.
  if (!old.empty()) aside = pick_aside_folder(dirs.root, stamp);
  // A kill from here on is settled by the next import or play: before the
  // swap the old entries come back, after it the meta file follows.
  const fs::path record = importing_record(account, dirs.user);
  std::string noted = stamp + "\n" + (aside ? aside->string() : std::string()) + "\n";
  for (const fs::path& entry : old) noted += entry.filename().string() + "\n";
  if (Status s = write_file_atomic(record, noted); !s) {
    remove_tree_quietly(staging);
    return fail("Could not move the old save aside (" + s.error() + "). Nothing was changed.");
  }
  if (aside) {
    if (Status s = move_files_into(*aside / "account", old, account, dirs.user); !s) {
      move_back_missing(old, *aside / "account");
      remove_tree_quietly(staging);
      (void)remove_file(record);
      return fail("Could not move the old save aside (" + s.error() + "). Nothing was changed.");
    }
  }
  save_step("import-aside");
  // The turning point: before this rename a stopped import is undone, after it the import is kept
  // and only the meta file may be owed.
  if (Status s = rename_path(staging, save); !s) {
    if (aside) move_back_missing(old, *aside / "account");
    remove_tree_quietly(staging);
    (void)remove_file(record);
    return fail("Could not put the imported save in place (" + s.error() + "). The old save was put back.");
  }
  save_step("import-meta");
  const fs::path meta = save_meta_file(dirs);
  // A meta file already in the account stays. A new one is written under a temporary name and
  // renamed, so a partly written file never carries the real name.
  if (!is_file(meta)) {
    fs::path tmp = meta;
    tmp += ".tmp";
    Status wrote = write_file(tmp, emulator_save_id_text(dirs.user));
    if (wrote) wrote = rename_path(tmp, meta);
    if (!wrote) {
      (void)remove_file(tmp);
      (void)remove_file(record);
      return fail("The save was copied to " + slash_path_text(save) +
                  " but its .meta could not be written. Start the game once to let it create one.");
    }
  }
  (void)remove_file(record);
  ImportResult result;
  result.source = slash_path_text(from);
  result.files = copied;
  if (aside) result.backup = slash_path_text(*aside);
  result.target = slash_path_text(save);
  return result;
}

// import_save does not check for a running game itself, so calls on behalf of the player go
// through here.
Result<ImportResult> import_save_command(AppHandle& app, const std::optional<std::string>& source) {
  if (game_is_running(app)) return fail("The game is running. Close it first, then import the save.");
  return import_save(read_launcher_config(app), source);
}

}  // namespace launcher
