// Write-watching uploaded texture storage, arming on the render thread or on
// the "nvn-ww-arm" worker, and the per-submission poll of written pages.
#include "nvn/texture/tex_ww.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/hitch.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "core/split.h"
#include "kernel/mem.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/pool_tex.h"
#include "nvn/texture/keys.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::texture {
namespace {

namespace ww = mem::ww;
constexpr const char* kTexWwTag = "nvn.tex";

// Split-statistics slots of the setup line.
constexpr int kSplitPolls = 25;
constexpr int kSplitEmptyPolls = 26;
constexpr int kSplitPages = 27;
constexpr int kSplitWordsRead = 31;

// Test stand-ins: the Wine probe and a hook before each asynchronous arm.
bool (*g_wine_probe)() = nullptr;
void (*g_before_async_arm)(gpu::Texture*) = nullptr;

// The process's write-watch region over the guest heap, made once on the
// render thread before it queues any arm; the arm worker reads it as well.
bool g_region_made = false;
ww::Region* g_region = nullptr;

// Gauges the arm worker counts.
std::atomic<uint64_t> g_arms_async{0};
std::atomic<uint64_t> g_rewritten{0};

struct ArmJob {
  gpu::Texture* texture = nullptr;  // holds a reference
  uint64_t first_page = 0;
  uint64_t page_count = 0;
  uint64_t hash = 0;
  uint64_t sequence = 0;
};

struct ArmQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<ArmJob> fifo;
  // Maps each texture to the sequence number of its newest queued job. A job whose number no
  // longer matches has been superseded, so old entries need not be searched for in the fifo.
  std::unordered_map<gpu::Texture*, uint64_t> latest;
  uint64_t last_sequence = 0;
  // Counts jobs taken off the fifo but not finished. The fifo is already empty while the last job
  // still runs, so idleness needs both tests.
  uint32_t running = 0;
  bool started = false;
  ArmQueue() { latest.max_load_factor(1.0f); }
};

ArmQueue& queue() {
  static ArmQueue* q = new ArmQueue;  // the worker outlives every static
  return *q;
}

// The bool exists only so that its initializer runs and registers both counters.
[[maybe_unused]] const bool g_counters_registered = [] {
  hitch_add_counter("tex_arms_async", [] { return g_arms_async.load(std::memory_order_relaxed); });
  hitch_add_counter("tex_rewritten_before_arm", [] { return g_rewritten.load(std::memory_order_relaxed); });
  return true;
}();

// tex_ww() is tested last because its first call reads the setting and creates the region; a
// texture that fails an earlier test causes neither.
bool wanted(gpu::Texture* t, bool gpu_written) {
  return t && t->pool_condition && t->storage && t->storage_size && !gpu_written && tex_ww();
}

// False when the storage starts below the watched range.
bool page_range(const gpu::Texture* t, uint64_t& first, uint64_t& count) {
  const uint64_t base = ww::region_base(g_region);
  const uint64_t host = reinterpret_cast<uint64_t>(t->storage);
  if (host < base) return false;
  const uint64_t d = host - base;
  first = d / ww::kPage;
  // Counts from the last byte, not from the size alone, since the storage need not start on a page
  // boundary. With d = 100 and a size of exactly kPage, the last byte lies in page 1, so first is
  // 0 and count is 2. The size must not be zero, which wanted() ensures.
  count = (d + t->storage_size - 1) / ww::kPage - first + 1;
  return true;
}

void arm_worker() {
  log_set_thread_name("nvn-ww-arm");
  ArmQueue& q = queue();
  std::unique_lock lock(q.mu);
  for (;;) {
    q.cv.wait(lock, [&] { return !q.fifo.empty(); });
    ArmJob job = q.fifo.front();
    q.fifo.pop_front();
    auto it = q.latest.find(job.texture);
    // A superseded job only gives back its reference. If a texture was queued as 4 and again as 7,
    // job 4 finds 7 here and is dropped, and job 7 does the arming.
    if (it == q.latest.end() || it->second != job.sequence) {
      job.texture->release();
      if (q.fifo.empty() && !q.running) q.idle_cv.notify_all();
      continue;
    }
    ++q.running;
    lock.unlock();
    // Must be called with the mutex unlocked, and returns with it locked, as the wait at the top
    // of the loop needs. The reference is dropped before running falls, so an idle queue holds no
    // texture.
    auto finish = [&] {
      g_arms_async.fetch_add(1, std::memory_order_relaxed);
      job.texture->release();
      lock.lock();
      --q.running;
      if (q.fifo.empty() && !q.running) q.idle_cv.notify_all();
    };
    // A finalized texture is not armed. Its map entry goes only if it is still this job's, since a
    // newer job may have replaced the number.
    if (job.texture->finalized.load(std::memory_order_acquire)) {
      lock.lock();
      auto at = q.latest.find(job.texture);
      if (at != q.latest.end() && at->second == job.sequence) q.latest.erase(at);
      lock.unlock();
      finish();
      continue;
    }
    if (g_before_async_arm) g_before_async_arm(job.texture);
    {
      std::lock_guard hold(gpu::tex_arm_import_mutex());
      ww::arm(g_region, job.first_page, job.page_count);
    }
    uint64_t now_hash = 0;
    // The hash is taken after arming. A store made before the pages were watched shows up as a
    // different hash, and a later one is caught by the watch; hashing first would leave a gap
    // between the two.
    const bool hashed = texprep::hash_storage(*job.texture, now_hash);
    bool current = false;
    lock.lock();
    auto at = q.latest.find(job.texture);
    // If a newer job was queued during the hash, its entry stays and this job reports nothing: the
    // newer one makes its own comparison.
    if (at != q.latest.end() && at->second == job.sequence) {
      q.latest.erase(at);
      current = true;
    }
    lock.unlock();
    // Storage that could not be hashed is treated as changed, which costs at most an extra upload
    // instead of leaving old content in use.
    if (current && (!hashed || now_hash != job.hash)) {
      g_rewritten.fetch_add(1, std::memory_order_relaxed);
      textures_cpu_wrote(job.texture->storage, job.texture->storage_size);
    }
    finish();
  }
}

}  // namespace

