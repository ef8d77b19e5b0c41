/*
 * Replaces the installed app bundle with a chosen release and starts the new copy. run_update
 * admits one run at a time, picks the release, prepares and locks the update folder, then hands
 * over to install_locked, which downloads, compares the digest, unpacks, swaps and restarts in
 * that order. The swap in apply_update is two renames kept in a journal, so that undo_apply can
 * reverse them if the restart fails and commit_apply can finish otherwise. A marker file in the
 * update folder tells a later run that a swap was cut short. Failures come back as text for the
 * user, and an empty optional means success.
 */
#include "update/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <zip.h>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/http.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "platform/platform.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/events.h"
#include "relay/hosting.h"
#include "setup/preflight.h"
#include "update/housekeeping.h"
#include "update/releases.h"

namespace launcher {

namespace {

constexpr std::size_t kChecksumLimit = 64 * 1024;
// How long run_update sleeps between looks at the housekeeping flag, and so about how late it
// notices a cancel during that wait.
constexpr std::chrono::milliseconds kPoll{100};
constexpr std::string_view kCancelled = "Update cancelled.";

// Guards the pointer below, which owns its object; null means that the defaults apply.
std::mutex seams_lock;
UpdateSeams* seams_override = nullptr;

// step_point and hide_main_window are not set here, which is why their callers test them before
// calling.
UpdateSeams default_seams() {
  UpdateSeams s;
  s.self_path = [] { return launcher_self_path(); };
  s.base_dir = [] { return bundle_parent_dir(); };
  s.restart = [](const fs::path& app, const fs::path& base) { return restart_launcher(app, base); };
  s.exit_app = [](int code) { std::exit(code); };
  return s;
}

void step_point(const UpdateSeams& seams, std::string_view point) {
  if (seams.step_point) seams.step_point(point);
}

// This text and the next two promise that nothing was changed, so they fit only failures that come
// before apply_update starts renaming.
std::string download_failed(std::string_view why) {
  return "The download failed: " + std::string(why) + ". Nothing was changed. Try again.";
}

std::string save_failed(std::string_view why) {
  return "Could not save the update: " + std::string(why) + ". Nothing was changed.";
}

std::string unpack_failed(std::string_view why) {
  return "Could not unpack the update: " + std::string(why) + ". Nothing was changed.";
}

// A GB here is 2^30 bytes, rounded to one decimal: 1610612736 bytes gives "1.5 GB".
std::string gigabytes(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

// The tag less every leading "v" and "V", trimmed first.
std::string bare_version(std::string_view tag) {
  tag = trim_unicode(tag);
  while (!tag.empty() && (tag.front() == 'v' || tag.front() == 'V')) tag.remove_prefix(1);
  return std::string(tag);
}

// The phase and done value last emitted.
class Throttle {
 public:
  explicit Throttle(AppHandle& app) : app_(app) {}
  void emit(std::string_view phase, std::uint64_t done, std::uint64_t total) {
    emit_event(app_, kUpdateProgressEvent, to_json(UpdateProgress{std::string(phase), done, total}));
    phase_ = phase;
    done_ = done;
  }
  // Moves the baseline that report measures from, without sending an event.
  void set(std::string_view phase, std::uint64_t done) {
    phase_ = phase;
    done_ = done;
  }
  // Sends an event on a new phase, on completion, or once the value has grown by a hundredth of
  // the total. With total 5000 and 100 last sent, the step is 50, so 149 is held back and 150 goes
  // out.
  void report(std::string_view phase, std::uint64_t done, std::uint64_t total) {
    // The floor of 1 matters for totals below 100: a step of 0 would let every call through, even
    // one that made no progress.
    const std::uint64_t step = std::max<std::uint64_t>(total / 100, 1);
    // A value below the last one counts as no movement; the unsigned subtraction would otherwise
    // wrap to a huge number.
    const std::uint64_t moved = done > done_ ? done - done_ : 0;
    if (phase != phase_ || done == total || moved >= step) emit(phase, done, total);
  }

 private:
  AppHandle& app_;
  std::string phase_;
  std::uint64_t done_ = 0;
};

// A text body of at most kChecksumLimit bytes; more is cut off.
class TextReceiver final : public HttpReceiver {
 public:
  bool on_response() override { return true; }
  bool on_chunk(const char* data, std::size_t size) override {
    // body never grows past the limit, so the subtraction cannot wrap.
    body.append(data, std::min(size, kChecksumLimit - body.size()));
    if (body.size() < kChecksumLimit) return true;
    full = true;
    return false;
  }
  std::string body;
  // Set when the receiver itself ended the transfer, so that install_locked does not take the
  // early end for a failed download and still searches the part that arrived.
  bool full = false;
};

// Hashes and writes the archive as it arrives, through a limit of size + 1.
class ArchiveReceiver final : public HttpReceiver {
 public:
  ArchiveReceiver(int fd, std::uint64_t size, const Flag& cancel, const std::function<void(std::uint64_t)>& progress)
      : fd_(fd), size_(size), cancel_(cancel), progress_(progress) {}

  bool on_response() override {
    if (!cancel_.load()) return true;
    failure = std::string(kCancelled);
    return false;
  }
  bool on_chunk(const char* data, std::size_t size) override {
    // One byte more than the announced size is let in, so that an overlong body shows in its
    // length. With size_ 1000 and 990 received, a chunk of 50 is cut to 11, received becomes 1001
    // and the transfer stops.
    const std::uint64_t room = size_ + 1 - received;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    // Hash and file take the same bytes in the same order, so the digest describes the file
    // without reading it back. After a failed write the hash is ahead, but then the whole result
    // is dropped.
    sha.update(data, take);
    for (std::size_t off = 0; off < take;) {
      const ssize_t n = ::write(fd_, data + off, take - off);
      if (n < 0) {
        // An interrupted write is repeated from the same offset; a short write moves off forward
        // and the loop sends the rest.
        if (errno == EINTR) continue;
        failure = save_failed(errno_text(errno));
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    received += take;
    // Capped so that the one extra byte never reports more than the full size.
    if (progress_) progress_(std::min(received, size_));
    if (cancel_.load()) {
      failure = std::string(kCancelled);
      return false;
    }
    if (received > size_) {
      at_limit = true;
      return false;
    }
    return true;
  }
  // A stalled server must not hold a cancel back.
  bool keep_going() override {
    if (!cancel_.load()) return true;
    failure = std::string(kCancelled);
    return false;
  }

  Sha256 sha;
  std::uint64_t received = 0;
  // Marks an end that the receiver asked for because the body is too long. download_archive then
  // returns the count as it is, and install_locked refuses it on its size.
  bool at_limit = false;
  // Text for the user; when it is not empty, download_archive returns it instead of judging the
  // HTTP outcome.
  std::string failure;

 private:
  int fd_;
  std::uint64_t size_;
  // This and progress_ are held by reference, so both must outlive the receiver. In
  // download_archive they are the caller's own arguments, which last for the whole call.
  const Flag& cancel_;
  const std::function<void(std::uint64_t)>& progress_;
};

HttpSettings download_settings() {
  HttpSettings settings;
  settings.user_agent = "Korvane/" + std::string(kLauncherBuildVersion);
  settings.connect_timeout = std::chrono::seconds(20);
  settings.read_timeout = std::chrono::seconds(30);
  return settings;
}

// Each pair holds where a thing is now and where it came from. They are undone newest first,
// because the new bundle has to leave the target before the old copy can return to it. A failed
// rename is noted and the loop goes on. The journal ends up empty either way, so a second call
// moves nothing.
std::vector<std::string> undo_moves(ApplyJournal& journal) {
  std::vector<std::string> failures;
  for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it) {
    if (Status back = rename_path(it->first, it->second); !back) {
      failures.push_back(slash_path_text(it->second) + ": " + back.error());
    }
  }
  journal.moves.clear();
  return failures;
}

// Needs at least one failure, since it quotes the first.
std::string put_back_text(const std::vector<std::string>& failures) {
  return std::to_string(failures.size()) + " files could not be put back (first: " + failures.front() +
         "). Close the launcher and start it again; if this stays, extract the release again.";
}

// One entry of a release zip, checked before anything is written.
struct ZipEntry {
  zip_uint64_t index = 0;
  std::string name;     // relative, '/'-separated, without a trailing '/'
  enum Kind { file, folder, link } kind = file;
  // Used for files alone: extract_entries creates folders with 0755, and links get no mode.
  mode_t mode = 0644;
};

// Unix modes kept from the archive: the permission bits, never set-id.
constexpr mode_t kModeBits = 0777;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The entry's name split into components; false for a name that is empty,
// absolute, uses a backslash or climbs out with "..".
bool safe_components(std::string_view name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // A trailing '/' yields one last empty part, which is skipped. So "a//./b/" gives a and b, while
  // "./" gives nothing and is refused at the end.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused outright, even where the path would come back in, as in "a/../b".
    if (part == "..") return false;
    parts.emplace_back(part);
  }
  return !parts.empty();
}

// Whether a link at `at` (components) pointing at `target` stays inside the
// unpack folder when read as written.
bool link_stays_inside(const std::vector<std::string>& at, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos) return false;
  // The number of folders between the root and the link. A link at a/b/l starts at 2: the target
  // "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1 and is refused.
  std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(at.size()) - 1;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    // Tested after each part rather than once at the end, so a target cannot leave the folder and
    // come back in.
    if (depth < 0) return false;
  }
  return true;
}

// Every entry of the archive, checked: names that stay inside, links whose
// targets do, no encrypted entries. Links come last, after every file and
// folder, so that nothing is ever written through one.
Result<std::vector<ZipEntry>> plan_unpack(zip_t* zip) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return fail("the archive's directory cannot be read");
  std::vector<ZipEntry> entries, links;
  std::vector<std::string> parts;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return fail("the archive is damaged: " + ascii_lower(zip_strerror(zip)));
    }
    const std::string_view raw = st.name;
    if (!safe_components(raw, parts)) {
      return fail("the archive holds " + in_quotes(raw) + ", which would land outside the folder it unpacks into");
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail("the archive holds the encrypted entry " + in_quotes(raw));
    }
    ZipEntry e;
    e.index = i;
    // Rebuilt from the components, so later joins and parent lookups see no empty or "." parts:
    // "a//./b" becomes "a/b".
    for (const std::string& part : parts) e.name += (e.name.empty() ? "" : "/") + part;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    const bool unix_mode =
        zip_file_get_external_attributes(zip, i, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX;
    // An archive made on Unix keeps the file mode in the upper 16 bits of the attributes:
    // 0x81ED0000 gives 0100755, a regular file with 0755. For other systems the mode stays 0, and
    // a trailing '/' is then the one sign of a folder.
    const mode_t mode = unix_mode ? static_cast<mode_t>(attributes >> 16) : 0;
    if (raw.back() == '/' || (unix_mode && S_ISDIR(mode))) {
      e.kind = ZipEntry::folder;
      e.mode = 0755;
    } else if (unix_mode && S_ISLNK(mode)) {
      e.kind = ZipEntry::link;
      links.push_back(std::move(e));
      continue;
    } else {
      // An entry with no permission bits at all gets 0644, because a file created with mode 0
      // could not be read afterwards.
      e.mode = unix_mode && (mode & kModeBits) ? (mode & kModeBits) : 0644;
    }
    entries.push_back(std::move(e));
  }
  entries.insert(entries.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
  return entries;
}

