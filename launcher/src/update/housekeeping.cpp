/*
 * Cleans up after self-updates at start and copies saves and settings aside before a step back to
 * an older build. startup_housekeeping waits for the update lock to come free, then uses the
 * marker file to decide: without it the update folder is mere leftovers, with it the swap was
 * interrupted and the old launcher and files are moved back first. Only after that are the ".old"
 * copies deleted. The lock is probed through UpdateLockGate, so that a probe and a taking of the
 * lock do not collide. make_rollback_backup stands apart and is called before an install.
 */
#include "update/housekeeping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "base/folder_listing.h"
#include "base/fsutil.h"
#include "base/ini.h"
#include "base/runtime_files.h"
#include "base/text.h"
#include "core/states.h"
#include "saves/save_folders.h"
#include "update/installer.h"

namespace launcher {

namespace {

// 41 probes have 40 pauses between them, so at 250 ms the wait for the lock lasts about 10
// seconds; 40 leftover passes can add as much again.
constexpr int kLockProbes = 41;
constexpr int kLeftoverPasses = 40;

// Atomic because the housekeeping thread reads it while another thread may set it; a new value
// applies from the next pause.
std::atomic<std::int64_t> pause_ms{250};

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms.load())); }

// Appends to the full name and does not replace an extension: "lib.so" becomes "lib.so.old".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// Every non-folder entry below `root`, relative to it; none when any folder
// or entry type cannot be read.
std::optional<std::vector<fs::path>> walk_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path rel = pending.back();
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(root / rel, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // The link itself is examined, not what it points to, so a link to a folder is listed as a
      // file and the walk cannot leave `root` or run in circles.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return std::nullopt;
      const fs::path child = rel / it->path().filename();
      if (fs::is_directory(status)) {
        pending.push_back(child);
      } else {
        found.push_back(child);
      }
    }
    // A failed increment turns the iterator into the end iterator, which looks like a finished
    // folder; only `ec` tells the two apart.
    if (ec) return std::nullopt;
  }
  return found;
}

// Reads save_dir from the [fs] section. A missing file, a missing key or a blank value gives
// "save" in the game folder; a value starting with "/" is taken as it is, and "data/s" lands below
// the game folder.
fs::path save_root_of(const fs::path& game_dir) {
  std::string value;
  if (const auto doc = read_ini_file(game_dir / "brv.ini", inigrammar::kBrvIni)) {
    value = ini_get(*doc, "fs", "save_dir").value_or("");
  }
  const std::string_view trimmed = trim_unicode(value);
  if (trimmed.empty()) return game_dir / "save";
  if (trimmed.front() == '/') return fs::path(std::string(trimmed));
  return game_dir / std::string(trimmed);
}

// A missing file counts as success, since not every settings file has to exist. A link is passed
// over in the same way.
Status copy_if_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return {};
  return launcher::copy_file(from, to);
}

// Stops at the first step that fails and leaves the partly filled folder to make_rollback_backup,
// which removes it.
Status fill_rollback_backup(const fs::path& folder, const fs::path& game_dir, const fs::path& config_dir,
                            std::string_view tag) {
  if (Status made = create_dir_all(folder); !made) return made;
  const fs::path save_root = save_root_of(game_dir);
  if (is_dir(save_root)) {
    if (Status copied = copy_tree(save_root, folder / "save"); !copied) return copied;
  }
  for (const char* name : {"brv.ini", "controls.ini", "profiles.json"}) {
    if (Status copied = copy_if_file(game_dir / name, folder / name); !copied) return copied;
  }
  if (Status copied = copy_if_file(config_dir / "launcher.json", folder / "launcher.json"); !copied) return copied;
  const std::string readme =
      "A copy of your save folder and settings, made by the launcher just before it installed the older build " +
      std::string(tag) +
      ".\r\nTo go back to this state, close the game and the launcher and copy these files back over the ones "
      "in the game folder.\r\n";
  return write_file(folder / "README.txt", readme);
}

// The three newest backup folders stay; files beside them are not ours.
void prune_rollback_backups(const fs::path& root) {
  std::vector<std::string> names;
  FolderListing listing(root);
  while (auto name = next_subfolder_name(listing)) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  if (names.size() <= 3) return;
  // Adding 3 to `i` avoids subtracting from an unsigned size. The names begin with the local time
  // and are sorted, so of five the ones at 0 and 1 go.
  for (std::size_t i = 0; i + 3 < names.size(); ++i) remove_tree_quietly(root / names[i]);
}

}  // namespace

fs::path update_folder_of(const fs::path& base) { return base / std::string(kUpdateFolderName); }

fs::path old_copy_of(const fs::path& app) { return with_suffix(app, ".old"); }