// g_region_made, not the pointer, marks the work as done, so a null result is kept too: the
// setting and the heap are not looked at again until the test reset.
ww::Region* tex_ww() {
  if (g_region_made) return g_region;
  g_region_made = true;
  const std::string text = setting(keys::kNvnTexWriteWatch);
  bool on = false;
  const char* why = "";
  if (text == "auto") {
    const bool wine = g_wine_probe ? g_wine_probe() : host_is_wine();
    on = !wine;
    why = wine ? ", Wine" : ", not Wine";
  } else {
    on = text == "on" || text == "true" || text == "1";
  }
  logf(LogLevel::info, kTexWwTag, "tex_write_watch %s (%s%s)", on ? "on" : "off", text.c_str(), why);
  if (on && mem::heap_exists()) g_region = ww::region_create(mem::kHeapBase, mem::heap_reserved());
  return g_region;
}

// The setting is read on the first call and then holds for the life of the process.
bool tex_ww_async_on() {
  static const bool on = setting(keys::kNvnTexWwAsync);
  return on;
}

bool tex_ww_wanted(gpu::Texture* t, bool gpu_written) { return wanted(t, gpu_written); }

void tex_ww_arm(gpu::Texture* t, bool gpu_written) {
  if (!wanted(t, gpu_written)) return;
  uint64_t first = 0, count = 0;
  if (page_range(t, first, count)) ww::arm(g_region, first, count);
}

void tex_ww_arm_later(gpu::Texture* t, TexGpu* g, bool hash_taken, uint64_t hash) {
  if (!wanted(t, g && g->gpu_written)) return;
  uint64_t first = 0, count = 0;
  if (!page_range(t, first, count)) return;
  // Without a hash the worker could not tell whether the storage changed before it was armed, so
  // the pages are armed here, before returning.
  if (!hash_taken) {
    ww::arm(g_region, first, count);
    return;
  }
  ArmQueue& q = queue();
  std::lock_guard lock(q.mu);
  // Started by the first queued job. The flag is tested under the mutex, so there is one worker at
  // most.
  if (!q.started) {
    q.started = true;
    std::thread(arm_worker).detach();
  }
  // Keeps the texture alive until the worker has handled the job; the worker releases it on each
  // of its paths.
  t->retain();
  const uint64_t sequence = ++q.last_sequence;
  q.latest[t] = sequence;
  q.fifo.push_back(ArmJob{t, first, count, hash, sequence});
  q.cv.notify_one();
}

void tex_poll_cpu_writes() {
  std::vector<uint64_t>& written = render_state().written;
  (void)gpu::setup_coalesce_on();
  // Tests the pointer instead of calling tex_ww(), so polling never creates the region.
  if (!g_region) return;
  written.clear();
  const bool split = ft::split_on();
  const ww::TakeStats before = split ? ww::take_stats() : ww::TakeStats{};
  ww::take_written(g_region, written);
  if (split) {
    const ww::TakeStats after = ww::take_stats();
    ++ft::g_split_cnt[kSplitPolls];
    if (written.empty()) ++ft::g_split_cnt[kSplitEmptyPolls];
    ft::g_split_cnt[kSplitPages] += written.size();
    ft::g_split_cnt[kSplitWordsRead] += after.words_scanned - before.words_scanned;
  }
  if (written.empty()) return;
  // The kernel hands pages over in order; sorting is only for when it does not.
  if (!std::is_sorted(written.begin(), written.end())) std::sort(written.begin(), written.end());
  const uint64_t base = ww::region_base(g_region);
  size_t i = 0;
  // Joins neighbouring pages into one report and tolerates duplicates. Pages 3, 4, 4, 5, 9 give
  // one call for three pages from page 3 and one call for page 9.
  while (i < written.size()) {
    const uint64_t a = written[i];
    uint64_t b = a;
    size_t j = i + 1;
    while (j < written.size() && (written[j] == b || written[j] == b + 1)) b = written[j++];
    textures_cpu_wrote(reinterpret_cast<const void*>(base + a * ww::kPage), (b - a + 1) * ww::kPage);
    i = j;
  }
}

namespace detail {
void set_wine_probe(bool (*probe)()) { g_wine_probe = probe; }
void set_before_async_arm(void (*hook)(gpu::Texture*)) { g_before_async_arm = hook; }
bool wait_arms_idle(std::chrono::milliseconds timeout) {
  ArmQueue& q = queue();
  std::unique_lock lock(q.mu);
  return q.idle_cv.wait_for(lock, timeout, [&] { return q.fifo.empty() && !q.running; });
}
// Call this with the arm worker idle: the worker reads g_region without taking the queue's mutex.
void reset_tex_ww_for_tests() {
  if (g_region) ww::region_destroy(g_region);
  g_region = nullptr;
  g_region_made = false;
}
uint64_t arms_async() { return g_arms_async.load(std::memory_order_relaxed); }
uint64_t rewritten_before_arm() { return g_rewritten.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace zolt::nvn::texture
