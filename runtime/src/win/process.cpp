/*
 * Maps the Win32 process calls onto POSIX: a command line is split into arguments, posix_spawn
 * starts the program, and a ProcObj holds the pid behind the returned handle. Nothing here watches
 * a process in the background: its end is noticed when try_acquire runs, which then caches the
 * result in the object for later calls. Calls that act on a handle resolve it first, and the
 * pseudo value -1 stands for the own process.
 */
#include "win/process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "win/error.h"
#include "win/event.h"
#include "win/file.h"
#include "win/host.h"
#include "win/platform.h"

namespace {

constexpr uint64_t kPollNs = 10'000'000;

// FILETIME counts 100 ns steps, so 1 s and 500,000 us give 10,000,000 + 5,000,000 = 15,000,000.
uint64_t filetime_units(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 10'000'000ull + static_cast<uint64_t>(tv.tv_usec) * 10ull;
}

void store_filetime(FILETIME* ft, uint64_t v) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// Signals follow the shell convention: a child killed by SIGKILL (9) reads as 137. The -1 matches
// the unknown value of ProcObj::status.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

namespace zwin {

// Polls without blocking. The call that first sees the end writes exited and status, so
// GetExitCodeProcess holds the object's lock around it.
bool ProcObj::try_acquire(uint64_t) {
  if (exited) return true;
  if (child) {
    int st = 0;
    // Success reaps the child, and its status can be fetched only once. From then on exited must
    // answer, because the system may reuse the pid.
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      exited = true;
      status = exit_code_of(st);
      return true;
    }
    if (r < 0 && errno == ECHILD) {  // collected elsewhere
      exited = true;
      return true;
    }
    return false;
  }
  // Signal 0 only tests that the pid exists. A process that may not be signalled gives EPERM, not
  // ESRCH, and so still counts as running. No status can be collected for a non-child, so it stays
  // -1.
  if (::kill(pid, 0) == 0) return false;
  if (errno == ESRCH) {
    exited = true;
    return true;
  }
  return false;
}

uint64_t ProcObj::deadline_ns() { return exited ? UINT64_MAX : mono_ns() + kPollNs; }

Object* create_own_process_object() { return new ProcObj(::getpid(), false); }

// While quoted is set, blanks are ordinary characters; started records that a quote was seen, so
// "" yields an empty argument while a run of blanks yields none. For example, "a b" c""d "" gives
// a b, cd and an empty argument. An unclosed quote takes in the rest of the line.
std::vector<std::string> split_command_line(const char* line) {
  std::vector<std::string> args;
  if (!line) return args;
  std::string cur;
  bool quoted = false;
  bool started = false;
  for (const char* p = line; *p; ++p) {
    const char c = *p;
    if (c == '"') {
      quoted = !quoted;
      started = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (started || !cur.empty()) {
        args.push_back(cur);
        cur.clear();
        started = false;
      }
    } else {
      cur += c;
    }
  }
  if (started || !cur.empty()) args.push_back(cur);
  return args;
}

int spawn_process(const std::string& program, const std::vector<std::string>& args, const char* folder,
                  bool search_path, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The change of directory happens in the child; this process keeps its own.
  if (folder && *folder) posix_spawn_file_actions_addchdir_np(&actions, folder);

  // Children start with no blocked signals and the default SIGPIPE, whatever
  // the runtime's threads block or ignore (sockets ignore SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set stored above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  char** const env = zwin::process_environment();
  const int rc = search_path ? ::posix_spawnp(&child, program.c_str(), &actions, &attr, argv.data(), env)
                             : ::posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0 && pid) *pid = child;
  return rc;
}

}  // namespace zwin

