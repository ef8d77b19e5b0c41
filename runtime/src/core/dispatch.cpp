#include "core/dispatch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/abi.h"
#include "core/log.h"
#include "core/replace.h"
#include "win/exception.h"
#include "win/process.h"

namespace zolt {
namespace {

struct Slot {
  std::atomic<uint64_t> address;
  std::atomic<LiftedFn> fn;
};

struct Table {
  explicit Table(uint64_t slots) : mask(slots - 1), slots(std::make_unique<Slot[]>(slots)) {}
  uint64_t mask;
  std::unique_ptr<Slot[]> slots;
  uint64_t used = 0;
};

constexpr uint64_t kFirstTableSlots = 4096;
constexpr uint64_t kCacheEntries = 1024;
constexpr uint64_t kNearestFunctionLimit = 0x400000;

inline uint64_t slot_hash(uint64_t a) { return ((a >> 2) * 0x9E3779B97F4A7C15ull) >> 24; }

constinit std::atomic<Table*> g_table{nullptr};
constinit std::atomic<uint64_t> g_registered{0};
// Raised whenever an address gets a new function.
constinit std::atomic<uint32_t> g_replacements{0};

// A cache key is the address plus the salt: the replacement count above
// any guest address, plus one. Under one salt no two addresses share a key
// and none is 0, an empty entry's; a replacement moves the salt, so every
// thread's old entries miss without being touched. An old or an empty entry
// matches only an address that wraps below zero, which has its top bit set,
// so a hit also asks for that bit clear. The count saturates below 2^23 to
// keep it so; from then on nothing is cached.
constexpr int kSaltShift = 40;
constexpr uint64_t kSaltSaturated = (uint64_t{1} << 23) - 1;
constexpr uint64_t salt_of(uint64_t count) { return (count << kSaltShift) + 1; }
constinit std::atomic<uint64_t> g_cache_salt{salt_of(0)};
constinit std::mutex g_table_lock;
// Every table ever published; readers may still walk an old one, so none is freed.
std::vector<Table*>* g_all_tables = nullptr;

struct CacheEntry {
  uint64_t key;  // the address plus the salt it was cached under
  LiftedFn fn;
};

// The runtime is linked by the game executable at load time, never loaded
// later, so its thread-locals may sit in the static TLS block: every
// dispatch then reaches its cache without a call into the dynamic linker.
struct ThreadCache {
  CacheEntry entries[kCacheEntries];
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache t_cache;

struct ReverseIndex {
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // {host function, guest address}
  uint64_t built_registered = ~0ull;
  uint32_t built_replacements = 0;
};

ReverseIndex& reverse_index() {
  static ReverseIndex* index = new ReverseIndex;
  return *index;
}

LiftedFn probe(const Table* t, uint64_t a) {
  uint64_t i = slot_hash(a) & t->mask;
  for (;;) {
    const Slot& s = t->slots[i];
    const uint64_t sa = s.address.load(std::memory_order_acquire);
    if (sa == a) return s.fn.load(std::memory_order_acquire);
    if (sa == 0) return nullptr;
    i = (i + 1) & t->mask;
  }
}

// Writer side, table lock held; the table is not yet published or the slot is new.
void insert_fresh(Table* t, uint64_t a, LiftedFn fn) {
  uint64_t i = slot_hash(a) & t->mask;
  while (t->slots[i].address.load(std::memory_order_relaxed) != 0) i = (i + 1) & t->mask;
  t->slots[i].fn.store(fn, std::memory_order_relaxed);
  // A reader that sees the address also sees the function.
  t->slots[i].address.store(a, std::memory_order_release);
  t->used++;
}

Table* grow(Table* old) {
  const uint64_t slots = old ? (old->mask + 1) * 2 : kFirstTableSlots;
  auto* t = new Table(slots);
  if (old) {
    for (uint64_t i = 0; i <= old->mask; i++) {
      const uint64_t a = old->slots[i].address.load(std::memory_order_relaxed);
      if (a != 0) insert_fresh(t, a, old->slots[i].fn.load(std::memory_order_relaxed));
    }
  }
  if (!g_all_tables) g_all_tables = new std::vector<Table*>;
  g_all_tables->push_back(t);
  g_table.store(t, std::memory_order_release);
  return t;
}

[[noreturn]] __attribute__((cold, noinline)) void unknown_target(uint64_t target) {
  trap("indirect call to an address that is not a known function", target);
}

}  // namespace

void fn_register(uint64_t guest, LiftedFn fn) {
  if (guest == 0 || fn == nullptr) return;
  std::lock_guard<std::mutex> hold(g_table_lock);
  Table* t = g_table.load(std::memory_order_relaxed);
  if (!t || 2 * (t->used + 1) > t->mask + 1) t = grow(t);

  uint64_t i = slot_hash(guest) & t->mask;
  for (;;) {
    Slot& s = t->slots[i];
    const uint64_t sa = s.address.load(std::memory_order_relaxed);
    if (sa == guest) {
      s.fn.store(fn, std::memory_order_release);
      const uint64_t count = g_replacements.fetch_add(1, std::memory_order_acq_rel) + uint64_t{1};
      // Once saturated it stays so, even when the 32-bit count wraps.
      if (g_cache_salt.load(std::memory_order_relaxed) != salt_of(kSaltSaturated))
        g_cache_salt.store(salt_of(std::min(count, kSaltSaturated)), std::memory_order_release);
      return;
    }
    if (sa == 0) break;
    i = (i + 1) & t->mask;
  }
  insert_fresh(t, guest, fn);
  g_registered.fetch_add(1, std::memory_order_relaxed);
}

LiftedFn fn_lookup(uint64_t guest) {
  const Table* t = g_table.load(std::memory_order_acquire);
  return t ? probe(t, guest) : nullptr;
}

uint64_t fn_count() { return g_registered.load(std::memory_order_relaxed); }

uint64_t detail::fn_table_slots() {
  const Table* t = g_table.load(std::memory_order_acquire);
  return t ? t->mask + 1 : 0;
}

uint64_t guest_function_of(uint64_t host_address) {
  ReverseIndex& index = reverse_index();
  std::lock_guard<std::mutex> hold(index.lock);
  const uint64_t registered = g_registered.load(std::memory_order_acquire);
  const uint32_t replacements = g_replacements.load(std::memory_order_acquire);
  // A replaced function changes the host side of a pair as much as a new one does.
  if (registered != index.built_registered || replacements != index.built_replacements) {
    index.pairs.clear();
    if (const Table* t = g_table.load(std::memory_order_acquire)) {
      for (uint64_t i = 0; i <= t->mask; i++) {
        const uint64_t a = t->slots[i].address.load(std::memory_order_acquire);
        const LiftedFn fn = t->slots[i].fn.load(std::memory_order_acquire);
        if (a != 0 && fn != nullptr) index.pairs.emplace_back(reinterpret_cast<uint64_t>(fn), a);
      }
    }
    std::sort(index.pairs.begin(), index.pairs.end());
    index.built_registered = registered;
    index.built_replacements = replacements;
  }
  auto it = std::upper_bound(index.pairs.begin(), index.pairs.end(), std::pair<uint64_t, uint64_t>{host_address, ~uint64_t{0}});
  if (it == index.pairs.begin()) return 0;
  --it;
  if (host_address - it->first > kNearestFunctionLimit) return 0;
  return it->second;
}

namespace {

inline uint64_t cache_index(uint64_t target) { return ((target >> 2) ^ (target >> 12)) & (kCacheEntries - 1); }

// Everything but a cache hit, kept out of line so the hit needs no saved
// registers and no frame: a thunk, a new epoch, a miss.
__attribute__((noinline)) void dispatch_slow(Ctx* ctx, uint64_t target) {
  if (in_thunk_window(target)) {
    detail::thunk_call(ctx, target);
    return;
  }
  // Read before the table, so an entry made from a function about to be
  // replaced carries the count that replacement moves past.
  const uint64_t salt = g_cache_salt.load(std::memory_order_acquire);
  const Table* t = g_table.load(std::memory_order_acquire);
  const LiftedFn fn = t ? probe(t, target) : nullptr;
  if (!fn) unknown_target(target);
  // Thunk addresses never enter the cache, so a hit is always a lifted function.
  if ((target >> kSaltShift) == 0 && salt != salt_of(kSaltSaturated)) {
    CacheEntry& entry = t_cache.entries[cache_index(target)];
    entry.key = target + salt;
    entry.fn = fn;
  }
  fn(ctx);
}

}  // namespace

void dispatch_call(Ctx* ctx, uint64_t target) { call_indirect(ctx, target); }

}  // namespace zolt

// The lifted code's indirect call. A hit is the salt's load, one compare
// with the entry off the thread pointer, a sign test and a tail call.
void call_indirect(Ctx* ctx, uint64_t target) {
  using namespace zolt;
  const CacheEntry& entry = t_cache.entries[cache_index(target)];
  const uint64_t key = target + g_cache_salt.load(std::memory_order_acquire);
  if (__builtin_expect(entry.key == key && static_cast<int64_t>(target) >= 0, 1)) return entry.fn(ctx);
  dispatch_slow(ctx, target);
}

namespace zolt {

void trap(const char* reason, uint64_t value) {
  logf(LogLevel::error, "guest", "GUEST TRAP: %s (0x%llx)", reason ? reason : "",
       static_cast<unsigned long long>(value));
  log_flush();
  RaiseException(kExceptionGuestTrap, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), 2);
  ExitProcess(2);
}

}  // namespace zolt
