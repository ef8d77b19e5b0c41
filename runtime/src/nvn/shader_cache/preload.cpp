// The cache's background work besides the packs: the first-use order file,
// the preload workers that read and reflect shaders ahead of the game in
// that order, and the rescan of rows the translator appends while the game
// runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/ftrace.h"
#include "core/log.h"
#include "nvn/shader_cache/cache_internal.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/shader_cache/pack_format.h"
#include "nvn/shader_cache/shader_cache.h"
#include "win/file.h"

namespace zolt::nvn::shader_cache {
using namespace detail;
namespace {

// A 16-digit key and its line break take 17 bytes, so 77 pending keys (1309 bytes) still wait and
// the 78th (1326 bytes) releases the batch.
constexpr size_t kOrderBatchBytes = 1312;
constexpr int64_t kMaxPreloadThreads = 16;

}  // namespace

// Loads the order file, then starts the threads that work from it. The keys read here also fill
// order_keys_, which keeps note_order_locked from appending them to the file a second time.
// preload_order_ is complete before the first thread starts, so the workers can take its size
// without a lock.
void shader_cache::ShaderCache::start_preload() {
  order_path_ = settings_.order_path;
  if (order_path_.empty()) return;
  std::string text;
  if (read_file(order_path_, text)) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Lines become file names: only keys are taken.
      if (!is_shader_key(line)) continue;
      // A repeated key keeps its first position, so the list stays in first-use order and no
      // shader is preloaded twice.
      if (order_keys_.insert(line).second) preload_order_.push_back(std::move(line));
    }
  }
  // A cache stopped before it opened starts no thread nobody would join.
  if (preload_order_.empty() || settings_.preload_threads < 1 || stopped_.load()) return;
  const int64_t n = std::min(settings_.preload_threads, kMaxPreloadThreads);
  logf(LogLevel::info, kShaderCacheTag, "shader preload: %zu shaders from %s on %lld threads", preload_order_.size(),
       order_path_.c_str(), static_cast<long long>(n));
  preload_start_ms_ = steady_ms();
  // The full count is stored before any thread exists. If workers counted themselves in, an early
  // one could finish and bring the count to zero while others were still to start.
  preload_running_.store(static_cast<int32_t>(n));
  if (pack_file_ && !pack_index_.empty()) pack_read_thread_ = std::thread([this] { pack_prefetch(); });
  if (settings_.pack) {
    // Counts the listed keys that the current pack lacks; without a pack index that is the whole
    // list, and the writer starts.
    const auto missing = static_cast<size_t>(std::count_if(
        preload_order_.begin(), preload_order_.end(), [this](const std::string& k) { return !pack_index_.count(k); }));
    if (pack::writer_starts(missing, preload_order_.size()))
      pack_write_thread_ = std::thread([this, missing] { pack_build(missing); });
  }
  for (int64_t i = 0; i < n; ++i) preload_workers_.emplace_back([this] { preload_worker(); });
}

// Takes keys in list order until the list ends or a stop is requested. preload_mutex_ is held only
// to pick a key and to store its result, so reading and reflecting run in parallel.
void shader_cache::ShaderCache::preload_worker() {
  // A destructor does the sign-off so that each way out of the worker counts it down exactly once.
  struct Leave {
    ShaderCache& cache;
    ~Leave() {
      // fetch_sub returns the value before the subtraction, so only the last worker to leave sees
      // 1 and logs the totals.
      if (cache.preload_running_.fetch_sub(1) == 1) {
        const ReadCounts reads = cache.read_counts();
        logf(LogLevel::info, kShaderCacheTag,
             "shader preload: done after %.1f s (%llu .spv reads from preload.pack, %llu from the shader archive, "
             "%llu from separate files so far)",
             (steady_ms() - cache.preload_start_ms_) / 1000.0, static_cast<unsigned long long>(reads.pack),
             static_cast<unsigned long long>(reads.archive), static_cast<unsigned long long>(reads.file));
      }
      // The pack writer waits for the last worker.
      { std::lock_guard hold(cache.preload_mutex_); }
      // The counter changes outside the mutex. Taking the mutex briefly before this call means
      // that a waiter which had just tested the old count is already asleep and gets the wake-up.
      cache.preload_cv_.notify_all();
    }
  } leave{*this};

  const size_t count = preload_order_.size();
  for (;;) {
    std::string key;
    {
      std::unique_lock lock(preload_mutex_);
      // Workers pause while the held shaders fill the budget, and take_preloaded wakes them when
      // it frees some. The budget is tested before a shader is read, so the total can pass it by
      // the shaders then in progress. The end of the list also ends the wait, otherwise a worker
      // paused on a full budget could not leave.
      preload_cv_.wait(lock, [&] {
        return preload_stop_ || preloaded_bytes_ < settings_.preload_budget || preload_next_ >= count;
      });
      if (preload_stop_ || preload_next_ >= count) return;
      key = preload_order_[preload_next_++];
      // Advancing the index and marking the key in flight happen under one lock, so take_preloaded
      // cannot find a key that was picked but is neither in flight nor held.
      preload_in_flight_.insert(key);
    }
    std::unique_ptr<Preloaded> done;
    try {
      if (settings_.before_preload) settings_.before_preload(key);
      done = preload_one(key);
    } catch (...) {
      // The key is left to the game's own lookup; its waiters must wake.
    }
    {
      std::lock_guard hold(preload_mutex_);
      // The in-flight mark goes in the same locked step that stores the result; a waiter that sees
      // it gone finds the shader, or knows that preloading gave none.
      preload_in_flight_.erase(key);
      if (done) {
        // The size is read before the move below empties `done`, and it is added only if the entry
        // was really inserted.
        const uint64_t bytes = done->words.size() * 4;
        if (preloaded_.try_emplace(key, std::move(done)).second) preloaded_bytes_ += bytes;
      }
    }
    preload_cv_.notify_all();
  }
}

