// The process-wide shader cache: finds the pre-translated SPIR-V of a guest
// shader by its key in the cache folder, makes its reflected record once
// and keeps it, at a stable address, for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zolt::nvn::be {

struct ShaderInfo;

class ShaderCache {
 public:
  // Raised when a rescan turns missing shaders into translated ones. The
  // front-end reads it as the object's first field, with acquire ordering.
  std::atomic<uint64_t> missing_epoch{0};

  ShaderCache();
  // stop(), then the records go: only at process exit, with no thread left
  // that holds one.
  ~ShaderCache();
  ShaderCache(const ShaderCache&) = delete;
  ShaderCache& operator=(const ShaderCache&) = delete;

  // Reads and indexes `<folder>/results.tsv`. False when already open
  // (nothing changes) or when the table cannot be used (logged).
  bool open(const std::string& folder);

  // The record of a guest shader, or null (missing, or a bad control section).
  const ShaderInfo* find(const void* code, const void* control);

  // A record by key alone, for the prepare and prewarm paths; null when the
  // cache lacks usable SPIR-V for it or `key` is not 16 lower-case hex
  // digits. Every record returned holds its words until the caller hands it
  // to release_stub_spirv.
  const ShaderInfo* load_stub(const std::string& key);
  // Drops the hold a load_stub took; the words are freed when no hold is
  // left, and read again by a later load_stub.
  void release_stub_spirv(const ShaderInfo* info);

  bool is_open() const;
  // The folder exactly as passed to open.
  const std::string& dir() const { return dir_path_; }

  // Ends the cache's background work and writes what it still holds back;
  // records stay valid. Idempotent; the orderly shutdown calls it.
  void stop();

  uint64_t loaded_count() const;
  uint64_t missing_count() const;

 private:
  struct Row {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Stub {
    std::unique_ptr<ShaderInfo> info;  // null: a remembered failure
    uint32_t holds = 0;
  };

  const ShaderInfo* load(const std::string& key, const void* code, const void* control, uint32_t code_size,
                         const std::optional<std::string>& resources);
  // Records `key` as missing; the first caller logs `why`.
  const ShaderInfo* mark_missing(const std::string& key, uint32_t code_size, const std::string& why);
  // The SPIR-V bytes of a key from the first place that has them.
  bool read_spv(const std::string& key, std::string& bytes);
  std::optional<std::string> resources_locked(const std::string& key) const;

  mutable std::mutex cache_mutex_;
  bool opened_ = false;
  std::string dir_path_;
  std::string results_text_;
  int32_t resources_column_ = -1;
  std::unordered_map<std::string, Row> rows_;
  std::unordered_map<std::string, std::unique_ptr<ShaderInfo>> infos_;  // null: missing
  std::unordered_map<std::string, Stub> stubs_;
  std::unordered_set<const void*> bad_controls_;
  uint64_t loaded_count_ = 0;
  uint64_t missing_count_ = 0;
  std::atomic<uint64_t> pack_reads_{0};
  std::atomic<uint64_t> archive_reads_{0};
  std::atomic<uint64_t> file_reads_{0};
  std::atomic<bool> stopped_{false};
};

// The one cache of the process: made on first use, with its gauges and the
// folder choice (once; a caller during the choice waits for it).
ShaderCache& shader_cache();
// stop() of the process-wide cache when it has been made; nothing otherwise.
void shader_cache_stop();

namespace detail {
// The folder choice: `configured` alone when set, else ./shader_cache/spirv
// and then the one beside `exe_path` (when given), each only when it holds
// a results.tsv.
void choose_cache_folder(ShaderCache& cache, const std::string& configured, const std::string& exe_path);
}  // namespace detail

}  // namespace zolt::nvn::be
