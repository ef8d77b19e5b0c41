// The process-wide shader cache: finds the pre-translated SPIR-V of a guest
// shader by its key (in the preload pack, the archive segments, then the
// cache folder's loose files), makes its reflected record once and keeps
// it, at a stable address, for the life of the process. Beside it run the
// preload workers, the pack reader and writer and the rescan thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "win/types.h"

namespace zolt::nvn::shader_cache {

struct ShaderInfo;
struct RowRef;
class MissingShaderDumps;

// What a cache does besides its lookups; every field has the setting's
// default. The process's cache reads them from the configuration once.
struct ShaderCacheSettings {
  // The first-use order file: one key per line, each ended by "\n", in the
  // order the game first looked them up, only ever appended to; relative
  // to the working folder. Empty: no order file, no preload, no pack.
  std::string order_path = "shader_order.txt";
  int64_t preload_threads = 6;  // at most 16 are started; below 1: none
  uint64_t preload_budget = uint64_t{1024} << 20;  // bytes of unclaimed SPIR-V
  bool pack = true;     // read and write the preload pack
  bool archive = true;  // read the archive segments
  int64_t rescan_ms = 1000;  // below 1: no rescan thread
  std::string dump_dir;      // missing-shader dumps; empty: none

  // Test seams, run on the worker before it reads a key, and on the pack
  // writer before it takes the key at that index of the order list.
  std::function<void(const std::string& key)> before_preload;
  std::function<void(size_t index)> before_pack_key;

  // [nvn] shader_order, shader_preload_threads, shader_preload_mb (at least
  // 64), shader_pack, shader_archive, shader_rescan_ms and dump_missing,
  // read on the first call.
  static const ShaderCacheSettings& process();
};

class ShaderCache {
 public:
  // Raised when a rescan turns missing shaders into translated ones. The
  // front-end reads it as the object's first field, with acquire ordering.
  std::atomic<uint64_t> missing_epoch{0};

  // With the process's settings.
  ShaderCache();
  explicit ShaderCache(ShaderCacheSettings settings);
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

  // Ends the cache's background work (preload workers, pack threads, the
  // rescan) and appends the order file's pending tail; records, the pack
  // and the archive stay usable, and later first loads append their keys
  // at once. Idempotent; the orderly shutdown and the end of the process
  // call it.
  void stop();

  // Reads what the translator appended to results.tsv since the last pass;
  // returns how many missing shaders it turned into translated ones.
  size_t rescan();

  uint64_t loaded_count() const;
  uint64_t missing_count() const;

  struct ReadCounts {
    uint64_t pack = 0, archive = 0, file = 0;
  };
  ReadCounts read_counts() const;

  struct PreloadState {
    size_t listed = 0;     // keys of the order list
    size_t taken = 0;      // keys workers have taken
    size_t in_flight = 0;  // being read right now
    size_t held = 0;       // preloaded, not yet claimed
    uint64_t held_bytes = 0;
    size_t waiting = 0;    // lookups waiting for a key in flight
    int32_t running = 0;   // workers not finished
  };
  PreloadState preload_state() const;

 private:
  struct Row {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Stub {
    std::unique_ptr<ShaderInfo> info;  // null: a remembered failure
    uint32_t holds = 0;
  };

  struct PackEntry {
    uint64_t offset = 0;
    uint32_t packed_size = 0;
    uint32_t spirv_size = 0;
  };
  struct ArchiveEntry {
    uint32_t segment = 0;  // index into archive_files_
    uint32_t packed_size = 0;
    uint32_t spirv_size = 0;
    uint64_t offset = 0;
  };
  struct Preloaded;
  friend struct ShaderCacheAccess;  // tests and benchmarks

  const ShaderInfo* load(const std::string& key, const void* code, const void* control, uint32_t code_size,
                         const std::optional<std::string>& resources);
  // Records `key` as missing; the first caller logs `why`. `listed`: the key had a row when the lookup began.
  const ShaderInfo* mark_missing(const std::string& key, uint32_t code_size, bool listed, const std::string& why);
  // The SPIR-V bytes of a key from the first place that has them.
  bool read_spv(const std::string& key, std::string& bytes);
  std::optional<std::string> resources_locked(const std::string& key) const;
  std::optional<std::string_view> row_locked(const std::string& key) const;
  // Rows of text that starts at `base` of results_text_, into rows_.
  void index_locked(std::string_view text, uint64_t base);

  // Preload pack and archive segments.
  void pack_open();
  bool pack_read(const std::string& key, std::string& bytes);
  void pack_prefetch();
  void pack_build(size_t missing);
  void archive_open();
  bool archive_frame(const std::string& key, std::string& frame, uint32_t& spirv_size);
  bool archive_read(const std::string& key, std::string& bytes);
  void archive_note_rows(const std::vector<RowRef>& rows);
  bool pack_stale(const std::string& key);
  bool archive_usable(const std::string& key);

  // Preload, first-use order and rescan.
  void start_preload();
  void preload_worker();
  std::unique_ptr<Preloaded> preload_one(const std::string& key);
  std::unique_ptr<Preloaded> take_preloaded(const std::string& key);
  void note_order_locked(const std::string& key, std::string& batch);
  void flush_order(const std::string& batch);
  void rescan_worker(int64_t period_ms);

  const ShaderCacheSettings settings_;
  std::unique_ptr<MissingShaderDumps> dumps_;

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
  // A table that was empty at open takes its first appended line as its
  // header; one without a resources column indexes nothing more.
  bool table_unusable_ = false;
  std::atomic<uint64_t> pack_reads_{0};
  std::atomic<uint64_t> archive_reads_{0};
  std::atomic<uint64_t> file_reads_{0};
  std::atomic<bool> stopped_{false};

  // The preload pack: written only by open, read without a lock after.
  HANDLE pack_file_ = nullptr;
  uint64_t pack_data_end_ = 0;
  std::unordered_map<std::string, PackEntry> pack_index_;
  std::atomic<bool> pack_stop_{false};
  std::thread pack_read_thread_;
  std::thread pack_write_thread_;

  // The archive segments: likewise fixed after open.
  std::vector<HANDLE> archive_files_;
  std::unordered_map<std::string, ArchiveEntry> archive_index_;
  std::mutex archive_mutex_;  // guards pack_stale_ and loose_newer_
  std::unordered_set<std::string> pack_stale_;
  std::unordered_set<std::string> loose_newer_;

  // Preload. preload_order_ and the budget are fixed before the workers start.
  mutable std::mutex preload_mutex_;
  std::condition_variable preload_cv_;
  bool preload_stop_ = false;
  std::vector<std::string> preload_order_;
  size_t preload_next_ = 0;
  std::unordered_set<std::string> preload_in_flight_;
  std::unordered_map<std::string, std::unique_ptr<Preloaded>> preloaded_;
  uint64_t preloaded_bytes_ = 0;
  size_t preload_waiting_ = 0;
  std::vector<std::thread> preload_workers_;
  std::atomic<int32_t> preload_running_{0};
  int64_t preload_start_ms_ = 0;

  // The first-use order file; order_keys_ and order_pending_ are guarded by
  // cache_mutex_, appends by order_mutex_.
  std::mutex order_mutex_;
  std::string order_path_;
  std::unordered_set<std::string> order_keys_;
  std::string order_pending_;

  std::mutex rescan_mutex_;
  std::condition_variable rescan_cv_;
  bool rescan_stop_ = false;
  std::thread rescan_thread_;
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

}  // namespace zolt::nvn::shader_cache