// Reads and reflects one shader without holding cache_mutex_ during the slow parts. Null means
// that the cache already knows the key or that its file or resources record cannot be used; the
// worker then stores nothing.
std::unique_ptr<shader_cache::ShaderCache::Preloaded> shader_cache::ShaderCache::preload_one(const std::string& key) {
  static const uint16_t zone = ft::zone_id("shader.preload");
  ft::Scope scope(zone);
  {
    std::lock_guard hold(cache_mutex_);
    if (infos_.count(key)) return nullptr;
  }
  // Reused: a worker reads thousands of shaders.
  thread_local std::string bytes;
  if (!read_spv(key, bytes) || !usable_spirv(bytes)) return nullptr;
  auto p = std::make_unique<Preloaded>();
  p->words = to_words(bytes);
  if (!reflect_spirv(p->words.data(), p->words.size(), p->reflection)) return nullptr;
  std::optional<std::string> resources;
  {
    std::lock_guard hold(cache_mutex_);
    // The game may have looked the key up itself during the read and reflection, so the first
    // check is repeated before more work is spent.
    if (infos_.count(key)) return nullptr;
    resources = resources_locked(key);
  }
  if (resources) {
    std::vector<HarnessResource> items;
    if (!parse_harness_resources(*resources, items) || !apply_harness(p->reflection, items)) return nullptr;
  }
  return p;
}

// Hands a preloaded shader over to the caller, waiting if a worker is just preparing it, which
// avoids doing the same work twice. The entry leaves the map, so a second call for the key returns
// null unless it was stored again.
std::unique_ptr<shader_cache::ShaderCache::Preloaded> shader_cache::ShaderCache::take_preloaded(const std::string& key) {
  std::unique_ptr<Preloaded> taken;
  {
    std::unique_lock lock(preload_mutex_);
    if (!preload_stop_ && preload_in_flight_.count(key)) {
      ++preload_waiting_;
      preload_cv_.wait(lock, [&] { return preload_stop_ || !preload_in_flight_.count(key); });
      --preload_waiting_;
    }
    const auto it = preloaded_.find(key);
    if (it == preloaded_.end()) return nullptr;
    taken = std::move(it->second);
    preloaded_.erase(it);
    preloaded_bytes_ -= std::min<uint64_t>(preloaded_bytes_, taken->words.size() * 4);
  }
  // The freed bytes may let workers paused on the budget go on.
  preload_cv_.notify_all();
  return taken;
}

shader_cache::ShaderCache::PreloadState shader_cache::ShaderCache::preload_state() const {
  std::lock_guard hold(preload_mutex_);
  PreloadState s;
  s.listed = preload_order_.size();
  s.taken = preload_next_;
  s.in_flight = preload_in_flight_.size();
  s.held = preloaded_.size();
  s.held_bytes = preloaded_bytes_;
  s.waiting = preload_waiting_;
  s.running = preload_running_.load();
  return s;
}

// Queues a key the first time it is seen and moves the pending lines into `batch` once there are
// enough; otherwise `batch` is left alone. It does no file access itself: flush_order writes the
// batch under its own order_mutex_.
void shader_cache::ShaderCache::note_order_locked(const std::string& key, std::string& batch) {
  if (order_path_.empty()) return;
  if (order_keys_.insert(key).second) {
    order_pending_ += key;
    order_pending_ += '\n';
  }
  // Once stopped nobody writes a tail: every new line goes out at once.
  if (order_pending_.size() >= kOrderBatchBytes || stopped_.load()) batch.swap(order_pending_);
}

