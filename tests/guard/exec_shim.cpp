// Preloaded into the emulated test processes of a cross build: a child that
// is an ARM64 program starts through the user-mode emulator, as the build
// machine's kernel does not run one by itself. Other children (the shell,
// the build machine's tools) start as they are. Runs between fork and exec,
// so it allocates nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "arm64_program.h"

extern char** environ;

namespace {

constexpr int kMaxArgs = 4096;

// The emulated processes' own environment loses the preload: the build
// machine's programs they start would not load it, and the emulator is told
// it again for every emulated child.
__attribute__((constructor)) void forget_preload() { unsetenv("LD_PRELOAD"); }

// The file that a search of PATH finds for `file`, as execvp would.
bool find_in_path(const char* file, char* out) {
  if (std::strchr(file, '/')) {
    std::snprintf(out, PATH_MAX, "%s", file);
    return true;
  }
  const char* path = std::getenv("PATH");
  if (!path || !*path) path = "/bin:/usr/bin";
  for (const char* p = path; *p;) {
    const char* end = std::strchr(p, ':');
    const size_t len = end ? size_t(end - p) : std::strlen(p);
    std::snprintf(out, PATH_MAX, "%.*s/%s", int(len), len ? p : ".", file);
    if (access(out, X_OK) == 0) return true;
    p += len + (end ? 1 : 0);
  }
  return false;
}

// The emulator's command line for running `path` with `argv`, in `out`;
// false when `path` is no ARM64 program (or the arguments do not fit).
bool through_emulator(const char* path, char* const argv[], char* resolved, char** out) {
  if (std::strcmp(path, "/proc/self/exe") == 0) {
    const ssize_t n = readlink(path, resolved, PATH_MAX - 1);
    if (n <= 0) return false;
    resolved[n] = 0;
  } else {
    std::snprintf(resolved, PATH_MAX, "%s", path);
  }
  if (!is_arm64_program(resolved)) return false;
  static char root[] = BRV_TEST_EMULATOR_ROOT;
  static char page[] = BRV_TEST_EMULATOR_PAGE;
  static char cpu[] = BRV_TEST_EMULATOR_CPU;
  static char preload[] = "LD_PRELOAD=" BRV_TEST_EXEC_SHIM;
  static char emulator[] = BRV_TEST_EMULATOR;
  static char opt_root[] = "-L", opt_page[] = "-p", opt_env[] = "-E", opt_argv0[] = "-0",
              opt_cpu[] = "-cpu";
  int n = 0;
  for (char* a : {emulator, opt_cpu, cpu, opt_root, root, opt_page, page, opt_env, preload}) out[n++] = a;
  if (argv && argv[0]) {
    out[n++] = opt_argv0;
    out[n++] = argv[0];
  }
  out[n++] = resolved;
  for (int i = 1; argv && argv[0] && argv[i]; ++i) {
    if (n >= kMaxArgs - 1) return false;
    out[n++] = argv[i];
  }
  out[n] = nullptr;
  return true;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int run(const char* path, char* const argv[], char* const envp[]) {
  static const auto real = next<int (*)(const char*, char* const[], char* const[])>("execve");
  char resolved[PATH_MAX];
  char* args[kMaxArgs];
  if (through_emulator(path, argv, resolved, args)) return real(args[0], args, envp);
  return real(path, argv, envp);
}

int run_searched(const char* file, char* const argv[], char* const envp[]) {
  char found[PATH_MAX];
  if (!find_in_path(file, found)) {
    errno = ENOENT;
    return -1;
  }
  return run(found, argv, envp);
}

// The arguments of an execl-style call, up to the terminating null.
void gather(const char* first, va_list ap, char** out) {
  int n = 0;
  out[n++] = const_cast<char*>(first);
  while (n < kMaxArgs - 1 && (out[n] = va_arg(ap, char*)) != nullptr) ++n;
  out[n] = nullptr;
}

}  // namespace

extern "C" {

int execve(const char* path, char* const argv[], char* const envp[]) { return run(path, argv, envp); }
int execv(const char* path, char* const argv[]) { return run(path, argv, environ); }
int execvp(const char* file, char* const argv[]) { return run_searched(file, argv, environ); }
int execvpe(const char* file, char* const argv[], char* const envp[]) { return run_searched(file, argv, envp); }

int execl(const char* path, const char* arg, ...) {
  char* args[kMaxArgs];
  va_list ap;
  va_start(ap, arg);
  gather(arg, ap, args);
  va_end(ap);
  return run(path, args, environ);
}

int execlp(const char* file, const char* arg, ...) {
  char* args[kMaxArgs];
  va_list ap;
  va_start(ap, arg);
  gather(arg, ap, args);
  va_end(ap);
  return run_searched(file, args, environ);
}

int execle(const char* path, const char* arg, ...) {
  char* args[kMaxArgs];
  va_list ap;
  va_start(ap, arg);
  gather(arg, ap, args);
  char* const* envp = va_arg(ap, char* const*);
  va_end(ap);
  return run(path, args, envp);
}

using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                      char* const[]);

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[]) {
  static const Spawn real = next<Spawn>("posix_spawn");
  char resolved[PATH_MAX];
  char* args[kMaxArgs];
  if (through_emulator(path, argv, resolved, args)) return real(pid, args[0], actions, attr, args, envp);
  return real(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static const Spawn real_p = next<Spawn>("posix_spawnp");
  char found[PATH_MAX];
  if (!find_in_path(file, found)) return real_p(pid, file, actions, attr, argv, envp);
  return posix_spawn(pid, found, actions, attr, argv, envp);
}

}  // extern "C"
