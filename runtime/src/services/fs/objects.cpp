/*
 * Exposes volumes, open files, directory listings and the RomFS image to the game as command
 * objects. A request reaches a handler through the class's command table; the handler decodes raw
 * arguments and buffers, calls the volume, file or image behind it, and pushes its answer or
 * returns a result code. Opening a file or directory on a file system puts a new object into the
 * response. Each object holds its backing data through a shared pointer or as its own copy, so it
 * stays usable independently of the object that made it.
 */
#include "services/fs/objects.h"

#include <algorithm>
#include <cstring>

#include "core/diag_threads.h"
#include "core/gauge.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/fs/fsp_args.h"
#include "services/fs/romfs.h"
#include "services/fs/volume.h"
#include "services/services.h"

namespace zolt::services::fs {
namespace {

using ipc::Request;
using ipc::Response;

GaugeCounter g_open_files("fs.open_files");
GaugeCounter g_open_dirs("fs.open_dirs");
GaugeCounter g_bytes_read("fs.bytes_read");

// One open file or directory on its gauge, for the life of the object.
class OpenCount {
 public:
  explicit OpenCount(GaugeCounter& gauge) : gauge_(gauge) { gauge_.add(1); }
  ~OpenCount() { gauge_.sub(1); }
  // A copy would subtract twice for a single add.
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  GaugeCounter& gauge_;
};

// 1 TiB, reported as both free and total space when a volume has a capacity of 0, which here means
// no limit.
constexpr uint64_t kUnlimitedSpace = 0x10000000000ull;
// Layout of an entry: the name in bytes 0 to 767, the type at 772 and the 64-bit size at 776,
// which ends exactly at 784.
constexpr size_t kDirEntrySize = 784;
constexpr size_t kDirNameMax = 768;

uint32_t open_file(Volume& volume, const std::string& prefix, const std::string& path, ipc::Request& rq,
                   ipc::Response& rs) {
  const uint32_t mode = rq.arg<uint32_t>(0);
  std::shared_ptr<VFile> file;
  const uint32_t result = volume.open_file(path, mode, &file);
  const std::string full = prefix + path;
  // Noted before the result is looked at, so failed opens show up in the diagnostics too.
  diag_note_file("open", full.c_str());
  if (result != 0) {
    if (log_enabled(LogLevel::debug))
      logf(LogLevel::debug, "fs", "OpenFile %s%s (mode %u) -> 0x%x", prefix.c_str(), path.c_str(), mode, result);
    return result;
  }
  rs.objects.push_back(make_file(std::move(file), full));
  return 0;
}

// The listing is taken once, here, and handed to the Directory object; files created or deleted
// later do not change what the game reads from it.
uint32_t open_dir(Volume& volume, const std::string& prefix, const std::string& path, ipc::Request& rq,
                  ipc::Response& rs) {
  std::vector<DirItem> items;
  const uint32_t result = volume.list_dir(path, &items);
  diag_note_file("dir", (prefix + path).c_str());
  if (result != 0) return result;
  const uint32_t mode = rq.arg<uint32_t>(0);
  std::vector<DirItem> kept;
  for (DirItem& item : items) {
    // Bit 0 of the mode asks for folders and bit 1 for files: mode 3 keeps everything, mode 0
    // gives an empty listing.
    if (item.is_folder ? (mode & 1) : (mode & 2)) kept.push_back(std::move(item));
  }
  rs.objects.push_back(make_dir(std::move(kept)));
  return 0;
}

// A save or host folder as the game's file system; `prefix` names it in
// the file diagnostics.
class FileSystem final : public ipc::Service {
 public:
  FileSystem(std::shared_ptr<Volume> volume, std::string prefix);

 private:
  static const Row<FileSystem> kCommands[];