// Creates the folders of `rel` below `root`, refusing any that exists as
// something other than a real folder (a link in particular).
Status make_parents(const fs::path& root, std::string_view rel) {
  fs::path at = root;
  std::size_t start = 0;
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    at /= std::string(rel.substr(start, slash - start));
    start = slash + 1;
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return fail(errno_text(errno));
    struct stat st{};
    // lstat does not follow links, so a link to a folder is refused here instead of being written
    // through.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("a folder of the archive is not a folder");
  }
  return {};
}

// For trouble on the disk side; damaged below is for trouble in the archive, where advice about
// free space would not help.
std::string write_failed(std::string_view name, std::string_view why) {
  return "Could not unpack the update (" + std::string(name) + ": " + std::string(why) +
         "). Check that the drive has free space, then try again. Nothing was changed.";
}

std::string damaged(std::string_view name, std::string_view why) {
  return "Could not unpack the update (the archive is damaged at " + in_quotes(name) + ": " + ascii_lower(why) +
         "). Nothing was changed.";
}

// Reads entry `e` whole, at most `limit` bytes.
Result<std::string> read_entry(zip_t* zip, const ZipEntry& e, std::size_t limit) {
  zip_file_t* in = zip_fopen_index(zip, e.index, 0);
  if (!in) return fail(zip_strerror(zip));
  std::string out;
  char buffer[4096];
  zip_int64_t n;
  while ((n = zip_fread(in, buffer, sizeof buffer)) > 0 && out.size() <= limit) out.append(buffer, static_cast<std::size_t>(n));
  // Copied before the close, because the text belongs to the open entry.
  const std::string why = n < 0 ? zip_file_strerror(in) : "";
  zip_fclose(in);
  if (n < 0) return fail(why);
  if (out.size() > limit) return fail("too long");
  return out;
}

