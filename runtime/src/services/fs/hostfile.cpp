/*
 * Carries out reads, writes, flushes and size changes on a host file through a handle that several
 * objects can share. Every call takes the core's lock in shared mode, so calls run side by side
 * while a holder of the exclusive lock can swap the handle between them. Failures on the changing
 * paths go through fail(), which also marks the taint; failed reads do not touch it.
 */
#include "services/fs/hostfile.h"

#include <algorithm>

#include "kernel/ww.h"
#include "services/fs/volume_internal.h"
#include "win/error.h"
#include "win/file.h"

namespace zolt::services::fs {

namespace {

// ReadFile and WriteFile take a 32-bit count, so transfers go in pieces of at most 1 GiB: 2.5 GiB
// runs as 1, 1 and 0.5.
constexpr uint64_t kPiece = 0x40000000;
constexpr DWORD kErrorHandleEof = 38;

// Giving the offset with each call keeps transfers independent of the file pointer they share.
OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

bool size_of(HANDLE h, int64_t* size) {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(h, &s)) return false;
  *size = s.QuadPart;
  return true;
}

}  // namespace

FileCore::~FileCore() {
  if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

HostFile::HostFile(std::shared_ptr<FileCore> core, uint32_t mode, std::shared_ptr<Taint> taint)
    : core_(std::move(core)), mode_(mode), taint_(std::move(taint)) {}

// An error of 0 becomes 31, so a call that failed without leaving a code is still reported as an
// error.
uint32_t HostFile::fail(uint32_t error) {
  if (taint_) taint_store(*taint_, error);
  return host_result(error == 0 ? 31 : error);
}

uint32_t HostFile::read(int64_t offset, void* buffer, uint64_t size, uint64_t* read) {
  *read = 0;
  if (offset < 0) return kResultOutOfRange;
  if (!(mode_ & kOpenRead)) return kResultReadNotPermitted;
  std::shared_lock hold(core_->lock);
  mem::ww::OsWriteScope scope(buffer, size);
  uint64_t done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(std::min(size - done, kPiece));
    OVERLAPPED o = at(static_cast<uint64_t>(offset) + done);
    DWORD got = 0;
    if (!ReadFile(core_->handle, static_cast<char*>(buffer) + done, want, &got, &o)) {
      // Reaching the end is no failure: the bytes read so far stand, and the result is 0.
      if (GetLastError() == kErrorHandleEof) break;
      return kResultHostFailure;
    }
    done += got;
    *read = done;
    if (got < want) break;
  }
  return 0;
}

uint32_t HostFile::write(int64_t offset, const void* buffer, uint64_t size) {
  if (offset < 0) return kResultOutOfRange;
  if (!(mode_ & kOpenWrite)) return kResultWriteNotPermitted;
  std::shared_lock hold(core_->lock);
  if (core_->detached_error) return fail(core_->detached_error);
  if (core_->paused_error) return fail(core_->paused_error);
  // Without append permission a write must end within the file: with 100 bytes, offset 90 and size
  // 20 end at 110 and are refused. An unreadable size counts as 0.
  if (!(mode_ & kOpenAppend)) {
    int64_t current = 0;
    if (!size_of(core_->handle, &current)) current = 0;
    if (static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(current)) return kResultAppendNotAllowed;
  }
  if (const uint32_t injected = seam::fault("write", "")) return fail(injected);
  mem::ww::OsReadScope scope(buffer, size);
  uint64_t done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(std::min(size - done, kPiece));
    OVERLAPPED o = at(static_cast<uint64_t>(offset) + done);
    DWORD wrote = 0;
    if (!WriteFile(core_->handle, static_cast<const char*>(buffer) + done, want, &wrote, &o))
      return fail(GetLastError());
    // A success that wrote nothing would repeat this loop forever.
    if (wrote == 0) return fail(ERROR_DISK_FULL);
    done += wrote;
  }
  return 0;
}

uint32_t HostFile::flush() {
  if (!(mode_ & kOpenWrite)) return 0;
  std::shared_lock hold(core_->lock);
  if (core_->detached_error) return fail(core_->detached_error);
  // The commit that paused it flushed everything written before.
  if (core_->paused_error) return 0;
  if (const uint32_t injected = seam::fault("flush", "")) return fail(injected);
  if (FlushFileBuffers(core_->handle)) return 0;
  const DWORD e = GetLastError();
  if (e == 1 || e == 50 || e == 87) return 0;
  return fail(e);
}

uint32_t HostFile::set_size(int64_t size) {
  if (!(mode_ & kOpenWrite)) return kResultWriteNotPermitted;
  if (size < 0) return kResultOutOfRange;
  // Moving the pointer and cutting the file there are two calls; the mutex keeps two size changes
  // on this object from mixing.
  std::lock_guard own(size_mutex_);
  std::shared_lock hold(core_->lock);
  if (core_->detached_error) return fail(core_->detached_error);
  if (core_->paused_error) return fail(core_->paused_error);
  if (const uint32_t injected = seam::fault("set_size", "")) return fail(injected);
  LARGE_INTEGER to{};
  to.QuadPart = size;
  if (!SetFilePointerEx(core_->handle, to, nullptr, FILE_BEGIN) || !SetEndOfFile(core_->handle))
    return fail(GetLastError());
  return 0;
}

uint32_t HostFile::get_size(int64_t* size) {
  std::shared_lock hold(core_->lock);
  if (!size_of(core_->handle, size)) return kResultHostFailure;
  return 0;
}

}  // namespace zolt::services::fs