  // Serves the commands that need just a path. The volume method is a template argument, so each
  // command table row gets its own handler without a body of its own.
  template <uint32_t (Volume::*Op)(const std::string&)>
  uint32_t on_path(ipc::Request& rq, ipc::Response&) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    return (volume_.get()->*Op)(path);
  }
  // Buffer 0 holds the old path and buffer 1 the new one. Both are read before the volume is
  // called, so a bad second path changes nothing.
  template <uint32_t (Volume::*Op)(const std::string&, const std::string&)>
  uint32_t on_two_paths(ipc::Request& rq, ipc::Response&) {
    std::string from, to;
    if (const uint32_t r = path_arg(rq, 0, &from)) return r;
    if (const uint32_t r = path_arg(rq, 1, &to)) return r;
    return (volume_.get()->*Op)(from, to);
  }
  uint32_t create_file(ipc::Request& rq, ipc::Response&) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    // The size lies at byte 8 of the raw arguments, not at 0.
    return volume_->create_file(path, rq.arg<int64_t>(8));
  }
  uint32_t entry_type(ipc::Request& rq, ipc::Response& rs) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    uint32_t type = 0;
    const uint32_t r = volume_->entry_type(path, &type);
    if (r == 0) rs.push(type);
    return r;
  }
  uint32_t open_file_cmd(ipc::Request& rq, ipc::Response& rs) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    return open_file(*volume_, prefix_, path, rq, rs);
  }
  uint32_t open_dir_cmd(ipc::Request& rq, ipc::Response& rs) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    return open_dir(*volume_, prefix_, path, rq, rs);
  }
  uint32_t commit(ipc::Request&, ipc::Response&) { return volume_->commit(); }
  // The space queries take a path argument too, and fail as the others do without one.
  uint32_t free_space(ipc::Request& rq, ipc::Response& rs) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    uint64_t free = kUnlimitedSpace;
    const uint64_t capacity = volume_->capacity.load(std::memory_order_relaxed);
    if (capacity != 0) {
      const uint64_t used = volume_->used_bytes();
      // Usage can exceed the capacity, and the unsigned difference would then wrap to a huge
      // value. With capacity 100, a usage of 30 leaves 70 and a usage of 120 leaves 0.
      free = used > capacity ? 0 : capacity - used;
    }
    rs.push(free);
    return 0;
  }
  uint32_t total_space(ipc::Request& rq, ipc::Response& rs) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    const uint64_t capacity = volume_->capacity.load(std::memory_order_relaxed);
    rs.push(capacity != 0 ? capacity : kUnlimitedSpace);
    return 0;
  }
  uint32_t time_stamp(ipc::Request& rq, ipc::Response& rs) {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    FileTimes times{};
    // On failure nothing has been pushed; on success the game gets four 64-bit words in exactly
    // this order.
    if (const uint32_t r = volume_->file_times(path, &times)) return r;
    rs.push(static_cast<uint64_t>(times.created));
    rs.push(static_cast<uint64_t>(times.modified));
    rs.push(static_cast<uint64_t>(times.accessed));
    rs.push(static_cast<uint64_t>(times.filled));
    return 0;
  }
  // Answers success without looking at the request.
  uint32_t query_entry(ipc::Request&, ipc::Response&) { return 0; }
  uint32_t attribute(ipc::Request&, ipc::Response& rs) {
    // The reply has a fixed size of 192 bytes, all zero.
    rs.push_zeros(192);
    return 0;
  }

  const std::shared_ptr<Volume> volume_;
  const std::string prefix_;
};

// The token counts the open file for as long as the object lives.
class File final : public ipc::Service {
 public:
  explicit File(std::shared_ptr<VFile> file);

 private:
  static const Row<File> kCommands[];
  // The read is capped at the smaller of the buffer and the requested size, and the count pushed
  // tells the game how much arrived. A null buffer passes only with size 0, and the file then
  // still checks offset and mode.
  uint32_t read(Request& rq, Response& rs) {
    const int64_t offset = rq.arg<int64_t>(8);
    const uint64_t size = rq.arg<uint64_t>(16);
    const ipc::Buffer dest = rq.out_buffer();
    if (dest.address == 0 && size != 0) return kResultMissingArgument;
    uint64_t count = 0;
    const uint32_t r = file_->read(offset, reinterpret_cast<void*>(dest.address), std::min(dest.size, size), &count);
    if (r != 0) return r;
    g_bytes_read.add(static_cast<int64_t>(count));
    rs.push(count);
    return 0;
  }
  uint32_t write(Request& rq, Response&) {
    const int64_t offset = rq.arg<int64_t>(8);
    const uint64_t size = rq.arg<uint64_t>(16);
    const ipc::Buffer src = rq.in_buffer();
    if (src.address == 0 && size != 0) return kResultMissingArgument;
    // A short source buffer is refused rather than written in part, since a write returns no count
    // that would show the difference.
    if (src.size < size) return kResultMissingArgument;
    if (const uint32_t r = file_->write(offset, reinterpret_cast<const void*>(src.address), size)) return r;
    // Bit 0 of the first word asks for a flush after the write. The result is then that of the
    // flush, so an error can be returned although the data was written.
    if (rq.size >= 4 && (rq.arg<uint32_t>(0) & 1)) return file_->flush();
    return 0;
  }
  uint32_t flush(Request&, Response&) { return file_->flush(); }
  uint32_t set_size(Request& rq, Response&) { return file_->set_size(rq.arg<int64_t>(0)); }
  uint32_t get_size(Request&, Response& rs) {
    int64_t size = 0;
    const uint32_t r = file_->get_size(&size);
    // The size is pushed only when it could be read.
    if (r == 0) rs.push(static_cast<uint64_t>(size));
    return r;
  }
  uint32_t operate_range(Request&, Response& rs) {
    rs.push_zeros(64);
    return 0u;
  }