// Writes the plan in its order and stops at the first problem. What was written by then stays on
// disk; run_update removes it together with the update folder.
std::optional<std::string> extract_entries(zip_t* zip, const std::vector<ZipEntry>& plan, const fs::path& root,
                                           const Flag& cancel) {
  std::vector<char> buffer(1 << 16);
  for (const ZipEntry& e : plan) {
    if (cancel.load()) return std::string(kCancelled);
    const fs::path path = root / e.name;
    // A file may come before its folder in the archive, or the folder may have no entry of its
    // own, so missing parents are created here.
    if (Status parents = make_parents(root, e.name); !parents) return write_failed(e.name, parents.error());
    if (e.kind == ZipEntry::folder) {
      // An existing folder is fine, since an earlier entry may have created it as a parent. The
      // lstat that follows refuses a file or link under the same name.
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return write_failed(e.name, errno_text(errno));
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return damaged(e.name, "named twice");
      continue;
    }
    if (e.kind == ZipEntry::link) {
      // A zip archive stores the target of a link as the content of the entry.
      auto target = read_entry(zip, e, 4096);
      if (!target) return damaged(e.name, target.error());
      std::vector<std::string> at;
      safe_components(e.name, at);
      if (!link_stays_inside(at, *target)) {
        return "Could not unpack the update (the archive holds the link " + in_quotes(e.name) + " to " +
               in_quotes(*target) + ", outside the folder it unpacks into). Nothing was changed.";
      }
      if (::symlink(target->c_str(), path.c_str()) != 0) {
        return errno == EEXIST ? damaged(e.name, "named twice") : write_failed(e.name, errno_text(errno));
      }
      continue;
    }
    // O_EXCL turns a second entry with the same name into EEXIST instead of overwriting the first.
    // On a volume that ignores case, names that differ only in case collide here too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode);
    if (fd < 0) return errno == EEXIST ? damaged(e.name, "named twice") : write_failed(e.name, errno_text(errno));
    zip_file_t* in = zip_fopen_index(zip, e.index, 0);
    if (!in) {
      ::close(fd);
      return damaged(e.name, zip_strerror(zip));
    }
    std::optional<std::string> problem;
    while (!problem) {
      // Looked at before each block of up to 64 KiB, so a cancel does not wait for a large file to
      // finish.
      if (cancel.load()) {
        problem = std::string(kCancelled);
        break;
      }
      const zip_int64_t n = zip_fread(in, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        problem = damaged(e.name, zip_file_strerror(in));
        break;
      }
      for (zip_int64_t off = 0; off < n && !problem;) {
        const ssize_t w = ::write(fd, buffer.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as a full disk; otherwise off would stand still and the
        // loop would never end.
        if (w <= 0) problem = write_failed(e.name, errno_text(w < 0 ? errno : ENOSPC));
        off += w > 0 ? w : 0;
      }
    }
    zip_fclose(in);
    // Closing can report a write error that was held back until now. It is kept unless an earlier
    // problem already explains the failure.
    if (::close(fd) != 0 && !problem) problem = write_failed(e.name, errno_text(errno));
    // open() applied the umask; the archive's bits are what the bundle needs.
    if (!problem && ::chmod(path.c_str(), e.mode) != 0) problem = write_failed(e.name, errno_text(errno));
    if (problem) return problem;
  }
  // A link read as written stays inside, but one that runs through another
  // link may still leave: every link must end at something inside.
  const fs::path real_root = canonical_or_same(root);
  for (const ZipEntry& e : plan) {
    if (e.kind != ZipEntry::link) continue;
    std::error_code ec;
    // Fails for a link that dangles or runs in a circle, so those are refused as well. A link that
    // resolves to a sibling of the root gives a relative path starting with ".." and is refused
    // for that.
    const fs::path real = fs::canonical(root / e.name, ec);
    const auto rel = ec ? fs::path() : real.lexically_relative(real_root);
    if (ec || rel.empty() || *rel.begin() == "..") {
      return "Could not unpack the update (the archive holds the link " + in_quotes(e.name) +
             ", which leads to nothing inside the folder it unpacks into). Nothing was changed.";
    }
  }
  return std::nullopt;
}

// The release of the request, with its two assets and whether it steps back.
struct Chosen {
  GhRelease release;
  Asset platform;
  Asset checksum;
  bool step_back = false;
};

// Without a tag it takes the newest installable release of the channel and never counts as a step
// back. With a tag the build must be in the fetched list, be installable and differ from the
// current one.
Result<Chosen> choose_release(AppHandle& app, const UpdateRequest& request, const std::string& current) {
  if (!request.tag) {
    const auto update = newest_installable_update(releases_for_channel(app, false), current);
    if (!update) return fail("No update is available right now.");
    return Chosen{update->release, update->platform, update->checksum, false};
  }
  const std::vector<GhRelease> list = releases_for(app, false, request.testing);
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const GhRelease& r) { return r.tag_name == *request.tag; });
  if (found == list.end() || !is_installable(*found)) return fail("That build cannot be installed on this system.");
  // Compared without the leading "v", so "v1.2.0" and "1.2.0" count as the same build.
  if (bare_version(current) == bare_version(*request.tag)) return fail("You already have that build.");
  const DowngradeRisk risk = downgrade_risk(current, *request.tag);
  const bool step_back = risk.risk != "none";
  // Refused here, before the update folder is touched or anything is downloaded.
  if (step_back && !request.accepted) {
    return fail("Going back to an older build needs your confirmation first. Nothing was changed.");
  }
  // The dereferences depend on is_installable refusing a release that lacks either asset.
  return Chosen{*found, *platform_asset(found->assets), *checksum_asset(found->assets), step_back};
}

