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

GaugeCounter g_open_files("fs.open_files");
GaugeCounter g_open_dirs("fs.open_dirs");
GaugeCounter g_bytes_read("fs.bytes_read");

// One open file or directory on its gauge, for the life of the object.
class OpenCount {
 public:
  explicit OpenCount(GaugeCounter& gauge) : gauge_(gauge) { gauge_.add(1); }
  ~OpenCount() { gauge_.sub(1); }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  GaugeCounter& gauge_;
};

constexpr uint64_t kUnlimitedSpace = 0x10000000000ull;
constexpr size_t kDirEntrySize = 784;
constexpr size_t kDirNameMax = 768;

using Handler = ipc::Service::Handler;

// A command that takes the path argument and passes it to `op`.
template <class Op>
Handler with_path(Op op) {
  return [op](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
    std::string path;
    if (const uint32_t r = path_arg(rq, 0, &path)) return r;
    return op(path, rq, rs);
  };
}

// Rename: the first and second path arguments.
template <class Op>
Handler with_two_paths(Op op) {
  return [op](ipc::Request& rq, ipc::Response&) -> uint32_t {
    std::string from, to;
    if (const uint32_t r = path_arg(rq, 0, &from)) return r;
    if (const uint32_t r = path_arg(rq, 1, &to)) return r;
    return op(from, to);
  };
}

uint32_t open_file(Volume& volume, const std::string& prefix, const std::string& path, ipc::Request& rq,
                   ipc::Response& rs) {
  const uint32_t mode = rq.arg<uint32_t>(0);
  std::shared_ptr<VFile> file;
  const uint32_t result = volume.open_file(path, mode, &file);
  const std::string full = prefix + path;
  diag_note_file("open", full.c_str());
  if (result != 0) {
    if (log_enabled(LogLevel::debug))
      logf(LogLevel::debug, "fs", "OpenFile %s%s (mode %u) -> 0x%x", prefix.c_str(), path.c_str(), mode, result);
    return result;
  }
  rs.objects.push_back(make_file(std::move(file), full));
  return 0;
}