  const std::shared_ptr<VFile> file_;
  const OpenCount token_{g_open_files};
};

class Directory final : public ipc::Service {
 public:
  explicit Directory(std::vector<DirItem> items);

 private:
  static const Row<Directory> kCommands[];
  // Fills the buffer with whole entries and moves the cursor on, so repeated calls walk through
  // the listing. A 2000-byte buffer takes two entries of 784 bytes; a count of 0 means the end, or
  // a buffer too small or missing, in which case the cursor stays where it was.
  uint32_t read(Request& rq, Response& rs) {
    const ipc::Buffer out = rq.out_buffer();
    uint64_t written = 0;
    if (out.address != 0) {
      const uint64_t n = out.size / kDirEntrySize;
      uint8_t entry[kDirEntrySize];
      while (written < n && cursor_ < items_.size()) {
        const DirItem& item = items_[cursor_];
        // Clearing the entry each time keeps bytes of the previous name out of this one and ends
        // the name with zeros; even a name of 768 bytes is followed by the zero bytes before the
        // type.
        std::memset(entry, 0, kDirEntrySize);
        std::memcpy(entry, item.name.data(), std::min(item.name.size(), kDirNameMax));
        // The type is 0 for a folder and 1 for a file, and a folder's size is always given as 0.
        entry[772] = item.is_folder ? 0 : 1;
        const int64_t size = item.is_folder ? 0 : static_cast<int64_t>(item.size);
        std::memcpy(entry + 776, &size, sizeof size);
        out.write(written * kDirEntrySize, entry, kDirEntrySize);
        ++cursor_;
        ++written;
      }
    }
    rs.push(written);
    return 0;
  }
  uint32_t get_entry_count(Request&, Response& rs) {
    // The full number of entries in the filtered listing, not what remains after the cursor.
    rs.push(static_cast<uint64_t>(items_.size()));
    return 0u;
  }

  const std::vector<DirItem> items_;
  uint64_t cursor_ = 0;
  const OpenCount token_{g_open_dirs};
};

// The RomFS image, read-only.
class RomStorage final : public ipc::Service {
 public:
  explicit RomStorage(std::shared_ptr<RomfsImage> image);

 private:
  static const Row<RomStorage> kCommands[];
  // Reads all or nothing: unlike File::read, it pushes no count, so a range past the end or a
  // buffer that is too small must fail instead of giving fewer bytes.
  uint32_t read(Request& rq, Response&) {
    // A request too short to say what to read is an error, not an empty
    // success the game would take for data.
    if (rq.size < 16) return kResultMissingArgument;
    const int64_t offset = rq.arg<int64_t>(0);
    const int64_t size = rq.arg<int64_t>(8);
    if (offset < 0 || size < 0) return kResultOutOfRange;
    // An empty read succeeds before the buffer and the end of the image are looked at.
    if (size == 0) return 0;
    const ipc::Buffer dest = rq.out_buffer();
    if (dest.address == 0 || dest.size < static_cast<uint64_t>(size)) return kResultMissingArgument;
    const uint64_t end = image_->size();
    // Comparing with the space left avoids a sum that could overflow: in an image of 1000 bytes,
    // offset 900 leaves 100, so a size of 200 is refused. The first test keeps the subtraction
    // from going below zero.
    if (static_cast<uint64_t>(offset) > end || static_cast<uint64_t>(size) > end - static_cast<uint64_t>(offset))
      return kResultOutOfRange;
    return image_->read(static_cast<uint64_t>(offset), reinterpret_cast<void*>(dest.address),
                        static_cast<uint64_t>(size))
               ? 0
               : kResultHostFailure;
  }
  uint32_t write(Request&, Response&) { return kResultReadOnly; }
  // Nothing can be written, so there is nothing to flush and the call succeeds.
  uint32_t flush(Request&, Response&) { return 0u; }
  uint32_t set_size(Request&, Response&) { return kResultReadOnly; }
  uint32_t get_size(Request&, Response& rs) {
    rs.push(image_->size());
    return 0u;
  }
  uint32_t operate_range(Request&, Response& rs) {
    rs.push_zeros(64);
    return 0u;
  }