struct RunPlaces {
  fs::path app;
  fs::path base;
  fs::path folder;
  fs::path game_dir;
  // Stays empty when the config path is not known.
  fs::path config_dir;
};

// Steps 11 to 25 of a run that holds the lock. Failures come back as text;
// the caller cleans up.
std::optional<std::string> install_locked(AppHandle& app, const UpdateSeams& seams, const RunPlaces& at,
                                          const Chosen& chosen, UpdateLock& lock, bool& swapped) {
  UpdateState& state = *app.update();
  const Asset& asset = chosen.platform;

  // When the free space cannot be determined, the check is skipped and a full disk shows up later
  // as a failed write.
  if (const auto free = system_info()->free_space(at.base)) {
    // Twice the archive size, as the archive and its unpacked files lie side by side: 600 MiB asks
    // for "1.2 GB". A size whose double would overflow becomes the largest value instead of
    // wrapping to a small one.
    const std::uint64_t need = asset.size > UINT64_MAX / 2 ? UINT64_MAX : asset.size * 2;
    if (*free < need) {
      return "Not enough free disk space on " + volume_label(at.base) + ": the update needs about " +
             gigabytes(need) + " and " + gigabytes(*free) + " is free.";
    }
  }

  Throttle throttle(app);
  throttle.emit("download", 0, asset.size);
  throttle.set("download", 0);

  const HttpSettings settings = download_settings();
  TextReceiver sums;
  // Fetched before the archive, so a release without a usable checksum is refused before the long
  // download.
  const HttpOutcome sums_outcome = http_get(chosen.checksum.browser_download_url, settings, sums);
  if (sums_outcome.end != HttpEnd::done && !sums.full) return download_failed(sums_outcome.error);
  const auto digest = expected_digest(sums.body, asset.name);
  if (!digest) return "This release has no checksum for its download yet. Try again in a while. Nothing was changed.";

  const fs::path archive = at.folder / asset.name;
  auto received = download_archive(asset.browser_download_url, archive, asset.size, state.cancel,
                                   [&](std::uint64_t done) { throttle.report("download", done, asset.size); });
  if (!received) return received.error();

  // The digest was already computed while the bytes arrived, so this phase covers just a
  // comparison.
  throttle.emit("verify", 0, 1);
  // The size is judged here because download_archive also returns normally for a body that is
  // longer than announced.
  if (received->size != asset.size || received->sha256 != *digest) {
    return "The download arrived damaged. Nothing was changed. Try again.";
  }
  throttle.emit("verify", 1, 1);
  throttle.emit("extract", 0, 1);
  if (auto problem = unpack_update(at.folder, asset.name, state.cancel)) return problem;
  throttle.emit("extract", 1, 1);

  auto found = find_staged_app(at.folder / std::string(kStagedName), bare_version(chosen.release.tag_name));
  if (!found) return found.error();
  // The last look at the cancel flag in this function; from here the run goes on to its end.
  if (state.cancel.load()) return std::string(kCancelled);

  // run_update asked this before the download, but setup or the game may have been started since
  // then.
  if (auto refused = check_update_allowed(app)) return refused;
  if (auto problem = make_rollback_backup(chosen.step_back, at.game_dir, at.config_dir, chosen.release.tag_name)) {
    return problem;
  }
  // Stays set through the swap and the restart, until EndOfRun in run_update clears it.
  state.applying = true;

  auto journal = apply_update(*found / "Korvane.app", at.app, at.folder, lock,
                              [&] { throttle.report("apply", 1, 1); });
  if (!journal) return journal.error();
  // Set before the restart is tried, because a failed restart is reversed by undo_apply, which
  // takes care of the folder itself.
  swapped = true;

  throttle.emit("restart", 0, 1);
  stop_relay_and_port_mapping(app.states());
  const Status started = seams.restart ? seams.restart(at.app, at.base) : fail("no way to start the launcher");
  if (!started) {
    if (auto undo = undo_apply(*journal)) return "The new launcher did not start (" + started.error() + "). " + *undo;
    return "The new launcher did not start (" + started.error() + "). The update was undone.";
  }
  if (seams.hide_main_window) seams.hide_main_window();
  // Has to come before exit_app: std::exit does not destroy local objects, so no destructor
  // further up would release the lock or remove the folder. The return below is reached when
  // exit_app is empty or comes back.
  commit_apply(*journal);
  if (seams.exit_app) seams.exit_app(0);
  return std::nullopt;
}

}  // namespace

