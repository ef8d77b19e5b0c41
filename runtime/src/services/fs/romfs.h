// The game's read-only data as one console RomFS image, laid out in memory
// over one to three host layers (folders or a .nup package read in place).
// Header and tables are served from memory, file bytes straight from the
// host files, padding as zeros; no file data is copied or cached.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zolt::services::fs {

struct RomfsStats {
  uint32_t files = 0;
  uint32_t folders = 0;      // the root included
  uint64_t data_bytes = 0;   // sum of the file sizes
  uint64_t data_offset = 0;  // 0x200 once built
  uint32_t base_files = 0;   // files that came from the base layer only
  uint32_t mod_files = 0;    // files that came from the mod layer
  uint32_t mod_replaced = 0; // mod files that replace a game file
};

namespace romfs_detail {

// The image as a sorted list of byte ranges.
enum class Kind : uint8_t { header = 0, metadata = 1, zeros = 2, host = 3 };
struct Segment {
  uint64_t offset = 0;  // in the image
  uint64_t length = 0;
  Kind kind = Kind::zeros;
  uint64_t source = 0;  // in the header, the metadata or the host file
  uint32_t file = 0;    // file record index, for host segments
};
struct FileRec {
  std::string host_path;
  std::string path;  // in the RomFS
};
struct Layout;

}  // namespace romfs_detail

// At start, before any image is built: raises the soft descriptor limit
// toward the hard one (to 65,536 at most), so an image may keep a quarter of
// it open. Logs the change; a host that refuses keeps its limit.
void raise_descriptor_limit();

class RomfsImage final {
 public:
  RomfsImage();
  ~RomfsImage();
  RomfsImage(const RomfsImage&) = delete;
  RomfsImage& operator=(const RomfsImage&) = delete;

  // Each root is a host folder or a .nup package; `base_root` (the base game
  // under an update) and `mod_root` (on top of everything) may be empty. On
  // false the reason goes to `error` when given and the image is left empty.
  // May run again; it must finish before reads begin.
  bool build(const std::string& game_root, std::string* error, const std::string& base_root = {},
             const std::string& mod_root = {});

  // 0 when not built.
  uint64_t size() const;
  RomfsStats stats() const;

  // False when not built, when [offset, offset + size) leaves the image, or
  // when a host read fails. A size of 0 at any offset up to size() succeeds.
  // Safe on many threads at once.
  bool read(uint64_t offset, void* buffer, uint64_t size);

 private:
  struct HandleBox;
  // One host file the image reads from (a whole .nup is one); open while it
  // is in the recently used list.
  struct HostFile {
    std::string path;
    std::shared_ptr<HandleBox> handle;
    uint32_t newer = kNoHost, older = kNoHost;  // the recently used list
  };
  static constexpr uint32_t kNoHost = ~0u;
  using Kind = romfs_detail::Kind;
  using Segment = romfs_detail::Segment;
  using FileRec = romfs_detail::FileRec;

  void install(romfs_detail::Layout&& layout);
  // Logs a file's first read; the caller has already set its flag.
  void note_read(uint32_t file);
  // Under the lock: makes `host` the most recently used open file, or takes
  // it out of the list.
  void lru_front(uint32_t host);
  void lru_unlink(uint32_t host);
  bool read_host(uint32_t file, uint64_t offset, uint8_t* buffer, uint64_t size);

  bool built_ = false;
  uint64_t size_ = 0;
  RomfsStats stats_;
  std::vector<uint8_t> header_;
  std::vector<uint8_t> metadata_;
  std::vector<Segment> segments_;
  std::vector<FileRec> files_;
  std::vector<uint32_t> host_of_;  // file record -> host file

  std::mutex mutex_;  // guards the members below
  std::vector<uint8_t> first_read_;
  std::vector<HostFile> hosts_;
  uint32_t newest_ = kNoHost, oldest_ = kNoHost;
  uint32_t open_ = 0;      // host files open now
  uint32_t open_cap_ = 0;  // a share of the process's descriptor limit
};

}  // namespace zolt::services::fs
