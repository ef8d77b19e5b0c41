// The commit of a journaled volume: journal, marker, apply, and the files
// held open for writing across it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/log.h"
#include "services/fs/hostfile.h"
#include "services/fs/volume_internal.h"
#include "win/error.h"
#include "win/file.h"

namespace zolt::services::fs {

namespace sfs = std::filesystem;

namespace {

constexpr uint32_t kSharingViolation = 32;
constexpr const char* kKept = ", the changes stay for the next commit";
constexpr const char* kDropped = ", the uncommitted changes were dropped";
constexpr const char* kNotEmptied = "; [the work folder could not be emptied: files are still held open]";

// One file open for writing, held still for the whole commit.
struct Held {
  std::shared_ptr<FileCore> core;
  std::unique_lock<std::shared_mutex> lock;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string rel;  // its path in the work folder, when it is there
};

bool stat_of(HANDLE h, struct stat* st) {
  auto* f = zwin::resolve_as<zwin::FileObj>(h);
  return f && ::fstat(f->fd, st) == 0;
}

struct CommitRun {
  Volume::Impl& v;
  std::vector<Held> held;

  uint32_t refuse(uint32_t error, const char* why, const char* suffix) {
    ::unlink(v.journal.c_str());
    logf(LogLevel::error, "fs", "save commit of %s refused: %s (host error %lu); the last committed save is kept%s",
         v.root.c_str(), why, static_cast<unsigned long>(error), suffix);
    record_save_failure(error);
    return host_result(error);
  }

  // Empties the work folder after a refusal that drops the changes; the
  // suffix of the log line says how that went.
  const char* drop() {
    if (const uint32_t e = v.discard_work()) {
      taint_store(*v.taint, e);
      return kNotEmptied;
    }
    return kDropped;
  }

  void hold_writers() {
    std::vector<std::shared_ptr<FileCore>> live;
    {
      std::lock_guard lock(v.writers_mutex);
      std::erase_if(v.writers, [](const std::weak_ptr<FileCore>& w) { return w.expired(); });
      for (const auto& w : v.writers)
        if (auto core = w.lock()) live.push_back(std::move(core));
    }
    for (auto& core : live) {
      Held h;
      h.lock = std::unique_lock(core->lock);
      struct stat st {};
      if (!core->detached_error && stat_of(core->handle, &st)) {
        h.dev = st.st_dev;
        h.ino = st.st_ino;
      }
      h.core = std::move(core);
      held.push_back(std::move(h));
    }
  }

  void note_file(const std::string& rel, const struct stat& st) {
    for (Held& h : held)
      if (h.ino == st.st_ino && h.dev == st.st_dev && h.ino != 0) h.rel = rel;
  }

  void map_writers() {
    if (held.empty()) return;
    std::error_code ec;
    for (sfs::recursive_directory_iterator it(v.work, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      const std::string p = it->path().string();
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) note_file(p.substr(v.work.size() + 1), st);
    }
  }

  // Applies this volume's marker. When that fails the marker stays pending
  // and the files held open stop writing: their work copies are what the
  // marker moves, or already lie in the committed save.
  bool apply_own_marker(bool report) {
    ApplyInfo info;
    const bool done = apply_marker_detail(v.marker, &info) >= 0;
    // Once every deletion is on disk the view must not hide the files the
    // marker moved below them.
    if (done || info.deletions_done)
      for (const std::string& d : info.deleted) v.deleted.erase(d);
    v.marker_pending = !done;
    if (done) return true;
    if (report) {
      logf(LogLevel::error, "fs",
           "save commit of %s: applying it failed; it is finished by the next commit or the next start",
           v.root.c_str());
      record_save_failure(32);
    }
    for (Held& h : held) h.core->paused_error = kSharingViolation;
    return false;
  }

