// Recursive Win32 mutexes; a named one is one object per process and is shared
// with other processes through two flock'ed lock files, "zwin.<name>.lock"
// (held shared while the name is open) and "zwin.<name>.own" (held exclusive
// by the owning process).
#pragma once

#include <string>

#include "win/object.h"

extern "C" {
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, const char* name);
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, const wchar_t* name);
BOOL ReleaseMutex(HANDLE h);
}

namespace zwin {

class MutexObj final : public Object {
 public:
  ~MutexObj() override;

  bool waitable() const override { return true; }
  bool try_acquire(uint64_t owner_id) override;
  uint64_t deadline_ns() override;

  uint64_t owner = 0;
  uint32_t count = 0;
  std::string name;
  int lock_fd = -1;
  int own_fd = -1;
};

// The folder of the lock files, ending in "/": TMPDIR, else XDG_RUNTIME_DIR,
// else a private folder of the user's own; empty when none is usable.
std::string lock_folder();
// lock_folder() + "zwin." + the name with bytes outside [A-Za-z0-9_.-] as "_"
// + suffix.
std::string lock_path(const std::string& name, const char* suffix);

// CloseHandle of the last reference of a named mutex: drops its registry
// entry while that entry still names `m`.
void mutex_before_last_close(MutexObj* m);

}  // namespace zwin