extern "C" BOOL CreateProcessA(const char* application, char* command_line, SECURITY_ATTRIBUTES*,
                               SECURITY_ATTRIBUTES*, BOOL, DWORD, void*, const char* folder, STARTUPINFOA*,
                               PROCESS_INFORMATION* info) {
  std::vector<std::string> args = zwin::split_command_line(command_line);
  std::string program;
  // A given application decides what runs, while argv still comes from the command line:
  // application x with line y z runs x with y as args[0].
  if (application) {
    program = zwin::fix_path(application);
  } else if (!args.empty()) {
    program = zwin::fix_path(args[0].c_str());
  }
  if (program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (args.empty()) args.push_back(program);
  const std::string dir = zwin::fix_path(folder);
  pid_t pid = 0;
  const int rc = zwin::spawn_process(program, args, dir.c_str(), false, &pid);
  if (rc != 0) {
    SetLastError(static_cast<DWORD>(zwin::errno_to_win32(rc)));
    return FALSE;
  }
  auto* proc = new zwin::ProcObj(pid, true);
  if (!info) {
    proc->release();  // nobody can wait for the child then
    return TRUE;
  }
  info->hProcess = zwin::handle_of(proc);
  // No thread object exists for another process: a never-signalled stand-in.
  info->hThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = 0;
  return TRUE;
}

extern "C" BOOL CreateProcessW(const wchar_t* application, wchar_t* command_line, SECURITY_ATTRIBUTES*,
                               SECURITY_ATTRIBUTES*, BOOL, DWORD, void*, const wchar_t* folder, STARTUPINFOW*,
                               PROCESS_INFORMATION* info) {
  const std::string app = zwin::narrow(application);
  std::string line = zwin::narrow(command_line);
  const std::string dir = zwin::narrow(folder);
  // Null has to stay null: CreateProcessA takes the program from the command line only when
  // application is null.
  return CreateProcessA(application ? app.c_str() : nullptr, command_line ? line.data() : nullptr, nullptr,
                        nullptr, FALSE, 0, nullptr, folder ? dir.c_str() : nullptr, nullptr, info);
}

extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

extern "C" HANDLE OpenProcess(DWORD, BOOL, DWORD pid) {
  // Only a missing pid is refused; EPERM proves that the process exists, so it still gets a
  // handle.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return zwin::handle_of(new zwin::ProcObj(static_cast<pid_t>(pid), false));
}

extern "C" BOOL TerminateProcess(HANDLE h, UINT code) {
  int pseudo = 0;
  zwin::Object* o = zwin::resolve(h, &pseudo);
  // An exit status has eight bits, so code 0x101 ends as 1.
  if (pseudo == -1) ::_exit(static_cast<int>(code & 0xFF));
  auto* proc = dynamic_cast<zwin::ProcObj*>(o);
  if (!proc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (proc->pid == ::getpid()) ::_exit(static_cast<int>(code & 0xFF));
  // SIGKILL carries no exit code, so a child ended here later reports 137.
  return ::kill(proc->pid, SIGKILL) == 0 ? TRUE : FALSE;
}

// Unlike TerminateProcess on the own process, this runs atexit handlers and static destructors.
extern "C" void ExitProcess(UINT code) { std::exit(static_cast<int>(code & 0xFF)); }

extern "C" BOOL GetExitCodeProcess(HANDLE h, DWORD* code) {
  int pseudo = 0;
  zwin::Object* o = zwin::resolve(h, &pseudo);
  if (pseudo == -1) {
    if (code) *code = STILL_ACTIVE;
    return TRUE;
  }
  auto* proc = dynamic_cast<zwin::ProcObj*>(o);
  if (!proc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(proc->lock);
  // Polling here lets a caller that never waits on the handle still see the end.
  const bool ended = proc->try_acquire(0);
  // An ended process whose status is unknown (-1) reports 0.
  if (code) *code = !ended ? STILL_ACTIVE : proc->status >= 0 ? static_cast<DWORD>(proc->status) : 0;
  return TRUE;
}

extern "C" BOOL GetProcessTimes(HANDLE, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  store_filetime(creation, 0);
  store_filetime(exit, 0);
  store_filetime(kernel, filetime_units(ru.ru_stime));
  store_filetime(user, filetime_units(ru.ru_utime));
  return TRUE;
}

extern "C" BOOL GetProcessAffinityMask(HANDLE, DWORD64* process_mask, DWORD64* system_mask) {
  const DWORD n = GetActiveProcessorCount(0);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 processors give 0xFF.
  const DWORD64 mask = n >= 64 ? ~0ull : (1ull << n) - 1;
  if (process_mask) *process_mask = mask;
  if (system_mask) *system_mask = mask;
  return TRUE;
}

extern "C" BOOL GetProcessHandleCount(HANDLE, DWORD* count) {
  DWORD n = 0;
  if (DIR* d = ::opendir("/dev/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  if (count) *count = n;
  return TRUE;
}
