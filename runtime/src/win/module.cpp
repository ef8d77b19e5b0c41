/*
 * Carries the Win32 module calls over to the dynamic loader. LoadLibraryExA records each handle it
 * gives out in a set under a mutex, and module_path consults that set to tell loader handles from
 * plain addresses, which need different lookups. Both GetModuleFileName forms take their path from
 * module_path and share one truncation rule.
 */
#include "win/module.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>

#include "win/error.h"
#include "win/platform.h"

namespace {

// Kept in one static so that module_path can recognise the handle GetModuleHandleA gives for null
// by comparing pointers.
void* main_program() {
  static void* const handle = ::dlopen(nullptr, RTLD_NOW);
  return handle;
}

// Handles given out by LoadLibraryExA: they are loader records, not
// addresses inside their image, so their path comes from the loader.
std::mutex g_loaded_mu;

// Use only with g_loaded_mu held. Handles are added and not removed, and the set is never freed,
// so it stays usable during exit.
std::set<void*>& loaded_handles() {
  static std::set<void*>* const handles = new std::set<void*>;
  return *handles;
}

// Resolves symbolic links; a path that cannot be resolved is returned as given.
std::string real(const char* path) {
  char buf[PATH_MAX];
  return ::realpath(path, buf) ? std::string(buf) : std::string(path);
}


}  // namespace

namespace zwin {

std::string module_path(void* module) {
  if (module && module != main_program()) {
    bool loaded;
    {
      // The lock is dropped before the loader and file system are asked for the path.
      std::lock_guard lock(g_loaded_mu);
      loaded = loaded_handles().count(module) != 0;
    }
    if (loaded) {
      if (const std::string path = library_path(module); !path.empty()) return real(path.c_str());
    }
    Dl_info info{};
    // A recorded handle does not reach dladdr even when the loader gave no path; it ends at the
    // executable path below.
    if (!loaded && ::dladdr(module, &info) != 0 && info.dli_fname && *info.dli_fname) {
      return real(info.dli_fname);
    }
  }
  return executable_path();
}

}  // namespace zwin

extern "C" HMODULE LoadLibraryA(const char* path) { return LoadLibraryExA(path, nullptr, 0); }

extern "C" HMODULE LoadLibraryExA(const char* path, HANDLE, DWORD) {
  const size_t len = path ? std::strlen(path) : 0;
  // Refused before dlopen, ignoring case: "a.DLL" fails, while a bare ".dll" of four characters is
  // passed on.
  if (!path || (len >= 5 && strcasecmp(path + len - 4, ".dll") == 0)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded later.
  void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard lock(g_loaded_mu);
  loaded_handles().insert(h);
  return h;
}

extern "C" FARPROC GetProcAddress(HMODULE module, const char* name) {
  void* sym = module && name ? ::dlsym(module, name) : nullptr;
  if (!sym) SetLastError(ERROR_PROC_NOT_FOUND);
  return sym;
}

extern "C" HMODULE GetModuleHandleA(const char* name) {
  if (!name) return main_program();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" HMODULE GetModuleHandleW(const wchar_t* name) {
  if (!name) return main_program();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  const std::string p = zwin::module_path(module);
  // Must come before size - 1, which would wrap for 0.
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(p.size(), size - 1);
  std::memcpy(buffer, p.data(), n);
  buffer[n] = '\0';
  // A 10-byte path needs size 11 and returns 10. With size 10 it is cut to 9 bytes and a NUL, and
  // also returns 10, so only the last error tells the two apart.
  if (p.size() < size) {
    SetLastError(0);
    return static_cast<DWORD>(p.size());
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

extern "C" DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
  // Widened before measuring, so size and result count wide characters and not bytes.
  const std::wstring p = zwin::widen(zwin::module_path(module).c_str());
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(p.size(), size - 1);
  std::wmemcpy(buffer, p.data(), n);
  buffer[n] = 0;
  if (p.size() < size) {
    SetLastError(0);
    return static_cast<DWORD>(p.size());
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}
