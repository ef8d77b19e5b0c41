/*
 * Works out where the save lives and which user folder is current, then lists, fingerprints and
 * copies it. The root comes from the environment or the brv.ini setting, and the user from the
 * profile, the configured uid or a matching meta file. The fingerprint is built on the sorted
 * walk, so equal trees give equal hashes whatever order the disk lists them in. No lock is taken
 * against a running game; save_write_in_progress is a separate look at the marker names at one
 * moment.
 */
#include "saves/save_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/fsutil.h"
#include "base/game_settings.h"
#include "base/ini.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "core/config.h"
#include "native/profiles.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// The 5 characters of "attr=" plus the value up to the end of the two characters read at its
// offset 64: 5 + 64 + 2 = 71.
constexpr std::size_t kMinAttrLine = 71;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// ZOLT_FS_SAVE_DIR when it holds more than blanks, else the configured text.
std::string root_text(std::string_view configured) {
  const std::string env = env_text("ZOLT_FS_SAVE_DIR");
  const std::string_view trimmed = trim_unicode(env);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(configured);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string error_text(const std::error_code& ec) { return errno_text(ec.value()); }

// Does the meta file name this game's account save?
bool is_game_save_meta(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return false;
  std::string_view text = *bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first attr= line decides: a short one ends the search with false, and later ones are not
    // looked at. The length test also keeps both substr calls inside the value, as substr throws
    // when its start lies past the end.
    if (line.substr(0, 5) == "attr=") {
      if (line.size() < kMinAttrLine) return false;
      const std::string_view value = line.substr(5);
      return ascii_iequals(value.substr(0, 16), program_id_le_hex()) && value.substr(64, 2) == "01";
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// Names are sorted per folder and a subfolder is walked where its own name falls, so "a/x" comes
// before "a.b" although '.' sorts below '/' in a plain comparison of full paths. save_hash depends
// on this order: changing it changes the fingerprint of an unchanged save.
Status walk(const fs::path& dir, const std::string& prefix, std::vector<SaveFile>& out) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // The loop also ends when the listing fails, so the error is tested after it; otherwise a
  // half-read folder would pass for a complete one.
  if (ec) return fail(error_text(ec));
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& entry : entries) {
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return fail(errno_text(errno));
    const std::string rel = prefix + entry.filename().string();
    if (S_ISDIR(st.st_mode)) {
      if (Status s = walk(entry, rel + "/", out); !s) return s;
      continue;
    }
    SaveFile file;
    file.rel = rel;
    file.size = static_cast<std::uint64_t>(st.st_size);
    const timespec modified = platform::modified_time(st);
    if (modified.tv_sec >= 0) {
      file.modified_ns = static_cast<unsigned __int128>(modified.tv_sec) * 1000000000u +
                         static_cast<unsigned __int128>(modified.tv_nsec);
    }
    out.push_back(std::move(file));
  }
  return {};
}

// Streams a whole file into the digest; the number of bytes fed.
Result<std::uint64_t> feed_file(Sha256& sha, const fs::path& path, std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

// A fixed width and byte order keep the hash the same on every host: 258 is fed as 02 01 00 00 00
// 00 00 00.
void put_le64(Sha256& sha, std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  sha.update(bytes, sizeof bytes);
}

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Content and permission bits, following links. A plain read loop: a file
// iCloud Drive has not downloaded yet blocks here until it is there.
Status copy_one_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text(errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  Status result;
  thread_local std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(errno_text(errno));
      break;
    }
    if (n == 0) break;
    if (result = write_all(out, buffer.data(), static_cast<std::size_t>(n)); !result) break;
  }
  // The bits are set explicitly because the mode given to open is cut by the umask and has no
  // effect on a file that already exists. The mask 07777 drops the file type bits of st_mode.
  if (result && ::fchmod(out, st.st_mode & 07777) != 0) result = fail(errno_text(errno));
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts, but it does not
  // replace an earlier error.
  if (::close(out) != 0 && result) result = fail(errno_text(errno));
  return result;
}

