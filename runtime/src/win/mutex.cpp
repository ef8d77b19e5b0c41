#include "win/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "win/error.h"

namespace zwin {
namespace {

std::mutex g_registry_mu;
// Never destroyed: threads still running at exit() close named mutexes.
std::map<std::string, MutexObj*>& registry() {
  static auto* const r = new std::map<std::string, MutexObj*>;
  return *r;
}

std::string with_slash(std::string dir) {
  if (dir.back() != '/') dir += '/';
  return dir;
}

// A folder only this user can enter: created 0700 when missing, refused when
// it is a link, another user's, or open to others.
bool private_folder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

int open_lock_file(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

// The per-user temporary folders first: a lock file in a shared /tmp could be
// planted or locked by another user.
std::string lock_folder() {
  for (const char* var : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) return with_slash(v);
  }
  const std::string own = "/tmp/zwin-" + std::to_string(getuid());
  return private_folder(own) ? own + "/" : std::string();
}

std::string lock_path(const std::string& name, const char* suffix) {
  std::string out = lock_folder();
  if (out.empty()) return out;
  out += "zwin.";
  for (const unsigned char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
  }
  out += suffix;
  return out;
}

MutexObj::~MutexObj() {
  // A wait in progress may hold the last reference past the last
  // CloseHandle: the registry must not keep naming a destroyed object.
  if (!name.empty()) {
    std::lock_guard g(g_registry_mu);
    auto it = registry().find(name);
    if (it != registry().end() && it->second == this) registry().erase(it);
  }
  if (lock_fd >= 0) close(lock_fd);
  if (own_fd >= 0) close(own_fd);
}

bool MutexObj::try_acquire(uint64_t owner_id) {
  if (owner == owner_id) {
    ++count;
    return true;
  }
  if (owner != 0) return false;
  if (own_fd >= 0 && flock(own_fd, LOCK_EX | LOCK_NB) != 0) return false;
  owner = owner_id;
  count = 1;
  return true;
}

uint64_t MutexObj::deadline_ns() {
  // A release in another process wakes nobody here: look again every 10 ms.
  return own_fd >= 0 && owner == 0 ? mono_ns() + 10000000ull : UINT64_MAX;
}

void mutex_before_last_close(MutexObj* m) {
  std::lock_guard g(g_registry_mu);
  // Creators add references under the registry lock; the closer holds one
  // extra reference besides the handle it closes.
  if (m->refs.load() != 2) return;
  auto it = registry().find(m->name);
  if (it != registry().end() && it->second == m) registry().erase(it);
}

}  // namespace zwin

using zwin::MutexObj;

extern "C" {

HANDLE CreateMutexA(SECURITY_ATTRIBUTES*, BOOL initial_owner, const char* name) {
  if (!name || !*name) {
    auto* m = new MutexObj();
    if (initial_owner) {
      m->owner = zwin::thread_key();
      m->count = 1;
    }
    SetLastError(ERROR_SUCCESS);
    return zwin::handle_of(m);
  }

  std::lock_guard g(zwin::g_registry_mu);
  if (auto it = zwin::registry().find(name); it != zwin::registry().end()) {
    // Not an object whose count already reached zero (its destructor is
    // waiting for the registry lock).
    if (zwin::Object* o = zwin::resolve_ref(zwin::handle_of(it->second))) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return zwin::handle_of(o);
    }
    zwin::registry().erase(it);
  }

  auto* m = new MutexObj();
  m->name = name;
  const std::string lock_file = zwin::lock_path(m->name, ".lock");
  if (!lock_file.empty()) {
    m->lock_fd = zwin::open_lock_file(lock_file);
    m->own_fd = zwin::open_lock_file(zwin::lock_path(m->name, ".own"));
  }
  if (m->lock_fd < 0 || m->own_fd < 0) {
    // Two processes on one name would otherwise run unnoticed.
    zwin::log_line('W', "zwin", "named mutex %s: cannot open its lock files %s (%s); it holds only within this process",
                   name, lock_file.empty() ? "(no private folder)" : lock_file.c_str(), std::strerror(errno));
  }

  bool exists = false;
  if (m->lock_fd >= 0) {
    exists = flock(m->lock_fd, LOCK_EX | LOCK_NB) != 0;
    flock(m->lock_fd, LOCK_SH);
  }
  zwin::registry()[m->name] = m;

  if (initial_owner) {
    std::lock_guard og(m->lock);
    if (m->owner == 0 && (m->own_fd < 0 || flock(m->own_fd, LOCK_EX | LOCK_NB) == 0)) {
      m->owner = zwin::thread_key();
      m->count = 1;
    }
  }
  SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return zwin::handle_of(m);
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initial_owner, const wchar_t* name) {
  if (!name) return CreateMutexA(nullptr, initial_owner, nullptr);
  const std::string narrow = zwin::narrow(name);
  return CreateMutexA(nullptr, initial_owner, narrow.c_str());
}

BOOL ReleaseMutex(HANDLE h) {
  auto* m = zwin::resolve_as<MutexObj>(h);
  if (!m) return FALSE;
  std::lock_guard g(m->lock);
  if (m->owner != zwin::thread_key()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--m->count > 0) return TRUE;
  m->owner = 0;
  if (m->own_fd >= 0) flock(m->own_fd, LOCK_UN);
  zwin::wake_waiters(m);
  return TRUE;
}

}  // extern "C"