// Blocks until the folder's lock is free and tries again when a signal interrupts the wait. An
// `fd_` of -1 means nothing is held. Close-on-exec matters because a flock belongs to the open
// file: a child process that inherited it would keep the gate shut after the destructor ran.
UpdateLockGate::UpdateLockGate(const fs::path& lock) {
  fd_ = ::open(lock.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int got = 0;
  do {
    got = ::flock(fd_, LOCK_EX);
  } while (got != 0 && errno == EINTR);
  if (got != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

UpdateLockGate::~UpdateLockGate() {
  if (fd_ >= 0) ::close(fd_);
}

bool update_lock_held(const fs::path& lock) {
  // flock cannot be asked without being taken, so the probe takes it for an
  // instant; the gate keeps that instant apart from any taking.
  const UpdateLockGate gate(lock);
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only "would block" means that someone holds it; any other failure counts as not held, as does
  // a lock file that cannot be opened. flock sets separately opened files against each other, so a
  // holder in this same process is noticed too.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

Status remove_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(status)) return remove_dir_all(path);
  return remove_file(path);
}

// The list is complete before the first move, so the walk does not run over a tree that is
// changing. A failed move is counted and the rest still go ahead.
std::size_t put_back_backup(const fs::path& base, const fs::path& update_folder) {
  const fs::path backup = update_folder / std::string(kBackupName);
  auto files = walk_files(backup);
  if (!files) return 0;
  std::sort(files->begin(), files->end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::size_t failed = 0;
  for (const fs::path& rel : *files) {
    if (!rename_path(backup / rel, base / rel)) ++failed;
  }
  return failed;
}

// Acts only with the marker present, the app path empty and the old copy there, so an existing
// launcher is not overwritten.
bool restore_interrupted_swap(const fs::path& app, const fs::path& update_folder) {
  if (!is_file(update_folder / std::string(kMarkerName))) return false;
  if (entry_exists(app) || !entry_exists(old_copy_of(app))) return false;
  return rename_path(old_copy_of(app), app).ok();
}

void set_housekeeping_pause(std::chrono::milliseconds pause) { pause_ms = pause.count(); }

namespace {

void tidy_after_updates(const fs::path& app, const fs::path& base, const fs::path& game_dir) {
  const UpdateSeams seams = update_seams();
  const fs::path folder = update_folder_of(base);
  // The runtime library under this platform's own name.
  const fs::path leftovers[] = {old_copy_of(app),
                                with_suffix(game_dir / std::string(runtime_library_name()), ".old")};

  bool held = update_lock_held(folder / std::string(kLockName));
  for (int probe = 1; held && probe < kLockProbes; ++probe) {
    pause();
    held = update_lock_held(folder / std::string(kLockName));
  }
  if (seams.step_point) seams.step_point("housekeeping lock probed");
  // If the lock is still held after the last probe, an update may be at work and its folder is
  // left alone; the old copies below are handled either way.
  if (!held) {
    const fs::path marker = folder / std::string(kMarkerName);
    if (!is_file(marker)) {
      if (is_dir(folder)) remove_tree_quietly(folder);
    } else {
      restore_interrupted_swap(app, folder);
      // When a move failed, the folder stays with its marker and the files not yet moved, so the
      // next start can try again.
      if (put_back_backup(base, folder) == 0 && is_dir(folder)) remove_tree_quietly(folder);
    }
  }

  // Removal results are ignored; the next pass simply looks whether the path is still there. In
  // the usual case the first pass deletes, and the second finds nothing and ends the loop after a
  // single pause.
  for (int pass = 0; pass < kLeftoverPasses; ++pass) {
    bool any = false;
    for (const fs::path& path : leftovers) {
      // The old copy may be the only launcher left; it goes only beside one.
      if (path == leftovers[0] && !entry_exists(app)) continue;
      if (!entry_exists(path)) continue;
      any = true;
      (void)remove_path(path);
    }
    if (!any) break;
    pause();
  }
}

}  // namespace

void startup_housekeeping(const fs::path& app, const fs::path& base, const fs::path& game_dir,
                          const std::shared_ptr<UpdateState>& update) {
  // Whatever happens, the installer may run afterwards; the housekeeping
  // reports nothing, and a throw out of its detached thread would end the
  // launcher.
  try {
    tidy_after_updates(app, base, game_dir);
  } catch (...) {
  }
  // Placed after the catch so that both outcomes reach it, and after the tidying so that the flag
  // stays up as long as the update folder may still be changed.
  update->housekeeping = false;
}

// Replacing "/" keeps the tag from adding a folder level. The tag "v1.2/ä" ends up as "v1.2__":
// one mark for the slash, one for the two-byte letter. Where decoding yields no length, one byte
// is skipped so that the loop still advances.
std::string rollback_folder_name(std::string_view local_time, std::string_view tag) {
  std::string clean;
  for (std::size_t i = 0; i < tag.size();) {
    const char c = tag[i];
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                      c == '.';
    clean += keep ? c : '_';
    char32_t scalar = 0;
    const std::size_t n = decode_utf8(tag, i, scalar);
    i += n == 0 ? 1 : n;  // one "_" per character, not per byte
  }
  return std::string(local_time) + "-before-" + clean;
}

// No value means the install may go on; a text is the reason to stop.
std::optional<std::string> make_rollback_backup(bool step_back, const fs::path& game_dir,
                                                const fs::path& config_dir, std::string_view tag) {
  if (!step_back) return std::nullopt;
  const fs::path root = game_dir / "rollback-backups";
  const fs::path folder = root / rollback_folder_name(local_stamp(std::time(nullptr)), tag);
  if (Status done = fill_rollback_backup(folder, game_dir, config_dir, tag); !done) {
    // A partial copy must not stay, or it would count among the three newest and push out a
    // complete one. For the same reason pruning waits until the new backup is finished.
    remove_tree_quietly(folder);
    return "Your saves and settings could not be copied first (" + done.error() + "), so nothing was changed.";
  }
  prune_rollback_backups(root);
  return std::nullopt;
}

}  // namespace launcher