uint32_t open_dir(Volume& volume, const std::string& prefix, const std::string& path, ipc::Request& rq,
                  ipc::Response& rs) {
  std::vector<DirItem> items;
  const uint32_t result = volume.list_dir(path, &items);
  diag_note_file("dir", (prefix + path).c_str());
  if (result != 0) return result;
  const uint32_t mode = rq.arg<uint32_t>(0);
  std::vector<DirItem> kept;
  for (DirItem& item : items) {
    if (item.is_folder ? (mode & 1) : (mode & 2)) kept.push_back(std::move(item));
  }
  rs.objects.push_back(make_dir(std::move(kept)));
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_filesystem(std::shared_ptr<Volume> volume, std::string prefix) {
  return make_iface(kFileSystemInterface, [volume = std::move(volume), prefix = std::move(prefix)](ipc::Service& s) {
    Volume* v = volume.get();
    s.add_cmd(0, "CreateFile", with_path([volume](const std::string& p, ipc::Request& rq, auto&) {
                return volume->create_file(p, rq.arg<int64_t>(8));
              }));
    s.add_cmd(1, "DeleteFile", with_path([volume](const std::string& p, auto&, auto&) { return volume->delete_file(p); }));
    s.add_cmd(2, "CreateDirectory",
              with_path([volume](const std::string& p, auto&, auto&) { return volume->create_dir(p); }));
    s.add_cmd(3, "DeleteDirectory",
              with_path([volume](const std::string& p, auto&, auto&) { return volume->delete_dir(p); }));
    s.add_cmd(4, "DeleteDirectoryRecursively",
              with_path([volume](const std::string& p, auto&, auto&) { return volume->delete_dir_recursive(p); }));
    s.add_cmd(5, "RenameFile", with_two_paths([volume](const std::string& from, const std::string& to) {
                return volume->rename_file(from, to);
              }));
    s.add_cmd(6, "RenameDirectory", with_two_paths([volume](const std::string& from, const std::string& to) {
                return volume->rename_dir(from, to);
              }));
    s.add_cmd(7, "GetEntryType", with_path([volume](const std::string& p, auto&, ipc::Response& rs) -> uint32_t {
                uint32_t type = 0;
                const uint32_t r = volume->entry_type(p, &type);
                if (r == 0) rs.push(type);
                return r;
              }));
    s.add_cmd(8, "OpenFile", with_path([volume, prefix](const std::string& p, ipc::Request& rq, ipc::Response& rs) {
                return open_file(*volume, prefix, p, rq, rs);
              }));
    s.add_cmd(9, "OpenDirectory",
              with_path([volume, prefix](const std::string& p, ipc::Request& rq, ipc::Response& rs) {
                return open_dir(*volume, prefix, p, rq, rs);
              }));
    s.add_cmd(10, "Commit", [volume](ipc::Request&, ipc::Response&) { return volume->commit(); });
    s.add_cmd(11, "GetFreeSpaceSize", with_path([v](const std::string&, auto&, ipc::Response& rs) -> uint32_t {
                uint64_t free = kUnlimitedSpace;
                const uint64_t capacity = v->capacity.load(std::memory_order_relaxed);
                if (capacity != 0) {
                  const uint64_t used = v->used_bytes();
                  free = used > capacity ? 0 : capacity - used;
                }
                rs.push(free);
                return 0;
              }));
    s.add_cmd(12, "GetTotalSpaceSize", with_path([v](const std::string&, auto&, ipc::Response& rs) -> uint32_t {
                const uint64_t capacity = v->capacity.load(std::memory_order_relaxed);
                rs.push(capacity != 0 ? capacity : kUnlimitedSpace);
                return 0;
              }));
    s.add_cmd(13, "CleanDirectoryRecursively",
              with_path([volume](const std::string& p, auto&, auto&) { return volume->clean_dir_recursive(p); }));
    s.add_cmd(14, "GetFileTimeStampRaw",
              with_path([volume](const std::string& p, auto&, ipc::Response& rs) -> uint32_t {
                FileTimes times{};
                const uint32_t r = volume->file_times(p, &times);
                if (r != 0) return r;
                rs.push(static_cast<uint64_t>(times.created));
                rs.push(static_cast<uint64_t>(times.modified));
                rs.push(static_cast<uint64_t>(times.accessed));
                rs.push(static_cast<uint64_t>(times.filled));
                return 0;
              }));
    s.add_cmd(15, "QueryEntry", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_cmd(16, "GetFileSystemAttribute", [](ipc::Request&, ipc::Response& rs) {
      rs.push_zeros(192);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_file(std::shared_ptr<VFile> file, std::string /*full_name*/) {
  auto token = std::make_shared<OpenCount>(g_open_files);
  return make_iface("nn::fssrv::sf::IFile", [file = std::move(file), token](ipc::Service& s) {
    // The handlers hold the token: it lives as long as the object.
    s.add_cmd(0, "Read", [file, token](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
      const int64_t offset = rq.arg<int64_t>(8);
      const uint64_t size = rq.arg<uint64_t>(16);
      const ipc::Buffer dest = rq.out_buffer();
      if (dest.address == 0 && size != 0) return kResultMissingArgument;
      uint64_t count = 0;
      const uint32_t r = file->read(offset, reinterpret_cast<void*>(dest.address), std::min(dest.size, size), &count);
      if (r != 0) return r;
      g_bytes_read.add(static_cast<int64_t>(count));
      rs.push(count);
      return 0;
    });
    s.add_cmd(1, "Write", [file](ipc::Request& rq, ipc::Response&) -> uint32_t {
      const int64_t offset = rq.arg<int64_t>(8);
      const uint64_t size = rq.arg<uint64_t>(16);
      const ipc::Buffer src = rq.in_buffer();
      if (src.address == 0 && size != 0) return kResultMissingArgument;
      if (src.size < size) return kResultMissingArgument;
      if (const uint32_t r = file->write(offset, reinterpret_cast<const void*>(src.address), size)) return r;
      if (rq.size >= 4 && (rq.arg<uint32_t>(0) & 1)) return file->flush();
      return 0;
    });
    s.add_cmd(2, "Flush", [file](ipc::Request&, ipc::Response&) { return file->flush(); });
    s.add_cmd(3, "SetSize", [file](ipc::Request& rq, ipc::Response&) { return file->set_size(rq.arg<int64_t>(0)); });
    s.add_cmd(4, "GetSize", [file](ipc::Request&, ipc::Response& rs) -> uint32_t {
      int64_t size = 0;
      const uint32_t r = file->get_size(&size);
      if (r == 0) rs.push(static_cast<uint64_t>(size));
      return r;
    });
    s.add_cmd(5, "OperateRange", [](ipc::Request&, ipc::Response& rs) {
      rs.push_zeros(64);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_dir(std::vector<DirItem> entries) {
  auto items = std::make_shared<const std::vector<DirItem>>(std::move(entries));
  auto cursor = std::make_shared<uint64_t>(0);
  auto token = std::make_shared<OpenCount>(g_open_dirs);
  return make_iface("nn::fssrv::sf::IDirectory", [items, cursor, token](ipc::Service& s) {
    s.add_cmd(0, "Read", [items, cursor](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
      const ipc::Buffer out = rq.out_buffer();
      uint64_t written = 0;
      if (out.address != 0) {
        const uint64_t n = out.size / kDirEntrySize;
        uint8_t entry[kDirEntrySize];
        while (written < n && *cursor < items->size()) {
          const DirItem& item = (*items)[*cursor];
          std::memset(entry, 0, kDirEntrySize);
          std::memcpy(entry, item.name.data(), std::min(item.name.size(), kDirNameMax));
          entry[772] = item.is_folder ? 0 : 1;
          const int64_t size = item.is_folder ? 0 : static_cast<int64_t>(item.size);
          std::memcpy(entry + 776, &size, sizeof size);
          out.write(written * kDirEntrySize, entry, kDirEntrySize);
          ++*cursor;
          ++written;
        }
      }
      rs.push(written);
      return 0;
    });
    // The handlers hold the token: it lives as long as the object.
    s.add_cmd(1, "GetEntryCount", [items, token](ipc::Request&, ipc::Response& rs) {
      rs.push(static_cast<uint64_t>(items->size()));
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_storage_rom(std::shared_ptr<RomfsImage> image) {
  return make_iface("nn::fssrv::sf::IStorage", [image = std::move(image)](ipc::Service& s) {
    s.add_cmd(0, "Read", [image](ipc::Request& rq, ipc::Response&) -> uint32_t {
      // A request too short to say what to read is an error, not an empty
      // success the game would take for data.
      if (rq.size < 16) return kResultMissingArgument;
      const int64_t offset = rq.arg<int64_t>(0);
      const int64_t size = rq.arg<int64_t>(8);
      if (offset < 0 || size < 0) return kResultOutOfRange;
      if (size == 0) return 0;
      const ipc::Buffer dest = rq.out_buffer();
      if (dest.address == 0 || dest.size < static_cast<uint64_t>(size)) return kResultMissingArgument;
      const uint64_t end = image->size();
      if (static_cast<uint64_t>(offset) > end || static_cast<uint64_t>(size) > end - static_cast<uint64_t>(offset))
        return kResultOutOfRange;
      return image->read(static_cast<uint64_t>(offset), reinterpret_cast<void*>(dest.address),
                         static_cast<uint64_t>(size))
                 ? 0
                 : kResultHostFailure;
    });
    s.add_cmd(1, "Write", [](ipc::Request&, ipc::Response&) { return kResultReadOnly; });
    s.add_cmd(2, "Flush", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_cmd(3, "SetSize", [](ipc::Request&, ipc::Response&) { return kResultReadOnly; });
    s.add_cmd(4, "GetSize", [image](ipc::Request&, ipc::Response& rs) {
      rs.push(image->size());
      return 0u;
    });
    s.add_cmd(5, "OperateRange", [](ipc::Request&, ipc::Response& rs) {
      rs.push_zeros(64);
      return 0u;
    });
  });
}

}  // namespace zolt::services::fs