  // A file held open across the commit must go on writing into the pending
  // changes, never into the committed save or into a removed file: it gets a
  // fresh work copy of what is now committed, or refuses writes.
  void reattach() {
    for (Held& h : held) {
      h.core->paused_error = 0;
      if (h.core->detached_error) continue;
      struct stat st {};
      if (h.rel.empty()) {
        if (stat_of(h.core->handle, &st) && st.st_nlink == 0) h.core->detached_error = ERROR_FILE_NOT_FOUND;
        continue;
      }
      const std::string w = v.work + "/" + h.rel;
      if (::lstat(w.c_str(), &st) == 0 && st.st_ino == h.ino && st.st_dev == h.dev) continue;
      const std::string c = v.root + "/" + h.rel;
      if (v.in_deleted("/" + h.rel) || host_kind(c) != Kind::file) {
        h.core->detached_error = ERROR_FILE_NOT_FOUND;
        continue;
      }
      uint32_t e = make_dirs(parent_of(w));
      if (!e) e = copy_file_over(c, w);
      HANDLE fresh = INVALID_HANDLE_VALUE;
      if (!e) {
        fresh = CreateFileA(w.c_str(), GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
        if (fresh == INVALID_HANDLE_VALUE) e = GetLastError();
      }
      if (e) {
        logf(LogLevel::error, "fs", "a file of %s open across its commit cannot go on: %s (host error %lu)",
             v.root.c_str(), h.rel.c_str(), static_cast<unsigned long>(e));
        h.core->detached_error = e;
        continue;
      }
      CloseHandle(h.core->handle);
      h.core->handle = fresh;
    }
  }

  uint32_t run();
};

uint32_t CommitRun::run() {
  seam::step("begin");
  hold_writers();
  map_writers();

  // A marker of this volume that could not be applied before is finished
  // first: a new one built over it would delete what it already moved.
  if (marker_needs(v.marker, v.work)) {
    if (!apply_own_marker(true)) return kResultHostFailure;
    reattach();
  }

  if (v.deleted.empty() && host_kind(v.work) != Kind::folder) return 0;

  // Another process's decided commit: this commit's marker would replace it
  // and lose what it has not moved yet.
  if (::access(v.marker.c_str(), F_OK) == 0 && !marker_needs(v.marker, v.work)) {
    const uint32_t owner = marker_owner(v.marker);
    if (owner != 0 && owner != own_pid() && process_running(owner))
      return refuse(kSharingViolation, "another process's commit of this save is not finished yet", kKept);
    // One that cannot be read or was refused never applies: it may go.
    ApplyInfo info;
    if (apply_marker_detail(v.marker, &info) < 0 && info.accepted)
      return refuse(kSharingViolation, "another process's commit of this save could not be finished", kKept);
  }

  if (const uint32_t t = v.taint->error.exchange(0)) {
    ::unlink(v.journal.c_str());
    const char* suffix = drop();
    reattach();
    logf(LogLevel::error, "fs", "save commit of %s refused: %s (host error %lu); the last committed save is kept%s",
         v.root.c_str(), "a save write failed since the last commit", static_cast<unsigned long>(t), suffix);
    record_save_failure(t);
    return host_result(t);
  }

  std::string text = "W " + v.work + "\nR " + v.root + "\n";
  int changes = 0;
  for (const std::string& d : v.deleted) {
    text += "D " + d.substr(1) + "\n";
    ++changes;
  }
  std::string folders, files;
  std::vector<std::string> work_folders{v.work};
  {
    std::error_code ec;
    sfs::recursive_directory_iterator it(v.work, ec);
    for (; !ec && it != sfs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string p = it->path().string();
      std::string rel = p.substr(v.work.size() + 1);
      for (char& c : rel)
        if (c == '\\') c = '/';
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        work_folders.push_back(p);
        folders += "M " + rel + "\n";
        ++changes;
        continue;
      }
      files += "F " + rel + "\n";
      ++changes;
      bool opened = false;
      if (const uint32_t e = flush_path(p, &opened)) {
        if (opened) {
          ::unlink(v.journal.c_str());
          const char* suffix = drop();
          reattach();
          return refuse(e, "flushing a changed file failed", suffix);
        }
        return refuse(e,
                      e == 5 ? "a changed file cannot be written (the folder is read-only or not permitted)"
                             : "a changed file is held by another program",
                      kKept);
      }
      seam::step("flush file");
    }
    if (!ec) {
      if (const uint32_t injected = seam::fault("list", v.work)) ec = std::error_code(EIO, std::generic_category());
    }
    if (ec) {
      const uint32_t e = host_error_of_errno(ec.value());
      return refuse(e == 0 ? 31 : e, "the changed files could not be listed", kKept);
    }
  }
  text += folders;
  text += files;
  // Once the marker is durable the moves read the work folder's entries: a
  // file whose entry a power loss took would count as moved and be lost.
  for (const std::string& folder : work_folders) sync_dir(folder);

  {
    uint32_t e = seam::fault("journal", v.journal);
    const int fd = e ? -1 : ::open(v.journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!e && fd < 0) e = host_error_of_errno(errno);
    for (size_t done = 0; !e && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) e = n < 0 ? host_error_of_errno(errno) : ERROR_DISK_FULL;
      else done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0 && !e) e = host_error_of_errno(errno);
    if (e) return refuse(e, "writing the commit journal failed", kKept);
    seam::step("journal written");
    bool opened = false;
    if (const uint32_t fe = flush_path(v.journal, &opened)) return refuse(fe, "flushing the commit journal failed", kKept);
    seam::step("journal flushed");
  }

  {
    uint32_t e = seam::fault("marker", v.marker);
    if (!e && ::rename(v.journal.c_str(), v.marker.c_str()) != 0) e = host_error_of_errno(errno);
    if (e) return refuse(e, "the commit marker could not be written", kKept);
    sync_dir(parent_of(v.marker));
    seam::step("marker placed");
  }

  if (!apply_own_marker(true)) return kResultHostFailure;

  v.deleted.clear();
  remove_tree(v.work);
  seam::step("work removed");
  make_dirs(v.work);
  seam::step("work created");
  reattach();
  logf(LogLevel::debug, "fs", "commit %s: %d changes", v.root.c_str(), changes);
  return 0;
}

}  // namespace

uint32_t Volume::Impl::commit_locked() {
  CommitRun run{*this, {}};
  return run.run();
}

uint32_t Volume::Impl::settle() {
  if (!marker_pending) return 0;
  SaveLock save(lock_key);
  CommitRun run{*this, {}};
  run.hold_writers();
  run.map_writers();
  if (!run.apply_own_marker(false)) return kResultHostFailure;
  run.reattach();
  return 0;
}

uint32_t Volume::commit() {
  if (!journaled || read_only || !impl->ok) return 0;
  std::lock_guard lock(impl->mutex);
  SaveLock save(impl->lock_key);
  return impl->commit_locked();
}

}  // namespace zolt::services::fs
