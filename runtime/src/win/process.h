// Win32 processes on posix_spawn, signals and waitpid. Process handles are
// waitable: a wait returns once the process has ended (polled every 10 ms).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "win/object.h"

struct STARTUPINFOA {
  DWORD cb;
  char* lpReserved;
  char* lpDesktop;
  char* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};

struct STARTUPINFOW {
  DWORD cb;
  wchar_t* lpReserved;
  wchar_t* lpDesktop;
  wchar_t* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD STILL_ACTIVE = 259;

extern "C" {
// Attributes, inheritance, flags, environment and the startup record are
// ignored: the child gets this process's environment and every descriptor
// that is not close-on-exec.
BOOL CreateProcessA(const char* application, char* command_line, SECURITY_ATTRIBUTES* process_attributes,
                    SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit, DWORD flags, void* environment,
                    const char* folder, STARTUPINFOA* startup, PROCESS_INFORMATION* info);
BOOL CreateProcessW(const wchar_t* application, wchar_t* command_line, SECURITY_ATTRIBUTES* process_attributes,
                    SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit, DWORD flags, void* environment,
                    const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* info);
DWORD GetCurrentProcessId();
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
// Ends the own process at once (no exit handlers) for -1 or the own pid.
BOOL TerminateProcess(HANDLE h, UINT code);
[[noreturn]] void ExitProcess(UINT code);
// STILL_ACTIVE while the process runs; a child's exit status once it ended.
BOOL GetExitCodeProcess(HANDLE h, DWORD* code);
// These three describe the own process whatever the handle.
BOOL GetProcessTimes(HANDLE h, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
BOOL GetProcessAffinityMask(HANDLE h, DWORD64* process_mask, DWORD64* system_mask);
BOOL GetProcessHandleCount(HANDLE h, DWORD* count);
}

namespace zwin {

class ProcObj final : public Object {
 public:
  ProcObj(pid_t p, bool is_child) : pid(p), child(is_child) {}

  bool waitable() const override { return true; }
  bool try_acquire(uint64_t owner) override;
  uint64_t deadline_ns() override;

  pid_t pid;
  bool child;
  bool exited = false;
  // The child's exit status once collected; -1 when it is not known.
  int status = -1;
};

// Win32 command-line splitting: blanks separate, double quotes group and
// are dropped, backslashes are plain characters.
std::vector<std::string> split_command_line(const char* line);

// Starts `program` with `args` (args[0] included) and this process's
// environment, in `folder` when it is given and not empty. The program is
// searched in PATH only with `search_path`. Returns 0 or the errno value.
int spawn_process(const std::string& program, const std::vector<std::string>& args, const char* folder,
                  bool search_path, pid_t* pid);

}  // namespace zwin
