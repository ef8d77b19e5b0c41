/*
 * Tracks which blocks of guest heap memory have been written by making them read-only and catching
 * the fault of the first write. arm protects blocks and marks them valid; a write fault then
 * reopens the block, clears its valid bit and records it for take_written to collect. Guarded
 * blocks go further and fault on reads too, calling a handler before the access proceeds. Host
 * calls announce their buffers through OsWriteScope and OsReadScope, which open the memory first
 * and keep it from being protected meanwhile. Protection changes split host mappings, so a
 * process-wide tally is held against a budget.
 */
#include "kernel/ww.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "kernel/mem.h"
#include "win/error.h"
#include "win/exception.h"
#include "win/platform.h"
#include "win/sync.h"
#include "win/thread.h"
#include "win/vm.h"
#include "kernel/keys.h"

namespace zolt::mem::ww {

// One bit per block in each set: armed means the block is write-protected, valid that it has not
// been written since arming, guarded that an armed block is inaccessible as well, and banned that
// it may not be armed again. Each summary bit stands for one word of written. Arming and guarding
// hold the lock exclusively; reopening after a fault holds it shared, so several threads can
// reopen blocks at once and settle ownership through the atomic bits.
struct Region {
  uint64_t block_base = 0, first_page = 0, page_count = 0, block_count = 0, word_count = 0, summary_count = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> armed, valid, written, banned, guarded, summary;
  // How many threads are currently reopening each block; wait_reopened keeps waiting while this is
  // not zero.
  std::unique_ptr<std::atomic<uint16_t>[]> releasing;
  // A wide reopen's record of the blocks it took, made with the region: the
  // fault path may not allocate. One wide reopen of the region at a time.
  std::unique_ptr<std::atomic<uint64_t>[]> wide_mine;
  std::atomic<bool> wide_busy{false};
  int slot = -1;
  SRWLOCK lock;
  // Host mappings this region's armed and guarded blocks split off.
  std::atomic<int64_t> mappings{0};
};

namespace {

using ull = unsigned long long;
constexpr const char* kWwTag = "mem.ww";

void* ptr(uint64_t v) { return reinterpret_cast<void*>(v); }
uint64_t addr_of(const void* p) { return reinterpret_cast<uint64_t>(p); }
// The alignment must be a power of two. With 0x1000, down turns 0x12345 into 0x12000 and up turns
// it into 0x13000.
uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// ---- Bitsets -------------------------------------------------------------

bool test(const std::unique_ptr<std::atomic<uint64_t>[]>& bits, uint64_t b) {
  // Block 70, for example, is bit 6 of word 1.
  return (bits[b / 64].load(std::memory_order_acquire) >> (b % 64)) & 1;
}
void set(std::unique_ptr<std::atomic<uint64_t>[]>& bits, uint64_t b) {
  bits[b / 64].fetch_or(1ull << (b % 64), std::memory_order_acq_rel);
}
void clear(std::unique_ptr<std::atomic<uint64_t>[]>& bits, uint64_t b) {
  bits[b / 64].fetch_and(~(1ull << (b % 64)), std::memory_order_acq_rel);
}
// Clears the bit; true when this call cleared it.
bool take(std::unique_ptr<std::atomic<uint64_t>[]>& bits, uint64_t b) {
  // Of several threads racing for one bit, a single one gets true; that thread has to change the
  // protection.
  const uint64_t m = 1ull << (b % 64);
  return bits[b / 64].fetch_and(~m, std::memory_order_acq_rel) & m;
}

uint64_t block_addr(const Region* r, uint64_t b) { return r->block_base + b * kBlock; }
uint64_t block_of_page(const Region* r, uint64_t page) {
  // first_page is an address, while page is an index counted from it. The first page may lie
  // inside a block, so the address is rebuilt before dividing.
  return (r->first_page + page * kPage - r->block_base) / kBlock;
}

// The blocks of pages [first, first + count) when they lie in the region.
inline bool page_blocks(const Region* r, uint64_t first, uint64_t count, uint64_t& b0, uint64_t& b1) {
  // Comparing count with the pages left, instead of adding it to first, keeps a huge count from
  // wrapping round. Both block numbers returned are inclusive.
  if (!r || count == 0 || first >= r->page_count || count > r->page_count - first) return false;
  b0 = block_of_page(r, first);
  b1 = block_of_page(r, first + count - 1);
  return true;
}

// The same, clipped to the region; false when nothing is left.
bool clipped_blocks(const Region* r, uint64_t first, uint64_t count, uint64_t& b0, uint64_t& b1) {
  if (!r || count == 0 || first >= r->page_count) return false;
  return page_blocks(r, first, std::min(count, r->page_count - first), b0, b1);
}

// The region's blocks that overlap [lo, hi) of the address space.
bool addr_blocks(const Region* r, uint64_t lo, uint64_t hi, uint64_t& b0, uint64_t& b1) {
  const uint64_t end = r->block_base + r->block_count * kBlock;
  if (hi <= r->block_base || lo >= end || lo >= hi) return false;
  b0 = (std::max(lo, r->block_base) - r->block_base) / kBlock;
  // hi is exclusive but b1 is inclusive, hence the - 1: a range that ends exactly on a block
  // boundary does not take in the next block.
  b1 = (std::min(hi, end) - 1 - r->block_base) / kBlock;
  return true;
}

// These locks are not recursive. Code holding one must not call a function that takes the same
// region's lock, such as drop_guard; reopen, reopen_range and unguard_blocks take none themselves.
struct ExclusiveLock {
  explicit ExclusiveLock(Region* r) : lock(&r->lock) { AcquireSRWLockExclusive(lock); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(lock); }
  SRWLOCK* lock;
};
struct SharedLock {
  explicit SharedLock(Region* r) : lock(&r->lock) { AcquireSRWLockShared(lock); }
  ~SharedLock() { ReleaseSRWLockShared(lock); }
  SRWLOCK* lock;
};

// ---- Process-wide state (all constant-initialised) -----------------------

std::atomic<Region*> g_slots[kMaxRegions];
// One past the highest slot used so far. It is not lowered when a region goes, so walks must
// expect empty slots below it.
std::atomic<int> g_high{0};
std::atomic<int> g_live{0};
// Serialises changes to the region table and the installation of the fault handler; walks of the
// table do without it.
std::mutex g_table_mu;
bool g_handler_installed = false;
std::atomic<int> g_scans{0};

// The block range of one host access in progress. Ranges are block-aligned, which leaves the low
// bits of begin free for the two state flags.
struct OsSlot {
  // 0 free; bit 0 set while being claimed; bit 1 set once the range is stored.
  std::atomic<uint64_t> begin{0};
  std::atomic<uint64_t> end{0};
};
OsSlot g_os[kOsSlots];
// Accesses that found no free slot. While this is not zero, every overlap question is answered
// with yes.
std::atomic<int64_t> g_os_overflow{0};

std::atomic<uint64_t> g_faults{0}, g_guard_faults{0};
std::atomic<uint64_t> g_takes{0}, g_empty_takes{0}, g_taken_blocks{0}, g_words_scanned{0};
std::atomic<bool> g_summary_scan{true};
std::atomic<void (*)(uint64_t)> g_guard_handler{nullptr};

std::atomic<int64_t> g_mappings{0};
std::atomic<uint64_t> g_budget{0};  // 0 until the first region measures it
std::atomic<uint64_t> g_budget_refusals{0};
std::atomic<uint64_t> g_wide_reopens{0};
std::atomic<bool> g_stats_on{false};

struct Gauges {
  Gauges() {
    gauge_register("mem.ww.faults", [] { return int64_t(g_faults.load(std::memory_order_relaxed)); });
    gauge_register("mem.ww.regions", [] { return int64_t(g_live.load(std::memory_order_relaxed)); });
  }
};
const Gauges g_gauges;

// Every walk of the region table counts itself, so that region_destroy can
// wait until no walk still sees the region it removed.
struct Scan {
  Scan() { g_scans.fetch_add(1, std::memory_order_acq_rel); }
  ~Scan() { g_scans.fetch_sub(1, std::memory_order_acq_rel); }
};

// The caller must have a Scan alive for the whole walk, or region_destroy could delete a region
// still in use here.
template <class F>
void for_each_region(F&& f) {
  const int high = g_high.load(std::memory_order_acquire);
  for (int i = 0; i < high; ++i)
    if (Region* r = g_slots[i].load(std::memory_order_acquire)) f(r);
}

// ---- Host mapping budget -------------------------------------------------

// Protection state of a block: 0 read-write, 1 read-only, 2 inaccessible.
int block_state(const Region* r, uint64_t b) {
  // The guarded bit counts only on an armed block.
  if (!test(r->armed, b)) return 0;
  return test(r->guarded, b) ? 2 : 1;
}

// Boundaries between blocks of unlike protection among blocks [lo, hi],
// counting the region's edges (the memory around it is read-write), with the
// blocks [o0, o1] taken as `state`.
int64_t boundaries(const Region* r, uint64_t lo, uint64_t hi, uint64_t o0, uint64_t o1, int state) {
  auto st = [&](uint64_t b) { return (b >= o0 && b <= o1) ? state : block_state(r, b); };
  // Each boundary stands for one extra host mapping. lo == 0 and the last block compare against
  // state 0, the read-write memory outside the region.
  int64_t n = 0;
  int prev = lo == 0 ? 0 : st(lo - 1);
  for (uint64_t b = lo; b <= hi; ++b) {
    const int s = st(b);
    n += s != prev;
    prev = s;
  }
  if (hi + 1 < r->block_count) {
    n += st(hi + 1) != prev;
  } else {
    n += prev != 0;
  }
  return n;
}

// What changing blocks [b0, b1] to `state` does to the count.
int64_t mapping_delta(const Region* r, uint64_t b0, uint64_t b1, int state) {
  // The second call passes the empty override 1..0, so it counts the present state. Arming a lone
  // block gives +2, arming its neighbour next gives 0, and reopening the middle one of three armed
  // blocks gives +2 again. It reads the current bits, so it has to be called before they change.
  return boundaries(r, b0, b1, b0, b1, state) - boundaries(r, b0, b1, 1, 0, 0);
}

// The exact count of a region, word by word; exclusive lock held.
int64_t count_mappings(const Region* r) {
  // Each word is compared with itself shifted by one block, so a set bit in the result marks a
  // block unlike its predecessor. Blocks 1 and 2 armed out of four: 0110 ^ 1100 = 1010, two
  // boundaries.
  int64_t n = 0;
  uint64_t carry_a = 0, carry_g = 0;  // the previous block's bits
  for (uint64_t w = 0; w < r->word_count; ++w) {
    // Masks off the bits past the last block in a partly used final word.
    const uint64_t valid = w + 1 < r->word_count || r->block_count % 64 == 0 ? ~0ull : (1ull << (r->block_count % 64)) - 1;
    const uint64_t a = r->armed[w].load(std::memory_order_acquire) & valid;
    const uint64_t g = r->guarded[w].load(std::memory_order_acquire) & a;
    // Bit i of the "previous" words holds block i - 1.
    const uint64_t pa = (a << 1) | carry_a, pg = (g << 1) | carry_g;
    n += __builtin_popcountll(((a ^ pa) | (g ^ pg)) & valid);
    // Bit of the last block in this word: 63 for a full word, 5 for the second word of a 70-block
    // region.
    const int top = int((w + 1 < r->word_count ? 64 : (r->block_count - 64 * w)) - 1);
    carry_a = (a >> top) & 1;
    carry_g = (g >> top) & 1;
  }
  return n + int64_t(carry_a);  // the last block against the memory after the region
}

void resync(Region* r) {
  // Deltas taken while other threads reopen neighbouring blocks can drift from the truth. The
  // exact count replaces the region's share, and the global tally moves by the difference.
  const int64_t exact = count_mappings(r);
  g_mappings.fetch_add(exact - r->mappings.exchange(exact, std::memory_order_acq_rel), std::memory_order_acq_rel);
}

void note(Region* r, int64_t delta) {
  if (!delta) return;
  r->mappings.fetch_add(delta, std::memory_order_acq_rel);
  g_mappings.fetch_add(delta, std::memory_order_acq_rel);
}

// The host's per-process mapping limit less what the process uses now and
// a reserve for its later growth; unlimited where the host has no such limit.
uint64_t measure_budget() {
  uint64_t limit = 0, used = 0;
  if (!zwin::mapping_limit(&limit, &used)) return UINT64_MAX;
  // An eighth of the limit is kept back: limit 64000 with 10000 in use leaves 46000. If usage
  // already reaches into the reserve the budget is 0, not a wrapped number.
  const uint64_t reserve = limit / 8;
  return limit > used + reserve ? limit - used - reserve : 0;
}

bool log_sparsely(std::atomic<uint64_t>& count) {
  const uint64_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  return n <= 8 || n % 1000 == 0;
}

// Refuses (with a log line) a change that would pass the mapping budget.
bool within_budget(uint64_t lo, uint64_t hi, int64_t delta, const char* what) {
  // A change that merges mappings or leaves their number alone passes even when the budget is
  // already exceeded.
  if (delta <= 0) return true;
  const uint64_t budget = g_budget.load(std::memory_order_acquire);
  const int64_t now = g_mappings.load(std::memory_order_acquire);
  if (now < 0 || uint64_t(now) + uint64_t(delta) <= budget) return true;
  if (log_sparsely(g_budget_refusals))
    logf(LogLevel::error, kWwTag,
         "%s %llx (+%llx): the write watch would split %lld host mappings, over its budget of %llu: refused", what,
         ull(lo), ull(hi - lo), (long long)(now + delta), ull(budget));
  return false;
}

// ---- Host calls ----------------------------------------------------------

DWORD query_prot(uint64_t a) {
  MEMORY_BASIC_INFORMATION info;
  // A failed query gives 0, which neither writable nor readable accepts.
  if (VirtualQuery(ptr(a), &info, sizeof info) != sizeof info) return 0;
  return info.Protect;
}

bool writable(DWORD p) { return p == PAGE_READWRITE || p == PAGE_EXECUTE_READWRITE; }
bool readable(DWORD p) {
  return p == PAGE_READONLY || p == PAGE_READWRITE || p == PAGE_EXECUTE_READ || p == PAGE_EXECUTE_READWRITE;
}

bool set_prot(uint64_t a, uint64_t size, DWORD prot, DWORD* old = nullptr) {
  // VirtualProtect insists on a place for the old protection, even when the caller has no use for
  // it.
  DWORD ignored;
  return VirtualProtect(ptr(a), size, prot, old ? old : &ignored) != FALSE;
}

// ---- Host accesses in progress -------------------------------------------

bool os_access_overlaps(uint64_t lo, uint64_t hi) {
  // Errs towards yes: with an overflowed table or a half-claimed slot the range is unknown, and a
  // wrong yes only costs a refused arm or guard.
  if (g_os_overflow.load(std::memory_order_acquire) != 0) return true;
  for (const OsSlot& s : g_os) {
    const uint64_t b = s.begin.load(std::memory_order_acquire);
    if (b == 0) continue;
    if (b & 1) return true;  // being claimed: its range is not known yet
    const uint64_t e = s.end.load(std::memory_order_acquire);
    if ((b & ~3ull) < hi && lo < e) return true;
  }
  return false;
}

int claim_os_slot(const void* p, uint64_t size) {
  // Widened to whole blocks, because protection changes block by block.
  const uint64_t b = down(addr_of(p), kBlock), e = up(addr_of(p) + size, kBlock);
  for (int i = 0; i < kOsSlots; ++i) {
    OsSlot& s = g_os[i];
    if (s.end.load(std::memory_order_acquire) != 0) continue;
    uint64_t expected = 0;
    // Claiming goes in three steps: begin with bit 0 reserves the slot, then end is stored, then
    // begin with bit 1 publishes the range. A reader that sees bit 1 can therefore rely on end.
    if (!s.begin.compare_exchange_strong(expected, b | 1, std::memory_order_acq_rel)) continue;
    s.end.store(e, std::memory_order_release);
    s.begin.store(b | 2, std::memory_order_release);
    return i;
  }
  // The -2 tells free_os_slot to lower the overflow count instead of clearing a slot.
  g_os_overflow.fetch_add(1, std::memory_order_acq_rel);
  return -2;
}

void free_os_slot(int slot) {
  if (slot == -2) {
    g_os_overflow.fetch_sub(1, std::memory_order_acq_rel);
  } else if (slot >= 0) {
    // end goes first and begin last. A slot counts as free once begin is 0, so the other order
    // could wipe the end that a new owner had just stored.
    g_os[slot].end.store(0, std::memory_order_release);
    g_os[slot].begin.store(0, std::memory_order_release);
  }
}

// ---- Fault statistics ([diag] ww_stats) ----------------------------------
//
// Counted from the fault handler into fixed tables of atomics (it may not
// allocate or lock); reported from take_written on an ordinary thread.

constexpr int kStatBlocks = 4096;
constexpr int kStatProbes = 32;
constexpr uint64_t kStatGrain = 0x10000;
struct BlockStat {
  std::atomic<uint64_t> key{0};  // the 64 KiB block's address | 1, 0 when free
  std::atomic<uint64_t> region{0};
  std::atomic<uint64_t> count{0};
};
BlockStat g_block_stats[kStatBlocks];
std::atomic<uint64_t> g_region_stats[kMaxRegions];
std::atomic<uint64_t> g_region_stat_base[kMaxRegions];
std::atomic<uint64_t> g_stats_dropped{0};
std::mutex g_stats_mu;  // the reporter's; never taken on the fault path
uint64_t g_stats_since = 0;

void note_fault_stats(const Region* r, uint64_t fault_addr) {
  if (!g_stats_on.load(std::memory_order_relaxed)) return;
  g_region_stat_base[r->slot].store(r->block_base, std::memory_order_relaxed);
  g_region_stats[r->slot].fetch_add(1, std::memory_order_relaxed);
  // Address 0x2345678 gives key 0x2340001. The low bit keeps a key from being 0, the mark of a
  // free entry.
  const uint64_t key = down(fault_addr, kStatGrain) | 1;
  const uint64_t hash = (key >> 16) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < kStatProbes; ++i) {
    BlockStat& st = g_block_stats[(hash + uint64_t(i)) % kStatBlocks];
    uint64_t k = st.key.load(std::memory_order_acquire);
    // When the exchange fails, k holds the winner's key, so a thread that lost to one recording
    // the same block still counts in that entry below.
    if (k == 0 && st.key.compare_exchange_strong(k, key, std::memory_order_acq_rel)) {
      st.region.store(r->block_base, std::memory_order_relaxed);
      k = key;
    }
    if (k == key) {
      st.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  g_stats_dropped.fetch_add(1, std::memory_order_relaxed);
}

void report_fault_stats() {
  if (!g_stats_on.load(std::memory_order_relaxed)) return;
  // A second thread reporting at the same time skips the report instead of waiting for it.
  std::unique_lock l(g_stats_mu, std::try_to_lock);
  if (!l) return;
  const uint64_t now = zwin::mono_ns();
  // The first call only starts the clock; figures come from a later call at least ten seconds on.
  if (g_stats_since == 0) {
    g_stats_since = now;
    return;
  }
  const double secs = double(now - g_stats_since) / 1e9;
  if (secs < 10.0) return;
  for (int i = 0; i < kMaxRegions; ++i) {
    const uint64_t n = g_region_stats[i].exchange(0, std::memory_order_relaxed);
    if (n)
      logf(LogLevel::info, "ww", "faults over %.1f s: region %llx: %.0f/s", secs,
           ull(g_region_stat_base[i].load(std::memory_order_relaxed)), double(n) / secs);
  }
  std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> busiest;
  for (BlockStat& st : g_block_stats) {
    const uint64_t key = st.key.load(std::memory_order_acquire);
    if (key == 0) continue;
    const uint64_t n = st.count.exchange(0, std::memory_order_relaxed);
    if (n) busiest.push_back({n, {st.region.load(std::memory_order_relaxed), key & ~1ull}});
    // A count a fault adds between these two steps is lost: fine for a diagnostic.
    st.key.store(0, std::memory_order_release);
  }
  std::sort(busiest.begin(), busiest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < busiest.size() && i < 10; ++i)
    logf(LogLevel::info, "ww", "  region %llx block %llx: %.0f faults/s", ull(busiest[i].second.first),
         ull(busiest[i].second.second), double(busiest[i].first) / secs);
  if (const uint64_t dropped = g_stats_dropped.exchange(0, std::memory_order_relaxed))
    logf(LogLevel::info, "ww", "  (%llu faults in blocks past the table)", ull(dropped));
  g_stats_since = now;
}

// A wide reopen taken on the fault path is logged later, from take_written.
std::atomic<uint64_t> g_wide_logged{0};
std::atomic<uint64_t> g_wide_last_addr{0}, g_wide_last_blocks{0};
std::atomic<bool> g_wide_last_ok{false};

void report_wide_reopens() {
  const uint64_t n = g_wide_reopens.load(std::memory_order_relaxed);
  // Stored even when nothing is printed, so each call compares with the one before: going from
  // 1500 to 1999 stays silent, and the step to 2000 logs.
  const uint64_t logged = g_wide_logged.exchange(n, std::memory_order_relaxed);
  // As sparsely as at the time: the first eight, then one in a thousand.
  if (n <= logged || (logged >= 8 && n / 1000 == logged / 1000)) return;
  logf(LogLevel::warning, kWwTag, "host mapping limit reached: %llu blocks at %llx reopened at once (%s), %llu times so far",
       ull(g_wide_last_blocks.load(std::memory_order_relaxed)), ull(g_wide_last_addr.load(std::memory_order_relaxed)),
       g_wide_last_ok.load(std::memory_order_relaxed) ? "done" : "failed", ull(n));
}

// ---- Reopening -----------------------------------------------------------

void mark_written(Region* r, uint64_t b) {
  // The summary bit must be set after the written bit. take_written clears summaries before it
  // reads the words, so with the order reversed it could clear the summary, find the word still
  // empty and lose the block. Block 5000 is in word 78, which is bit 14 of summary word 1.
  clear(r->valid, b);
  set(r->written, b);
  r->summary[b / 64 / 64].fetch_or(1ull << ((b / 64) % 64), std::memory_order_acq_rel);
}

// The host refused to split a mapping (its limit is reached): reopen the
// whole armed run around block `b` in one change, which merges mappings
// instead of splitting them. Every block it reopens is reported written.
bool reopen_wide(Region* r, uint64_t b) {
  // wide_mine is shared by the region, so one wide reopen runs at a time; others spin briefly and
  // then give up their time slice.
  for (int spin = 0; r->wide_busy.exchange(true, std::memory_order_acquire); ++spin) {
    if (spin < 50) {
      YieldProcessor();
    } else {
      Sleep(0);
    }
  }
  // The run takes in armed blocks on both sides and stops at guarded ones, which must stay
  // inaccessible. The caller has already taken b's own armed bit and raised its count.
  uint64_t lo = b, hi = b;
  while (lo > 0 && test(r->armed, lo - 1) && !test(r->guarded, lo - 1)) --lo;
  while (hi + 1 < r->block_count && test(r->armed, hi + 1) && !test(r->guarded, hi + 1)) ++hi;
  // Set: this call took the block's armed bit (the fault's own block counts
  // as taken); clear: another thread is reopening it, only the raised count
  // is ours to drop.
  auto& mine = r->wide_mine;
  set(mine, b);
  for (uint64_t i = lo; i <= hi; ++i) {
    if (i == b) continue;
    // Raised before the armed bit is taken, so a thread that finds the bit gone also sees a reopen
    // in progress and waits.
    r->releasing[i].fetch_add(1, std::memory_order_acq_rel);
    if (take(r->armed, i)) set(mine, i);
    mark_written(r, i);
  }
  bool ok = false;
  for (uint64_t i = lo; i <= hi;) {
    // Blocks another thread took split the run into several changes. Only the change that covers b
    // decides the result.
    if (!test(mine, i)) {
      ++i;
      continue;
    }
    uint64_t j = i;
    while (j <= hi && test(mine, j)) ++j;
    const bool done = set_prot(block_addr(r, i), (j - i) * kBlock, PAGE_READWRITE);
    if (b >= i && b < j) ok = done;
    i = j;
  }
  // Leaves wide_mine empty for the next wide reopen, which is why it happens before wide_busy is
  // released.
  for (uint64_t i = lo; i <= hi; ++i) {
    clear(mine, i);
    if (i != b) r->releasing[i].fetch_sub(1, std::memory_order_acq_rel);
  }
  r->wide_busy.store(false, std::memory_order_release);
  // A recount is needed because the delta reopen worked out covered its one block, not the whole
  // run.
  resync(r);
  g_wide_last_addr.store(block_addr(r, lo), std::memory_order_relaxed);
  g_wide_last_blocks.store(hi - lo + 1, std::memory_order_relaxed);
  g_wide_last_ok.store(ok, std::memory_order_relaxed);
  g_wide_reopens.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

// Waits for the thread that is reopening block `b` to finish.
bool wait_reopened(Region* r, uint64_t b) {
  const uint64_t a = block_addr(r, b);
  for (int round = 0;; ++round) {
    DWORD p = query_prot(a);
    if (writable(p)) return true;
    // Neither writable nor read-only, for example made inaccessible by a guard: waiting for the
    // reopen would not help.
    if (p != PAGE_READONLY) return false;
    // The other thread may have finished between the query above and this load, so the protection
    // is read once more before answering.
    if (r->releasing[b].load(std::memory_order_acquire) == 0) return writable(query_prot(a));
    if (round < 50) {
      YieldProcessor();
    } else {
      Sleep(round < 1000 ? 0 : 1);
    }
  }
}

// Reopens one block after a write to it (shared region lock held).
bool reopen(Region* r, uint64_t b) {
  const bool was_armed = test(r->armed, b);
  // Raised before the bit is taken, for the threads in wait_reopened. was_armed remembers whether
  // there is a count to drop later.
  if (was_armed) r->releasing[b].fetch_add(1, std::memory_order_acq_rel);
  // Worked out while the block still counts as armed; after take the difference would be lost.
  const int64_t delta = mapping_delta(r, b, b, 0);
  const bool cleared = take(r->armed, b);
  mark_written(r, b);
  if (cleared) {
    const uint64_t a = block_addr(r, b);
    DWORD old = 0;
    bool ok = set_prot(a, kBlock, PAGE_READWRITE, &old);
    if (ok) {
      note(r, delta);
    } else {
      ok = reopen_wide(r, b);
      // The failed change gives no old protection to go by, so the check below is told that the
      // block was an ordinary watched one.
      old = PAGE_READONLY;
    }
    // A previous protection other than read-only was not set by arming. It is put back, and false
    // lets the fault go on to other handlers.
    if (ok && old != PAGE_READONLY) {
      set_prot(a, kBlock, old);  // not a write-watch page
      ok = false;
    }
    if (was_armed) r->releasing[b].fetch_sub(1, std::memory_order_acq_rel);
    return ok;
  }
  if (was_armed) r->releasing[b].fetch_sub(1, std::memory_order_acq_rel);
  // Another thread took the bit, or the block was not armed at all. When two threads write to the
  // same block, one reopens it and the other waits here until its write can be retried.
  return wait_reopened(r, b);
}

// Reopens every armed block of [b0, b1] for a host access: runs this thread
// wins are reopened with one change each; blocks another thread is
// reopening are waited for. Shared region lock held.
void reopen_range(Region* r, uint64_t b0, uint64_t b1) {
  for (uint64_t b = b0; b <= b1;) {
    if (!test(r->armed, b)) {
      ++b;
      continue;
    }
    uint64_t e = b;
    while (e <= b1 && test(r->armed, e)) ++e;
    const int64_t delta = mapping_delta(r, b, e - 1, 0);
    // mine[i] tells whether this thread took the block's armed bit. A single change for the run is
    // allowed only when it took them all.
    std::vector<uint8_t> mine(e - b, 0);
    for (uint64_t i = b; i < e; ++i) {
      r->releasing[i].fetch_add(1, std::memory_order_acq_rel);
      mine[i - b] = take(r->armed, i);
      mark_written(r, i);
    }
    const bool whole = std::all_of(mine.begin(), mine.end(), [](uint8_t m) { return m; });
    if (whole && set_prot(block_addr(r, b), (e - b) * kBlock, PAGE_READWRITE)) {
      note(r, delta);
      for (uint64_t i = b; i < e; ++i) r->releasing[i].fetch_sub(1, std::memory_order_acq_rel);
    } else {
      // Block by block, each with the fault path's fallbacks.
      for (uint64_t i = b; i < e; ++i) {
        if (mine[i - b]) {
          const int64_t d = mapping_delta(r, i, i, 0);
          if (set_prot(block_addr(r, i), kBlock, PAGE_READWRITE)) {
            note(r, d);
          } else {
            reopen_wide(r, i);
          }
        }
        // Dropped before waiting: wait_reopened gives up once the count is 0, so this thread's own
        // count would keep it waiting on a block that stays read-only.
        r->releasing[i].fetch_sub(1, std::memory_order_acq_rel);
        if (!mine[i - b]) wait_reopened(r, i);
      }
    }
    b = e;
  }
}

// Makes guarded blocks of [b0, b1] read-only again (they stay armed).
void unguard_blocks(Region* r, uint64_t b0, uint64_t b1) {
  for (uint64_t b = b0; b <= b1;) {
    if (!test(r->guarded, b)) {
      ++b;
      continue;
    }
    uint64_t e = b;
    while (e <= b1 && test(r->guarded, e)) ++e;
    const int64_t delta = mapping_delta(r, b, e - 1, 1);
    // The protection changes before the guarded bits are cleared. In the other order, a read could
    // fault on a still inaccessible block and find no guard to explain it.
    if (set_prot(block_addr(r, b), (e - b) * kBlock, PAGE_READONLY)) note(r, delta);
    for (uint64_t i = b; i < e; ++i) clear(r->guarded, i);
    b = e;
  }
}

void call_guard_handler(uint64_t block_address) {
  // Runs for every page of the block, before the guard comes off and with no region lock held.
  // Without a handler the guard is simply dropped.
  void (*handler)(uint64_t) = g_guard_handler.load(std::memory_order_acquire);
  if (!handler) return;
  for (uint64_t k = 0; k < kBlock / kPage; ++k) handler(block_address + k * kPage);
}

// Drops the guard of the block at `a` in every region that has it guarded.
void drop_guard(uint64_t a) {
  for_each_region([a](Region* r) {
    uint64_t b0, b1;
    // Tested without the lock to skip regions that have no guard here; unguard_blocks tests again
    // under the exclusive lock. Several regions may cover the same block, so the walk goes on
    // after a hit.
    if (!addr_blocks(r, a, a + kBlock, b0, b1) || !test(r->guarded, b0)) return;
    ExclusiveLock l(r);
    unguard_blocks(r, b0, b0);
  });
}

// Calls the guard handler for, and unguards, every guarded block of [lo, hi).
void release_guards(uint64_t lo, uint64_t hi) {
  // Collected first and handled afterwards. Sorting and removing duplicates makes the handler run
  // once for a block that two regions both guard.
  std::vector<uint64_t> blocks;
  for_each_region([&](Region* r) {
    uint64_t b0, b1;
    if (!addr_blocks(r, lo, hi, b0, b1)) return;
    for (uint64_t b = b0; b <= b1; ++b)
      if (test(r->guarded, b)) blocks.push_back(block_addr(r, b));
  });
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (uint64_t a : blocks) {
    call_guard_handler(a);
    drop_guard(a);
  }
}

// ---- The fault handler ---------------------------------------------------

long on_fault(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* rec = info->ExceptionRecord;
  // Continuing the search passes the fault to the next handler; continuing execution retries the
  // faulting instruction.
  if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
  const ULONG_PTR kind = rec->ExceptionInformation[0];
  if ((kind != kAccessRead && kind != kAccessWrite) || g_live.load(std::memory_order_acquire) == 0)
    return EXCEPTION_CONTINUE_SEARCH;
  HitchTimer timer{kHitchWriteFault, hitch_ticks()};
  const uint64_t a = rec->ExceptionInformation[1];
  const uint64_t block = down(a, kBlock);
  Scan scan;

  // Guards come before the write path because they stop any access. A write to a guarded block
  // faults twice: first the guard is dropped, then the retried write meets a read-only block and
  // reopens it.
  bool guarded = false;
  for_each_region([&](Region* r) {
    uint64_t b0, b1;
    if (!guarded && addr_blocks(r, a, a + 1, b0, b1) && test(r->guarded, b0)) guarded = true;
  });
  if (guarded) {
    g_guard_faults.fetch_add(1, std::memory_order_relaxed);
    call_guard_handler(block);
    drop_guard(block);
    return EXCEPTION_CONTINUE_EXECUTION;
  }

  if (kind == kAccessWrite) {
    // Every region covering the address has to record the write, so the walk does not stop at the
    // first success. The fault is ours if at least one region reopened the block.
    bool handled = false;
    for_each_region([&](Region* r) {
      uint64_t b0, b1;
      if (!addr_blocks(r, a, a + 1, b0, b1)) return;
      SharedLock l(r);
      if (reopen(r, b0)) {
        handled = true;
        note_fault_stats(r, a);
      }
    });
    if (!handled) return EXCEPTION_CONTINUE_SEARCH;
    g_faults.fetch_add(1, std::memory_order_relaxed);
    return EXCEPTION_CONTINUE_EXECUTION;
  }

  // A read that raced with another thread's reopen or unguard.
  bool ours = false;
  for_each_region([&](Region* r) {
    uint64_t b0, b1;
    if (addr_blocks(r, a, a + 1, b0, b1)) ours = true;
  });
  // The block may have become readable between the fault and this point, in which case retrying
  // the read is enough.
  return ours && readable(query_prot(a)) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// ---- Regions -------------------------------------------------------------

Region* region_create(uint64_t base, uint64_t size) {
  if (size == 0 || base < kHeapBase || !heap_exists()) return nullptr;
  const uint64_t heap_end = kHeapBase + heap_reserved();
  // size is compared with the room left, so base + size cannot wrap in the rounding that follows.
  // Rounded up to a block, the end must still lie in the reserved heap.
  if (base >= heap_end || size > heap_end - base || up(base + size, kBlock) > heap_end) return nullptr;

  auto r = std::make_unique<Region>();
  // Tracking works in whole blocks while results are given in pages, so the region keeps both
  // origins. The block range can reach past the requested pages at either end.
  r->block_base = down(base, kBlock);
  r->first_page = down(base, kPage);
  r->page_count = (up(base + size, kPage) - r->first_page) / kPage;
  r->block_count = (up(base + size, kBlock) - r->block_base) / kBlock;
  // 5000 blocks need 79 words, and those need 2 summary words. The arrays start zeroed, so nothing
  // is armed, valid or banned at first.
  r->word_count = (r->block_count + 63) / 64;
  r->summary_count = (r->word_count + 63) / 64;
  for (auto* bits : {&r->armed, &r->valid, &r->written, &r->banned, &r->guarded})
    *bits = std::make_unique<std::atomic<uint64_t>[]>(r->word_count);
  r->summary = std::make_unique<std::atomic<uint64_t>[]>(r->summary_count);
  r->releasing = std::make_unique<std::atomic<uint16_t>[]>(r->block_count);
  r->wide_mine = std::make_unique<std::atomic<uint64_t>[]>(r->word_count);
  InitializeSRWLock(&r->lock);

  std::lock_guard l(g_table_mu);
  if (!g_handler_installed) {
    g_stats_on.store(setting(keys::kDiagWwStats), std::memory_order_relaxed);
    // Installed once, with the first region, and placed ahead of the handlers already present. If
    // it fails the flag stays false, so the next region_create tries again.
    if (!AddVectoredExceptionHandler(1, on_fault)) {
      logf(LogLevel::warning, kWwTag, "AddVectoredExceptionHandler failed: no write tracking");
      return nullptr;
    }
    g_handler_installed = true;
    hitch_add_counter("write_faults", [] { return g_faults.load(std::memory_order_relaxed); });
  }
  if (g_budget.load(std::memory_order_acquire) == 0) g_budget.store(measure_budget(), std::memory_order_release);
  for (int i = 0; i < kMaxRegions; ++i) {
    if (g_slots[i].load(std::memory_order_acquire)) continue;
    // Set before the region is published below, because the fault path uses it as an index.
    r->slot = i;
    Region* out = r.release();
    g_slots[i].store(out, std::memory_order_release);
    if (i + 1 > g_high.load(std::memory_order_relaxed)) g_high.store(i + 1, std::memory_order_release);
    g_live.fetch_add(1, std::memory_order_acq_rel);
    return out;
  }
  logf(LogLevel::warning, kWwTag, "region table full (%d): no write tracking for %llx", kMaxRegions, ull(r->block_base));
  return nullptr;
}

void region_destroy(Region* r) {
  // The order matters: first every block becomes writable, then the region leaves the table, then
  // all running walks must end, and only then is it freed. Calling this from inside a walk, for
  // example from the guard handler, would wait for itself for ever.
  if (!r) return;
  {
    ExclusiveLock l(r);
    for (uint64_t b = 0; b < r->block_count;) {
      if (!test(r->armed, b)) {
        ++b;
        continue;
      }
      uint64_t e = b;
      while (e < r->block_count && test(r->armed, e)) {
        clear(r->armed, e);
        clear(r->guarded, e);
        ++e;
      }
      set_prot(block_addr(r, b), (e - b) * kBlock, PAGE_READWRITE);
      b = e;
    }
  }
  {
    std::lock_guard l(g_table_mu);
    g_slots[r->slot].store(nullptr, std::memory_order_release);
    g_live.fetch_sub(1, std::memory_order_acq_rel);
    // Takes the whole region's share out of the global tally at once.
    g_mappings.fetch_sub(r->mappings.load(std::memory_order_acquire), std::memory_order_acq_rel);
  }
  while (g_scans.load(std::memory_order_acquire) != 0) SwitchToThread();
  delete r;
}

uint64_t region_base(const Region* r) { return r ? r->first_page : 0; }

bool arm(Region* r, uint64_t first_page, uint64_t page_count) {
  HitchTimer timer{kHitchWriteWatchArm, hitch_ticks()};
  uint64_t b0, b1;
  if (!page_blocks(r, first_page, page_count, b0, b1)) return false;
  ExclusiveLock l(r);
  // All blocks are checked before anything changes, so one banned block refuses the whole request.
  for (uint64_t b = b0; b <= b1; ++b)
    if (test(r->banned, b)) return false;
  const uint64_t lo = block_addr(r, b0), hi = block_addr(r, b1 + 1);
  // The scopes claim their slot before they reopen memory. Either the claim is seen here and
  // arming is refused, or the blocks are armed already and the scope reopens them.
  if (os_access_overlaps(lo, hi)) return false;
  MEMORY_BASIC_INFORMATION info;
  for (uint64_t at = lo; at < hi;) {
    if (VirtualQuery(ptr(at), &info, sizeof info) != sizeof info || info.RegionSize == 0) return false;
    const uint64_t end = std::min(addr_of(info.BaseAddress) + info.RegionSize, hi);
    if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD)) return false;
    // Read-only memory is accepted only where this region armed it. Otherwise the protection
    // belongs to someone else, and a later reopen would wrongly make it writable.
    if (info.Protect == PAGE_READONLY) {
      for (uint64_t a = down(at, kBlock); a < end; a += kBlock)
        if (!test(r->armed, (a - r->block_base) / kBlock)) return false;
    } else if (info.Protect != PAGE_READWRITE) {
      return false;
    }
    at = end;
  }
  // Brings the tally up to date so that the budget check starts from an exact count.
  resync(r);
  const int64_t delta = mapping_delta(r, b0, b1, 1);
  if (!within_budget(lo, hi, delta, "arm")) return false;
  for (uint64_t b = b0; b <= b1; ++b) {
    set(r->armed, b);
    set(r->valid, b);
  }
  // The bits are already set by now. A write that faults at once waits in on_fault for the shared
  // lock and then finds its block armed; if the change fails the bits are taken back.
  if (!set_prot(lo, hi - lo, PAGE_READONLY)) {
    for (uint64_t b = b0; b <= b1; ++b) {
      clear(r->valid, b);
      clear(r->armed, b);
    }
    return false;
  }
  note(r, delta);
  return true;
}

bool guard(Region* r, uint64_t first_page, uint64_t page_count) {
  uint64_t b0, b1;
  if (!page_blocks(r, first_page, page_count, b0, b1)) return false;
  ExclusiveLock l(r);
  for (uint64_t b = b0; b <= b1; ++b)
    if (!test(r->armed, b) || test(r->banned, b)) return false;
  const uint64_t lo = block_addr(r, b0), hi = block_addr(r, b1 + 1);
  if (os_access_overlaps(lo, hi)) return false;
  resync(r);
  const int64_t delta = mapping_delta(r, b0, b1, 2);
  if (!within_budget(lo, hi, delta, "guard")) return false;
  // Set before access is withdrawn, because on_fault reads these bits without the lock and must
  // recognise the first fault.
  for (uint64_t b = b0; b <= b1; ++b) set(r->guarded, b);
  if (!set_prot(lo, hi - lo, PAGE_NOACCESS)) {
    // Undoes a change that may have reached only some of the blocks; they go back to plain armed.
    set_prot(lo, hi - lo, PAGE_READONLY);
    for (uint64_t b = b0; b <= b1; ++b) clear(r->guarded, b);
    return false;
  }
  note(r, delta);
  return true;
}

void unguard(Region* r, uint64_t first_page, uint64_t page_count) {
  uint64_t b0, b1;
  if (!clipped_blocks(r, first_page, page_count, b0, b1)) return;
  ExclusiveLock l(r);
  unguard_blocks(r, b0, b1);
}

void invalidate(Region* r, uint64_t first_page, uint64_t page_count) {
  uint64_t b0, b1;
  if (!clipped_blocks(r, first_page, page_count, b0, b1)) return;
  // Only the valid bits go. The blocks stay read-only, so the next write still faults and is
  // recorded.
  for (uint64_t b = b0; b <= b1; ++b) clear(r->valid, b);
}

bool all_valid(const Region* r, uint64_t first_page, uint64_t page_count) {
  uint64_t b0, b1;
  if (!page_blocks(r, first_page, page_count, b0, b1)) return false;
  for (uint64_t b = b0; b <= b1; ++b)
    if (!test(r->valid, b)) return false;
  return true;
}

// Lets a caller check a whole range with one load: it is valid when every mask bit is set in the
// word. Blocks 66 to 69 give word 1 and mask 0x3C. A range that crosses into another word gets
// null, and the caller has to use all_valid.
const std::atomic<uint64_t>* valid_word(const Region* r, uint64_t first_page, uint64_t page_count, uint64_t* mask) {
  uint64_t b0, b1;
  if (!page_blocks(r, first_page, page_count, b0, b1) || b0 / 64 != b1 / 64) return nullptr;
  *mask = (~0ull >> (63 - b1 % 64)) & (~0ull << (b0 % 64));
  return &r->valid[b0 / 64];
}

bool all_armed(const Region* r, uint64_t first_page, uint64_t page_count) {
  uint64_t b0, b1;
  if (!page_blocks(r, first_page, page_count, b0, b1)) return false;
  for (uint64_t b = b0; b <= b1; ++b)
    if (!test(r->armed, b)) return false;
  return true;
}

bool page_valid(const Region* r, uint64_t page) {
  if (!r || page >= r->page_count) return false;
  return test(r->valid, block_of_page(r, page));
}

bool page_banned(const Region* r, uint64_t page) {
  // An unknown page counts as banned, just as page_valid reports it not valid, so callers do not
  // try to watch it.
  if (!r || page >= r->page_count) return true;
  return test(r->banned, block_of_page(r, page));
}

void take_written(Region* r, std::vector<uint64_t>& out) {
  report_wide_reopens();
  report_fault_stats();
  if (!r) return;
  // Kept per thread so that its capacity is reused between calls.
  thread_local std::vector<uint64_t> scratch;
  g_takes.fetch_add(1, std::memory_order_relaxed);
  scratch.clear();
  uint64_t scanned = 0;
  auto collect = [&](uint64_t w) {
    // Fetching and clearing are one step, so a write recorded meanwhile is either in this batch or
    // left for the next. A reopened block stays writable and is not reported again for later
    // writes until it is armed anew.
    uint64_t bits = r->written[w].exchange(0, std::memory_order_acq_rel);
    while (bits) {
      scratch.push_back(w * 64 + uint64_t(__builtin_ctzll(bits)));
      bits &= bits - 1;
    }
  };
  if (g_summary_scan.load(std::memory_order_relaxed)) {
    for (uint64_t s = 0; s < r->summary_count; ++s) {
      if (r->summary[s].load(std::memory_order_acquire) == 0) continue;
      // Cleared before the words are read; mark_written sets its bits in the matching order.
      uint64_t bits = r->summary[s].exchange(0, std::memory_order_acq_rel);
      while (bits) {
        const uint64_t w = s * 64 + uint64_t(__builtin_ctzll(bits));
        bits &= bits - 1;
        ++scanned;
        if (w < r->word_count) collect(w);
      }
    }
  } else {
    for (uint64_t w = 0; w < r->word_count; ++w) collect(w);
    for (uint64_t s = 0; s < r->summary_count; ++s) r->summary[s].store(0, std::memory_order_release);
    scanned = r->word_count;
  }
  g_words_scanned.fetch_add(scanned, std::memory_order_relaxed);
  if (scratch.empty()) {
    g_empty_takes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  g_taken_blocks.fetch_add(scratch.size(), std::memory_order_relaxed);
  for (uint64_t b : scratch) {
    const uint64_t a = block_addr(r, b);
    for (uint64_t k = 0; k < kBlock / kPage; ++k) {
      const uint64_t page_addr = a + k * kPage;
      // A block at the region's edge can hold pages outside it. Those before the first page are
      // skipped here, before the subtraction could wrap, and those past the end are dropped below.
      if (page_addr < r->first_page) continue;
      const uint64_t page = (page_addr - r->first_page) / kPage;
      if (page < r->page_count) out.push_back(page);
    }
  }
}

void forget(uint64_t addr, uint64_t size, bool ban) {
  if (size == 0 || g_live.load(std::memory_order_acquire) == 0) return;
  // A range that would wrap past the top of the address space is cut off there.
  const uint64_t hi = addr + size < addr ? UINT64_MAX : addr + size;
  Scan scan;
  for_each_region([&](Region* r) {
    uint64_t b0, b1;
    if (!addr_blocks(r, addr, hi, b0, b1)) return;
    SharedLock l(r);
    if (ban)
      for (uint64_t b = b0; b <= b1; ++b) set(r->banned, b);
    bool tracked = false;
    // If no block here is armed or valid, nobody relies on this memory and nothing is reported.
    // Otherwise every block of the range counts as written, including those that were not armed.
    for (uint64_t b = b0; b <= b1 && !tracked; ++b) tracked = test(r->armed, b) || test(r->valid, b);
    if (!tracked) return;
    unguard_blocks(r, b0, b1);
    reopen_range(r, b0, b1);
    for (uint64_t b = b0; b <= b1; ++b) mark_written(r, b);
  });
}

void before_os_write(const void* p, uint64_t size) {
  if (size == 0 || g_live.load(std::memory_order_acquire) == 0) return;
  const uint64_t lo = addr_of(p), hi = lo + size < lo ? UINT64_MAX : lo + size;
  Scan scan;
  // Guards go first, before the shared lock is taken, because dropping one needs the same lock
  // exclusively.
  release_guards(lo, hi);
  for_each_region([&](Region* r) {
    uint64_t b0, b1;
    if (!addr_blocks(r, lo, hi, b0, b1)) return;
    SharedLock l(r);
    reopen_range(r, b0, b1);
  });
}

void before_os_read(const void* p, uint64_t size) {
  if (size == 0 || g_live.load(std::memory_order_acquire) == 0) return;
  const uint64_t lo = addr_of(p), hi = lo + size < lo ? UINT64_MAX : lo + size;
  Scan scan;
  // Armed blocks can still be read, so only guards stand in the way of a host read and the blocks
  // stay armed.
  release_guards(lo, hi);
}

OsWriteScope::OsWriteScope(const void* p, uint64_t size) {
  if (size == 0) return;
  // The slot is claimed before the memory is opened, so no arm can slip in between and protect the
  // buffer again during the host call.
  slot_ = claim_os_slot(p, size);
  before_os_write(p, size);
}
OsWriteScope::~OsWriteScope() { free_os_slot(slot_); }

OsReadScope::OsReadScope(const void* p, uint64_t size) {
  if (size == 0) return;
  slot_ = claim_os_slot(p, size);
  before_os_read(p, size);
}
OsReadScope::~OsReadScope() { free_os_slot(slot_); }

void set_guard_handler(void (*handler)(uint64_t)) { g_guard_handler.store(handler, std::memory_order_release); }
uint64_t guard_faults() { return g_guard_faults.load(std::memory_order_relaxed); }
uint64_t faults() { return g_faults.load(std::memory_order_relaxed); }
void set_summary_scan(bool on) { g_summary_scan.store(on, std::memory_order_relaxed); }

TakeStats take_stats() {
  return TakeStats{g_takes.load(std::memory_order_relaxed), g_empty_takes.load(std::memory_order_relaxed),
                   g_taken_blocks.load(std::memory_order_relaxed), g_words_scanned.load(std::memory_order_relaxed)};
}

namespace detail {

uint64_t mapping_budget() { return g_budget.load(std::memory_order_acquire); }
// A budget of 0 means measure the host again.
void set_mapping_budget(uint64_t budget) { g_budget.store(budget ? budget : measure_budget(), std::memory_order_release); }
uint64_t mappings_in_use() {
  // Concurrent deltas can briefly push the tally below zero, which is reported as 0.
  const int64_t n = g_mappings.load(std::memory_order_acquire);
  return n > 0 ? uint64_t(n) : 0;
}

}  // namespace detail
}  // namespace zolt::mem::ww