// A non-null counted changes the rule as well as the count: only folders and regular files are
// taken, and each copied file adds one. With null, whatever is not a folder goes to copy_one_file,
// which opens through a link, so the copy holds the target's content. The first failure stops the
// copy and leaves what was already written in `to`.
Status copy_tree_impl(const fs::path& from, const fs::path& to, std::uint64_t* counted) {
  if (Status s = create_dir_all(to); !s) return s;
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return fail(error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec));
    const fs::path target = to / it->path().filename();
    if (counted) {
      // The listing entry's own kind: links and the like are skipped.
      const fs::file_status st = it->symlink_status(ec);
      if (ec) return fail(error_text(ec));
      if (fs::is_directory(st)) {
        if (Status s = copy_tree_impl(it->path(), target, counted); !s) return s;
      } else if (fs::is_regular_file(st)) {
        if (Status s = copy_one_file(it->path(), target); !s) return s;
        ++*counted;
      }
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return fail(errno_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (Status s = copy_tree_impl(it->path(), target, nullptr); !s) return s;
    } else if (Status s = copy_one_file(it->path(), target); !s) {
      return s;
    }
  }
  if (ec) return fail(error_text(ec));
  return {};
}

}  // namespace

fs::path save_account_dir(const SaveDirs& dirs) { return dirs.root / "account"; }
fs::path save_folder(const SaveDirs& dirs) { return save_account_dir(dirs) / dirs.user; }
fs::path save_meta_file(const SaveDirs& dirs) {
  return save_account_dir(dirs) / (dirs.user + ".meta");
}

// Blank text gives game_dir/save, "/data/s" is used as it is, and " my saves " becomes game_dir/my
// saves.
fs::path resolve_save_root(const fs::path& game_dir, std::string_view configured) {
  const std::string_view text = trim_unicode(configured);
  if (text.empty()) return game_dir / "save";
  if (text.front() == '/') return fs::path(std::string(text));
  return game_dir / std::string(text);
}

SaveDirs save_dirs(const fs::path& game_dir) {
  const IniDoc doc = read_ini_file(game_dir / "brv.ini", inigrammar::kBrvIni).value_or(IniDoc{});
  SaveDirs dirs;
  dirs.root = resolve_save_root(game_dir, root_text(ini_get(doc, "fs", "save_dir").value_or("")));
  if (auto user = profile_save_user_dir(game_dir)) {
    dirs.user = std::move(*user);
  } else {
    dirs.user = find_save_user_dir(dirs.root, ini_get(doc, "account", "uid").value_or(""));
  }
  return dirs;
}

// Reads a settings snapshot instead of parsing brv.ini, but has to apply the same precedence as
// save_dirs, or the two would name different folders for one game. If a key is listed twice, the
// later entry wins.
SaveDirs save_dirs_from_config(const Config& config) {
  const fs::path game_dir = game_dir_from_config(config.game_dir);
  const SettingsSnapshot settings = read_settings_files(game_dir);
  std::string save_dir, uid;
  for (const auto& [key, value] : settings.brv) {
    if (key == "fs.save_dir") save_dir = value;
    if (key == "account.uid") uid = value;
  }
  SaveDirs dirs;
  dirs.root = resolve_save_root(game_dir, root_text(save_dir));
  if (auto user = profile_save_user_dir(game_dir)) {
    dirs.user = std::move(*user);
  } else {
    dirs.user = find_save_user_dir(dirs.root, uid);
  }
  return dirs;
}

std::string find_save_user_dir(const fs::path& save_root, std::string_view uid) {
  // An unusable uid falls back to the default one. The default is dereferenced without a test on
  // every call, so kDefaultAccountUid has to stay a value that uid_user_dir_name accepts.
  const std::string played = uid_user_dir_name(uid).value_or(*uid_user_dir_name(kDefaultAccountUid));
  const fs::path account = save_root / "account";
  // The save the runtime plays wins; another save of this game only decides
  // when the played one does not exist yet. The runtime opens only the folder
  // of its own configured uid (and makes it there when missing), so taking
  // another user's meta file first would back up, restore into and sync a
  // save the game never reads.
  if (is_dir(account / played)) return played;
  std::vector<fs::path> metas;
  FolderListing listing(account);
  while (auto meta = next_game_save_meta(listing)) metas.push_back(std::move(*meta));
  if (metas.empty()) return played;
  // Directory order is not defined, so sorting makes the choice repeatable; stem then turns
  // USER.meta into USER.
  std::sort(metas.begin(), metas.end());
  return metas.front().stem().string();
}

