/*
 * Carries out Win32 file, path and directory-search calls with POSIX system calls. Incoming paths
 * pass through fix_path, and wide-character forms are narrowed first, most of them then calling
 * their narrow twin. CreateFileA wraps a descriptor in a FileObj and FindFirstFileW wraps a
 * directory stream in a FindObj; both hand out a handle that later calls resolve back to the
 * object, checking its type. Descriptors and streams are released by the objects' destructors.
 * Failures are reported through the last error, mostly translated from errno, so errno must not be
 * disturbed between a failing call and its translation. The standard handles are shared,
 * process-wide objects guarded by g_std_mu.
 */
#include "win/file.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/file_host.h"

namespace zwin {

std::string fix_path(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// Standard streams have owns_fd false, so descriptors 0 to 2 stay open. The unlink for
// delete_on_close waits until the object dies rather than running at open, so the name stays
// visible while the file is in use.
FileObj::~FileObj() {
  if (owns_fd && fd >= 0) ::close(fd);
  if (delete_on_close && !path.empty()) ::unlink(path.c_str());
}

FindObj::~FindObj() {
  if (stream) ::closedir(stream);
}

// Resolves the path as text without asking the file system, so the path need not exist and
// symbolic links are not followed. For example "/a/./b/../c/" keeps a and c and gives "/a/c/".
std::string full_path(const char* path) {
  std::string p = fix_path(path);
  if (p.empty() || p[0] != '/') {
    char cwd[1024];
    p = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + p;
  }
  std::vector<std::string> kept;
  size_t pos = 0;
  // The bound is inclusive so that a path ending in a slash runs one last pass with an empty part;
  // pos then becomes size + 1 and ends the loop.
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    const std::string part = p.substr(pos, slash - pos);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  if (out.empty()) return "/";
  // The split loses a trailing slash, so it is put back here. GetFullPathName relies on it to
  // report that there is no file part.
  if (p.size() >= 2 && p.back() == '/') out += "/";
  return out;
}

}  // namespace zwin

namespace {

using zwin::FileObj;
using zwin::FindObj;

// Converts to 100-nanosecond units counted from the FILETIME epoch: 1 s and 500 ns become
// 10,000,005 units plus the offset. The sum is signed first so that times before 1970 work: -1 s
// is -10,000,000, and the unsigned addition wraps to the offset less that amount.
uint64_t filetime(const timespec& t) {
  const int64_t units = static_cast<int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100;
  return static_cast<uint64_t>(units) + zwin::kFileTimeUnixOffset;
}

void put_filetime(FILETIME* ft, uint64_t v) {
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// Follows symbolic links, as stat does.
bool stat_path(const std::string& path, zwin::FileFacts* st) { return zwin::file_facts(path, st); }

// Derives Win32 attributes from the mode and the name. Read-only looks at the owner's write bit
// alone, and hidden follows the Unix leading-dot custom, which also marks the "." and ".." entries
// of a listing.
DWORD attributes_of(uint32_t mode, const std::string& path) {
  DWORD a = 0;
  if (S_ISDIR(mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!last.empty() && last[0] == '.') a |= FILE_ATTRIBUTE_HIDDEN;
  // FILE_ATTRIBUTE_NORMAL stands for no other attribute, so it is never combined with the rest.
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

struct Times {
  uint64_t creation;
  uint64_t access;
  uint64_t write;
};

Times times_of(const zwin::FileFacts& st) {
  // Not every file system records a birth time; the modification time is
  // the nearest stand-in.
  const timespec& birth = st.has_birth ? st.birth : st.write;
  return Times{filetime(birth), filetime(st.access), filetime(st.write)};
}

// Turns a handle into an open file, or sets ERROR_INVALID_HANDLE and gives null. The cast also
// rejects handles of other kinds, such as a directory search, so callers can return at once
// without setting an error.
FileObj* file_of(HANDLE h) {
  auto* f = dynamic_cast<FileObj*>(zwin::resolve(h));
  if (!f || f->fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return f;
}

// Copies data, permission bits and times through a temporary file beside
// the target, so a failed copy never leaves a damaged target. Sets the last
// error on failure.
bool copy_file(const std::string& from, const std::string& to, bool exclusive) {
  // lstat makes a dangling symbolic link count as an existing target. This early test saves a
  // useless copy; install_file repeats the refusal at the end, for a target that appears
  // meanwhile.
  struct stat st {};
  if (exclusive && ::lstat(to.c_str(), &st) == 0) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    // Opening a directory for reading succeeds, so no errno is set for that case and one has to be
    // supplied for the translation.
    if (in >= 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    zwin::set_errno_error();
    if (in >= 0) ::close(in);
    return false;
  }
  // The temporary file shares the target's directory because a rename cannot cross file systems.
  std::string tmp = to + ".zwin-XXXXXX";
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    zwin::set_errno_error();
    ::close(in);
    return false;
  }
  timespec times[2];
  zwin::stat_times(st, &times[0], &times[1]);
  // The order matters: mkostemp creates the file with owner-only permissions, which fchmod
  // replaces, and the times go last because writing the contents would change the modification
  // time again.
  bool ok = zwin::copy_file_contents(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 &&
            ::futimens(out, times) == 0;
  // errno is saved here because the close and unlink calls below may overwrite it.
  int err = ok ? 0 : errno;
  ::close(in);
  // Some file systems report a failed write only at close, so an error here also fails the copy.
  // An earlier error takes precedence.
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && !zwin::install_file(tmp, to, exclusive)) {
    ok = false;
    err = errno;
  }
  if (ok) return true;
  ::unlink(tmp.c_str());
  if (exclusive && err == EEXIST) {
    SetLastError(ERROR_FILE_EXISTS);
  } else {
    errno = err;
    zwin::set_errno_error();
  }
  return false;
}

// Attributes, times and size, into a find record or an attribute record.
template <class Data>
void put_stat(Data* data, const zwin::FileFacts& st, const std::string& name) {
  // The name is used for the hidden attribute only; it may be a bare entry name or a whole path.
  data->dwFileAttributes = attributes_of(st.mode, name);
  const Times t = times_of(st);
  put_filetime(&data->ftCreationTime, t.creation);
  put_filetime(&data->ftLastAccessTime, t.access);
  put_filetime(&data->ftLastWriteTime, t.write);
  // The size is split into two 32-bit halves: 5,368,709,120 bytes (5 GiB) give high 1 and low
  // 1,073,741,824.
  data->nFileSizeHigh = static_cast<DWORD>(st.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(st.size);
}

void fill_find(WIN32_FIND_DATAW* data, const std::string& folder, const char* name) {
  std::memset(data, 0, offsetof(WIN32_FIND_DATAW, dwReserved0));
  zwin::FileFacts st{};
  // An entry that cannot be examined, such as a dangling link, is still listed, with size 0 and a
  // mode of 0, which attributes_of reports as read-only.
  if (!stat_path(folder + "/" + name, &st)) st = zwin::FileFacts{};
  put_stat(data, st, name);
  const std::wstring wide = zwin::widen(name);
  // Longer names are cut to 1023 characters, leaving room for the terminator in the 1024-character
  // field.
  const size_t n = std::min<size_t>(wide.size(), 1023);
  std::wmemcpy(data->cFileName, wide.data(), n);
  data->cFileName[n] = 0;
  data->cAlternateFileName[0] = 0;
}

// The next entry of the stream that matches the listing's pattern.
bool next_match(FindObj* f, WIN32_FIND_DATAW* data) {
  // Matching ignores case, as Win32 does. Without FNM_PERIOD a "*" also matches names with a
  // leading dot, so "." and ".." are returned too. The stream keeps its position, which lets each
  // call continue after the previous match.
  while (dirent* e = ::readdir(f->stream)) {
    if (::fnmatch(f->pattern.c_str(), e->d_name, FNM_CASEFOLD) == 0) {
      fill_find(data, f->folder, e->d_name);
      return true;
    }
  }
  return false;
}

std::mutex g_std_mu;
FileObj* g_std[3];

// TRUE for a POSIX call that returned 0; otherwise the last error from errno.
BOOL posix_result(int rc) {
  if (rc == 0) return TRUE;
  zwin::set_errno_error();
  return FALSE;
}

// Copies a full path out the way GetFullPathName does: the length without
// the terminator, or the size the buffer needs when it is too small.
template <class C>
DWORD put_full_path(const std::basic_string<C>& r, DWORD size, C* buffer, C** file_part) {
  const DWORD len = static_cast<DWORD>(r.size());
  // len excludes the terminator, so "/a/b" (4) needs a size of 5: size 4 returns 5 and copies
  // nothing, while size 5 copies and returns 4. A result below size therefore means success.
  if (!buffer || len >= size) return len + 1;
  std::char_traits<C>::copy(buffer, r.c_str(), len + 1);
  if (file_part) {
    const size_t slash = r.rfind(C('/'));
    *file_part = slash != std::basic_string<C>::npos && slash + 1 < r.size() ? buffer + slash + 1 : nullptr;
  }
  return len;
}

}  // namespace

// Maps the Win32 access and disposition to open flags. The share mode, security attributes and
// template are ignored.
extern "C" HANDLE CreateFileA(const char* path_in, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                              DWORD flags, HANDLE) {
  const std::string path = zwin::fix_path(path_in);
  struct stat st {};
  // Sampled before the open, because O_CREAT would make the file exist and the
  // ERROR_ALREADY_EXISTS report below would lose its meaning.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const bool reading = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  const bool writing = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  int oflags = O_CLOEXEC | (reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY);
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      oflags |= O_TRUNC;
      break;
    default:
      break;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Replaces the flags built so far: a directory can be opened neither for writing nor with
    // create or truncate flags.
    oflags = O_RDONLY | O_CLOEXEC | O_DIRECTORY;
  }
  const int fd = ::open(path.c_str(), oflags, 0644);
  if (fd < 0) {
    if (disposition == CREATE_NEW && errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      zwin::set_errno_error();
    }
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new FileObj;
  f->fd = fd;
  // Append mode applies when append access is asked for without general write access; with both,
  // writes go to the current position.
  f->append = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | FILE_WRITE_DATA));
  f->path = path;
  f->delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (flags & FILE_FLAG_NO_BUFFERING) zwin::uncached_io(fd);
  // A successful open also sets the last error, which is how callers learn whether OPEN_ALWAYS or
  // CREATE_ALWAYS found an existing file.
  SetLastError(exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
  return zwin::handle_of(f);
}

extern "C" HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES*,
                              DWORD disposition, DWORD flags, HANDLE) {
  return CreateFileA(zwin::narrow(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

extern "C" BOOL ReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
  if (done) *done = 0;
  FileObj* f = file_of(h);
  if (!f) return FALSE;
  // Joins the offset halves: OffsetHigh 1 and Offset 0 mean byte 4,294,967,296. With a record,
  // pread is used and the file position does not move.
  const uint64_t base = overlapped ? (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset : 0;
  DWORD total = 0;
  // Repeats after short reads, so TRUE with fewer bytes than asked for means the end of the data
  // was reached. At the end of a file that is TRUE with 0 bytes.
  while (total < length) {
    char* at = static_cast<char*>(buffer) + total;
    const ssize_t n = overlapped ? ::pread(f->fd, at, length - total, static_cast<off_t>(base + total))
                                 : ::read(f->fd, at, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      zwin::set_errno_error();
      if (done) *done = total;
      return FALSE;
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (done) *done = total;
  return TRUE;
}

extern "C" BOOL WriteFile(HANDLE h, const void* data, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
  if (done) *done = 0;
  FileObj* f = file_of(h);
  if (!f) return FALSE;
  // The descriptor is not opened with O_APPEND, so the position is moved to the end before each
  // call.
  if (f->append) ::lseek(f->fd, 0, SEEK_END);
  const uint64_t base = overlapped ? (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset : 0;
  DWORD total = 0;
  while (total < length) {
    const char* at = static_cast<const char*>(data) + total;
    const ssize_t n = overlapped ? ::pwrite(f->fd, at, length - total, static_cast<off_t>(base + total))
                                 : ::write(f->fd, at, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      zwin::set_errno_error();
      if (done) *done = total;
      return FALSE;
    }
    total += static_cast<DWORD>(n);
  }
  if (done) *done = total;
  return TRUE;
}

extern "C" BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  FileObj* f = file_of(h);
  if (!f) return FALSE;
  // An unknown method counts as FILE_BEGIN.
  const int whence = method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : SEEK_SET;
  const off_t pos = ::lseek(f->fd, static_cast<off_t>(distance.QuadPart), whence);
  if (pos < 0) {
    zwin::set_errno_error();
    return FALSE;
  }
  if (new_position) new_position->QuadPart = pos;
  return TRUE;
}

extern "C" BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
  FileObj* f = file_of(h);
  struct stat st {};
  if (!f || ::fstat(f->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (size) size->QuadPart = st.st_size;
  return TRUE;
}

extern "C" BOOL SetEndOfFile(HANDLE h) {
  FileObj* f = file_of(h);
  if (!f) return FALSE;
  // The new end is the current file position, so callers set it first with SetFilePointerEx. A
  // position past the end extends the file.
  const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd, pos) != 0) {
    zwin::set_errno_error();
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL FlushFileBuffers(HANDLE h) {
  FileObj* f = file_of(h);
  if (!f) return FALSE;
  return posix_result(zwin::full_flush(f->fd));
}

extern "C" HANDLE GetStdHandle(DWORD which) {
  const int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (fd < 0) return INVALID_HANDLE_VALUE;
  std::lock_guard lock(g_std_mu);
  // Created on first use under the lock, so every caller shares one object per stream.
  if (!g_std[fd]) {
    auto* f = new FileObj;
    f->fd = fd;
    f->owns_fd = false;
    // Closing a standard handle never destroys it.
    f->refs.store(0x40000000, std::memory_order_relaxed);
    g_std[fd] = f;
  }
  return zwin::handle_of(g_std[fd]);
}

extern "C" FILE* _wfopen(const char* path, const wchar_t* mode) {
  const std::string m = zwin::narrow(mode) + "e";
  return std::fopen(zwin::fix_path(path).c_str(), m.c_str());
}

extern "C" DWORD GetFileAttributesA(const char* path_in) {
  const std::string path = zwin::fix_path(path_in);
  zwin::FileFacts st{};
  if (!stat_path(path, &st)) {
    zwin::set_errno_error();
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes_of(st.mode, path);
}

extern "C" DWORD GetFileAttributesW(const wchar_t* path) { return GetFileAttributesA(zwin::narrow(path).c_str()); }

extern "C" BOOL GetFileAttributesExA(const char* path_in, int, WIN32_FILE_ATTRIBUTE_DATA* data) {
  const std::string path = zwin::fix_path(path_in);
  zwin::FileFacts st{};
  if (!stat_path(path, &st)) {
    zwin::set_errno_error();
    return FALSE;
  }
  put_stat(data, st, path);
  return TRUE;
}

extern "C" BOOL DeleteFileA(const char* path) {
  return posix_result(::unlink(zwin::fix_path(path).c_str()));
}

extern "C" BOOL DeleteFileW(const wchar_t* path) { return DeleteFileA(zwin::narrow(path).c_str()); }

extern "C" BOOL MoveFileExA(const char* from_in, const char* to_in, DWORD flags) {
  const std::string from = zwin::fix_path(from_in);
  const std::string to = zwin::fix_path(to_in);
  struct stat st {};
  // lstat does not follow links, so a dangling link at the target also blocks the move.
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(to.c_str(), &st) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return TRUE;
  // rename cannot cross file systems, so there the move becomes a copy and a delete. copy_file has
  // already set the last error when it fails; if the delete fails, the copy remains and the error
  // falls through to the translation below.
  if ((flags & MOVEFILE_COPY_ALLOWED) && errno == EXDEV) {
    if (!copy_file(from, to, false)) return FALSE;
    if (::unlink(from.c_str()) == 0) return TRUE;
  }
  zwin::set_errno_error();
  return FALSE;
}

extern "C" BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) {
  return MoveFileExA(zwin::narrow(from).c_str(), zwin::narrow(to).c_str(), flags);
}

extern "C" BOOL CopyFileA(const char* from, const char* to, BOOL fail_if_exists) {
  return copy_file(zwin::fix_path(from), zwin::fix_path(to), fail_if_exists != FALSE) ? TRUE : FALSE;
}

extern "C" BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES*) {
  return posix_result(::mkdir(zwin::fix_path(path).c_str(), 0755));
}

extern "C" DWORD GetFullPathNameA(const char* path, DWORD size, char* buffer, char** file_part) {
  return put_full_path(zwin::full_path(path), size, buffer, file_part);
}

extern "C" DWORD GetFullPathNameW(const wchar_t* path, DWORD size, wchar_t* buffer, wchar_t** file_part) {
  return put_full_path(zwin::widen(zwin::full_path(zwin::narrow(path).c_str()).c_str()), size, buffer, file_part);
}

extern "C" BOOL SetCurrentDirectoryA(const char* path) {
  return posix_result(::chdir(zwin::fix_path(path).c_str()));
}

extern "C" BOOL SetCurrentDirectoryW(const wchar_t* path) { return SetCurrentDirectoryA(zwin::narrow(path).c_str()); }

extern "C" HANDLE FindFirstFileW(const wchar_t* pattern_path, WIN32_FIND_DATAW* data) {
  const std::string text = zwin::fix_path(zwin::narrow(pattern_path).c_str());
  auto* f = new FindObj;
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    f->folder = ".";
    f->pattern = text;
  } else {
    f->folder = slash == 0 ? "/" : text.substr(0, slash);
    f->pattern = text.substr(slash + 1);
  }
  // In Win32 "*.*" matches names without a dot too, whereas fnmatch would demand one.
  if (f->pattern == "*.*") f->pattern = "*";
  f->stream = ::opendir(f->folder.c_str());
  if (!f->stream || !next_match(f, data)) {
    // The error is chosen before the release, since it reads the stream from an object the release
    // may destroy.
    SetLastError(f->stream ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    f->release();
    return INVALID_HANDLE_VALUE;
  }
  return zwin::handle_of(f);
}

extern "C" BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* data) {
  auto* f = dynamic_cast<FindObj*>(zwin::resolve(h));
  // Every failure, a wrong handle included, is reported as ERROR_NO_MORE_FILES.
  if (!f || !f->stream || !next_match(f, data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL FindClose(HANDLE h) { return CloseHandle(h); }
