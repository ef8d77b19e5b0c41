/*
 * Brings the game folder up to date with a tree of runtime files. sync_runtime_files walks the
 * source, skips files whose content already matches, and has copy_with_mode write each other file
 * under a temporary name before a rename puts it in place. Files found only in the game folder are
 * left alone. The first copy that fails ends the run; files renamed before it stay, and a later
 * run passes over them as equal.
 */
#include "base/runtime_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "base/paths.h"

namespace launcher {

// "/opt/k/tools" gives /opt/k/runtime. The path is only computed; whether the folder exists is not
// checked.
std::optional<fs::path> runtime_dir(const fs::path& tools_root) {
  const fs::path parent = tools_root.parent_path();
  if (parent.empty() || parent == tools_root) return std::nullopt;
  return parent / "runtime";
}

std::string_view runtime_library_name(Platform platform) {
  return platform == Platform::macos ? "libbrv_rt.dylib" : "libbrv_rt.so";
}

namespace {

// Compares sizes first, so files of different length are never read. A failure counts as
// "different", which is how a missing target gets copied. Permission bits are not compared: equal
// bytes with another mode count as the same.
bool same_file_content(const fs::path& a, const fs::path& b) {
  Result<Metadata> ma = read_metadata(a);
  Result<Metadata> mb = read_metadata(b);
  if (!ma || !mb || ma->size != mb->size) return false;
  Result<std::string> ca = read_file(a);
  if (!ca) return false;
  Result<std::string> cb = read_file(b);
  return cb && *ca == *cb;
}

std::function<int(int fd, unsigned mode)>& chmod_hook() {
  static std::function<int(int fd, unsigned mode)> hook;
  return hook;
}

int set_mode(int fd, unsigned mode) {
  if (chmod_hook()) return chmod_hook()(fd, mode);
  return ::fchmod(fd, static_cast<mode_t>(mode));
}

// Copies `from` to `to` with its permission bits.
Status copy_with_mode(const fs::path& from, const fs::path& to) {
  Result<std::string> bytes = read_file(from);
  if (!bytes) return fail(bytes.error());
  Result<Metadata> meta = read_metadata(from);
  if (!meta) return fail(meta.error());
  // 0666 is cut by the umask and serves only while writing; set_mode applies the source's bits
  // afterwards.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes->size()) {
    // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some volumes (FAT, network shares) refuse modes: the descriptor is
  // closed on that road too.
  if (set_mode(fd, meta->mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

void set_runtime_files_chmod_hook(std::function<int(int fd, unsigned mode)> hook) { chmod_hook() = std::move(hook); }

Status sync_runtime_files(const fs::path& source, const fs::path& game_dir) {
  std::error_code ec;
  // A missing source is success: there is nothing to copy.
  if (!fs::is_directory(source, ec)) return {};
  // The same folder under two spellings would have its files compared with themselves, so it is
  // left early.
  if (canonical_or_same(source) == canonical_or_same(game_dir)) return {};

  // Folders still to visit, relative to `source`; the empty path stands for `source` itself.
  // Subfolders are pushed here instead of recursing.
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path rel_dir = pending.back();
    pending.pop_back();
    fs::directory_iterator it(source / rel_dir, ec), end;
    if (ec) continue;  // an unreadable folder is skipped
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path rel = rel_dir / it->path().filename();
      const fs::path from = source / rel;
      if (fs::is_directory(from, ec)) {
        pending.push_back(rel);
        continue;
      }
      const fs::path to = game_dir / rel;
      if (same_file_content(from, to)) continue;
      const auto failed = [&](const std::string& why) {
        return fail("cannot copy " + slash_path_text(rel) + " into " + slash_path_text(game_dir) +
                    ": " + why);
      };
      if (Status s = create_dir_all(to.parent_path()); !s) return failed(s.error());
      // "lib/x.so" is written as "lib/.x.so.new". Staying in the target's folder keeps the rename
      // on one volume, and the old file remains whole until the new one is complete.
      fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".new");
      ::unlink(tmp.c_str());  // a stray copy of an interrupted run may be read-only
      Status copied = copy_with_mode(from, tmp);
      if (copied) copied = rename_path(tmp, to);
      if (!copied) {
        ::unlink(tmp.c_str());
        return failed(copied.error());
      }
    }
  }
  return {};
}

}  // namespace launcher
