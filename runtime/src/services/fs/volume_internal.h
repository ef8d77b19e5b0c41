// What the volume, its open files and its commit share inside the file
// system: the implementation record, host helpers and the test seams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/fs/volume.h"

namespace zolt::services::fs {

// 0 or the host error of the first failed write since the last commit.
struct Taint {
  std::atomic<uint32_t> error{0};
};

struct FileCore;

enum class Kind { none, file, folder };

struct Volume::Impl {
  std::string root;     // R, without trailing separators
  std::string work;     // R.work.<pid>; empty for a read-only journaled volume
  std::string marker;   // R.commit
  std::string journal;  // R.journal.<pid>
  std::string lock_key; // absolute normal form of R: save mutex and registry
  std::mutex mutex;
  std::set<std::string> deleted;
  std::shared_ptr<Taint> taint = std::make_shared<Taint>();
  bool journaled = false;
  bool read_only = false;
  bool ok = false;
  bool registered = false;
  // This volume's marker could not be applied yet: nothing may change the
  // work folder it moves files from until it is.
  bool marker_pending = false;

  // Files open for writing on this journaled volume: a commit holds them
  // still and moves their handles onto the new work copies.
  std::mutex writers_mutex;
  std::vector<std::weak_ptr<FileCore>> writers;

  ~Impl();
  // A volume that failed to open gives its claim on the save back at once.
  void release_if_failed();

  bool has_work() const { return !work.empty(); }
  std::string wpath(const std::string& p) const;
  std::string cpath(const std::string& p) const;
  bool in_deleted(const std::string& p) const;  // p or an ancestor
  bool committed_visible(const std::string& p) const;
  // The visible entry of p: kind and host path.
  Kind lookup(const std::string& p, std::string* host) const;
  uint32_t host_fail(uint32_t error);
  uint32_t ensure_parents(const std::string& p);
  uint32_t materialize_file(const std::string& p);
  uint32_t materialize_tree(const std::string& p);
  uint32_t list(const std::string& p, std::vector<DirItem>* items) const;
  uint32_t delete_dir_recursive_locked(const std::string& p);
  uint32_t delete_file_locked(const std::string& p);
  uint64_t used_bytes_locked(const std::string& p) const;
  // Empties the deleted set and the work folder; 0 or the host error.
  uint32_t discard_work();
  uint32_t commit_locked();
  // Finishes a pending marker before a change; 0, or the failure result.
  uint32_t settle();
};

// Host helpers; errors are Win32 numbers.
Kind host_kind(const std::string& path);
uint32_t remove_tree(const std::string& path);  // absent is no error
uint32_t make_dirs(const std::string& path);
uint32_t copy_file_over(const std::string& from, const std::string& to);
void sync_dir(const std::string& path);
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);
std::string absolute_normal(const std::string& path);
bool process_running(uint32_t pid);
uint32_t own_pid();

// Stores `error` (0 becomes 31) into the taint when it is 0, logging once.
void taint_store(Taint& taint, uint32_t error);
void record_save_failure(uint32_t error);

// Writable journaled volumes of this process by root.
bool writable_claim(const std::string& lock_key);
void writable_release(const std::string& lock_key);
bool writable_live(const std::string& lock_key);

// The cross-process save mutex of a root, held for the object's life.
class SaveLock {
 public:
  explicit SaveLock(const std::string& lock_key);
  ~SaveLock();
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  void* handle_ = nullptr;
};

struct ApplyInfo {
  int count = 0;
  bool accepted = false;  // it could be read and none of its entries was refused
  bool deletions_done = false;  // every "D" line was applied
  std::vector<std::string> deleted;  // the "D" values, as guest paths
  uint32_t error = 0;
};
// The process id of the marker's latest "W" line; 0 when it names none.
uint32_t marker_owner(const std::string& marker);
// Whether the marker exists and one of its "W" lines names `work`.
bool marker_needs(const std::string& marker, const std::string& work);
// recover(); `own_marker_stale`: a marker naming this process's work folder
// belongs to no live volume and may be applied.
void recover_root(const std::string& root, bool own_marker_stale);

// apply_marker with what a committing volume needs to know about a failure.
int apply_marker_detail(const std::string& marker, ApplyInfo* info);

namespace seam {
// Test seams: a hook called at every step of a commit and of applying a
// marker, and one that makes host steps fail with a given host error.
using StepHook = void (*)(const char* step);
using FaultHook = uint32_t (*)(const char* operation, const std::string& path);
void set_step_hook(StepHook hook);
void set_fault_hook(FaultHook hook);
void step(const char* name);
uint32_t fault(const char* operation, const std::string& path);
}  // namespace seam

}  // namespace zolt::services::fs
