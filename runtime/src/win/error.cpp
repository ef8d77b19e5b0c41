/*
 * Keeps a last error per thread and turns host results into Win32 forms: errno values into error
 * codes, host clocks into tick counts and FILETIMEs, and text between UTF-8 and wide characters
 * holding one code point each. The API conversions and the std::string helpers share decode_one
 * and encode_one, so both treat malformed text alike. A failing conversion or lookup stores its
 * code through SetLastError and returns 0. Log lines go through one process-wide hook, or to
 * standard error while none is set.
 */
#include "win/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <atomic>

#include "win/platform.h"

namespace {

// The conversions and the lookup below do not clear this on success, so it tells something only
// after a call has reported failure.
thread_local DWORD t_last_error = 0;

std::atomic<zwin::LogHook> g_log_hook{nullptr};

// Nanoseconds in 64 bits last about 584 years before they wrap.
uint64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[p] (n bytes remain) and returns the bytes used.
size_t decode_one(const unsigned char* s, size_t remain, char32_t* out) {
  const unsigned lead = s[0];
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  // A continuation byte with no lead before it becomes one replacement.
  if (lead < 0xC0) {
    *out = kReplacement;
    return 1;
  }
  const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the input uses up one byte; the bytes left are then decoded
  // on their own.
  if (remain < n) {
    *out = kReplacement;
    return 1;
  }
  // Keeps the lead's payload bits: mask 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC starts as
  // 2, becomes 0x82, then 0x20AC.
  char32_t v = lead & (0x7Fu >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((s[k] & 0xC0) != 0x80) {
      *out = kReplacement;
      // Stops short of the bad byte so the next call decodes it afresh: E2 41 gives a replacement,
      // then 'A'.
      return k;
    }
    v = (v << 6) | (s[k] & 0x3F);
  }
  // A value that fits a shorter form is refused: C0 80 would give 0, below 0x80, and becomes one
  // replacement for both bytes.
  const bool overlong = (n == 2 && v < 0x80) || (n == 3 && v < 0x800);
  const bool out_of_range = n == 4 && (v < 0x10000 || v > 0x10FFFF);
  const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
  *out = (overlong || out_of_range || surrogate) ? kReplacement : v;
  return n;
}

// Encodes one unit into buf and returns the byte count (1 to 4).
size_t encode_one(uint32_t v, char* buf) {
  // The replacement then takes the three-byte branch below, as EF BF BD.
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = kReplacement;
  if (v < 0x80) {
    buf[0] = static_cast<char>(v);
    return 1;
  }
  if (v < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (v >> 6));
    buf[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  if (v < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (v >> 12));
    buf[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (v & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (v >> 18));
  buf[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (v & 0x3F));
  return 4;
}

}  // namespace

extern "C" {

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

BOOL QueryPerformanceCounter(LARGE_INTEGER* out) {
  out->QuadPart = static_cast<LONGLONG>(zwin::tick_count());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* out) {
  out->QuadPart = static_cast<LONGLONG>(zwin::tick_frequency());
  return TRUE;
}

ULONGLONG GetTickCount64() { return clock_ns(CLOCK_MONOTONIC_RAW) / 1000000ull; }

void GetSystemTimeAsFileTime(FILETIME* out) {
  // One second after the Unix epoch is 10000000 units plus the offset, 116444736010000000.
  const uint64_t ft = clock_ns(CLOCK_REALTIME) / 100 + zwin::kFileTimeUnixOffset;
  out->dwLowDateTime = static_cast<DWORD>(ft);
  out->dwHighDateTime = static_cast<DWORD>(ft >> 32);
}

int MultiByteToWideChar(UINT, DWORD, const char* src, int src_len, wchar_t* dst, int dst_len) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (src_len == 0) return 0;
  // A negative length means a terminated string, and its terminator is converted and counted too.
  const size_t len = src_len < 0 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  int produced = 0;
  for (size_t p = 0; p < len;) {
    char32_t cp;
    p += decode_one(s + p, len - p, &cp);
    // With no room given, dst is not touched and the loop only counts, so a caller can size its
    // buffer first.
    if (dst_len > 0) {
      if (produced >= dst_len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      dst[produced] = static_cast<wchar_t>(cp);
    }
    ++produced;
  }
  return produced;
}

int WideCharToMultiByte(UINT, DWORD, const wchar_t* src, int src_len, char* dst, int dst_len, const char*,
                        BOOL* used_default) {
  if (used_default) *used_default = FALSE;
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (src_len == 0) return 0;
  const size_t len = src_len < 0 ? std::wcslen(src) + 1 : static_cast<size_t>(src_len);
  int bytes = 0;
  for (size_t i = 0; i < len; ++i) {
    char buf[4];
    const size_t n = encode_one(static_cast<uint32_t>(src[i]), buf);
    if (dst_len > 0) {
      // Tested for the whole sequence, so a character is not split at the end of dst. With room
      // for 4, a 1-byte and a 3-byte character fit and one more fails the call.
      if (static_cast<size_t>(bytes) + n > static_cast<size_t>(dst_len)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::memcpy(dst + bytes, buf, n);
    }
    bytes += static_cast<int>(n);
  }
  return bytes;
}

DWORD GetEnvironmentVariableA(const char* name, char* dst, DWORD size) {
  const char* value = name ? std::getenv(name) : nullptr;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const size_t len = std::strlen(value);
  // Too small a buffer returns the size needed with the terminator, success the length without it:
  // "abc" gives 4 for size 3, and 3 for size 4.
  if (!dst || len >= size) return static_cast<DWORD>(len + 1);
  std::memcpy(dst, value, len + 1);
  return static_cast<DWORD>(len);
}

}  // extern "C"

namespace zwin {

int errno_to_win32(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EPERM:
    case EACCES:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EIO: return ERROR_CRC;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EFAULT: return ERROR_NOACCESS;
    case EBUSY: return ERROR_BUSY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EISDIR: return ERROR_DIRECTORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENFILE:
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOTSUP:  // EOPNOTSUPP is the same value on Linux
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // Bit 29 keeps an unmapped errno apart from the system's own codes: 11 becomes 0x2000000B.
    default: return e | 0x20000000;
  }
}

// Reads errno at the time of the call, so it must come before anything that may change errno.
void set_errno_error() { SetLastError(static_cast<DWORD>(errno_to_win32(errno))); }

uint64_t mono_ns() { return uptime_ns(); }

std::string narrow(const wchar_t* s) {
  std::string out;
  if (!s) return out;
  for (; *s; ++s) {
    char buf[4];
    // encode_one fills buf while the arguments are evaluated, before append reads it.
    out.append(buf, encode_one(static_cast<uint32_t>(*s), buf));
  }
  return out;
}

std::wstring widen(const char* s) {
  std::wstring out;
  if (!s) return out;
  const size_t len = std::strlen(s);
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  for (size_t p = 0; p < len;) {
    char32_t cp;
    p += decode_one(u + p, len - p, &cp);
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

void set_log_hook(LogHook hook) { g_log_hook.store(hook, std::memory_order_release); }

void log_line(char level, const char* tag, const char* fmt, ...) {
  // Restored at the end, so a caller can log a failure and still read its errno afterwards.
  const int saved = errno;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The hook gets a pointer into this stack buffer, valid only during the call, and text cut at
  // 1023 characters. A null tag is passed on as it is.
  if (LogHook hook = g_log_hook.load(std::memory_order_acquire)) {
    hook(level, tag, text);
  } else {
    std::fprintf(stderr, "[zwin %c] %s: %s\n", level, tag ? tag : "", text);
  }
  errno = saved;
}

}  // namespace zwin