// Returns a copy made under the lock, so a caller keeps working with the same set even if another
// thread replaces or resets it.
UpdateSeams update_seams() {
  std::lock_guard guard(seams_lock);
  return seams_override ? *seams_override : default_seams();
}

void set_update_seams(UpdateSeams seams) {
  std::lock_guard guard(seams_lock);
  delete seams_override;
  seams_override = new UpdateSeams(std::move(seams));
}

void reset_update_seams() {
  std::lock_guard guard(seams_lock);
  delete seams_override;
  seams_override = nullptr;
}

// Closing the descriptor gives up the flock. Setting fd_ to -1 makes a second call harmless, which
// matters because both the journal functions and run_update can close the same lock.
void UpdateLock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UpdateLock> take_update_lock(const fs::path& lock) {
  const UpdateLockGate gate(lock);
  // A flock belongs to the open file, so a child that inherited the descriptor would keep the lock
  // held after this process closed it; O_CLOEXEC prevents that.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  // LOCK_NB makes this fail at once, instead of waiting, when another process holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  return UpdateLock(fd);
}

std::optional<std::string> check_update_allowed(AppHandle& app) {
  if (app.setup()->progress.copy().state == "running") return "Setup is running. Pause it first, then update.";
  if (app.play().status.copy().state == "running" || game_process_running()) {
    return "The game is running. Close it first, then update.";
  }
  return std::nullopt;
}