void shader_cache::ShaderCache::flush_order(const std::string& batch) {
  if (batch.empty()) return;
  std::lock_guard hold(order_mutex_);
  // Append mode keeps the earlier lines. If the file cannot be opened the batch is dropped, and
  // its keys stay in order_keys_, so this run does not queue them again.
  std::FILE* f = _wfopen(order_path_.c_str(), L"ab");
  if (!f) return;
  std::fwrite(batch.data(), 1, batch.size(), f);
  std::fclose(f);
}

void shader_cache::ShaderCache::rescan_worker(int64_t period_ms) {
  log_set_thread_name("nvn-shader-rescan");
  std::unique_lock lock(rescan_mutex_);
  while (!rescan_stop_) {
    // The deadline is computed anew after each pass, so a slow rescan delays the next one instead
    // of causing a burst.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms);
    if (rescan_cv_.wait_until(lock, until, [this] { return rescan_stop_; })) return;
    // The mutex is released during the pass so that a stop request need not wait for file access
    // to set rescan_stop_.
    lock.unlock();
    rescan();
    lock.lock();
  }
}

// Picks up rows appended to results.tsv since the last pass. results_text_ mirrors the file from
// its first byte, so its length is also the file position where new data begins. The file is read
// without cache_mutex_, and the result is merged under it. Returns how many remembered misses now
// have a row.
size_t shader_cache::ShaderCache::rescan() {
  uint64_t known;
  bool unusable;
  {
    std::lock_guard hold(cache_mutex_);
    if (!opened_) return 0;
    known = results_text_.size();
    unusable = table_unusable_;
  }
  const std::string path = dir_path_ + "/results.tsv";
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!GetFileAttributesExA(path.c_str(), 0, &attributes)) return 0;
  const uint64_t size = (uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
  if (size <= known) return 0;
  std::string text;
  if (std::FILE* f = _wfopen(path.c_str(), L"rb")) {
    if (::fseeko(f, static_cast<off_t>(known), SEEK_SET) == 0) {
      char buffer[65536];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    }
    std::fclose(f);
  }
  // An unfinished last line waits for a later pass.
  const size_t last = text.rfind('\n');
  if (last == std::string::npos) return 0;
  // Only whole lines join results_text_. If "a\nb" was appended, two bytes are kept and the next
  // pass reads from "b" again.
  text.resize(last + 1);

  // A table that was empty at open takes its first line as its header.
  std::string_view body = text;
  uint64_t body_base = known;
  std::optional<int32_t> late_column;
  if (known == 0 && !unusable) {
    const size_t header_end = text.find('\n');
    late_column = resources_column_of(std::string_view(text).substr(0, header_end));
    body.remove_prefix(header_end + 1);
    // Row offsets count from the start of results_text_, so the header's length and its line break
    // have to be included.
    body_base = header_end + 1;
    unusable = *late_column < 0;
  }
  std::vector<RowRef> rows;
  if (!unusable) rows = index_rows(body, body_base);
  archive_note_rows(rows);

  size_t removed = 0;
  {
    std::lock_guard hold(cache_mutex_);
    // If the text grew in the meantime, this data no longer belongs at its end, and appending it
    // would shift the recorded row offsets.
    if (results_text_.size() != known) return 0;
    results_text_ += text;
    if (late_column) {
      resources_column_ = *late_column;
      table_unusable_ = *late_column < 0;
    }
    for (RowRef& row : rows) {
      if (pack_index_.count(row.key)) {
        // archive_mutex_ is taken inside cache_mutex_ here; code that needs both must keep this
        // order or risk a deadlock.
        std::lock_guard stale(archive_mutex_);
        pack_stale_.insert(row.key);
      }
      // A later row for the same key replaces the earlier one.
      rows_[row.key] = Row{row.offset, row.length};
    }
    for (auto it = infos_.begin(); it != infos_.end();) {
      // A null entry in infos_ is a remembered miss. Dropping it once a row exists lets the next
      // lookup try again; loaded shaders stay untouched.
      if (!it->second && rows_.count(it->first)) {
        it = infos_.erase(it);
        --missing_count_;
        ++removed;
      } else {
        ++it;
      }
    }
    for (auto it = stubs_.begin(); it != stubs_.end();) {
      it = !it->second.info && rows_.count(it->first) ? stubs_.erase(it) : std::next(it);
    }
  }
  if (late_column && *late_column < 0)
    logf(LogLevel::warning, kShaderCacheTag, "shader cache %s: results.tsv has no resources column", dir_path_.c_str());
  if (removed > 0) {
    missing_epoch.fetch_add(1);
    logf(LogLevel::info, kShaderCacheTag, "shader cache: %zu new record(s), %zu missing shader(s) now translated", rows.size(),
         removed);
  }
  return removed;
}

}  // namespace zolt::nvn::shader_cache
