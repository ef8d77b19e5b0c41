// Preparing ASTC and BCn textures on worker threads ahead of their upload:
// binds, large registrations and settled flushes start jobs; the render
// thread takes finished results (or the work back) when it uploads.
#include "nvn/texture/texprep_bg.h"
#include "core/atomic_ref.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/keys.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture_registry.h"
#include "win/exception.h"
#include "win/object.h"
#include "win/thread.h"

namespace zolt::nvn::texture::texprep {
namespace {

constexpr const char* kTexprepBgTag = "nvn.texprep";
constexpr uint64_t kMiB = 1ull << 20;
// Both bounds keep sizes in check: eligible refuses guest storage above this one (exactly 256 MiB
// still passes), while kEstimateCap limits what one job can reserve from the budget after the ASTC
// expansion in schedule_locked.
constexpr uint64_t kMaxStorage = 0x10000000;  // 256 MiB
constexpr uint64_t kEstimateCap = 1ull << 30;
// A flushed texture must stay quiet for 40 ms before it becomes a job. Flushes at 0, 10 and 30 ms
// move the deadline to 40, 50 and then 70 ms, so one job runs at about 70 ms instead of three.
constexpr uint64_t kSettleNs = 40'000'000;
constexpr uint64_t kStatsNs = 9'999'999'999ull;
// Set on top of a generation wherever one is stored as "seen" or "provisional". It keeps
// generation 0 (stored as 0x80000000) distinct from a plain 0, which mark_locked returns for no
// mark.
constexpr uint32_t kMarkBit = 0x80000000u;
constexpr uint8_t kUploadedBit = 1, kBoundBit = 4;

// The usual path is kWaiting, kQueued, kRunning, kDone, and a bind skips kWaiting. kIdle is a
// passing state under the mutex: an entry left in it is either moved on or erased before the code
// that put it there is through with it.
enum EntryState : int { kIdle = 0, kWaiting = 1, kQueued = 2, kRunning = 3, kDone = 4 };

// The texture's words that this module keeps: the flush generation, the
// prepared/bound flags and the generation on_bound last looked at.
uint32_t gen_of(const gpu::Texture* t) {
  return static_cast<uint32_t>(tex::flush_generation(t));
}
zolt::AtomicRef<uint8_t> flags_of(gpu::Texture* t) { return zolt::AtomicRef<uint8_t>(t->pipe_flag); }
zolt::AtomicRef<uint32_t> sched_of(gpu::Texture* t) { return zolt::AtomicRef<uint32_t>(t->pipe_state); }

// One texture's place in the pipeline, found by its address in State::entries. Its reference keeps
// the texture alive, which is why State::waiting can hold plain pointers.
struct Entry {
  int state = kIdle;
  uint64_t deadline_ns = 0;
  gpu::Ref<gpu::Texture> texture;
  // Generation read when the job started. A flush after that makes it differ from gen_of, and
  // finish_job and take then refuse the result.
  uint32_t gen = 0;
  uint64_t hash = 0;
  // Ties the entry to one queued job, and orders finished results by age for eviction.
  uint64_t seq = 0;
  // Set when a flush or bind arrives while the job runs; finish_job then starts over once the job
  // has ended.
  bool redo = false;
  bool transcoding = false;
  // This entry's share of State::held: the estimate while queued or running, the real result size
  // once done. Change the two together, or the budget drifts.
  uint64_t bytes = 0;
  // With a staging buffer present the pixel bytes live in that buffer and result->data is empty;
  // format and levels still come from here.
  std::unique_ptr<PreparedTexture> result;
  gfx::Buffer staging{};
  gfx::Device* staging_device = nullptr;  // the device that made `staging`
};

// The job carries its own reference, because take can erase the entry, and the entry's reference
// with it, while the job is still in the queue.
struct Job {
  gpu::Ref<gpu::Texture> texture;
  uint64_t seq = 0;
};

// The image holds a provisional version of a generation; the id tells a
// texture from a later one at the same address.
struct Mark {
  uint32_t id = 0;
  uint32_t mark = 0;
};

// Everything but the atomics is guarded by `mu` once the workers run. work_cv wakes workers for
// new jobs and deadlines; result_cv tells waiters that a job ended, staging_busy fell or a worker
// left.
struct State {
  std::mutex mu;
  std::condition_variable work_cv, result_cv;
  std::unordered_map<gpu::Texture*, Entry> entries;
  std::deque<Job> queue;
  std::deque<gpu::Texture*> waiting;
  std::unordered_map<gpu::Texture*, Mark> marks;
  uint64_t last_seq = 0, held = 0;
  uint64_t budget = 0, min_size = 0, early_size = 0, stage_threshold = 0;
  bool verify = false;
  std::atomic<bool> staging_off{false};
  // Staging stays off for the device it was released for.
  const gfx::Device* released_device = nullptr;
  VkDevice released_vk = VK_NULL_HANDLE;
  bool released = false;
  uint32_t staging_busy = 0;  // workers between making a staging buffer and handing it over
  TexCaps caps;
  std::atomic<bool> caps_filled{false};
  uint64_t scheduled = 0, used = 0, waited = 0, stale = 0, taken_back = 0, no_job = 0, failed = 0, crashed = 0,
           over_budget = 0, evicted = 0, compared = 0, differed = 0;
  uint64_t last_stats_ns = 0;
  int32_t workers = 0;
  int32_t live = 0;
  bool quit = false;
  std::vector<uint64_t> gauge_ids;
};

// The process's background preparation workers and their state.
std::mutex g_init_mu;
// -1 before init_once has run, 0 when the setting turns the module off, 1 when the workers are
// running.
std::atomic<int> g_enable{-1};
std::atomic<State*> g_state{nullptr};

// Gauges the workers count, which the hitch report reads.
std::atomic<uint64_t> g_transcodes{0}, g_standins{0};
GaugeCounter g_staged_total("nvn.texprep.staged_bytes_total");
[[maybe_unused]] const bool g_hitch_registered = [] {
  hitch_add_counter("texprep_transcodes", [] { return g_transcodes.load(std::memory_order_relaxed); });
  hitch_add_counter("texture_standins", [] { return g_standins.load(std::memory_order_relaxed); });
  hitch_add_counter("texprep_staged_kb",
                    [] { return static_cast<uint64_t>(std::max<int64_t>(0, g_staged_total.get())) / 1024; });
  return true;
}();

// Test stand-ins and hooks, read by the workers.
std::atomic<uint32_t (*)()> g_hw_threads{nullptr};
std::atomic<detail::PrepareFn> g_prepare{nullptr};
std::atomic<void (*)(gpu::Texture*)> g_after_staged{nullptr};
std::atomic<void (*)(const char*, const gfx::Buffer&)> g_buffer_watch{nullptr};
// Longest time take and peek_entry_format block on a running job, 5 seconds unless a test changes
// it.
std::atomic<uint64_t> g_wait_limit_ns{5'000'000'000ull};

void watch(const char* what, const gfx::Buffer& b) {
  if (auto fn = g_buffer_watch.load(std::memory_order_acquire)) fn(what, b);
}

using Drops = std::vector<gpu::Ref<gpu::Texture>>;

uint64_t now_ns() { return ft::now_ns(); }

bool is_on() { return g_enable.load(std::memory_order_acquire) == 1; }

gfx::Device* current_device() {
  gpu::Gpu* g = gpu::gpu_if();
  return g ? g->device : nullptr;
}

// Decides whether background work is worth doing at all. The storage must be reachable directly or
// through a held pool, the format ASTC or BCn, and the size between min_size and kMaxStorage, both
// included. It reads no guarded state, so it is called without the mutex.
bool eligible(const State& s, gpu::Texture* t) {
  const gpu::FormatInfo* f = t->format;
  if (t->finalized.load(std::memory_order_acquire) || !f || (t->info.flags & 0x1)) return false;
  if (!t->storage && !t->held_pool) return false;
  if (!f->astc && !f->bc) return false;
  return t->info.samples <= 1 && f->aspect == 0 && t->storage_size <= kMaxStorage && t->storage_size >= s.min_size;
}

// An explicit setting of 1 or more wins, capped at 64. Otherwise a third of the processors, at
// most 8: 16 give 5 workers, 32 give 8. With 5 or fewer, or with 0 for an unknown count, the
// answer is 2.
int32_t worker_count(uint32_t hardware, int64_t setting) {
  if (setting >= 1) return static_cast<int32_t>(std::min<int64_t>(setting, 64));
  return hardware > 5 ? static_cast<int32_t>(std::min<uint32_t>(8, hardware / 3)) : 2;
}

// The workers' caps come from the device before any job is scheduled, so
// no job transcodes on every core at normal priority.
void fill_caps(State& s) {
  // Must be called without s.mu held, because it takes that mutex itself below. Without a device
  // yet nothing is stored, and the next call tries again.
  if (s.caps_filled.load(std::memory_order_acquire)) return;
  static std::mutex caps_mu;
  std::lock_guard hold(caps_mu);
  if (s.caps_filled.load(std::memory_order_acquire)) return;
  gfx::Device* d = current_device();
  if (!d) return;
  TexCaps c;
  c.bcn = d->bc;
  c.astc = d->astc_ldr;
  c.bc7_ok = true;
  c.image_format = 0;
  // The first pass of a job looks in the cache and does no transcoding; run_job turns this off for
  // its second pass and sets encode_threads to 1 there.
  c.cache_only = true;
  c.upgrade_ok = true;
  c.encode_threads = 0;
  c.provisional = false;
  {
    std::lock_guard hold_state(s.mu);
    s.caps = c;
  }
  s.caps_filled.store(true, std::memory_order_release);
}

void destroy_staging(Entry& e) {
  if (!e.staging.buffer) return;
  watch("destroy", e.staging);
  if (e.staging_device) e.staging_device->destroy_buffer(e.staging);
  e.staging = {};
  e.staging_device = nullptr;
}

// Gives back the budget share and frees the data, whichever side holds it. Zeroing `bytes` makes a
// second call harmless, and the min keeps the unsigned `held` from wrapping below zero.
void drop_result(State& s, Entry& e) {
  s.held -= std::min(s.held, e.bytes);
  e.bytes = 0;
  e.result.reset();
  destroy_staging(e);
}

void erase_entry(State& s, std::unordered_map<gpu::Texture*, Entry>::iterator it, Drops& drops) {
  if (it->second.texture) drops.push_back(std::move(it->second.texture));
  s.entries.erase(it);
}

void remove_waiting(State& s, gpu::Texture* t) {
  auto it = std::find(s.waiting.begin(), s.waiting.end(), t);
  if (it != s.waiting.end()) s.waiting.erase(it);
}

// The id check rejects a mark left by an earlier texture at the same address, since marks hold no
// reference that would keep the address from being reused.
uint32_t mark_locked(const State& s, const gpu::Texture* t) {
  auto it = s.marks.find(const_cast<gpu::Texture*>(t));
  return it != s.marks.end() && it->second.id == t->id ? it->second.mark : 0;
}

// Puts a flushed texture on the waiting list or postpones it there. Needs s.mu held.
void settle_locked(State& s, gpu::Texture* t) {
  Entry& e = s.entries[t];
  const uint64_t now = now_ns();
  switch (e.state) {
    case kWaiting:
      // No wake-up is needed: a worker sleeping until the old deadline finds the later one and
      // goes back to sleep.
      e.deadline_ns = now + kSettleNs;
      return;
    case kQueued:
      // A queued job has read nothing yet. It takes the generation and the bytes when it starts,
      // so it already covers this flush.
      return;
    case kRunning:
      e.redo = true;
      return;
    case kDone:
      drop_result(s, e);
      e.state = kIdle;
      break;
    default:
      break;
  }
  if (!e.texture) e.texture = gpu::Ref<gpu::Texture>::share(t);
  e.state = kWaiting;
  e.deadline_ns = now + kSettleNs;
  s.waiting.push_back(t);
  s.work_cv.notify_all();
}

// Replaces whatever the entry held with a fresh queued job, after making room in the budget. Needs
// s.mu held. The reference `e` survives the evictions below, because unordered_map erasure leaves
// other elements in place and this entry is no longer kDone.
void schedule_locked(State& s, gpu::Texture* t, Drops& drops) {
  auto it = s.entries.try_emplace(t).first;
  Entry& e = it->second;
  switch (e.state) {
    case kWaiting:
      remove_waiting(s, t);
      e.state = kIdle;
      break;
    case kQueued:
      return;
    case kRunning:
      e.redo = true;
      return;
    case kDone:
      drop_result(s, e);
      e.state = kIdle;
      break;
    default:
      break;
  }
  uint64_t estimate = std::min(t->storage_size, kEstimateCap);
  const gpu::FormatInfo* f = t->format;
  // A 16-byte ASTC block becomes block_w * block_h pixels of 4 bytes, a growth of w * h / 4. For
  // 6x6 blocks 1 MiB of storage is reserved as 9 MiB, for 4x4 as 4 MiB. The smaller caps and the
  // two min calls bound the reservation at 1 GiB.
  if (f && f->astc && !s.caps.astc && astc_quality() == kAstcUncompressed)
    estimate = std::min(estimate * f->block_w * f->block_h / 4, kEstimateCap);
  // Finished results nobody has taken go first, lowest seq first. Queued and running entries are
  // left alone, since their share is still needed.
  while (s.held + estimate > s.budget) {
    auto oldest = s.entries.end();
    for (auto o = s.entries.begin(); o != s.entries.end(); ++o)
      if (o->second.state == kDone && (oldest == s.entries.end() || o->second.seq < oldest->second.seq)) oldest = o;
    if (oldest == s.entries.end()) break;
    drop_result(s, oldest->second);
    erase_entry(s, oldest, drops);
    ++s.evicted;
  }
  // Still no room: the texture gets no job, and a later take counts it under no_job and leaves the
  // work to its caller.
  if (s.held + estimate > s.budget) {
    ++s.over_budget;
    erase_entry(s, s.entries.find(t), drops);
    return;
  }
  if (!e.texture) e.texture = gpu::Ref<gpu::Texture>::share(t);
  e.state = kQueued;
  e.seq = ++s.last_seq;
  e.bytes = estimate;
  // Reserving now, not when the job ends, keeps many queued jobs from overrunning the budget
  // together. finish_job swaps the estimate for the real size.
  s.held += estimate;
  s.queue.push_back({gpu::Ref<gpu::Texture>::share(t), e.seq});
  ++s.scheduled;
  s.work_cv.notify_one();
}

// Directly mapped storage goes to hash_storage; pool memory is read inside an SEH frame, where a
// fault jumps back to sigsetjmp and the call returns false. Kept out of line so that the jump
// cannot disturb a caller's locals.
__attribute__((noinline)) bool hash_guarded(gpu::Texture* t, uint64_t& out) {
  if (t->storage) return hash_storage(*t, out);
  if (!t->held_pool) return false;
  zwin::SehFrame frame;
  if (sigsetjmp(frame.jmp, 0) != 0) return false;
  return texture_hash_virtual(t, &out);
}

// The tests' stand-in while set, else the real preparation.
bool prepare_or_hook(const gpu::Texture& t, const TexCaps& caps, PreparedTexture& out, bool& crashed) {
  const detail::PrepareFn fn = g_prepare.load(std::memory_order_acquire);
  return texture::prepare_guarded(t, caps, out, crashed, fn ? fn : prepare_texture);
}

uint64_t result_bytes(const PreparedTexture& r) { return r.data.size(); }

struct Outcome {
  bool ok = false;
  bool crashed = false;
  bool staging_counted = false;  // this job holds a place in staging_busy
  uint64_t h1 = 0;
  std::unique_ptr<PreparedTexture> result;
  gfx::Buffer staging{};
  gfx::Device* device = nullptr;
};

// One job outside the mutex: hash, prepare (cache only, then a transcode
// at lowered priority), hash again, stage.
void run_job(State& s, gpu::Texture* t, TexCaps caps, Outcome& o) {
  o.result = std::make_unique<PreparedTexture>();
  if (t->finalized.load(std::memory_order_acquire) || !hash_guarded(t, o.h1)) return;
  static const uint16_t zone = ft::zone_id("tex.prep.job");
  {
    ft::Scope scope(zone, t->id);
    o.ok = prepare_or_hook(*t, caps, *o.result, o.crashed);
    // This exact text separates a cache miss from a real failure, so it has to match the error set
    // for TexCaps::cache_only. A crash or another error ends the job without a transcode.
    if (!o.ok && !o.crashed && o.result->error == "no cache entry" && !t->finalized.load(std::memory_order_acquire)) {
      {
        std::lock_guard hold(s.mu);
        auto it = s.entries.find(t);
        // From here on, take and peek_entry_format calls that look at the entry return at once
        // instead of waiting for a long encode.
        if (it != s.entries.end()) it->second.transcoding = true;
      }
      HANDLE self = GetCurrentThread();
      // The worker goes on to other jobs, so its former priority is put back after the transcode.
      const int before = GetThreadPriority(self);
      SetThreadPriority(self, -1);
      *o.result = PreparedTexture{};
      TexCaps second = caps;
      second.cache_only = false;
      second.encode_threads = 1;
      o.ok = prepare_or_hook(*t, second, *o.result, o.crashed);
      SetThreadPriority(self, before);
      if (o.ok) g_transcodes.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!o.ok) return;
  uint64_t h2 = 0;
  o.ok = hash_guarded(t, h2) && h2 == o.h1;
  if (!o.ok) return;
  const uint64_t size = result_bytes(*o.result);
  // A threshold of 0 turns staging off. Results below it stay in `data`, and so do all results
  // while verifying.
  if (s.stage_threshold == 0 || size < s.stage_threshold || s.verify) return;
  gfx::Device* dev = current_device();
  {
    std::lock_guard hold(s.mu);
    // The off flag is tested and the count raised under one lock. release_staging therefore either
    // sees this worker as busy or has already stopped it here.
    if (!dev || s.staging_off.load(std::memory_order_acquire)) return;
    ++s.staging_busy;
    o.staging_counted = true;
  }
  gfx::Buffer b{};
  if (dev->create_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::MemoryUse::Upload, &b,
                         "nvn staging (prepared)") == VK_SUCCESS &&
      b.mapped) {
    watch("create", b);
    std::memcpy(b.mapped, o.result->data.data(), size);
    dev->flush_buffer(b);
    g_staged_total.add(static_cast<int64_t>(size));
    // Swapping with an empty vector frees the memory at once, where clear() would keep the
    // capacity. The buffer is now the sole copy of the pixels.
    std::vector<uint8_t>().swap(o.result->data);
    o.staging = b;
    o.device = dev;
    if (auto fn = g_after_staged.load(std::memory_order_acquire)) fn(t);
  } else if (b.buffer) {
    dev->destroy_buffer(b);
  }
}

// Runs after a finished job, so an idle module logs nothing, and at most about once in ten
// seconds.
void log_stats_locked(State& s) {
  if (s.scheduled == 0) return;
  const uint64_t now = now_ns();
  if (now - s.last_stats_ns <= kStatsNs) return;
  s.last_stats_ns = now;
  logf(LogLevel::info, kTexprepBgTag,
       "scheduled %llu, used %llu (waited for %llu), stale %llu, taken back by the render thread %llu, no job %llu, "
       "failed %llu, crashed %llu, over budget %llu, evicted %llu, held %.1f MB",
       static_cast<unsigned long long>(s.scheduled), static_cast<unsigned long long>(s.used),
       static_cast<unsigned long long>(s.waited), static_cast<unsigned long long>(s.stale),
       static_cast<unsigned long long>(s.taken_back), static_cast<unsigned long long>(s.no_job),
       static_cast<unsigned long long>(s.failed), static_cast<unsigned long long>(s.crashed),
       static_cast<unsigned long long>(s.over_budget), static_cast<unsigned long long>(s.evicted),
       static_cast<double>(s.held) / 1048576.0);
  if (s.verify)
    logf(LogLevel::info, kTexprepBgTag, "verify: %llu results compared with a fresh preparation, %llu differed",
         static_cast<unsigned long long>(s.compared), static_cast<unsigned long long>(s.differed));
}

// Under the mutex again: the job's result goes into its entry, or the
// entry goes idle (and is scheduled again when asked meanwhile).
void finish_job(State& s, gpu::Texture* t, Outcome& o, Drops& drops) {
  auto it = s.entries.find(t);
  bool moved = false;
  if (it != s.entries.end()) {
    Entry& e = it->second;
    e.transcoding = false;
    s.held -= std::min(s.held, e.bytes);
    e.bytes = 0;
    if (!o.ok) {
      ++(o.crashed ? s.crashed : s.failed);
      e.state = kIdle;
    } else if (gen_of(t) == e.gen && !t->finalized.load(std::memory_order_acquire)) {
      e.hash = o.h1;
      e.bytes = o.staging.buffer ? o.staging.size : result_bytes(*o.result);
      s.held += e.bytes;
      e.result = std::move(o.result);
      e.staging = o.staging;
      e.staging_device = o.device;
      moved = true;
      e.state = kDone;
      if (mark_locked(s, t) == (e.gen | kMarkBit)) t->cpu_written.store(1, std::memory_order_release);
    } else {
      ++s.stale;
      e.state = kIdle;
    }
  }
  // No entry took the buffer over, so it is destroyed here with the device that made it; otherwise
  // it would leak.
  if (!moved && o.staging.buffer) {
    watch("destroy", o.staging);
    o.device->destroy_buffer(o.staging);
  }
  o.staging = {};
  // Lowered after the buffer has been handed over or destroyed, and before the notify, so
  // release_staging wakes to find every such buffer accounted for.
  if (o.staging_counted) --s.staging_busy;
  s.result_cv.notify_all();
  if (it == s.entries.end()) return;
  const bool redo = std::exchange(it->second.redo, false);
  // Erasing comes before the redo, which then begins with a new entry. `t` stays valid because the
  // worker still holds the job's reference.
  if (it->second.state == kIdle) erase_entry(s, it, drops);
  if (redo && !t->finalized.load(std::memory_order_acquire)) {
    // Pool-backed textures settle again first, as they do after a flush; others are queued right
    // away.
    if (t->held_pool)
      settle_locked(s, t);
    else
      schedule_locked(s, t, drops);
  }
  // A finalized texture's result would keep its reference and its share of the budget, so each
  // finished job also sweeps these out. The next iterator is taken before the erase invalidates
  // the current one.
  for (auto d = s.entries.begin(); d != s.entries.end();) {
    if (d->second.state == kDone && d->first->finalized.load(std::memory_order_acquire)) {
      drop_result(s, d->second);
      auto next = std::next(d);
      erase_entry(s, d, drops);
      d = next;
    } else {
      ++d;
    }
  }
}

// Holds s.mu except while running a job, sleeping or releasing references. Each round releases old
// references, turns settled flushes into jobs, then takes one job or sleeps. The waits have no
// predicate, because the loop looks at everything again after a wake-up, spurious or not.
void worker_main(State* sp) {
  log_set_thread_name("nvn-texprep");
  State& s = *sp;
  Drops drops;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!drops.empty()) {
      lock.unlock();
      drops.clear();
      lock.lock();
    }
    // Checked after the relock above and before new work, so a quitting worker finishes its
    // current job but starts no other.
    if (s.quit) break;
    // Settled flushes become jobs.
    bool have_deadline = false;
    uint64_t earliest = 0;
    const uint64_t now = now_ns();
    for (size_t i = 0; i < s.waiting.size();) {
      gpu::Texture* t = s.waiting[i];
      auto it = s.entries.find(t);
      if (it == s.entries.end() || it->second.state != kWaiting) {
        s.waiting.erase(s.waiting.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (it->second.deadline_ns <= now) {
        s.waiting.erase(s.waiting.begin() + static_cast<std::ptrdiff_t>(i));
        // The texture is already off the list; leaving kWaiting in place would make
        // schedule_locked search the list for it again.
        it->second.state = kIdle;
        schedule_locked(s, t, drops);
        continue;
      }
      // Deadlines at or before `now` were handled above, so `earliest - now` cannot wrap. At 100
      // ms with deadlines at 120 and 135 ms the worker sleeps for 20 ms.
      earliest = have_deadline ? std::min(earliest, it->second.deadline_ns) : it->second.deadline_ns;
      have_deadline = true;
      ++i;
    }
    if (s.queue.empty()) {
      // References are let go before sleeping; otherwise they would be kept until the next
      // wake-up.
      if (!drops.empty()) continue;
      if (have_deadline)
        s.work_cv.wait_for(lock, std::chrono::nanoseconds(earliest - now));
      else
        s.work_cv.wait(lock);
      continue;
    }
    Job job = std::move(s.queue.front());
    s.queue.pop_front();
    gpu::Texture* t = job.texture.get();
    auto it = s.entries.find(t);
    // Jobs are not removed from the queue when their entry goes, they just stop matching. If take
    // erases the entry of job 5 and a later bind queues job 7, job 5 is discarded here and job 7
    // runs.
    if (it == s.entries.end() || it->second.seq != job.seq || it->second.state != kQueued) {
      drops.push_back(std::move(job.texture));
      continue;
    }
    it->second.state = kRunning;
    // Read before the first hash, so a flush at any later point shows up as a changed generation
    // in finish_job.
    it->second.gen = gen_of(t);
    const TexCaps caps = s.caps;
    lock.unlock();
    Outcome o;
    run_job(s, t, caps, o);
    lock.lock();
    finish_job(s, t, o, drops);
    log_stats_locked(s);
    drops.push_back(std::move(job.texture));
  }
  --s.live;
  s.result_cv.notify_all();
}

// Creates the state and starts the workers on first use; later calls return at the first check.
// The state is returned even when the module is off, so callers must ask is_on as well.
State* init_once() {
  if (g_enable.load(std::memory_order_acquire) >= 0) return g_state.load(std::memory_order_acquire);
  std::lock_guard hold(g_init_mu);
  if (g_enable.load(std::memory_order_acquire) >= 0) return g_state.load(std::memory_order_acquire);
  auto* s = new State;  // lives for the process: detached workers use it
  s->caps.bcn = true;
  s->caps.bc7_ok = true;
  auto gauge = [s](const char* name, auto read) {
    // Reading a gauge takes s->mu, so gauges must not be read by a thread that already holds it.
    s->gauge_ids.push_back(gauge_register(name, [s, read] {
      std::lock_guard lock(s->mu);
      return static_cast<int64_t>(read(*s));
    }));
  };
  gauge("nvn.texprep.entries", [](State& x) { return x.entries.size(); });
  gauge("nvn.texprep.bytes", [](State& x) { return x.held; });
  gauge("nvn.texprep.queue", [](State& x) { return x.queue.size(); });
  gauge("nvn.texprep.waiting", [](State& x) { return x.waiting.size(); });
  // Stored before g_enable: a thread that sees g_enable at 0 or 1 is then sure to find the state.
  g_state.store(s, std::memory_order_release);
  if (!setting(keys::kNvnTexPrep)) {
    g_enable.store(0, std::memory_order_release);
    logf(LogLevel::info, kTexprepBgTag, "background texture preparation is off");
    return s;
  }
  const int64_t mb = setting(keys::kNvnTexPrepMb);
  auto kib = [](const IntKey& key) { return static_cast<uint64_t>(setting(key)) * 1024; };
  {
    std::lock_guard lock(s->mu);
    s->budget = static_cast<uint64_t>(mb) * kMiB;
    s->min_size = kib(keys::kNvnTexPrepMinKb);
    s->early_size = kib(keys::kNvnTexPrepEarlyKb);
    s->stage_threshold = kib(keys::kNvnTexPrepStageKb);
    s->verify = setting(keys::kNvnTexPrepVerify);
    s->last_stats_ns = now_ns();
    auto hw = g_hw_threads.load(std::memory_order_acquire);
    s->workers = worker_count(hw ? hw() : std::thread::hardware_concurrency(),
                              setting(keys::kNvnTexPrepThreads));
    // Set before the threads start, since each worker subtracts itself on leaving.
    s->live = s->workers;
  }
  for (int32_t i = 0; i < s->workers; ++i) std::thread(worker_main, s).detach();
  g_enable.store(1, std::memory_order_release);
  g_tex_prep_on.store(1, std::memory_order_relaxed);
  logf(LogLevel::info, kTexprepBgTag, "background texture preparation: %d threads, budget %llu MB, textures from %llu KB%s",
       s->workers, static_cast<unsigned long long>(mb), static_cast<unsigned long long>(s->min_size / 1024),
       s->verify ? ", verifying every result" : "");
  return s;
}

// The bytes of `a` are passed apart from it because they may sit in a staging buffer instead of
// a.data. Size 0 skips memcmp, whose pointers could then be null.
bool same_result(const PreparedTexture& a, const uint8_t* a_bytes, uint64_t a_size, const PreparedTexture& b) {
  return a.format == b.format && a.levels.size() == b.levels.size() && a_size == b.data.size() &&
         (a_size == 0 || std::memcmp(a_bytes, b.data.data(), a_size) == 0);
}

}  // namespace

void on_flushed(gpu::Texture* t) {
  // The generation itself is counted by the caller, on every flush.
  if (!t || !t->held_pool || !(flags_of(t).load(std::memory_order_acquire) & kBoundBit)) return;
  State* s = init_once();
  if (!is_on() || !gpu::installed() || !eligible(*s, t)) return;
  fill_caps(*s);
  std::lock_guard hold(s->mu);
  settle_locked(*s, t);
}

void on_registered(gpu::Texture* t) {
  if (!t) return;
  State* s = init_once();
  if (!is_on() || t->storage_size < s->early_size) return;
  on_bound(t);
}

void on_bound(gpu::Texture* t) {
  if (!t) return;
  State* s = init_once();
  if (!is_on()) return;
  if (s->staging_off.load(std::memory_order_acquire)) {
    const gfx::Device* dev = current_device();
    std::lock_guard hold(s->mu);
    // Staging comes back when a different device is in use. The VkDevice handle is compared too,
    // since a new device object may sit at the address of the old one.
    if (!s->released || (dev && (dev != s->released_device || dev->device != s->released_vk)))
      s->staging_off.store(false, std::memory_order_release);
  }
  // Set before the early returns, so later flushes are followed even if this bind starts no job.
  flags_of(t).fetch_or(kBoundBit, std::memory_order_acq_rel);
  if (t->cpu_written.load(std::memory_order_acquire) != 1) return;
  const uint32_t m = gen_of(t) | kMarkBit;
  // The exchange lets one bind per generation through, even with several threads binding at once.
  // A repeated bind stops here without taking the mutex.
  if (sched_of(t).exchange(m, std::memory_order_acq_rel) == m) return;
  if (!eligible(*s, t) || !gpu::installed()) return;
  fill_caps(*s);
  Drops drops;
  std::lock_guard hold(s->mu);
  schedule_locked(*s, t, drops);
}

bool peek_entry_format(gpu::Texture* t, VkFormat* out) {
  if (!t || !out) return false;
  State* s = init_once();
  if (!is_on()) return false;
  std::unique_lock lock(s->mu);
  // One fixed deadline for the whole call: result_cv is also notified for other jobs, and
  // restarting the time after each wake-up could stretch the wait without end.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_wait_limit_ns.load(std::memory_order_relaxed));
  for (;;) {
    auto it = s->entries.find(t);
    if (it == s->entries.end()) return false;
    const Entry& e = it->second;
    // A transcode is not waited for: image creation runs on the render thread.
    if (e.state == kRunning && e.gen == gen_of(t) && !e.transcoding) {
      if (s->result_cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
      continue;
    }
    if (e.state != kDone || e.gen != gen_of(t) || !e.result) return false;
    // True means a current result exists. A format outside these three is reported as 0, so
    // callers must look at `out` as well as the return value.
    const uint32_t f = e.result->format;
    *out = static_cast<VkFormat>(f == 37 || f == 43 || f == 141 ? f : 0);
    return true;
  }
}

// Hands the finished result to the caller, or returns false when the caller has to prepare the
// texture itself. On success `out` and `hash` are filled and the staging buffer, if there is one,
// belongs to the caller; an empty `staging` means the bytes are in out.data.
bool take(gpu::Texture* t, PreparedTexture& out, gfx::Buffer* staging, uint64_t* hash) {
  if (!t) return false;
  State* s = init_once();
  if (!is_on()) return false;
  const uint64_t call_ns = now_ns();
  Drops drops;
  std::unique_lock lock(s->mu);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_wait_limit_ns.load(std::memory_order_relaxed));
  bool waited = false;
  std::unordered_map<gpu::Texture*, Entry>::iterator it;
  for (;;) {
    it = s->entries.find(t);
    if (it == s->entries.end()) {
      ++s->no_job;
      return false;
    }
    Entry& e = it->second;
    if (e.state == kDone) break;
    if (e.state == kIdle) {
      erase_entry(*s, it, drops);
      ++s->no_job;
      return false;
    }
    if (e.state == kWaiting || e.state == kQueued) {
      // The render thread prepares it itself; a queued job goes stale.
      remove_waiting(*s, t);
      e.seq = ++s->last_seq;
      drop_result(*s, e);
      erase_entry(*s, it, drops);
      ++s->taken_back;
      return false;
    }
    // Running: wait for a cheap job, never for a transcode.
    if (e.gen != gen_of(t) || e.transcoding) {
      ++s->no_job;
      return false;
    }
    const uint64_t t0 = hitch_ticks();
    const bool timed_out = s->result_cv.wait_until(lock, deadline) == std::cv_status::timeout;
    if (hitch_on_render_thread()) hitch_phase_add(kHitchLockWaits, hitch_ticks() - t0);
    waited = true;
    if (timed_out) {
      // The job may have ended just as the wait timed out. If it is done, the loop goes round once
      // more and takes it.
      auto again = s->entries.find(t);
      if (again == s->entries.end() || again->second.state != kDone) return false;
    }
  }
  Entry& e = it->second;
  const uint32_t entry_gen = e.gen;
  const uint64_t entry_hash = e.hash;
  // Everything is moved out and the entry erased under the mutex, so this call is the sole owner
  // and the slow hashing below can run without the lock.
  std::unique_ptr<PreparedTexture> result = std::move(e.result);
  gfx::Buffer buffer = std::exchange(e.staging, gfx::Buffer{});
  gfx::Device* buffer_device = std::exchange(e.staging_device, nullptr);
  s->held -= std::min(s->held, e.bytes);
  e.bytes = 0;
  erase_entry(*s, it, drops);
  const bool verify = s->verify;
  const TexCaps caps = s->caps;
  lock.unlock();

  auto destroy_buffer = [&] {
    if (!buffer.buffer) return;
    watch("destroy", buffer);
    if (buffer_device) buffer_device->destroy_buffer(buffer);
    buffer = {};
  };
  uint64_t now_hash = 0;
  // The generation catches a flush since the job started; the hash catches writes that no flush
  // reported. Both must match before the result is used.
  bool ok = result && entry_gen == gen_of(t) && hash_guarded(t, now_hash) && now_hash == entry_hash;
  if (ok && buffer.buffer && !staging) ok = false;  // the data is in the buffer only
  if (ok) {
    out = std::move(*result);
    if (hash) *hash = entry_hash;
    if (verify) {
      PreparedTexture fresh;
      bool crashed = false;
      const bool fresh_ok = prepare_or_hook(*t, caps, fresh, crashed);
      uint64_t again = 0;
      const bool hashed = hash_guarded(t, again);
      std::lock_guard hold(s->mu);
      // The comparison counts only if the storage still has the same hash. Otherwise a write by
      // the game would look like a wrong result.
      if (hashed && again == entry_hash) {
        ++s->compared;
        const uint8_t* bytes = buffer.buffer ? static_cast<const uint8_t*>(buffer.mapped) : out.data.data();
        const uint64_t size = buffer.buffer ? buffer.size : out.data.size();
        if (!fresh_ok || !same_result(out, bytes, size, fresh)) {
          logf(LogLevel::error, kTexprepBgTag, "texture %u: the background result differs from a fresh preparation (%zu vs %zu bytes)",
               t->id, static_cast<size_t>(size), fresh.data.size());
          ++s->differed;
          destroy_buffer();
          // The fresh preparation replaces the rejected one, and its bytes are in out.data, the
          // staging buffer having just been destroyed.
          if (fresh_ok)
            out = std::move(fresh);
          else
            ok = false;
        }
      }
    }
    if (ok && staging) *staging = std::exchange(buffer, gfx::Buffer{});
  }
  // Frees a buffer that was not handed over. After the exchange above `buffer` is empty and this
  // does nothing.
  destroy_buffer();
  {
    std::lock_guard hold(s->mu);
    if (ok) {
      ++s->used;
      if (waited) ++s->waited;
    } else {
      ++s->stale;
    }
  }
  if (waited && ft::on()) {
    static const uint16_t zone = ft::zone_id("tex.prep.wait");
    ft::event(zone, call_ns, now_ns(), t->id);
  }
  return ok;
}

bool wants_provisional(gpu::Texture* t) {
  if (!t) return false;
  State* s = init_once();
  if (!is_on() || !gpu::installed() || !eligible(*s, t) || !t->format->astc) return false;
  std::lock_guard hold(s->mu);
  return mark_locked(*s, t) != (gen_of(t) | kMarkBit);
}

void provisional_uploaded(gpu::Texture* t) {
  if (!t) return;
  State* s = init_once();
  if (!is_on()) return;
  fill_caps(*s);
  Drops drops;
  std::lock_guard hold(s->mu);
  const uint32_t gen = gen_of(t);
  // Written before the entry is examined and under the same lock as finish_job, so a job that ends
  // later is sure to see it.
  s->marks[t] = {t->id, gen | kMarkBit};
  g_standins.fetch_add(1, std::memory_order_relaxed);
  auto it = s->entries.find(t);
  if (it != s->entries.end()) {
    const Entry& e = it->second;
    // This job will cover the current content, and finish_job raises cpu_written when it is done.
    if ((e.state == kRunning && e.gen == gen) || e.state == kWaiting || e.state == kQueued) return;
    // finish_job ran before the mark existed, so the flag has to be raised here instead.
    if (e.state == kDone && e.gen == gen) {
      t->cpu_written.store(1, std::memory_order_release);
      return;
    }
  }
  if (!t->finalized.load(std::memory_order_acquire)) schedule_locked(*s, t, drops);
}

// The image now holds the final version, so the mark goes. Reads g_state directly and so never
// starts the workers.
void final_uploaded(gpu::Texture* t) {
  State* s = g_state.load(std::memory_order_acquire);
  if (!t || !s) return;
  std::lock_guard hold(s->mu);
  if (!s->marks.empty()) s->marks.erase(t);
}

void note_uploaded(gpu::Texture* t) {
  if (t) flags_of(t).fetch_or(kUploadedBit, std::memory_order_acq_rel);
}

void release_staging() {
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return;
  const gfx::Device* dev = current_device();
  Drops drops;
  std::unique_lock lock(s->mu);
  // Set before the wait, so staging_busy can only fall from here on. The wait lets go of the
  // mutex, which finish_job needs to store its buffer; the loop below then finds that buffer too.
  s->staging_off.store(true, std::memory_order_release);
  s->released = true;
  s->released_device = dev;
  s->released_vk = dev ? dev->device : VK_NULL_HANDLE;
  // A worker between making a buffer and handing it over finishes a short
  // copy; transcodes are not waited for.
  s->result_cv.wait(lock, [s] { return s->staging_busy == 0; });
  for (auto it = s->entries.begin(); it != s->entries.end();) {
    // Results whose bytes are in ordinary memory do not depend on the device and stay available.
    if (it->second.state == kDone && it->second.staging.buffer) {
      drop_result(*s, it->second);
      auto next = std::next(it);
      erase_entry(*s, it, drops);
      it = next;
    } else {
      ++it;
    }
  }
  lock.unlock();
}

namespace detail {

Stats stats() {
  Stats out;
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return out;
  std::lock_guard hold(s->mu);
  // Filled by position, so this order must follow the fields of Stats.
  out = {s->scheduled, s->used,     s->waited,  s->stale,    s->taken_back, s->no_job,
         s->failed,    s->crashed,  s->over_budget, s->evicted, s->compared,  s->differed,
         s->held,      s->budget,   s->min_size, s->early_size, s->stage_threshold, s->entries.size(),
         s->queue.size(), s->waiting.size(), s->workers, s->caps_filled.load(), s->staging_off.load()};
  return out;
}

// -1 stands both for no entry and for a module that has not been started.
int entry_state(gpu::Texture* t) {
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return -1;
  std::lock_guard hold(s->mu);
  auto it = s->entries.find(t);
  return it == s->entries.end() ? -1 : it->second.state;
}

uint32_t provisional_mark(gpu::Texture* t) {
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return 0;
  std::lock_guard hold(s->mu);
  return mark_locked(*s, t);
}

uint64_t transcodes() { return g_transcodes.load(std::memory_order_relaxed); }
uint64_t standins() { return g_standins.load(std::memory_order_relaxed); }

void set_hardware_threads(uint32_t (*fn)()) { g_hw_threads.store(fn, std::memory_order_release); }
void set_prepare(PrepareFn fn) { g_prepare.store(fn, std::memory_order_release); }
void set_after_staged(void (*fn)(gpu::Texture*)) { g_after_staged.store(fn, std::memory_order_release); }
void set_buffer_watch(void (*fn)(const char*, const gfx::Buffer&)) { g_buffer_watch.store(fn, std::memory_order_release); }
void set_wait_limit_ns(uint64_t ns) { g_wait_limit_ns.store(ns ? ns : 5'000'000'000ull, std::memory_order_relaxed); }

void kick() {
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return;
  std::lock_guard hold(s->mu);
  s->work_cv.notify_all();
}

void plant_done(gpu::Texture* t, PreparedTexture result, uint64_t hash) {
  State* s = init_once();
  std::lock_guard hold(s->mu);
  Entry& e = s->entries[t];
  if (!e.texture) e.texture = gpu::Ref<gpu::Texture>::share(t);
  // Returns the budget share of whatever the entry held before. A job still queued for it fails
  // the seq check in worker_main, as a new seq is given below.
  drop_result(*s, e);
  e.state = kDone;
  e.gen = gen_of(t);
  e.hash = hash;
  e.seq = ++s->last_seq;
  e.bytes = result.data.size();
  s->held += e.bytes;
  e.result = std::make_unique<PreparedTexture>(std::move(result));
}

// Stops the workers and returns the module to its unstarted state. On a timeout it returns false
// with the state kept and `quit` still set, so it can be called again. g_init_mu keeps init_once
// from building a new state meanwhile.
bool reset_for_tests(uint32_t timeout_ms) {
  std::lock_guard hold(g_init_mu);
  State* s = g_state.load(std::memory_order_acquire);
  if (s) {
    Drops drops;
    {
      std::unique_lock lock(s->mu);
      s->quit = true;
      s->work_cv.notify_all();
      if (!s->result_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [s] { return s->live == 0; }))
        return false;
      for (auto it = s->entries.begin(); it != s->entries.end();) {
        drop_result(*s, it->second);
        auto next = std::next(it);
        erase_entry(*s, it, drops);
        it = next;
      }
      for (Job& j : s->queue) drops.push_back(std::move(j.texture));
      s->queue.clear();
    }
    static const char* const names[] = {"nvn.texprep.entries", "nvn.texprep.bytes", "nvn.texprep.queue",
                                        "nvn.texprep.waiting"};
    // Done outside s->mu, which the gauge readers take, and before the delete, as they hold a
    // pointer to the state. The names are in the order in which init_once registered them.
    for (size_t i = 0; i < s->gauge_ids.size() && i < 4; ++i) gauge_unregister(names[i], s->gauge_ids[i]);
    drops.clear();
    g_state.store(nullptr, std::memory_order_release);
    delete s;
  }
  g_enable.store(-1, std::memory_order_release);
  g_tex_prep_on.store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace detail
}  // namespace zolt::nvn::texture::texprep