// Reads lines in the style of sha256sum: 64 hex digits, white space, then the file name, with or
// without "*" before it. The first line that names the asset and has a well-formed digest wins;
// other lines are skipped, so one malformed line does not spoil the rest.
std::optional<std::string> expected_digest(std::string_view text, std::string_view asset) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    // The digest runs to the first white space; the name follows it.
    std::size_t cut = std::string_view::npos;
    std::size_t after = 0;
    for (std::size_t i = 0; i < line.size();) {
      char32_t c = 0;
      // A byte that does not decode is stepped over alone, so the scan always moves forward.
      const std::size_t n = decode_utf8(line, i, c);
      if (n != 0 && is_unicode_space(c)) {
        cut = i;
        after = i + n;
        break;
      }
      i += n == 0 ? 1 : n;
    }
    // No white space means no name after the digest; empty lines end here too.
    if (cut == std::string_view::npos) continue;
    const std::string_view digest = line.substr(0, cut);
    std::string_view name = trim_unicode(line.substr(after));
    while (name.starts_with('*')) name.remove_prefix(1);
    if (name != asset || digest.size() != 64) continue;
    if (!std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    // Lowered so that a list written in capitals yields the same text form as one in small
    // letters; install_locked compares the digests as plain strings.
    return ascii_lower(digest);
  }
  return std::nullopt;
}

std::optional<std::string> unpack_update(const fs::path& folder, std::string_view archive, const Flag& cancel) {
  const fs::path staged = folder / std::string(kStagedName);
  if (Status made = create_dir_all(staged); !made) return unpack_failed(made.error());
  int code = 0;
  // ZIP_CHECKCONS makes libzip run extra consistency checks and fail on an archive that does not
  // pass them.
  zip_t* zip = zip_open((folder / std::string(archive)).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!zip) {
    zip_error_t error;
    // zip_open leaves just a number on failure. The error object turns it into text, which is
    // copied before the object is released.
    zip_error_init_with_code(&error, code);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return "Could not unpack the update (the download is not a readable zip archive: " + ascii_lower(why) +
           "). Nothing was changed.";
  }
  struct Closer {
    zip_t* zip;
    // Closes the archive without writing anything back, on every way out of the function.
    ~Closer() { zip_discard(zip); }
  } closer{zip};
  auto plan = plan_unpack(zip);
  if (!plan) return "Could not unpack the update (" + plan.error() + "). Nothing was changed.";
  if (auto problem = extract_entries(zip, *plan, staged, cancel)) return problem;
  return std::nullopt;
}

