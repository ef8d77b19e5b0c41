/*
 * Keeps two process-wide tables for diagnostics, each under its own mutex: the registered threads
 * and a ring of recently noted files. A thread registers and unregisters itself, and its slot and
 * guest context are also held in thread-locals. Readers get copies, so they work without the
 * locks; a list from diag_threads_dup owns its handles and goes back through diag_threads_release.
 */
#include "core/diag_threads.h"

#include <cstdio>
#include <mutex>

#include "win/object.h"
#include "win/thread.h"

namespace zolt {
namespace {

// Suspend/resume, get context, query information.
constexpr DWORD kThreadRights = 0x4A;
constexpr size_t kRecentFiles = 32;

struct Registry {
  std::mutex mu;
  std::vector<ThreadRecord> records;
};

struct Recent {
  std::mutex mu;
  std::string ring[kRecentFiles];
  size_t next = 0;
  size_t count = 0;
};

// Both live for the whole process, also while other units' statics are torn down.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

Recent& recent() {
  static Recent* r = new Recent;
  return *r;
}

thread_local int t_slot = -1;
thread_local Ctx* t_ctx = nullptr;

// GetCurrentThread returns a pseudo-handle that means the calling thread wherever it is used; only
// a duplicate lets another thread refer to this one.
HANDLE duplicate(HANDLE source) {
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &out, kThreadRights, FALSE, 0)) {
    return nullptr;
  }
  return out;
}

// The registered threads; with `dup_handles` each carries its own copy of
// the thread handle, otherwise none.
std::vector<ThreadRecord> live_records(bool dup_handles) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<ThreadRecord> out;
  for (const ThreadRecord& rec : r.records) {
    if (rec.tid == 0) continue;
    out.push_back(rec);
    // Overwrites the copied handle even when no duplicate is wanted, so a caller cannot close the
    // registry's own.
    out.back().handle = dup_handles && rec.handle ? duplicate(rec.handle) : nullptr;
  }
  return out;
}

}  // namespace

int diag_register_thread(const char* name, Ctx* ctx, uint64_t guest_id) {
  ThreadRecord rec;
  rec.name = name ? name : "";
  rec.tid = GetCurrentThreadId();
  rec.handle = duplicate(GetCurrentThread());
  rec.ctx = ctx;
  rec.guest_id = guest_id;
  t_ctx = ctx;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  int slot = -1;
  for (size_t i = 0; i < r.records.size(); ++i) {
    // A zero tid marks a free slot. Records are reused but never erased, so the index in t_slot
    // stays valid while others come and go.
    if (r.records[i].tid == 0) {
      slot = static_cast<int>(i);
      break;
    }
  }
  if (slot < 0) {
    slot = static_cast<int>(r.records.size());
    r.records.push_back(std::move(rec));
  } else {
    r.records[static_cast<size_t>(slot)] = std::move(rec);
  }
  t_slot = slot;
  return slot;
}

void diag_unregister_thread() {
  HANDLE to_close = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    const int slot = t_slot;
    // A thread that never registered has slot -1 and changes nothing in the table.
    if (slot >= 0 && static_cast<size_t>(slot) < r.records.size() &&
        r.records[static_cast<size_t>(slot)].tid == GetCurrentThreadId()) {
      ThreadRecord& rec = r.records[static_cast<size_t>(slot)];
      to_close = rec.handle;
      rec = ThreadRecord{};
    }
  }
  if (to_close) CloseHandle(to_close);
  t_slot = -1;
  t_ctx = nullptr;
}

Ctx* diag_thread_ctx() { return t_ctx; }

std::vector<ThreadRecord> diag_threads() { return live_records(false); }

std::vector<ThreadRecord> diag_threads_dup() { return live_records(true); }

void diag_threads_release(std::vector<ThreadRecord>& records) {
  for (ThreadRecord& rec : records) {
    if (rec.handle) CloseHandle(rec.handle);
    rec.handle = nullptr;
  }
  records.clear();
}

void diag_note_file(const char* kind, const char* path) {
  char entry[600];
  std::snprintf(entry, sizeof entry, "[%lu] %s %s", static_cast<unsigned long>(GetCurrentThreadId()),
                kind ? kind : "?", path ? path : "(null)");
  Recent& r = recent();
  std::lock_guard<std::mutex> lock(r.mu);
  r.ring[r.next] = entry;
  r.next = (r.next + 1) % kRecentFiles;
  if (r.count < kRecentFiles) ++r.count;
}

std::vector<std::string> diag_recent_files() {
  Recent& r = recent();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.count);
  // Starts at the oldest entry. With 3 notes, next is 3 and the first index is (3 + 32 + 0 - 3) %
  // 32 = 0; with a full ring and next at 5 it is 5, the entry to be overwritten next.
  for (size_t i = 0; i < r.count; ++i) out.push_back(r.ring[(r.next + kRecentFiles + i - r.count) % kRecentFiles]);
  return out;
}

}  // namespace zolt