std::optional<std::string> hex16_le_text(std::string_view digits) {
  if (digits.size() != 16) return std::nullopt;
  std::string out;
  // Pairs are taken from the last to the first: "0100C0DE5EED0000" gives "0000ed5edec00001".
  for (int byte = 7; byte >= 0; --byte) {
    const std::string_view pair = digits.substr(static_cast<std::size_t>(byte) * 2, 2);
    if (!is_hex(pair[0]) || !is_hex(pair[1])) return std::nullopt;
    out += ascii_lower(pair);
  }
  return out;
}

std::string program_id_le_hex() { return *hex16_le_text(kGameProgramId); }

// The commit marker must match in full, a journal by its prefix only, since more text follows the
// last dot. A missing account folder reads as no write under way.
bool save_write_in_progress(const fs::path& save_root, std::string_view user) {
  const std::string commit = std::string(user) + ".commit";
  const std::string journal = std::string(user) + ".journal.";
  std::error_code ec;
  for (fs::directory_iterator it(save_root / "account", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name == commit || name.compare(0, journal.size(), journal) == 0) return true;
  }
  return false;
}

Result<std::vector<SaveFile>> list_save_files(const fs::path& dir) {
  std::vector<SaveFile> out;
  if (Status s = walk(dir, "", out); !s) return fail(s.error());
  return out;
}

Result<SaveFingerprint> save_hash(const fs::path& data_dir, const fs::path& meta_file) {
  auto files = list_save_files(data_dir);
  if (!files) return fail(files.error());
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  SaveFingerprint print;
  // Each file feeds its path, a zero byte, its size and then its content. The terminator and the
  // fixed-width size mark where each part ends, so "ab" holding "c" cannot feed the same bytes as
  // "a" holding "bc".
  for (const SaveFile& file : *files) {
    sha.update(file.rel);
    sha.update(std::string_view("\0", 1));
    put_le64(sha, file.size);
    auto fed = feed_file(sha, data_dir / file.rel, buffer);
    if (!fed) return fail(fed.error());
    print.bytes += file.size;
  }
  // A missing meta file is not an error and adds nothing to the hash. One that is present adds to
  // bytes but is not counted in files.
  if (is_file(meta_file)) {
    sha.update(std::string_view("meta\0", 5));
    auto fed = feed_file(sha, meta_file, buffer);
    if (!fed) return fail(fed.error());
    print.bytes += *fed;
  }
  print.files = files->size();
  print.hash = sha.finish_hex();
  return print;
}

Status copy_tree(const fs::path& from, const fs::path& to) { return copy_tree_impl(from, to, nullptr); }

Status copy_tree_counted(const fs::path& from, const fs::path& to, std::uint64_t& copied) {
  return copy_tree_impl(from, to, &copied);
}

std::pair<std::int64_t, std::int64_t> newest_mtime(const fs::path& dir) {
  // Pairs compare seconds first, then nanoseconds. Starting at (0, 0) means a time before 1970
  // never wins, and a listing error returns the newest time found so far.
  std::pair<std::int64_t, std::int64_t> newest{0, 0};
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const timespec modified = platform::modified_time(st);
    const std::pair<std::int64_t, std::int64_t> t{modified.tv_sec, modified.tv_nsec};
    newest = std::max(newest, t);
  }
  return newest;
}

bool is_save_folder(const fs::path& dir) { return is_dir(dir / "G00") && is_dir(dir / "S00"); }

bool has_save_files(const fs::path& dir) {
  return is_file(dir / "G00" / "HOLVEN.BIN") && is_file(dir / "S00" / "WRAEK.BIN");
}

std::vector<fs::path> list_subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  FolderListing listing(dir);
  while (auto sub = next_subfolder(listing)) out.push_back(std::move(*sub));
  std::sort(out.begin(), out.end());
  return out;
}

// Takes up the listing where the last call left it, so repeated calls walk through the matches.
// The cheap extension test comes before the file is read.
std::optional<fs::path> next_game_save_meta(FolderListing& listing) {
  while (auto entry = listing.next()) {
    if (entry->path().extension() != ".meta") continue;
    if (is_game_save_meta(entry->path())) return entry->path();
  }
  return std::nullopt;
}

std::string utc_now_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the 64 bytes, and the result is then an empty
  // string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace launcher
