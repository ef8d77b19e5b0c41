/*
 * Serves the game's file operations from a host folder, either directly or with a journal that
 * keeps changes apart until a commit. With the journal, a lookup sees the work folder laid over
 * the committed root, minus the paths in `deleted`; files are copied to the work folder before
 * they are written or renamed, and removing a committed entry only records its path. Without it,
 * work and committed paths are the same, so the same methods act in place. Changes run under the
 * volume's mutex and only after settle() succeeds. Host failures of a journaled volume pass
 * through host_fail, which taints it against the next commit.
 */
#include "services/fs/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/log.h"
#include "services/fs/hostfile.h"
#include "services/fs/volume_internal.h"
#include "win/error.h"
#include "win/file.h"
#include "win/process.h"
#include "win/wait.h"

namespace zolt::services::fs {

namespace sfs = std::filesystem;

namespace {

// Read, write and delete sharing (1 | 2 | 4), so that an open handle does not keep the same file
// from being opened again, renamed or removed.
constexpr DWORD kFullShare = 7;

// Expects a path that begins with '/': "/a/b" gives "/a", and "/a" gives "/".
std::string parent_guest(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The root is its own case because it already ends in the separator; "/" and "x" must give "/x",
// not "//x".
std::string child_guest(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// An error code with no host equivalent becomes 31, since a 0 would read as success.
uint32_t errno_error(const std::error_code& ec) {
  const uint32_t e = host_error_of_errno(ec.value());
  return e == 0 ? 31 : e;
}

// Saves open for writing in this process, by absolute path. An entry is there from writable_claim
// to writable_release.
std::mutex g_writable_mutex;
std::map<std::string, int> g_writable;

}  // namespace

// ---- host helpers ----

Kind host_kind(const std::string& path) {
  // Follows symbolic links. A path that cannot be examined for whatever reason counts as absent,
  // and all that is not a folder counts as a file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::none;
  return S_ISDIR(st.st_mode) ? Kind::folder : Kind::file;
}

// Works on a single file as well as a folder. A path that is not there is a success, so callers
// may remove a work copy without asking whether one was made.
uint32_t remove_tree(const std::string& path) {
  if (const uint32_t injected = seam::fault("remove", path)) return injected;
  std::error_code ec;
  sfs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return errno_error(ec);
  return 0;
}

uint32_t make_dirs(const std::string& path) {
  if (const uint32_t injected = seam::fault("mkdir", path)) return injected;
  std::error_code ec;
  sfs::create_directories(path, ec);
  if (ec) return errno_error(ec);
  // Success means that a folder is at the path now, not merely that the call raised no error.
  return host_kind(path) == Kind::folder ? 0 : ERROR_PATH_NOT_FOUND;
}

// Removes the target after a failure. Lookups prefer the work copy, so a partial one would hide
// the whole committed file.
uint32_t copy_file_over(const std::string& from, const std::string& to) {
  uint32_t error = seam::fault("copy", to);
  if (!error) {
    std::error_code ec;
    sfs::copy_file(from, to, sfs::copy_options::overwrite_existing, ec);
    if (ec) error = errno_error(ec);
  }
  if (error) {
    std::error_code ignored;
    sfs::remove(to, ignored);
  }
  return error;
}

// Flushes the folder itself, which is what makes created, renamed and removed names last through a
// power cut. An empty path means the current folder, matching what parent_of returns for a bare
// name. A folder that cannot be opened is passed over.
void sync_dir(const std::string& path) {
  seam::fault("sync", path);
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// "a/b" gives "a", "/a" gives "/", and a bare "a" gives the empty string.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path that ends in '/' gives an empty name.
std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Brings different spellings of a folder to one string, so that they meet in the same lock key:
// "x/../s/" and "s" come out equal. It works on the text alone, so the path need not exist yet and
// symbolic links are not resolved.
std::string absolute_normal(const std::string& path) {
  std::error_code ec;
  sfs::path p = sfs::absolute(path, ec);
  if (ec) p = path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool process_running(uint32_t pid) {
  HANDLE h = OpenProcess(0x100000, FALSE, pid);
  // Being denied access still proves that the process exists.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // A process handle is signalled once the process ends, so a wait of 0 that times out means it is
  // still running.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

uint32_t own_pid() { return GetCurrentProcessId(); }

// Test and entry happen under one lock, so of two threads opening the same save just one gets
// true. Whoever gets true must release the key once.
bool writable_claim(const std::string& lock_key) {
  std::lock_guard lock(g_writable_mutex);
  // A key not seen before is inserted with 0, which reads as free.
  int& n = g_writable[lock_key];
  if (n > 0) return false;
  n = 1;
  return true;
}

void writable_release(const std::string& lock_key) {
  std::lock_guard lock(g_writable_mutex);
  g_writable.erase(lock_key);
}

bool writable_live(const std::string& lock_key) {
  std::lock_guard lock(g_writable_mutex);
  const auto it = g_writable.find(lock_key);
  return it != g_writable.end() && it->second > 0;
}

// Keeps the first error only: the exchange succeeds while the value is still 0, and later failures
// neither replace it nor log again. An error of 0 is stored as 31, because 0 means untainted.
void taint_store(Taint& taint, uint32_t error) {
  uint32_t expected = 0;
  if (taint.error.compare_exchange_strong(expected, error == 0 ? 31 : error))
    logf(LogLevel::error, "fs", "save write failed (host error %lu): the next commit of this save is refused",
         static_cast<unsigned long>(error == 0 ? 31 : error));
}

// ---- the view ----

std::string Volume::Impl::wpath(const std::string& p) const {
  // Where a change to `p` is written, whether or not something is there yet. The root case avoids
  // a trailing slash.
  const std::string& base = journaled ? work : root;
  return p == "/" ? base : base + p;
}

// The same path on the committed side; without a journal it equals wpath.
std::string Volume::Impl::cpath(const std::string& p) const { return p == "/" ? root : root + p; }

// Tests the path and each folder above it: for "/a/b/c" these are "/a", "/a/b" and "/a/b/c". One
// entry for a folder therefore hides all that was committed below it.
bool Volume::Impl::in_deleted(const std::string& p) const {
  if (deleted.empty() || p == "/") return false;
  for (size_t at = p.find('/', 1);; at = p.find('/', at + 1)) {
    if (deleted.count(at == std::string::npos ? p : p.substr(0, at))) return true;
    if (at == std::string::npos) return false;
  }
}

// Tells whether the committed entry would show if the work folder had none. After removing or
// moving a work entry, callers use it to decide whether the path must go into `deleted`.
bool Volume::Impl::committed_visible(const std::string& p) const {
  return journaled && !in_deleted(p) && host_kind(cpath(p)) != Kind::none;
}

// The work folder is asked first, so a changed copy wins over the committed file, and something
// made anew under a deleted path is visible while the old content stays hidden. `*host` is set
// only when the entry is found.
Kind Volume::Impl::lookup(const std::string& p, std::string* host) const {
  if (p == "/") {
    *host = journaled && has_work() ? work : root;
    return Kind::folder;
  }
  // A journaled volume without a work folder, such as a read-only one, is answered from the
  // committed side alone.
  if (!journaled || has_work()) {
    const std::string w = wpath(p);
    const Kind k = host_kind(w);
    if (k != Kind::none) {
      *host = w;
      return k;
    }
  }
  if (journaled && !in_deleted(p)) {
    const std::string c = cpath(p);
    const Kind k = host_kind(c);
    if (k != Kind::none) {
      *host = c;
      return k;
    }
  }
  return Kind::none;
}

// For failures that may have left a change half done: with a journal, the taint keeps that state
// from being committed. Returns the result code for the game, not the host error.
uint32_t Volume::Impl::host_fail(uint32_t error) {
  if (error == 0) error = 31;
  if (journaled) taint_store(*taint, error);
  return host_result(error);
}

// The parent must be visible in the view, but may exist only on the committed side. Creating
// "/a/b/x" where "/a/b" is committed first makes "/a/b" in the work folder, so that the file has
// somewhere to go.
uint32_t Volume::Impl::ensure_parents(const std::string& p) {
  const std::string parent = parent_guest(p);
  std::string host;
  if (lookup(parent, &host) != Kind::folder) return kResultPathNotFound;
  if (const uint32_t e = make_dirs(wpath(parent))) return host_fail(e);
  return 0;
}

// After success the file is at wpath(p) and can be changed without touching the committed one. An
// existing work copy is kept, since copying again would overwrite newer data.
uint32_t Volume::Impl::materialize_file(const std::string& p) {
  if (!journaled || host_kind(wpath(p)) != Kind::none) return 0;
  if (!committed_visible(p)) return kResultPathNotFound;
  if (const uint32_t r = ensure_parents(p)) return r;
  if (const uint32_t e = copy_file_over(cpath(p), wpath(p))) return host_fail(e);
  return 0;
}

// Copies what the view shows, so committed files that were deleted do not come back, and children
// already in the work folder stay as they are. Stops at the first failure.
uint32_t Volume::Impl::materialize_tree(const std::string& p) {
  std::vector<DirItem> items;
  if (const uint32_t r = list(p, &items)) return r;
  // A folder copy that silently missed its children would lose them when the
  // committed folder is hidden by the rename.
  if (const uint32_t e = make_dirs(wpath(p))) return host_fail(e);
  for (const DirItem& item : items) {
    const std::string child = child_guest(p, item.name);
    const uint32_t r = item.is_folder ? materialize_tree(child) : materialize_file(child);
    if (r) return r;
  }
  return 0;
}

// Merges both sides by name; the map also makes the order sorted. `*items` is replaced only when
// the whole listing succeeds.
uint32_t Volume::Impl::list(const std::string& p, std::vector<DirItem>* items) const {
  std::string host;
  if (lookup(p, &host) != Kind::folder) return kResultPathNotFound;
  std::map<std::string, DirItem> found;
  auto walk = [&](const std::string& folder, bool committed) -> uint32_t {
    std::error_code ec;
    sfs::directory_iterator it(folder, ec);
    // A folder that exists on one side only is normal, so its absence on the other adds no entries
    // and is no error.
    if (ec == std::errc::no_such_file_or_directory) return 0;
    for (; !ec && it != sfs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The work folder is walked first, so a name already found is the newer one and the
      // committed entry of that name is skipped.
      if (found.count(name)) continue;
      // Checking the entry's own path is enough: committed_visible(p) has already ruled out that
      // the folder or one above it is deleted.
      if (committed && deleted.count(child_guest(p, name))) continue;
      DirItem item;
      item.name = name;
      std::error_code type_ec;
      item.is_folder = it->is_directory(type_ec);
      if (!item.is_folder) {
        const auto size = it->file_size(type_ec);
        // A size that cannot be read counts as 0 and does not fail the listing.
        item.size = type_ec ? 0 : size;
      }
      found.emplace(std::move(name), std::move(item));
    }
    if (const uint32_t injected = seam::fault("list", folder)) return injected;
    // An error in mid-walk ends the loop and is returned here, so a partial listing is never
    // passed off as complete.
    return ec ? errno_error(ec) : 0;
  };
  uint32_t error = 0;
  if (!journaled || has_work()) error = walk(wpath(p), false);
  if (!error && journaled && committed_visible(p)) error = walk(cpath(p), true);
  if (error) return host_result(error);
  items->clear();
  items->reserve(found.size());
  for (auto& [name, item] : found) items->push_back(std::move(item));
  return 0;
}

// The caller holds the mutex and has called settle().
uint32_t Volume::Impl::delete_file_locked(const std::string& p) {
  std::string host;
  if (lookup(p, &host) != Kind::file) return kResultPathNotFound;
  if (journaled) {
    if (const uint32_t e = remove_tree(wpath(p))) return host_fail(e);
    // Without this entry the committed version would reappear as soon as the work copy is gone.
    if (committed_visible(p)) deleted.insert(p);
    return 0;
  }
  if (const uint32_t e = remove_tree(host)) return host_fail(e);
  return 0;
}

// The caller holds the mutex and has called settle(). The root itself is refused.
uint32_t Volume::Impl::delete_dir_recursive_locked(const std::string& p) {
  std::string host;
  if (p == "/" || lookup(p, &host) != Kind::folder) return kResultPathNotFound;
  if (const uint32_t e = remove_tree(wpath(p))) return host_fail(e);
  if (committed_visible(p)) {
    deleted.insert(p);
    const std::string below = p + "/";
    // The folder's own entry now covers those below it. They lie next to each other in the ordered
    // set: for "/a" the loop starts at "/a/", drops "/a/x" and "/a/y", and stops before "/ab".
    for (auto it = deleted.lower_bound(below); it != deleted.end() && it->compare(0, below.size(), below) == 0;)
      it = deleted.erase(it);
  }
  return 0;
}

// Adds up the merged view, so a file present on both sides counts once, at its work size. A folder
// that cannot be listed adds 0.
uint64_t Volume::Impl::used_bytes_locked(const std::string& p) const {
  std::vector<DirItem> items;
  if (list(p, &items) != 0) return 0;
  uint64_t total = 0;
  for (const DirItem& item : items)
    total += item.is_folder ? used_bytes_locked(child_guest(p, item.name)) : item.size;
  return total;
}

// Takes the view back to the committed state. Returns a host error, not a result code for the
// game.
uint32_t Volume::Impl::discard_work() {
  deleted.clear();
  if (const uint32_t e = remove_tree(work)) return e;
  if (const uint32_t e = make_dirs(work)) return e;
  std::error_code ec;
  // A leftover would show up in the view as a change, so success requires a folder that is really
  // empty.
  return sfs::is_empty(work, ec) && !ec ? 0 : ERROR_DIR_NOT_EMPTY;
}

// ---- the volume ----

Volume::Volume(std::string root_path, bool is_journaled, bool is_read_only, uint64_t capacity_bytes)
    : impl(std::make_unique<Impl>()), capacity(capacity_bytes), journaled(is_journaled), read_only(is_read_only) {
  Impl& v = *impl;
  // Runs at each return below. If the volume did not become usable, the write claim is given back,
  // so that a later open can try again.
  struct Release {
    Impl& v;
    ~Release() { v.release_if_failed(); }
  } release{v};
  // The siblings are built by appending to R: a trailing separator would put
  // them inside it.
  while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
  v.root = std::move(root_path);
  v.journaled = journaled;
  v.read_only = read_only;
  v.lock_key = absolute_normal(v.root);
  // Without a journal the folder is used directly. It is created only for a writable volume; a
  // read-only one needs it to exist.
  if (!journaled) {
    v.ok = host_kind(v.root) == Kind::folder;
    if (!v.ok && !read_only) v.ok = make_dirs(v.root) == 0;
    return;
  }
  // The process id keeps the work and journal folders of two processes apart. The marker's name
  // has none, so each process that opens the save looks at the same marker.
  const std::string pid = std::to_string(own_pid());
  v.marker = v.root + ".commit";
  v.journal = v.root + ".journal." + pid;
  if (!read_only) {
    // Two writable volumes of one save in one process would share and wipe
    // each other's work folder.
    if (!writable_claim(v.lock_key)) {
      logf(LogLevel::error, "fs", "save %s is already open for writing in this process", v.root.c_str());
      return;
    }
    // Set only once the claim is held, because it is what makes the destructor release it.
    v.registered = true;
    if (const uint32_t e = make_dirs(v.root)) {
      logf(LogLevel::error, "fs", "save folder %s cannot be created (host error %lu)", v.root.c_str(),
           static_cast<unsigned long>(e));
      return;
    }
  }
  // Comes before the view is used, so that a commit cut short is dealt with first. The flag is
  // false in one case: a read-only open while this process has the same save open for writing.
  recover_root(v.root, !read_only || !writable_live(v.lock_key));
  if (read_only) {
    v.ok = host_kind(v.root) == Kind::folder;
    return;
  }
  // Set only for writable volumes, and after the recovery; a read-only volume returns above
  // without a work folder.
  v.work = v.root + ".work." + pid;
  // recover() could not finish a marker that needs this process's work
  // folder: it must survive, and it cannot serve as a fresh one.
  if (marker_needs(v.marker, v.work)) {
    logf(LogLevel::error, "fs", "save %s cannot be opened: its last commit could not be finished yet", v.root.c_str());
    return;
  }
  // Process ids get reused, so a folder of this name may be left from an earlier process. Its
  // files would appear as changes nobody made, hence the fresh start.
  if (remove_tree(v.work) != 0 || make_dirs(v.work) != 0) return;
  v.ok = host_kind(v.root) == Kind::folder && host_kind(v.work) == Kind::folder;
}

// Members are destroyed after the body of ~Volume, so the claim is held until the work folder has
// been removed and a new writable open cannot meet that removal.
Volume::Impl::~Impl() {
  if (registered) writable_release(lock_key);
}

// Clearing `registered` keeps the destructor from releasing a second time, which could drop a
// claim that another volume has taken since.
void Volume::Impl::release_if_failed() {
  if (ok || !registered) return;
  writable_release(lock_key);
  registered = false;
}

Volume::~Volume() {
  Impl& v = *impl;
  // Changes not committed are dropped with the work folder, unless a marker still needs it to
  // finish a commit. A volume that failed to open leaves the folder alone.
  if (v.journaled && v.has_work() && v.ok) {
    if (!marker_needs(v.marker, v.work)) remove_tree(v.work);
  }
}

bool Volume::ok() const { return impl->ok; }
const std::string& Volume::root() const { return impl->root; }

// The file is made in the work folder with its final size; a negative size is refused before
// anything is touched.
uint32_t Volume::create_file(const std::string& path, int64_t size) {
  if (read_only) return kResultReadOnly;
  std::lock_guard lock(impl->mutex);
  Impl& v = *impl;
  if (size < 0) return kResultOutOfRange;
  if (const uint32_t r = v.settle()) return r;
  std::string host;
  if (path == "/" || v.lookup(path, &host) != Kind::none) return kResultPathAlreadyExists;
  if (const uint32_t r = v.ensure_parents(path)) return r;
  const std::string w = v.wpath(path);
  if (const uint32_t injected = seam::fault("create", w)) return v.host_fail(injected);
  HANDLE h = CreateFileA(w.c_str(), GENERIC_READ | GENERIC_WRITE, kFullShare, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return v.host_fail(GetLastError());
  uint32_t error = 0;
  if (size > 0) {
    // Moves the end of the file to `size` without writing data. A size of 0 needs nothing.
    LARGE_INTEGER to{};
    to.QuadPart = size;
    if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) error = GetLastError();
  }
  CloseHandle(h);
  if (error) {
    // A file of the wrong size would be committed as if it were right.
    remove_tree(w);
    return v.host_fail(error);
  }
  // The new work file hides the committed one by itself. Deleting it later puts the entry back.
  v.deleted.erase(path);
  return 0;
}

uint32_t Volume::delete_file(const std::string& path) {
  if (read_only) return kResultReadOnly;
  std::lock_guard lock(impl->mutex);
  if (const uint32_t r = impl->settle()) return r;
  return impl->delete_file_locked(path);
}

// Unlike create_file, this leaves an entry in `deleted` alone. If the folder replaces a deleted
// committed one, dropping the entry would bring the old children back into the new, empty folder.
uint32_t Volume::create_dir(const std::string& path) {
  if (read_only) return kResultReadOnly;
  std::lock_guard lock(impl->mutex);
  Impl& v = *impl;
  if (const uint32_t r = v.settle()) return r;
  std::string host;
  if (path == "/" || v.lookup(path, &host) != Kind::none) return kResultPathAlreadyExists;
  if (const uint32_t r = v.ensure_parents(path)) return r;
  const std::string w = v.wpath(path);
  if (const uint32_t injected = seam::fault("mkdir", w)) return v.host_fail(injected);
  std::error_code ec;
  // false without an error means that the folder was already there, which is no failure.
  if (!sfs::create_directory(w, ec) && ec) return v.host_fail(errno_error(ec));
  return 0;
}

uint32_t Volume::delete_dir(const std::string& path) {
  if (read_only) return kResultReadOnly;
  std::lock_guard lock(impl->mutex);
  Impl& v = *impl;
  if (const uint32_t r = v.settle()) return r;
  std::string host;
  if (path == "/" || v.lookup(path, &host) != Kind::folder) return kResultPathNotFound;
  std::vector<DirItem> items;
  // A listing cut short by a host error is no proof that the folder is empty.
  if (const uint32_t r = v.list(path, &items)) return r;
  // Empty in the merged view is what counts. The committed folder may still hold files that are
  // marked deleted; the folder's own entry below then hides it as a whole.
  if (!items.empty()) return kResultDirectoryNotEmpty;
  if (const uint32_t e = remove_tree(v.wpath(path))) return v.host_fail(e);
  if (v.committed_visible(path)) v.deleted.insert(path);
  return 0;
}

uint32_t Volume::delete_dir_recursive(const std::string& path) {
  if (read_only) return kResultReadOnly;
  std::lock_guard lock(impl->mutex);
  if (const uint32_t r = impl->settle()) return r;
  return impl->delete_dir_recursive_locked(path);
}

// Empties the folder and keeps it. The mutex is let go after the listing because each delete takes
// it again, so the call is not one atomic step: it stops at the first failure, with the earlier
// entries already gone.
uint32_t Volume::clean_dir_recursive(const std::string& path) {
  if (read_only) return kResultReadOnly;
  std::vector<DirItem> items;
  {
    std::lock_guard lock(impl->mutex);
    if (const uint32_t r = impl->list(path, &items)) return r;
  }
  for (const DirItem& item : items) {
    const std::string child = child_guest(path, item.name);
    const uint32_t r = item.is_folder ? delete_dir_recursive(child) : delete_file(child);
    if (r) return r;
  }
  return 0;
}

uint32_t Volume::rename_file(const std::string& from, const std::string& to) {
  if (read_only) return kResultReadOnly;
  std::lock_guard lock(impl->mutex);
  Impl& v = *impl;
  if (const uint32_t r = v.settle()) return r;
  std::string host;
  if (v.lookup(from, &host) != Kind::file) return kResultPathNotFound;
  // Comes before the test of the target, which would otherwise find the file itself and report
  // that it already exists.
  if (from == to) return 0;
  if (to == "/" || v.lookup(to, &host) != Kind::none) return kResultPathAlreadyExists;
  if (const uint32_t r = v.ensure_parents(to)) return r;
  // With a journal the rename happens inside the work folder, so the source must be there first;
  // the committed file is not moved.
  if (const uint32_t r = v.materialize_file(from)) return r;
  if (const uint32_t injected = seam::fault("rename", v.wpath(to))) return v.host_fail(injected);
  std::error_code ec;
  sfs::rename(v.wpath(from), v.wpath(to), ec);
  if (ec) return v.host_fail(errno_error(ec));
  // The committed source is still in place and would show again under its old name.
  if (v.committed_visible(from)) v.deleted.insert(from);
  return 0;
}

uint32_t Volume::rename_dir(const std::string& from, const std::string& to) {
  if (read_only) return kResultReadOnly;
  std::lock_guard lock(impl->mutex);
  Impl& v = *impl;
  if (const uint32_t r = v.settle()) return r;
  std::string host;
  if (from == "/" || v.lookup(from, &host) != Kind::folder) return kResultPathNotFound;
  if (from == to) return 0;
  // A folder cannot move into itself. The slash matters: from "/a", the target "/a/b" is refused
  // while "/ab" is allowed.
  if (to.compare(0, from.size() + 1, from + "/") == 0) return kResultInvalidPath;
  if (to == "/" || v.lookup(to, &host) != Kind::none) return kResultPathAlreadyExists;
  if (const uint32_t r = v.ensure_parents(to)) return r;
  // The whole visible tree must be in the work folder before the rename, because the entry added
  // to `deleted` afterwards hides all of the committed one. Without a journal the folder is moved
  // in place.
  if (v.journaled)
    if (const uint32_t r = v.materialize_tree(from)) return r;
  if (const uint32_t injected = seam::fault("rename", v.wpath(to))) return v.host_fail(injected);
  std::error_code ec;
  sfs::rename(v.wpath(from), v.wpath(to), ec);
  if (ec) return v.host_fail(errno_error(ec));
  if (v.committed_visible(from)) v.deleted.insert(from);
  return 0;
}

// `*type` is left alone when the path is not found.
uint32_t Volume::entry_type(const std::string& path, uint32_t* type) {
  std::lock_guard lock(impl->mutex);
  std::string host;
  switch (impl->lookup(path, &host)) {
    case Kind::folder: *type = kEntryFolder; return 0;
    case Kind::file: *type = kEntryFile; return 0;
    case Kind::none: break;
  }
  return kResultPathNotFound;
}

// A read opens whichever side holds the file; a write always goes to the work copy, so committed
// data does not change before a commit.
uint32_t Volume::open_file(const std::string& path, uint32_t mode, std::shared_ptr<VFile>* file) {
  std::lock_guard lock(impl->mutex);
  Impl& v = *impl;
  const bool writing = mode & (kOpenWrite | kOpenAppend);
  if (writing && !read_only)
    if (const uint32_t r = v.settle()) return r;
  std::string host;
  if (v.lookup(path, &host) != Kind::file) return kResultPathNotFound;
  if (writing) {
    // Tested after the lookup, so a missing file is reported as not found even when the volume is
    // read-only.
    if (read_only) return kResultReadOnly;
    if (const uint32_t r = v.materialize_file(path)) return r;
    // The lookup may have returned the committed path; the handle must be on the copy instead.
    host = v.wpath(path);
  }
  HANDLE h = CreateFileA(host.c_str(), writing ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ, kFullShare, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kResultPathNotFound;
  auto core = std::make_shared<FileCore>(h);
  const bool tainted = writing && journaled;
  if (tainted) {
    // The list has its own mutex and holds weak references, so it does not keep files open. Closed
    // ones are dropped at each addition, which keeps the list from growing with each open.
    std::lock_guard hold(v.writers_mutex);
    std::erase_if(v.writers, [](const std::weak_ptr<FileCore>& w) { return w.expired(); });
    v.writers.push_back(core);
  }
  *file = std::make_shared<HostFile>(std::move(core), mode, tainted ? v.taint : nullptr);
  return 0;
}

uint32_t Volume::list_dir(const std::string& path, std::vector<DirItem>* items) {
  std::lock_guard lock(impl->mutex);
  return impl->list(path, items);
}

// Works for folders as well as files, on whichever side the view shows.
uint32_t Volume::file_times(const std::string& path, FileTimes* times) {
  std::lock_guard lock(impl->mutex);
  std::string host;
  if (impl->lookup(path, &host) == Kind::none) return kResultPathNotFound;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(host.c_str(), 0, &data)) return kResultHostFailure;
  auto unix_seconds = [](const FILETIME& t) {
    // Host times count 100-nanosecond ticks from 1601, ten million to the second, and 11644473600
    // seconds lie between 1601 and 1970. So 116444736000000000 ticks give 0; fractions of a second
    // are cut off.
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
  };
  times->created = unix_seconds(data.ftCreationTime);
  times->modified = unix_seconds(data.ftLastWriteTime);
  times->accessed = unix_seconds(data.ftLastAccessTime);
  times->filled = 1;
  return 0;
}

// Counts changes not yet committed, and walks the whole tree under the mutex at each call.
uint64_t Volume::used_bytes() {
  std::lock_guard lock(impl->mutex);
  return impl->used_bytes_locked("/");
}

}  // namespace zolt::services::fs
