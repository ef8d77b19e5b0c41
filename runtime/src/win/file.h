// Win32 files, paths and directory listings on POSIX descriptors. Paths may
// use backslashes; wide paths are UTF-32. Everything is synchronous: an
// OVERLAPPED record only supplies a file offset.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

#include "win/object.h"

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    void* Pointer;
  };
  HANDLE hEvent;
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  wchar_t cFileName[1024];
  wchar_t cAlternateFileName[14];
};

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_READ_DATA = 1;
constexpr DWORD FILE_WRITE_DATA = 2;
constexpr DWORD FILE_APPEND_DATA = 4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 2;
// Accepted and without effect here: callers that need the data on disk sync it.
constexpr DWORD MOVEFILE_WRITE_THROUGH = 8;

extern "C" {
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes, DWORD disposition,
                   DWORD flags, HANDLE template_file);
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL ReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE h, const void* data, DWORD length, DWORD* done, OVERLAPPED* overlapped);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size);
BOOL SetEndOfFile(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
HANDLE GetStdHandle(DWORD which);
// Opened close-on-exec, so children never inherit the runtime's files.
FILE* _wfopen(const char* path, const wchar_t* mode);

DWORD GetFileAttributesA(const char* path);
DWORD GetFileAttributesW(const wchar_t* path);
BOOL GetFileAttributesExA(const char* path, int level, WIN32_FILE_ATTRIBUTE_DATA* data);
BOOL DeleteFileA(const char* path);
BOOL DeleteFileW(const wchar_t* path);
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags);
// Data, permission bits and times; the target is written under a temporary
// name and renamed into place, so a failed copy leaves it as it was.
BOOL CopyFileA(const char* from, const char* to, BOOL fail_if_exists);
BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* attributes);
DWORD GetFullPathNameA(const char* path, DWORD size, char* buffer, char** file_part);
DWORD GetFullPathNameW(const wchar_t* path, DWORD size, wchar_t* buffer, wchar_t** file_part);
BOOL SetCurrentDirectoryA(const char* path);
BOOL SetCurrentDirectoryW(const wchar_t* path);

HANDLE FindFirstFileW(const wchar_t* pattern_path, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE h);
}

namespace zwin {

// Backslashes become slashes; nothing else changes. Null gives "".
std::string fix_path(const char* path);

class FileObj final : public Object {
 public:
  ~FileObj() override;

  int fd = -1;
  bool owns_fd = true;
  bool append = false;
  std::string path;
  bool delete_on_close = false;
};

class FindObj final : public Object {
 public:
  ~FindObj() override;

  DIR* stream = nullptr;
  std::string folder;
  std::string pattern;
};

// The absolute, normalised form of a path ("." and ".." resolved textually).
std::string full_path(const char* path);

}  // namespace zwin
