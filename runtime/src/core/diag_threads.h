// Registry of the threads reports can name, stop and inspect, and a ring of
// the most recent file accesses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

struct Ctx;

namespace zolt {

struct ThreadRecord {
  std::string name;
  uint32_t tid = 0;          // 0: free slot
  HANDLE handle = nullptr;   // suspend, get-context and query rights
  Ctx* ctx = nullptr;        // null for a host thread
  uint64_t guest_id = 0;     // 0 for a host thread
};

// Registers the calling thread; returns its slot.
int diag_register_thread(const char* name, Ctx* ctx, uint64_t guest_id);
void diag_unregister_thread();
Ctx* diag_thread_ctx();

// Live records; handles are null in the copies.
std::vector<ThreadRecord> diag_threads();
// Live records, each with its own duplicated handle; hand to diag_threads_release.
std::vector<ThreadRecord> diag_threads_dup();
void diag_threads_release(std::vector<ThreadRecord>& records);

// kind: "open", "dir", "save", "rom".
void diag_note_file(const char* kind, const char* path);
// Oldest first, at most 32.
std::vector<std::string> diag_recent_files();

}  // namespace zolt
