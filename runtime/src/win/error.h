// Thread-local last error, errno mapping, clocks, UTF-8/UTF-32 text and
// environment lookup: the base every other zwin file uses.
#pragma once

#include <string>

#include "win/types.h"

extern "C" {
DWORD GetLastError();
void SetLastError(DWORD code);

BOOL QueryPerformanceCounter(LARGE_INTEGER* out);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* out);
ULONGLONG GetTickCount64();
void GetSystemTimeAsFileTime(FILETIME* out);

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* src, int src_len, wchar_t* dst, int dst_len);
int WideCharToMultiByte(UINT code_page, DWORD flags, const wchar_t* src, int src_len, char* dst, int dst_len,
                        const char* default_char, BOOL* used_default);

DWORD GetEnvironmentVariableA(const char* name, char* dst, DWORD size);
}

namespace zwin {

int errno_to_win32(int e);
// SetLastError(errno_to_win32(errno)).
void set_errno_error();

// Raw monotonic nanoseconds; every deadline of the layer is on this clock.
uint64_t mono_ns();

std::string narrow(const wchar_t* s);
std::wstring widen(const char* s);

// FILETIME units between 1601-01-01 and the Unix epoch.
constexpr uint64_t kFileTimeUnixOffset = 116444736000000000ull;

}  // namespace zwin

namespace zwin {

// Where the layer's own warnings go: the runtime log installs a hook once it
// is open; until then (and in tests) they go to standard error.
// level: 'E', 'W', 'I', 'D' or 'T'.
using LogHook = void (*)(char level, const char* tag, const char* text);
void set_log_hook(LogHook hook);
void log_line(char level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace zwin
