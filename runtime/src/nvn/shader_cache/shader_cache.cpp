/*
 * Answers shader lookups from a folder of translated SPIR-V and runs the cache's start and
 * shutdown. Opening indexes the results table and then starts the background work. A lookup hashes
 * the guest code into a key, checks the record table and builds the record on first use; callers
 * with just a key use a separate table that counts holds on the words. Both paths read SPIR-V
 * through the same pack, archive, loose-file order. One mutex guards the tables, but reading and
 * reflecting run outside it, so two threads may build the same record and the first insertion
 * wins.
 */
#include "nvn/shader_cache/shader_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/cache_internal.h"
#include "nvn/shader_cache/dump.h"
#include "nvn/shader_cache/keys.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "win/file.h"
#include "win/module.h"

namespace zolt::nvn::shader_cache {

// The output is cleared first, so a failed open leaves it empty. A read error part way returns
// false with the bytes read so far still in it, so callers must test the result and not the size.
bool detail::read_file(const std::string& path, std::string& bytes) {
  bytes.clear();
  std::FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// A tail shorter than a word is dropped: 10 bytes give 2 words. Copying also avoids reading the
// string's bytes through a misaligned word pointer.
std::vector<uint32_t> detail::to_words(const std::string& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Gives the zero-based column, or -1 when there is none: "key\tstage\tresources\r" gives 2. The
// name is compared before the test for a missing tab, so the last column is matched too.
int32_t detail::resources_column_of(std::string_view header) {
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  for (int32_t i = 0;; ++i) {
    const size_t tab = header.find('\t');
    if (header.substr(0, tab) == "resources") return i;
    if (tab == std::string_view::npos) return -1;
    header.remove_prefix(tab + 1);
  }
}

int64_t detail::steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using namespace detail;
namespace {


// Every control section holds its code size at one of two places; read
// whatever is there for the message, also when the magic is wrong.
uint32_t code_size_word(const void* control) {
  const auto* p = static_cast<const uint8_t*>(control);
  uint32_t version, size;
  std::memcpy(&version, p + 4, sizeof version);
  std::memcpy(&size, p + (version == kControlLayout201 ? 68 : 1796), sizeof size);
  return size;
}

// The callbacks keep a reference to the cache and take its mutex, so this object must be destroyed
// before the cache, and the gauges must not be read by a thread that holds that mutex.
class ShaderCacheGauges {
 public:
  explicit ShaderCacheGauges(const ShaderCache& cache)
      : loaded_(gauge_register("nvn.shaders.loaded",
                               [&cache] { return static_cast<int64_t>(cache.loaded_count()); })),
        missing_(gauge_register("nvn.shaders.missing",
                                [&cache] { return static_cast<int64_t>(cache.missing_count()); })) {}
  ~ShaderCacheGauges() {
    gauge_unregister("nvn.shaders.loaded", loaded_);
    gauge_unregister("nvn.shaders.missing", missing_);
  }
  ShaderCacheGauges(const ShaderCacheGauges&) = delete;
  ShaderCacheGauges& operator=(const ShaderCacheGauges&) = delete;

 private:
  uint64_t loaded_;
  uint64_t missing_;
};

// The process's one shader cache: the loader threads, the render thread and the prepare modes share it.
std::atomic<ShaderCache*> g_made{nullptr};

std::string executable_path() {
  char path[1024];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result of 0 is a failure and 1024 means the path was cut to the buffer; both give an empty
  // string, which leaves the folder choice with the working folder alone.
  return n >= 1 && n <= 1023 ? std::string(path, n) : std::string();
}

}  // namespace

const ShaderCacheSettings& shader_cache::ShaderCacheSettings::process() {
  // The static is built once, even with several first callers, so later configuration changes have
  // no effect here. The budget setting is in MiB: 64 becomes 67108864 bytes.
  static const ShaderCacheSettings settings = [] {
    ShaderCacheSettings s;
    s.order_path = setting(keys::kNvnShaderOrder);
    s.preload_threads = setting(keys::kNvnShaderPreloadThreads);
    s.preload_budget = static_cast<uint64_t>(setting(keys::kNvnShaderPreloadMb)) << 20;
    s.pack = setting(keys::kNvnShaderPack);
    s.archive = setting(keys::kNvnShaderArchive);
    s.rescan_ms = setting(keys::kNvnShaderRescanMs);
    s.dump_dir = setting(keys::kNvnDumpMissing);
    return s;
  }();
  return settings;
}

shader_cache::ShaderCache::ShaderCache() : ShaderCache(shader_cache::ShaderCacheSettings::process()) {}

// The dump folder comes from settings_, not from the parameter, which has been moved from by then.
// This relies on settings_ being declared before dumps_.
shader_cache::ShaderCache::ShaderCache(ShaderCacheSettings settings)
    : settings_(std::move(settings)), dumps_(std::make_unique<MissingShaderDumps>(settings_.dump_dir)) {}

// The threads have to be joined before the handles they may read from are closed.
ShaderCache::~ShaderCache() {
  stop();
  if (pack_file_) CloseHandle(pack_file_);
  for (HANDLE h : archive_files_) CloseHandle(h);
}

void shader_cache::ShaderCache::stop() {
  // The first caller does the work. Another one returns at once, even while the first is still
  // joining threads.
  if (stopped_.exchange(true)) return;
  // An open still running finishes first; it starts no thread after this.
  { std::lock_guard barrier(cache_mutex_); }
  {
    // Setting the flag under the waiters' mutex keeps a worker from testing it, missing the
    // notification and then sleeping on.
    std::lock_guard hold(preload_mutex_);
    preload_stop_ = true;
  }
  preload_cv_.notify_all();
  {
    std::lock_guard hold(rescan_mutex_);
    rescan_stop_ = true;
  }
  rescan_cv_.notify_all();
  if (rescan_thread_.joinable()) rescan_thread_.join();
  pack_stop_.store(true);
  for (std::thread& t : preload_workers_) t.join();
  preload_workers_.clear();
  if (pack_read_thread_.joinable()) pack_read_thread_.join();
  if (pack_write_thread_.joinable()) pack_write_thread_.join();
  // Lookups may still run on the game's threads, so the pack and segment
  // files stay open until the destructor.
  std::string tail;
  {
    // The pending keys are taken under the mutex that guards them but written after it is
    // released, so lookups don't wait for the disk.
    std::lock_guard hold(cache_mutex_);
    tail.swap(order_pending_);
  }
  flush_order(tail);
}

// The mutex is held throughout, so lookups wait until the table is indexed, and the helpers called
// from here must not lock it again. A failed attempt changes no member, which lets the caller try
// another folder.
bool shader_cache::ShaderCache::open(const std::string& folder) {
  std::lock_guard hold(cache_mutex_);
  if (opened_) return false;
  std::string text;
  if (!read_file(folder + "/results.tsv", text)) {
    logf(LogLevel::warning, kShaderCacheTag, "shader cache %s: no readable results.tsv", folder.c_str());
    return false;
  }
  int32_t column = -1;
  if (!text.empty()) {
    // A table without a newline is all header and has an empty body. For "key\tresources\n..." the
    // header ends at 13 and the body starts at 14; that 14 is passed as the base so that row
    // offsets count from the start of the whole text.
    const size_t header_end = std::min(text.find('\n'), text.size());
    column = resources_column_of(std::string_view(text.data(), header_end));
    if (column < 0) {
      logf(LogLevel::warning, kShaderCacheTag, "shader cache %s: results.tsv has no resources column", folder.c_str());
      return false;
    }
    const size_t body = std::min(header_end + 1, text.size());
    index_locked(std::string_view(text).substr(body), body);
  }
  // Rows hold offsets and not pointers, so moving the text leaves them valid.
  results_text_ = std::move(text);
  resources_column_ = column;
  dir_path_ = folder;
  opened_ = true;
  logf(LogLevel::info, kShaderCacheTag, "shader cache %s: %zu records", folder.c_str(), rows_.size());
  pack_open();
  archive_open();
  start_preload();
  // stop sets stopped_ before it takes this mutex. So either this test sees the flag and starts no
  // thread, or stop gets the mutex afterwards and finds the thread to join.
  if (settings_.rescan_ms >= 1 && !stopped_.load())
    rescan_thread_ = std::thread([this, period = settings_.rescan_ms] { rescan_worker(period); });
  return true;
}

void shader_cache::ShaderCache::index_locked(std::string_view text, uint64_t base) {
  // A key that comes again overwrites its earlier row, so the last one indexed counts.
  for (RowRef& row : index_rows(text, base)) rows_[std::move(row.key)] = Row{row.offset, row.length};
}

bool shader_cache::ShaderCache::is_open() const {
  std::lock_guard hold(cache_mutex_);
  return opened_;
}

uint64_t shader_cache::ShaderCache::loaded_count() const {
  std::lock_guard hold(cache_mutex_);
  return loaded_count_;
}

uint64_t shader_cache::ShaderCache::missing_count() const {
  std::lock_guard hold(cache_mutex_);
  return missing_count_;
}

shader_cache::ShaderCache::ReadCounts shader_cache::ShaderCache::read_counts() const {
  // The three counters are loaded one after another, so under load they need not belong to the
  // same instant.
  return ReadCounts{pack_reads_.load(), archive_reads_.load(), file_reads_.load()};
}

// The view points into results_text_: use it only while the mutex is held, and copy what has to
// outlive the lock, as resources_locked does.
std::optional<std::string_view> shader_cache::ShaderCache::row_locked(const std::string& key) const {
  const auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  return std::string_view(results_text_).substr(it->second.offset, it->second.length);
}

std::optional<std::string> shader_cache::ShaderCache::resources_locked(const std::string& key) const {
  const std::optional<std::string_view> row = row_locked(key);
  if (!row) return std::nullopt;
  return std::string(column_text(*row, resources_column_));
}

// The control section is checked before the code is touched, because its size decides how many
// bytes are hashed. Hashing runs without the lock.
const ShaderInfo* shader_cache::ShaderCache::find(const void* code, const void* control) {
  if (!code || !control) return nullptr;
  const ShaderControl c = read_control(control);
  if (!c.valid || !plausible_code_size(c.code_size)) {
    bool first;
    {
      std::lock_guard hold(cache_mutex_);
      // Insertion succeeds once per control address, so a bad section looked up again and again is
      // logged a single time.
      first = bad_controls_.insert(control).second;
    }
    if (first)
      logf(LogLevel::warning, kShaderCacheTag, "shader control %p: bad section (code size %#x)", control, code_size_word(control));
    return nullptr;
  }
  const std::string key = shader_hash(static_cast<const uint8_t*>(code), c.code_size);
  std::optional<std::string> resources;
  bool opened;
  {
    std::lock_guard hold(cache_mutex_);
    opened = opened_;
    if (opened) {
      // A null entry is a remembered miss and is returned as such, with no new disk read.
      if (const auto it = infos_.find(key); it != infos_.end()) return it->second.get();
      // Copied under the lock, since the table text may change later. An empty optional means the
      // key has no row, which is different from a row with empty resources.
      resources = resources_locked(key);
    }
  }
  if (!opened) {
    // Nothing to look in, but the translator can still be given the shader.
    dumps_->dump_missing_block(key, code, control, c.code_size);
    return nullptr;
  }
  return load(key, code, control, c.code_size, resources);
}

// Runs without the mutex until the record is finished. Each failure goes through mark_missing, so
// later lookups end at the table.
const ShaderInfo* shader_cache::ShaderCache::load(const std::string& key, const void* code, const void* control, uint32_t code_size,
                                    const std::optional<std::string>& resources) {
  static const uint16_t zone = ft::zone_id("shader.load");
  ft::Scope scope(zone);
  std::vector<uint32_t> words;
  const std::unique_ptr<Preloaded> preloaded = take_preloaded(key);
  // A worker that took this key while we read it ourselves leaves a copy nobody will claim, holding the
  // budget; once the key is in the table no worker reads it again, so drop that copy then.
  struct DropLateCopy {
    ShaderCache& cache;
    const std::string& key;
    bool armed;
    // Runs on every return below, after the inner lock scopes have closed and the key's entry has
    // been settled.
    ~DropLateCopy() {
      if (armed) cache.take_preloaded(key);
    }
  } drop_late_copy{*this, key, !preloaded};
  if (preloaded) {
    // Only the words are moved out; the preloaded object lives on to the end of the function
    // because its reflection is still passed by pointer below.
    words = std::move(preloaded->words);
  } else {
    std::string bytes;
    if (!read_spv(key, bytes) || !usable_spirv(bytes)) {
      dumps_->dump_missing_block(key, code, control, code_size);
      return mark_missing(key, code_size, resources.has_value(), "no usable " + dir_path_ + "/" + key + ".spv");
    }
    words = to_words(bytes);
  }

  auto info = std::make_unique<ShaderInfo>();
  std::string error;
  if (!make_shader_info(code, control, std::move(words), resources, *info, &error,
                        preloaded ? &preloaded->reflection : nullptr)) {
    return mark_missing(key, code_size, resources.has_value(), error);
  }
  const ShaderInfo* result;
  std::string batch;
  {
    std::lock_guard hold(cache_mutex_);
    // Another thread may have entered the key meanwhile. Its entry stays and this record is
    // dropped, since callers may already hold the other pointer. Only the inserting thread counts
    // the load and notes the key for the order file.
    auto [it, inserted] = infos_.try_emplace(key);
    if (inserted) {
      it->second = std::move(info);
      ++loaded_count_;
      note_order_locked(key, batch);
    }
    result = it->second.get();
  }
  flush_order(batch);
  return result;
}

const ShaderInfo* shader_cache::ShaderCache::mark_missing(const std::string& key, uint32_t code_size, bool listed,
                                            const std::string& why) {
  {
    std::lock_guard hold(cache_mutex_);
    // The translator's row came in while we read: the rescan has already cleared the marks it replaces, so a
    // mark now would stick for good. The next lookup reads the new result.
    if (!listed && rows_.count(key)) return nullptr;
    // An entry made without a value is a null pointer, which is the missing mark itself. If
    // another thread has loaded the shader in the meantime, its record is returned instead.
    const auto [it, inserted] = infos_.try_emplace(key);
    if (!inserted) return it->second.get();
    ++missing_count_;
  }
  logf(LogLevel::warning, kShaderCacheTag, "shader %s (code %#x bytes): %s", key.c_str(), code_size, why.c_str());
  return nullptr;
}

bool shader_cache::ShaderCache::read_spv(const std::string& key, std::string& bytes) {
  if (pack_read(key, bytes)) {
    pack_reads_.fetch_add(1);
    return true;
  }
  if (archive_usable(key) && archive_read(key, bytes)) {
    archive_reads_.fetch_add(1);
    return true;
  }
  // Counts attempts, including those that find no file, whereas the pack and archive counters rise
  // only on success.
  file_reads_.fetch_add(1);
  return read_file(dir_path_ + "/" + key + ".spv", bytes);
}

// A stub is in one of three states: no record (remembered failure), a record with words (in use),
// or a record whose words were released. The last state needs just the words read again, as the
// reflection is kept.
const ShaderInfo* shader_cache::ShaderCache::load_stub(const std::string& key) {
  // The key becomes a file name.
  if (!is_shader_key(key)) return nullptr;
  ShaderInfo* released = nullptr;
  std::optional<std::string> resources;
  {
    std::lock_guard hold(cache_mutex_);
    if (!opened_) return nullptr;
    if (const auto it = stubs_.find(key); it != stubs_.end()) {
      Stub& stub = it->second;
      if (!stub.info) return nullptr;
      if (!stub.info->spirv.empty()) {
        ++stub.holds;
        return stub.info.get();
      }
      released = stub.info.get();
    } else {
      resources = resources_locked(key);
    }
  }

  std::string bytes;
  if (!read_spv(key, bytes) || !usable_spirv(bytes)) {
    // A failed reread of a released record leaves no failure mark, so a later call can try again.
    // A new key gets one.
    if (!released) {
      std::lock_guard hold(cache_mutex_);
      stubs_.try_emplace(key);
    }
    return nullptr;
  }
  std::vector<uint32_t> words = to_words(bytes);

  if (released) {
    std::lock_guard hold(cache_mutex_);
    Stub& stub = stubs_.at(key);
    // If another thread has refilled the words first, they stay, because its caller may already be
    // using them. The hold is counted either way.
    if (stub.info->spirv.empty()) stub.info->spirv = std::move(words);
    ++stub.holds;
    return stub.info.get();
  }

  auto info = std::make_unique<ShaderInfo>();
  info->key = key;
  bool ok = reflect_spirv(words.data(), words.size(), info->reflection);
  if (ok && resources) {
    std::vector<HarnessResource> items;
    ok = parse_harness_resources(*resources, items) && apply_harness(info->reflection, items);
  }
  if (ok) info->stage = info->reflection.stage;

  std::lock_guard hold(cache_mutex_);
  // When reflection failed, the fresh entry is left without a record and so becomes the failure
  // mark. An entry from another thread is respected, whether it is a failure, in use or already
  // released.
  auto [it, inserted] = stubs_.try_emplace(key);
  Stub& stub = it->second;
  if (inserted) {
    if (!ok) return nullptr;
    info->spirv = std::move(words);
    stub.info = std::move(info);
  } else if (!stub.info) {
    return nullptr;
  } else if (stub.info->spirv.empty()) {
    stub.info->spirv = std::move(words);
  }
  ++stub.holds;
  return stub.info.get();
}

void shader_cache::ShaderCache::release_stub_spirv(const ShaderInfo* info) {
  if (!info) return;
  std::lock_guard hold(cache_mutex_);
  const auto it = stubs_.find(info->key);
  // Comparing pointers ignores a record of the same key that came from find, and the zero test
  // ignores a surplus release.
  if (it == stubs_.end() || it->second.info.get() != info || it->second.holds == 0) return;
  // Swapping with an empty vector gives the memory back, which clear() would not. The record
  // itself stays at its address.
  if (--it->second.holds == 0) std::vector<uint32_t>().swap(it->second.info->spirv);
}

// A configured folder is final: if it fails to open, the default places are not tried.
void detail::choose_cache_folder(ShaderCache& cache, const std::string& configured, const std::string& exe_path) {
  if (!configured.empty()) {
    cache.open(configured);
    return;
  }
  std::vector<std::string> candidates{"./shader_cache/spirv"};
  if (const size_t slash = exe_path.rfind('/'); slash != std::string::npos && slash > 0)
    candidates.push_back(exe_path.substr(0, slash) + "/shader_cache/spirv");
  for (const std::string& folder : candidates) {
    // Testing for the table first keeps absent default folders from logging open's warning. A
    // folder that has a table but cannot be opened falls through to the next.
    if (GetFileAttributesA((folder + "/results.tsv").c_str()) != INVALID_FILE_ATTRIBUTES && cache.open(folder)) return;
  }
  logf(LogLevel::warning, kShaderCacheTag,
       "no shader cache: set [nvn] shader_cache (ZOLT_NVN_SHADER_CACHE) to a folder with results.tsv");
}

ShaderCache& shader_cache() {
  static ShaderCache cache;
  // Declared after the cache, so it is destroyed before it and the callbacks never see a dead
  // cache.
  static ShaderCacheGauges gauges(cache);
  static std::once_flag chosen;
  std::call_once(chosen, [] {
    // Stored before the hook is registered, since the hook finds the cache through this pointer.
    g_made.store(&cache);
    // The order file's tail must reach the disk however the process ends.
    add_end_process_hook(shader_cache_stop);
    detail::choose_cache_folder(cache, setting(keys::kNvnShaderCache), executable_path());
  });
  return cache;
}

void shader_cache_stop() {
  // Reads the pointer and does not call shader_cache(), which would create and open a cache during
  // shutdown.
  if (ShaderCache* cache = g_made.load()) cache->stop();
}

}  // namespace zolt::nvn::shader_cache
