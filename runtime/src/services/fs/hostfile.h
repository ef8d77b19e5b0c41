// An open host file of a volume, read and written at explicit offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "services/fs/volume.h"

namespace zolt::services::fs {

struct Taint;

// The handle a HostFile reads and writes through. A commit holds it
// exclusively while it moves the file and then points it at the new work copy;
// a file whose copy could not be made is detached and refuses writes.
struct FileCore {
  explicit FileCore(void* h) : handle(h) {}
  ~FileCore();
  FileCore(const FileCore&) = delete;
  FileCore& operator=(const FileCore&) = delete;

  std::shared_mutex lock;
  void* handle;
  uint32_t detached_error = 0;
  // Set while a failed commit's marker still needs the file: writes then
  // would change what that commit decided.
  uint32_t paused_error = 0;
};

class HostFile final : public VFile {
 public:
  // `taint` only for a file opened for writing on a journaled volume.
  HostFile(std::shared_ptr<FileCore> core, uint32_t mode, std::shared_ptr<Taint> taint);
  ~HostFile() override = default;

  uint32_t read(int64_t offset, void* buffer, uint64_t size, uint64_t* read) override;
  uint32_t write(int64_t offset, const void* buffer, uint64_t size) override;
  uint32_t flush() override;
  uint32_t set_size(int64_t size) override;
  uint32_t get_size(int64_t* size) override;

 private:
  uint32_t fail(uint32_t error);

  std::shared_ptr<FileCore> core_;
  uint32_t mode_;
  std::shared_ptr<Taint> taint_;
  std::mutex size_mutex_;
};

}  // namespace zolt::services::fs
