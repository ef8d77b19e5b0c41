// Commit markers: reading, checking and applying them, recovery of a save
// folder at open, the save mutex and the process-wide save-failure record.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <set>

#include "core/log.h"
#include "services/fs/volume_internal.h"
#include "win/error.h"
#include "win/file.h"
#include "win/mutex.h"
#include "win/thread.h"
#include "win/wait.h"

namespace zolt::services::fs {

namespace sfs = std::filesystem;

namespace {

// The latest error and a running count; save_failures() hands both out as one value.
std::atomic<uint32_t> g_failure_error{0};
std::atomic<uint32_t> g_failure_count{0};
std::atomic<seam::StepHook> g_step_hook{nullptr};
std::atomic<seam::FaultHook> g_fault_hook{nullptr};

constexpr const char* kCommitSuffix = ".commit";

// One marker line: a kind letter, one separator character that is not checked, then the value.
struct MarkerLine {
  char kind;
  std::string value;
};

// Reads a marker into lines. "F a/b.dat" becomes kind 'F' with value "a/b.dat"; lines of two
// characters or fewer are dropped, so an empty value never gets through. Returns false only when
// the file cannot be opened.
bool read_lines(const std::string& path, std::vector<MarkerLine>* lines) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string line;
  auto finish = [&] {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() > 2) lines->push_back({line[0], line.substr(2)});
    line.clear();
  };
  for (int c; (c = std::fgetc(f)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') finish();
  }
  // The last line may lack its newline.
  finish();
  std::fclose(f);
  return true;
}

// One character is kept, so the root folder "/" stays itself.
std::string strip_trailing(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// The last component, with trailing separators ignored: "/saves/slot/" gives "slot".
std::string last_name(const std::string& path) {
  const std::string s = strip_trailing(path);
  const size_t at = s.find_last_of("/\\");
  return at == std::string::npos ? s : s.substr(at + 1);
}

// An empty folder gives the bare name, which is then relative to the working directory.
std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

// The pid of a "<base>.work.<digits>" name, 0 when it has another form.
uint32_t work_pid(const std::string& name, const std::string& base) {
  // With base "slot", "slot.work.1234" gives 1234, while "slot.work.12a" and "slot.work." give 0.
  const std::string prefix = base + ".work.";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
  uint64_t pid = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    // Testing pid before the multiplication keeps the 64-bit value from wrapping however many
    // digits follow.
    if (name[i] < '0' || name[i] > '9' || pid > 0xFFFFFFFFull) return 0;
    pid = pid * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return pid > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(pid);
}

// A relative path inside the save: not empty, not absolute, no empty, "." or
// ".." component (either separator).
bool inside_entry(const std::string& v) {
  if (v.empty() || v[0] == '/' || v[0] == '\\') return false;
  size_t at = 0;
  // Going on while at equals the size is what catches a trailing separator: "a/" yields "a", then
  // an empty part, and is refused.
  while (at <= v.size()) {
    const size_t end = std::min(v.find_first_of("/\\", at), v.size());
    const std::string part = v.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// lstat looks at the entry itself, where stat would follow the link and report its target.
bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether a folder on the way from `folder` to `folder`/`rel` is a link, which
// would carry the entry outside the save; `plain` caches folders found plain.
bool through_link(const std::string& folder, const std::string& rel, std::set<std::string>* plain) {
  // Only the folders above the entry are tested: for "a/b/c" these are "a" and "a/b", not "c"
  // itself.
  for (size_t at = rel.find_first_of("/\\"); at != std::string::npos; at = rel.find_first_of("/\\", at + 1)) {
    const std::string way = folder + "/" + rel.substr(0, at);
    if (plain->count(way)) continue;
    if (is_link(way)) return true;
    plain->insert(way);
  }
  return false;
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a marker asks for, sorted by kind: d holds deletions, m folders to create and f files to
// move in from the work folder. The sets answer the lookups of remove_keeping() by path relative
// to the root.
struct Plan {
  std::string root;
  std::vector<std::string> d, m;
  std::vector<std::pair<std::string, std::string>> f;  // work folder, value
  std::set<std::string> f_targets, m_targets, on_way;  // on_way: proper ancestors
  std::set<std::string> touched;  // folders whose entries changed: synced before the marker goes
};

// Removes `rel` below the root, keeping what an earlier run of the same marker
// already moved into place ("F" targets whose source is gone) and the folders
// that lead to them, so that running the marker again never loses them.
uint32_t remove_keeping(Plan& plan, const std::string& rel, const std::string& f_work) {
  // A target that is not there counts as removed, so a repeated deletion succeeds.
  const std::string target = plan.root + "/" + rel;
  if (!exists_nofollow(target)) return 0;
  if (plan.f_targets.count(rel)) {
    // The source is gone and a regular file stands at the target: this is the moved file, and
    // deleting it would lose the only copy. If the source still exists, the target is the old file
    // and can go.
    if (is_regular(target) && !exists_nofollow(f_work + "/" + rel)) return 0;
    plan.touched.insert(parent_of(target));
    return remove_tree(target);
  }
  // A folder that the marker creates, or that leads to one of its entries, stays; only its
  // contents are gone through, by the same rules. With "a/b" as a move target, deleting "a"
  // removes "a/x" but may keep "a/b".
  if ((plan.m_targets.count(rel) || plan.on_way.count(rel)) && is_folder_nofollow(target)) {
    std::error_code ec;
    // The names are collected first so that removals do not disturb the running directory
    // iteration.
    std::vector<std::string> names;
    for (sfs::directory_iterator it(target, ec); !ec && it != sfs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return host_error_of_errno(ec.value());
    for (const std::string& name : names)
      if (const uint32_t e = remove_keeping(plan, rel + "/" + name, f_work)) return e;
    return 0;
  }
  plan.touched.insert(parent_of(target));
  return remove_tree(target);
}

// Makes six attempts with 750 ms of waiting in all. rename() replaces an existing file in one
// step, so the target holds either the old or the new content.
uint32_t move_with_retries(const std::string& from, const std::string& to) {
  static constexpr int kWaitsMs[] = {50, 100, 150, 200, 250};
  uint32_t error = 0;
  for (int attempt = 0;; ++attempt) {
    error = seam::fault("move", to);
    if (!error) {
      if (::rename(from.c_str(), to.c_str()) == 0) return 0;
      error = host_error_of_errno(errno);
    }
    if (attempt == 5) return error;
    Sleep(kWaitsMs[attempt]);
  }
}

// Codes from 0x20000000 up carry an errno value in their remaining bits: 0x20000002 is printed as
// the text for errno 2. Smaller codes are printed as numbers.
std::string error_text(uint32_t error) {
  if (error >= 0x20000000u) return std::strerror(static_cast<int>(error & ~0x20000000u));
  return "host error " + std::to_string(error);
}

}  // namespace

namespace seam {
void set_step_hook(StepHook hook) { g_step_hook.store(hook); }
void set_fault_hook(FaultHook hook) { g_fault_hook.store(hook); }
// With no hook set, step() does nothing and fault() returns 0, so the operation goes on to the
// real call.
void step(const char* name) {
  if (StepHook h = g_step_hook.load(std::memory_order_relaxed)) h(name);
}
uint32_t fault(const char* operation, const std::string& path) {
  FaultHook h = g_fault_hook.load(std::memory_order_relaxed);
  return h ? h(operation, path) : 0;
}
}  // namespace seam

void record_save_failure(uint32_t error) {
  g_failure_error.store(error);
  g_failure_count.fetch_add(1);
}

SaveLock::SaveLock(const std::string& lock_key) {
  // The lock key is hashed with 64-bit FNV-1a into a name of fixed length, so processes that use
  // the same key meet at the same mutex. Two keys with the same hash would merely wait for each
  // other.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : lock_key) hash = (hash ^ c) * 0x100000001b3ull;
  wchar_t name[64];
  std::swprintf(name, 64, L"zolt_save_%016llx", static_cast<unsigned long long>(hash));
  handle_ = CreateMutexW(nullptr, FALSE, name);
  if (handle_ && WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
    CloseHandle(handle_);
    handle_ = nullptr;
  }
}

SaveLock::~SaveLock() {
  if (!handle_) return;
  ReleaseMutex(handle_);
  CloseHandle(handle_);
}

// Flushes a file by path. `opened` tells the caller whether a failure came from opening the file
// or from the flush; only the opening is retried, up to six attempts.
uint32_t flush_path(const std::string& path, bool* opened) {
  static constexpr int kWaitsMs[] = {50, 100, 150, 200, 250};
  *opened = false;
  HANDLE h = INVALID_HANDLE_VALUE;
  uint32_t error = 0;
  for (int attempt = 0;; ++attempt) {
    error = seam::fault("flush_open", path);
    if (!error) {
      // The share mode 7 allows reading, writing and deleting, so other handles on the file do not
      // block this one.
      h = CreateFileA(path.c_str(), GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) break;
      error = GetLastError();
    }
    if (attempt == 5) return error == 0 ? 31 : error;
    Sleep(kWaitsMs[attempt]);
  }
  *opened = true;
  error = seam::fault("flush", path);
  if (!error && !FlushFileBuffers(h)) {
    error = GetLastError();
    if (error == 1 || error == 50 || error == 87) error = 0;
  }
  CloseHandle(h);
  return error;
}

// The process that wrote a marker, taken from the name of its work folder. The last W line
// decides; 0 means that the marker cannot be read or names no valid work folder.
uint32_t marker_owner(const std::string& marker) {
  std::vector<MarkerLine> lines;
  const size_t n = std::strlen(kCommitSuffix);
  if (marker.size() <= n || !read_lines(marker, &lines)) return 0;
  const std::string base = last_name(marker.substr(0, marker.size() - n));
  uint32_t pid = 0;
  for (const MarkerLine& l : lines)
    if (l.kind == 'W') pid = work_pid(last_name(l.value), base);
  return pid;
}

// Only the last components are compared, so the answer holds even when the save was moved together
// with its marker.
bool marker_needs(const std::string& marker, const std::string& work) {
  std::vector<MarkerLine> lines;
  if (!read_lines(marker, &lines)) return false;
  const std::string name = last_name(work);
  for (const MarkerLine& l : lines)
    if (l.kind == 'W' && last_name(l.value) == name) return true;
  return false;
}

// Applies a marker in two phases: it reads and checks every line without changing anything, then
// deletes, creates folders and moves files, in that order. Returns the number of entries handled,
// or -1 with info->error set. When an entry fails, the marker stays, and a later run can start
// again from the top because entries already done are recognised.
int apply_marker_detail(const std::string& marker, ApplyInfo* info) {
  std::vector<MarkerLine> lines;
  if (!read_lines(marker, &lines)) {
    info->error = host_error_of_errno(errno);
    return -1;
  }
  auto refuse = [&](const char* why) {
    logf(LogLevel::error, "fs", "commit marker %s refused: %s; it is left in place", marker.c_str(), why);
    info->error = ERROR_INVALID_PARAMETER;
    return -1;
  };
  const size_t n = std::strlen(kCommitSuffix);
  if (marker.size() <= n || marker.compare(marker.size() - n, n, kCommitSuffix) != 0)
    return refuse("it is not the marker of a save folder");
  // Root and work folder come from where the marker lies, never from its
  // text: a save copied from another folder or machine still applies in place
  // and a crafted marker cannot reach outside it.
  Plan plan;
  plan.root = marker.substr(0, marker.size() - n);
  const std::string base = last_name(plan.root);
  const std::string folder = parent_of(plan.root);
  std::string work, root_line;
  // Order matters within the marker: D, M and F lines count only once both a W and an R line have
  // come before them, and are skipped otherwise.
  for (const MarkerLine& l : lines) {
    if (l.kind == 'W') {
      work = l.value;
      if (!work.empty() && work_pid(last_name(work), base) == 0)
        return refuse("its work folder is not one of this save's");
    } else if (l.kind == 'R') {
      root_line = l.value;
      if (!root_line.empty() && last_name(root_line) != base) return refuse("it belongs to another save");
    } else if (l.kind == 'D' || l.kind == 'M' || l.kind == 'F') {
      if (work.empty() || root_line.empty()) continue;
      if (!inside_entry(l.value)) return refuse("an entry leaves the save folder");
      if (l.kind == 'D') plan.d.push_back(l.value);
      if (l.kind == 'M') plan.m.push_back(l.value);
      // Only the name of the work folder is taken over: for marker "/saves/slot.commit", a W line
      // "/old/slot.work.42" leads to "/saves/slot.work.42".
      if (l.kind == 'F') plan.f.emplace_back(join(folder, last_name(work)), l.value);
    }
  }
  for (const auto& [w, v] : plan.f) plan.f_targets.insert(v);
  plan.m_targets.insert(plan.m.begin(), plan.m.end());
  // Adds each folder above an entry: "a/b/c" adds "a" and "a/b". Deletions must not remove these
  // folders whole.
  auto add_way = [&](const std::string& v) {
    for (size_t at = v.find_first_of("/\\"); at != std::string::npos; at = v.find_first_of("/\\", at + 1))
      plan.on_way.insert(v.substr(0, at));
  };
  for (const auto& [w, v] : plan.f) add_way(v);
  for (const std::string& v : plan.m) add_way(v);
  const std::string f_work = plan.f.empty() ? std::string() : plan.f.front().first;
  // One cache serves all the link checks, since it is keyed by full path and nothing is changed
  // while they run.
  std::set<std::string> plain;
  auto leaves = [&](const std::string& v) { return through_link(plan.root, v, &plain); };
  if (std::any_of(plan.d.begin(), plan.d.end(), leaves) || std::any_of(plan.m.begin(), plan.m.end(), leaves))
    return refuse("an entry leaves the save folder");
  // Files are checked on both sides, because a link in the work folder could bring in a file from
  // elsewhere.
  for (const auto& [w, v] : plan.f)
    if (is_link(w) || leaves(v) || through_link(w, v, &plain)) return refuse("an entry leaves the save folder");

  // All checks have passed, and changes start below. The caller can tell a refused marker from one
  // that failed half-way by this flag.
  info->accepted = true;
  int count = 0;
  // Deletions come first, so that a path which held a file can become a folder, or the reverse.
  for (const std::string& d : plan.d) {
    // Recorded before the attempt, so the list also names an entry whose deletion failed.
    info->deleted.push_back("/" + d);
    if (const uint32_t e = remove_keeping(plan, d, f_work)) {
      logf(LogLevel::error, "fs", "commit: deleting %s failed: %s", d.c_str(), error_text(e).c_str());
      info->error = e;
      return -1;
    }
    ++count;
    seam::step("apply D");
  }
  info->deletions_done = true;
  for (const std::string& m : plan.m) {
    plan.touched.insert(parent_of(plan.root + "/" + m));
    if (const uint32_t e = make_dirs(plan.root + "/" + m)) {
      logf(LogLevel::error, "fs", "commit: creating %s failed: %s", m.c_str(), error_text(e).c_str());
      info->error = e;
      return -1;
    }
    ++count;
    seam::step("apply M");
  }
  plan.touched.insert(plan.root);
  for (const auto& [w, v] : plan.f) {
    const std::string from = w + "/" + v;
    const std::string to = plan.root + "/" + v;
    // A missing source is taken as moved by an earlier run. It still counts, so a repeated run
    // reports the same total.
    if (!exists_nofollow(from)) {
      ++count;
      continue;
    }
    uint32_t e = make_dirs(parent_of(to));
    if (!e) e = move_with_retries(from, to);
    if (e) {
      logf(LogLevel::error, "fs", "commit: moving %s failed: %s", v.c_str(), error_text(e).c_str());
      info->error = e;
      return -1;
    }
    plan.touched.insert(parent_of(to));
    ++count;
    seam::step("apply F");
  }
  // The moves must be on disk before the marker that would redo them goes.
  for (const std::string& t : plan.touched) sync_dir(t);
  seam::step("apply synced");
  // A marker that is already gone is as good as removed; any other failure leaves the commit
  // unfinished.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    info->error = host_error_of_errno(errno);
    logf(LogLevel::error, "fs", "commit: removing the marker %s failed: %s", marker.c_str(),
         error_text(info->error).c_str());
    return -1;
  }
  // Syncing the parent folder makes the removal last; otherwise the marker could reappear after a
  // power loss.
  sync_dir(folder);
  seam::step("apply marker removed");
  info->count = count;
  return count;
}

int apply_marker(const std::string& marker) {
  ApplyInfo info;
  return apply_marker_detail(marker, &info);
}

// Brings a save folder into order: finishes a decided commit whose process is gone, then sweeps
// work folders and journals left by dead processes. The marker must come first, because its work
// folder may hold the only copy of the new files. The save mutex is held throughout.
void recover_root(const std::string& root_in, bool own_marker_stale) {
  const std::string root = strip_trailing(root_in);
  // An absolute, normalised key gives different spellings of one folder the same mutex.
  const std::string lock_key = absolute_normal(root);
  SaveLock lock(lock_key);
  const std::string marker = root + kCommitSuffix;
  const std::string base = last_name(root);
  const uint32_t self = own_pid();

  auto marker_pid = [&] { return marker_owner(marker); };

  if (exists_nofollow(marker)) {
    const uint32_t pid = marker_pid();
    // A live volume finishes its own marker at its next commit; applying it
    // from here would move files from under its open handles.
    const bool owned = pid != 0 && (pid == self ? !own_marker_stale : process_running(pid));
    if (owned) {
      logf(LogLevel::info, "fs", "the unfinished commit of %s belongs to running process %lu: left to it",
           root.c_str(), static_cast<unsigned long>(pid));
    } else {
      const int count = apply_marker(marker);
      if (count >= 0)
        logf(LogLevel::warning, "fs", "a commit of %s was interrupted after it was decided: finished now (%d changes)",
             root.c_str(), count);
    }
  }
  // The work folder an unfinished marker still needs is kept whatever its
  // process.
  const uint32_t needed = exists_nofollow(marker) ? marker_pid() : 0;

  const std::string folder = parent_of(root);
  std::error_code ec;
  std::vector<std::string> names;
  for (sfs::directory_iterator it(folder.empty() ? "." : folder, ec); !ec && it != sfs::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec)
    logf(LogLevel::warning, "fs", "the leftovers beside %s cannot be listed: %s", root.c_str(),
         ec.message().c_str());
  for (const std::string& name : names) {
    const char* what = nullptr;
    std::string rest;
    // The base must match in full up to the dot: for "slot", the folder "slot2.work.7" is left
    // alone.
    for (const char* kind : {".work.", ".journal."}) {
      const std::string prefix = base + kind;
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        what = kind[1] == 'w' ? "work folder" : "journal";
        rest = name.substr(prefix.size());
      }
    }
    if (!what) continue;
    uint64_t pid = 0;
    // Unlike work_pid(), this reads only the leading digits, so a name with something after the
    // pid, such as "slot.journal.12.x", is still traced to process 12.
    for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && pid <= 0xFFFFFFFFull; ++i)
      pid = pid * 10 + static_cast<uint64_t>(rest[i] - '0');
    // Names without a usable pid are not touched, nor are those of this process, which may be in
    // use.
    if (pid == 0 || pid > 0xFFFFFFFFull || pid == self) continue;
    if (what[0] == 'w' && pid == needed) continue;
    if (process_running(static_cast<uint32_t>(pid))) continue;
    // A failed removal is only logged, and the sweep goes on with the next name.
    if (const uint32_t e = remove_tree(join(folder, name))) {
      logf(LogLevel::warning, "fs", "uncommitted %s of process %lu cannot be removed (%s): %s", what,
           static_cast<unsigned long>(pid), name.c_str(), error_text(e).c_str());
      continue;
    }
    logf(LogLevel::info, "fs", "uncommitted %s of process %lu discarded (%s)", what, static_cast<unsigned long>(pid),
         name.c_str());
    seam::step("sweep");
  }
}

// With no live writable volume on this root, a marker that carries this process's pid has nobody
// left here to finish it, so it may be applied.
void Volume::recover(const std::string& root) { recover_root(root, !writable_live(absolute_normal(root))); }

}  // namespace zolt::services::fs

namespace zolt::services::fsapi {

// The error is in the upper half and the count in the lower: error 112 after three failures gives
// 0x7000000003. A count of 0 means that no failure was recorded.
uint64_t save_failures() {
  return (static_cast<uint64_t>(fs::g_failure_error.load()) << 32) | fs::g_failure_count.load();
}

const char* save_failure_reason(uint32_t host_error) {
  switch (host_error) {
    // On this host access denied means a read-only or forbidden folder: no
    // program holds a file against another here.
    case 5: return "the save folder cannot be written (read-only or not permitted)";
    case 32:
    case 33: return "a save file is held by another program";
    case 39:
    case 112: return "the disk is full";
    default: return "a disk error";
  }
}

}  // namespace zolt::services::fsapi