// Returns the folder that holds the bundle, not the bundle itself. Its name may end in the version
// alone or in the version and the platform ending, tried in that order.
Result<fs::path> find_staged_app(const fs::path& staged, std::string_view version) {
  std::string ending(kPlatformAssetEnding);
  ending.resize(ending.size() - 4);  // less ".zip"
  const std::string names[] = {"Korvane-" + std::string(version), "Korvane-" + std::string(version) + ending};
  for (const std::string& name : names) {
    const fs::path candidate = staged / name;
    const fs::path contents = candidate / "Korvane.app" / "Contents";
    std::error_code ec;
    // The property list and the tools folder must both be there, so an incomplete package is
    // refused before the installed bundle is moved.
    if (fs::is_regular_file(contents / "Info.plist", ec) && is_dir(contents / "Resources" / "tools" / "build")) {
      return candidate;
    }
  }
  return fail("The downloaded package is not laid out as expected. Nothing was changed.");
}

Result<ApplyJournal> apply_update(const fs::path& new_bundle, const fs::path& target, const fs::path& folder,
                                  UpdateLock& lock, const std::function<void()>& report_apply) {
  const UpdateSeams seams = update_seams();
  // Written before the first rename: if the process dies between the two, run_update finds the
  // marker next time and restores the earlier state.
  const fs::path marker = folder / std::string(kMarkerName);
  if (Status written = write_file(marker, ""); !written) {
    return fail("Could not write in the update folder: " + written.error() + ". Nothing was changed.");
  }
  step_point(seams, "marker written");
  // The journal keeps a pointer to the lock, so the lock must outlive it.
  ApplyJournal journal{{}, &lock, folder};
  const fs::path old_copy = old_copy_of(target);
  // A copy left by an earlier update would be in the way, as a folder cannot be renamed onto one
  // that is not empty.
  if (entry_exists(old_copy)) (void)remove_path(old_copy);

  Status moved;
  // With nothing at the target, moved keeps its initial success and the new bundle is just moved
  // in; the journal then holds one pair instead of two.
  if (entry_exists(target)) {
    moved = rename_path(target, old_copy);
    if (moved) {
      journal.moves.emplace_back(old_copy, target);
      step_point(seams, "old moved aside");
    }
  }
  if (moved) {
    moved = rename_path(new_bundle, target);
    if (moved) {
      journal.moves.emplace_back(target, new_bundle);
      step_point(seams, "new moved in");
    }
  }
  if (moved) {
    if (report_apply) report_apply();
    (void)remove_file(marker);
    step_point(seams, "marker removed");
    return journal;
  }
  // Reached when either rename failed. If everything goes back, the marker is removed; if not, it
  // stays, which makes run_update keep the folder for a later attempt to restore.
  const std::vector<std::string> failures = undo_moves(journal);
  if (failures.empty()) {
    (void)remove_file(marker);
    return fail("The update could not be put in place: " + moved.error() + ". Everything was restored.");
  }
  return fail("The update could not be put in place: " + moved.error() + ". " + put_back_text(failures));
}

std::optional<std::string> undo_apply(ApplyJournal& journal) {
  const std::vector<std::string> failures = undo_moves(journal);
  // Released before the folder is removed, because the lock file lies inside it.
  if (journal.lock) journal.lock->close();
  if (failures.empty()) {
    remove_tree_quietly(journal.folder);
    return std::nullopt;
  }
  (void)write_file(journal.folder / std::string(kMarkerName), "");
  // The marker was removed when the swap succeeded, so it has been written again by now; the next
  // run then treats this as an unfinished swap.
  return put_back_text(failures);
}

void commit_apply(ApplyJournal& journal) {
  const UpdateSeams seams = update_seams();
  // The lock goes first here too, since its file is in the folder removed next.
  if (journal.lock) journal.lock->close();
  step_point(seams, "lock released");
  remove_tree_quietly(journal.folder);
  step_point(seams, "update folder removed");
}

// Success means that the process was started; it does not wait to see how the new launcher fares.
Status restart_launcher(const fs::path& app, const fs::path& base) {
  std::optional<platform::Relaunch> relaunch = platform::relaunch_command(app);
  if (!relaunch) return fail("no executable in " + slash_path_text(app));
  ChildCommand command = clean_child_command(relaunch->program);
  command.args = std::move(relaunch->args);
  command.args.push_back("--updated");
  command.cwd = base;
  command.in = Stdio::null;
  command.out = Stdio::null;
  command.err = Stdio::null;
  // Keeps signals sent to this process's group, such as an interrupt from a terminal, away from
  // the new launcher.
  command.new_process_group = true;
  const char* appdir = std::getenv("APPDIR");
  // An AppImage that runs mounted has ".mount_" in APPDIR. When APPDIR is set without it, the
  // image was run extracted, and the variable asks the new one to do the same instead of mounting
  // itself.
  if (appdir && *appdir && std::string_view(appdir).find(".mount_") == std::string_view::npos) {
    command.set_env("APPIMAGE_EXTRACT_AND_RUN", "1");
  }
  auto child = spawn(command);
  if (!child) return fail(child.error());
  return {};
}

