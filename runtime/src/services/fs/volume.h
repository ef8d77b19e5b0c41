// One console file system served from one host folder: a journaled save
// (changes live in a private work folder until a commit moves them into the
// committed folder through a journal and a commit marker) or a plain folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::services::fs {

// File-system results of the console (module 2): value = 2 | description << 9.
constexpr uint32_t fs_result(uint32_t description) { return 2u | (description << 9); }

constexpr uint32_t kResultPathNotFound = fs_result(1);            // 0x202
constexpr uint32_t kResultPathAlreadyExists = fs_result(2);       // 0x402
constexpr uint32_t kResultDirectoryNotEmpty = fs_result(8);       // 0x1002
constexpr uint32_t kResultDiskFull = fs_result(30);               // 0x3C02
constexpr uint32_t kResultHostFailure = fs_result(500);           // 0x3E802
constexpr uint32_t kResultTargetNotFound = fs_result(1002);       // 0x7D402
constexpr uint32_t kResultSdCardUnavailable = fs_result(2001);    // 0xFA202
constexpr uint32_t kResultOutOfRange = fs_result(3005);           // 0x177A02
constexpr uint32_t kResultInvalidPath = fs_result(6001);          // 0x2EE202 (also: argument missing)
constexpr uint32_t kResultPathTooLong = fs_result(6003);          // 0x2EE602
constexpr uint32_t kResultAppendNotAllowed = fs_result(6201);     // 0x307202
constexpr uint32_t kResultReadNotPermitted = fs_result(6202);     // 0x307402
constexpr uint32_t kResultWriteNotPermitted = fs_result(6203);    // 0x307602
constexpr uint32_t kResultReadOnly = fs_result(6300);             // 0x313802

// Console open-mode bits.
constexpr uint32_t kOpenRead = 1;
constexpr uint32_t kOpenWrite = 2;
constexpr uint32_t kOpenAppend = 4;

// Entry types of entry_type.
constexpr uint32_t kEntryFolder = 0;
constexpr uint32_t kEntryFile = 1;

// Longest guest path in bytes; the proxy passes at most kPathBufferMax bytes.
constexpr uint64_t kPathMax = 768;
constexpr uint64_t kPathBufferMax = 769;

// Host error numbers are Win32 numbers throughout (file-handle calls give
// them, errno values are translated once by host_error_of_errno).
// 39 and 112 are "disk full".
uint32_t host_error_of_errno(int error_number);
// 0x3C02 for a disk-full error, 0x3E802 for any other.
uint32_t host_result(uint32_t host_error);

// Brings a guest path of at most `length` bytes (zero-terminated inside them)
// into canonical form: "/", single separators, no ".", ".." or trailing "/".
// On false `*result` holds 0x2EE202 (invalid) or 0x2EE602 (too long).
bool normalize_path(const char* text, uint64_t length, std::string* out, uint32_t* result);

struct DirItem {
  std::string name;  // the host entry name's bytes
  bool is_folder = false;
  uint64_t size = 0;  // 0 for folders
};

// The console's file time stamps, seconds since 1970-01-01 UTC.
struct FileTimes {
  int64_t created = 0;
  int64_t modified = 0;
  int64_t accessed = 0;
  uint8_t filled = 0;
};

// An open file. Every operation returns a console result code.
class VFile {
 public:
  virtual ~VFile() = default;
  virtual uint32_t read(int64_t offset, void* buffer, uint64_t size, uint64_t* read) = 0;
  virtual uint32_t write(int64_t offset, const void* buffer, uint64_t size) = 0;
  virtual uint32_t flush() = 0;
  virtual uint32_t set_size(int64_t size) = 0;
  virtual uint32_t get_size(int64_t* size) = 0;
};

// Paths passed to the operations are canonical guest paths (normalize_path).
// Every operation returns a console result code (0 = success) unless noted.
class Volume final {
 public:
  struct Impl;

  // Journaled: finishes an interrupted commit of `root`, sweeps dead
  // processes' leftovers and starts an empty work folder (a read-only one has
  // no work folder). Plain: serves `root` directly. Check ok() afterwards.
  Volume(std::string root, bool journaled, bool read_only, uint64_t capacity);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  bool ok() const;
  const std::string& root() const;

  uint32_t create_file(const std::string& path, int64_t size);
  uint32_t delete_file(const std::string& path);
  uint32_t create_dir(const std::string& path);
  uint32_t delete_dir(const std::string& path);
  uint32_t delete_dir_recursive(const std::string& path);
  uint32_t clean_dir_recursive(const std::string& path);
  uint32_t rename_file(const std::string& from, const std::string& to);
  uint32_t rename_dir(const std::string& from, const std::string& to);
  uint32_t entry_type(const std::string& path, uint32_t* type);
  uint32_t open_file(const std::string& path, uint32_t mode, std::shared_ptr<VFile>* file);
  uint32_t list_dir(const std::string& path, std::vector<DirItem>* items);
  uint32_t file_times(const std::string& path, FileTimes* times);
  // Bytes of all visible files.
  uint64_t used_bytes();

  // Makes the pending changes durable: 0 on success or with nothing to
  // commit, 0x3C02 or 0x3E802 when refused or failed.
  uint32_t commit();
  // Finishes an interrupted commit of `root` and removes dead processes'
  // leftovers beside it.
  static void recover(const std::string& root);

  std::unique_ptr<Impl> impl;
  // 0: no limit. Grows while the volume is open when its save is extended.
  std::atomic<uint64_t> capacity{0};
  bool journaled = false;
  bool read_only = false;
};

// Applies the commit marker at `marker` (a save folder's path + ".commit")
// to the save folder beside it; returns the number of changes applied, or -1
// when it could not be read, was refused or a move failed (it then stays).
int apply_marker(const std::string& marker);

// Opens the host file for writing, flushes it to disk and closes it, retrying
// the open for a while. Returns 0 or the host error; `*opened` says whether
// the open succeeded.
uint32_t flush_path(const std::string& path, bool* opened);

// Save keys of the save layout ("system/<16 hex>", "account/<32 hex>",
// "bcat", "device", "cache/<n>", "temporary/<n>", each optionally under
// "app<16 hex>/").
bool is_save_key(std::string_view key);
// The keys of the meta files of the save layout under `save_root`, in byte
// order: meta files inside a save's own data or beside it (work folders,
// journals) are not taken.
std::vector<std::string> list_save_keys(const std::string& save_root);

}  // namespace zolt::services::fs

namespace zolt::services::fsapi {

// The last refused or failed commit's host error in the high 32 bits, the
// number of refused or failed commits since start in the low 32 bits.
uint64_t save_failures();
// The player-facing reason of a save failure's host error.
const char* save_failure_reason(uint32_t host_error);

}  // namespace zolt::services::fsapi
