/*
 * Wraps file system calls so that failures come back as a Status or Result with the system's error
 * text, or are dropped in the quiet removers and yes/no tests. The central path is
 * write_file_atomic: it clears temporaries of dead writers, writes and syncs a new temporary
 * beside the target, runs the hook, renames over the target and syncs the folder. That order means
 * a reader of the target finds the old bytes or the new ones, not a mixture. The hook and its
 * mutex are shared by the whole process.
 */
#include "base/fsutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// Guards g_hook, both while it is replaced and while it runs.
std::mutex g_hook_lock;
std::function<void(const fs::path&)> g_hook;

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`; a signal that
    // interrupts it before any byte is written only causes a retry.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Unique per process and write, so concurrent writers never share a file.
fs::path temporary_path_for(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  fs::path tmp = target;
  // For "a.json", process 4321 and its first write this gives "a.json.4321-0.tmp". It stays in the
  // target's folder because rename works only within one file system. remove_dead_temporaries
  // parses this form, so change both together.
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
  return tmp;
}

// Temporaries of `target` whose writer no longer runs: one killed between
// its write and its rename. Each start has a new process id, so without this
// they would pile up beside the file; a live writer's own are never touched.
void remove_dead_temporaries(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = target.filename().string() + ".";
  const pid_t self = ::getpid();
  std::error_code ec;
  // Collected first and unlinked after the walk, so the folder is not changed by this function
  // while it is being listed.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 4 is the length of ".tmp"; requiring more than prefix and suffix together keeps the
    // subtraction below from wrapping.
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 || !name.ends_with(".tmp"))
      continue;
    // "<pid>-<n>", as temporary_path_for names them.
    const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == middle.size()) continue;
    const auto digits = [](std::string_view d) {
      return d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // "4321-0" passes with dash at 4. At most nine digits are taken for the process id, so stol
    // cannot throw and the value fits pid_t.
    if (!digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1)) || dash > 9) continue;
    const pid_t writer = static_cast<pid_t>(std::stol(std::string(middle.substr(0, dash))));
    // To kill, zero or a negative number means a process group, not one process. Our own id is
    // skipped because another thread may be writing now.
    if (writer <= 0 || writer == self) continue;
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it is
    // gone; EPERM means it runs under another user, so its file stays.
    if (::kill(writer, 0) != 0 && errno == ESRCH) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) ::unlink(path.c_str());
}

// Syncing the folder makes the rename itself last through a power loss. It is best effort: the new
// file is already in place, so errors are not reported.
void sync_folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string errno_text(int err) {
  // The C library's error text comes in a GNU form and a POSIX one; the
  // standard library knows which it has.
  return std::generic_category().message(err);
}

void set_atomic_write_hook(std::function<void(const fs::path& tmp)> hook) {
  std::lock_guard guard(g_hook_lock);
  g_hook = std::move(hook);
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  remove_dead_temporaries(target);
  const fs::path tmp = temporary_path_for(target);
  // Takes the error number as a value because unlink may overwrite errno before the message is
  // built.
  const auto write_failed = [&](int err) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + slash_path_text(tmp) + ": " + errno_text(err));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot write " + slash_path_text(tmp) + ": " + errno_text(errno));
  if (Status s = write_all(fd, bytes); !s) {
    // Saved before close, which can set errno itself.
    const int err = errno;
    ::close(fd);
    return write_failed(err);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return write_failed(err);
  }
  if (::close(fd) != 0) return write_failed(errno);
  {
    // The temporary is complete here and the target still untouched. The hook runs with the lock
    // held, and the mutex is not recursive, so a hook must not call write_file_atomic or
    // set_atomic_write_hook.
    std::lock_guard guard(g_hook_lock);
    if (g_hook) g_hook(tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("cannot replace " + slash_path_text(target) + ": " + errno_text(err));
  }
  sync_folder_of(target);
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

Status create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);  // mode 0777 before the umask
  if (ec) {
    // A folder that stands at the path after all, such as one made by another process meanwhile,
    // is what the caller wanted.
    if (fs::is_directory(path)) return {};
    // Something else stands where a folder goes: libstdc++ says ENOTDIR,
    // libc++ EEXIST; the first says what is wrong.
    return fail(errno_text(ec == std::errc::file_exists ? ENOTDIR : ec.value()));
  }
  return {};
}

Status remove_dir_all(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is refused with ENOTDIR and its
  // target's contents stay.
  if (!fs::is_directory(fs::symlink_status(path, ec))) {
    return fail(errno_text(ec ? ec.value() : ENOTDIR));
  }
  fs::remove_all(path, ec);
  if (ec) return fail(errno_text(ec.value()));
  return {};
}

Status copy_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(errno_text(ec.value()));
  return {};
}

// Truncates and writes in place, so a failure midway leaves a partial file; write_file_atomic is
// the one that keeps the old content.
Status write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  Status s = write_all(fd, bytes);
  ::close(fd);
  return s;
}

Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

Result<Metadata> read_metadata(const fs::path& path) {
  struct stat st;
  // stat follows links, so the result describes the link's target, and a dangling link fails.
  if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  Metadata m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  const timespec modified = platform::modified_time(st);
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  m.modified_ns = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
  m.is_file = S_ISREG(st.st_mode);
  m.is_dir = S_ISDIR(st.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  m.mode = st.st_mode & 07777;
  return m;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Looks at the entry itself: a dangling link is true here but false in path_exists.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// canonical needs the whole path to exist; when it fails, the path comes back unchanged, perhaps
// still relative or with links.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Removes a file, a link or an empty folder; a folder with content stays, unlike with
// remove_tree_quietly.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace launcher