// Success means that the bytes are on disk, not that they are the right ones; the caller compares
// size and digest. Its errors are complete sentences, which install_locked passes on unchanged.
Result<FileDigest> download_archive(std::string_view url, const fs::path& file, std::uint64_t size, const Flag& cancel,
                                   const std::function<void(std::uint64_t done)>& progress) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(save_failed(errno_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (cancel.load()) return fail(std::string(kCancelled));
  ArchiveReceiver receiver(fd, size, cancel, progress);
  const HttpOutcome outcome = http_get(url, download_settings(), receiver);
  // Looked at before the outcome, because a receiver that returns false also ends the transfer
  // early, and the generic download text would hide the real reason.
  if (!receiver.failure.empty()) return fail(receiver.failure);
  if (outcome.end != HttpEnd::done && !receiver.at_limit) {
    return fail(download_failed(outcome.error.empty() ? "the transfer stopped" : outcome.error));
  }
  // Brings out write errors that the system has held back, before the archive counts as received.
  if (::fsync(fd) != 0) return fail(save_failed(errno_text(errno)));
  return FileDigest{receiver.received, receiver.sha.finish_hex()};
}

std::optional<std::string> run_update(AppHandle& app, const UpdateRequest& request) {
  UpdateState& state = *app.update();
  // The exchange tests and claims in one step, so two callers cannot both get through. The guard
  // is created after it, so a refused caller does not clear the flags of the run in progress.
  if (state.installing.exchange(true)) return "An update is already running.";
  struct EndOfRun {
    UpdateState& state;
    ~EndOfRun() {
      state.applying = false;
      state.installing = false;
    }
  } end_of_run{state};
  // Cleared after the claim; earlier, a refused second call could wipe out a cancel meant for the
  // running update.
  state.cancel = false;

  if (auto refused = check_update_allowed(app)) return refused;
  const auto current = launcher_version(app.version());
  if (!current) return "This build does not update itself.";
  auto chosen = choose_release(app, request, *current);
  if (!chosen) return chosen.error();

  const UpdateSeams seams = update_seams();
  const std::optional<fs::path> self = seams.self_path ? seams.self_path() : std::nullopt;
  if (!self) return "Could not find the launcher's own file.";
  RunPlaces at;
  at.app = *self;
  at.base = seams.base_dir ? seams.base_dir() : self->parent_path();
  at.folder = update_folder_of(at.base);
  at.game_dir = game_dir_from_config(read_launcher_config(app).game_dir);
  if (auto config = launcher_config_path(app)) at.config_dir = config->parent_path();

  while (state.housekeeping.load()) {
    if (state.cancel.load()) return std::string(kCancelled);
    std::this_thread::sleep_for(kPoll);
  }
  // Asked before the folder is touched, because clearing it would delete the files of another
  // launcher's running update along with its lock file.
  if (update_lock_held(at.folder / std::string(kLockName))) return "Another launcher window is updating. Close it first.";
  // An unfinished swap is restored before the folder is cleared, as clearing would remove the
  // marker that records it. If the backup cannot be put back, the run stops with the folder still
  // in place.
  if (entry_exists(at.folder / std::string(kMarkerName))) {
    restore_interrupted_swap(at.app, at.folder);
    if (put_back_backup(at.base, at.folder) != 0) {
      return "An earlier update did not finish and could not be undone. Extract the release again.";
    }
  }
  if (entry_exists(at.folder)) {
    if (Status cleared = remove_dir_all(at.folder); !cleared) {
      return "Could not clear " + slash_path_text(at.folder) + ": " + cleared.error() + ".";
    }
  }
  if (Status made = create_dir_all(at.folder); !made) {
    return "The launcher cannot write in " + slash_path_text(at.base) + ": " + made.error() + ". Nothing was changed.";
  }
  // The lock file lies in the folder, so it can be taken only once the folder exists. Another
  // launcher may have taken it since the check above, hence the same answer.
  auto lock = take_update_lock(at.folder / std::string(kLockName));
  if (!lock) return "Another launcher window is updating. Close it first.";

  bool swapped = false;
  auto problem = install_locked(app, seams, at, *chosen, *lock, swapped);
  if (problem && !swapped) {
    lock->close();
    // A marker that is still there after a failure means that apply_update could not put
    // everything back, so the folder is kept for the next run to work from.
    if (!entry_exists(at.folder / std::string(kMarkerName))) remove_tree_quietly(at.folder);
  }
  return problem;
}

}  // namespace launcher