  const std::shared_ptr<RomfsImage> image_;
};

// The number in each row is the command id the game sends, so it must stay tied to its handler;
// the order of the rows follows the ids.
const ipc::Service::Row<FileSystem> FileSystem::kCommands[] = {
    {0, "CreateFile", &FileSystem::create_file},
    {1, "DeleteFile", &FileSystem::on_path<&Volume::delete_file>},
    {2, "CreateDirectory", &FileSystem::on_path<&Volume::create_dir>},
    {3, "DeleteDirectory", &FileSystem::on_path<&Volume::delete_dir>},
    {4, "DeleteDirectoryRecursively", &FileSystem::on_path<&Volume::delete_dir_recursive>},
    {5, "RenameFile", &FileSystem::on_two_paths<&Volume::rename_file>},
    {6, "RenameDirectory", &FileSystem::on_two_paths<&Volume::rename_dir>},
    {7, "GetEntryType", &FileSystem::entry_type},
    {8, "OpenFile", &FileSystem::open_file_cmd},
    {9, "OpenDirectory", &FileSystem::open_dir_cmd},
    {10, "Commit", &FileSystem::commit},
    {11, "GetFreeSpaceSize", &FileSystem::free_space},
    {12, "GetTotalSpaceSize", &FileSystem::total_space},
    {13, "CleanDirectoryRecursively", &FileSystem::on_path<&Volume::clean_dir_recursive>},
    {14, "GetFileTimeStampRaw", &FileSystem::time_stamp},
    {15, "QueryEntry", &FileSystem::query_entry},
    {16, "GetFileSystemAttribute", &FileSystem::attribute},
};
const ipc::Service::Row<File> File::kCommands[] = {
    {0, "Read", &File::read},        {1, "Write", &File::write},      {2, "Flush", &File::flush},
    {3, "SetSize", &File::set_size}, {4, "GetSize", &File::get_size}, {5, "OperateRange", &File::operate_range},
};
const ipc::Service::Row<Directory> Directory::kCommands[] = {
    {0, "Read", &Directory::read},
    {1, "GetEntryCount", &Directory::get_entry_count},
};
const ipc::Service::Row<RomStorage> RomStorage::kCommands[] = {
    {0, "Read", &RomStorage::read},        {1, "Write", &RomStorage::write},
    {2, "Flush", &RomStorage::flush},      {3, "SetSize", &RomStorage::set_size},
    {4, "GetSize", &RomStorage::get_size}, {5, "OperateRange", &RomStorage::operate_range},
};

// The table is registered together with `this`, so a command runs on the object it was sent to.
FileSystem::FileSystem(std::shared_ptr<Volume> volume, std::string prefix)
    : Service(kFileSystemInterface), volume_(std::move(volume)), prefix_(std::move(prefix)) {
  add_cmds(this, kCommands);
}
File::File(std::shared_ptr<VFile> file) : Service("nn::fssrv::sf::IFile"), file_(std::move(file)) {
  add_cmds(this, kCommands);
}
Directory::Directory(std::vector<DirItem> items) : Service("nn::fssrv::sf::IDirectory"), items_(std::move(items)) {
  add_cmds(this, kCommands);
}
RomStorage::RomStorage(std::shared_ptr<RomfsImage> image)
    : Service("nn::fssrv::sf::IStorage"), image_(std::move(image)) {
  add_cmds(this, kCommands);
}

}  // namespace

std::shared_ptr<ipc::Service> make_filesystem(std::shared_ptr<Volume> volume, std::string prefix) {
  return std::make_shared<FileSystem>(std::move(volume), std::move(prefix));
}

std::shared_ptr<ipc::Service> make_file(std::shared_ptr<VFile> file, std::string /*full_name*/) {
  return std::make_shared<File>(std::move(file));
}

std::shared_ptr<ipc::Service> make_dir(std::vector<DirItem> entries) {
  return std::make_shared<Directory>(std::move(entries));
}

// Several storage objects can share one image, which stays alive as long as one of them does.
std::shared_ptr<ipc::Service> make_storage_rom(std::shared_ptr<RomfsImage> image) {
  return std::make_shared<RomStorage>(std::move(image));
}

}  // namespace zolt::services::fs
