/*
 * Keeps a registry that maps each replaced name to a numbered slot, and each slot to a fixed
 * address in the thunk window. Registration and lookup by name take the registry lock, while
 * lookup by address runs without it, relying on a table that never moves and a count raised only
 * after a slot is filled. A call to a thunk address counts the call, notes the running name for
 * this thread and runs the current host function, or returns 0 when there is none. Tracing and
 * slow-call timing wrap that call.
 */
#include "core/replace.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "core/keys.h"

namespace zolt {
namespace {

// One replaced name. Its name never changes, so pointers to its text can be handed out, while the
// atomic fields may change during calls.
struct Thunk {
  explicit Thunk(const char* n) : name(n) {}
  const std::string name;
  // Replaced under the registry lock while other threads call through it.
  std::atomic<LiftedFn> fn{nullptr};
  std::atomic<uint64_t> calls{0};
  std::atomic<int32_t> zone{-1};
  std::atomic<uint8_t> leaf{0};
};

// Calls shorter than 100 microseconds are not recorded as timing events.
constexpr uint64_t kSlowCallNs = 100000;

// Reserved once and never moved, so readers index it without the lock.
Thunk** g_thunks = nullptr;
constinit std::atomic<uint32_t> g_count{0};
constinit std::mutex g_registry_lock;
std::unordered_map<std::string, uint32_t>* g_names = nullptr;

constinit std::atomic<uint64_t> g_traced{0};

// Static TLS, as for the dispatch cache: the runtime is never loaded late.
__attribute__((tls_model("initial-exec"))) thread_local const char* t_current_name = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_host_callback_flags = 0;

struct TraceSettings {
  std::string name;
  int64_t limit = 20000;
};

// The settings are read once, on the first thunk call, and stay fixed afterwards.
const TraceSettings& trace_settings() {
  static const TraceSettings settings = [] {
    TraceSettings s;
    s.name = setting(keys::kHleTrace);
    s.limit = setting(keys::kHleTraceLimit);
    return s;
  }();
  return settings;
}

// Each thunk takes 16 bytes, so index 2 has address 0x7400000020. The largest index still fits,
// because 0x100000 thunks fill the 16 MiB window exactly.
uint64_t address_of(uint32_t index) { return kThunkBase + 16ull * index; }

// Registry lock held. Null when the registry is full.
Thunk* find_or_add(const char* name, uint32_t* index) {
  if (!g_thunks) {
    g_thunks = static_cast<Thunk**>(std::calloc(kMaxThunks, sizeof(Thunk*)));
    g_names = new std::unordered_map<std::string, uint32_t>;
  }
  auto it = g_names->find(name);
  if (it != g_names->end()) {
    *index = it->second;
    return g_thunks[it->second];
  }
  const uint32_t n = g_count.load(std::memory_order_relaxed);
  if (n >= kMaxThunks) {
    logf(LogLevel::error, "dispatch", "out of HLE thunks (%zu)", static_cast<size_t>(kMaxThunks));
    return nullptr;
  }
  auto* t = new Thunk(name);
  g_thunks[n] = t;
  g_names->emplace(t->name, n);
  // The release store pairs with the acquire load in thunk_at: a reader that sees the new count
  // also sees the table and the finished thunk. Raising the count earlier would expose an empty
  // slot.
  g_count.store(n + 1, std::memory_order_release);
  *index = n;
  return t;
}

// Any address within a thunk's 16 bytes finds it: 0x7400000025 also gives index 2. Slots not
// handed out yet give null, even inside the window.
Thunk* thunk_at(uint64_t address) {
  if (!in_thunk_window(address)) return nullptr;
  const uint64_t index = (address - kThunkBase) >> 4;
  if (index >= g_count.load(std::memory_order_acquire)) return nullptr;
  return g_thunks[index];
}

}  // namespace

uint64_t hle_register(const char* name, LiftedFn fn) {
  if (!name) return 0;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  uint32_t index = 0;
  Thunk* t = find_or_add(name, &index);
  if (!t) return 0;
  // An existing thunk is changed in place, so addresses given out earlier reach the new function.
  t->fn.store(fn, std::memory_order_release);
  return address_of(index);
}

uint64_t hle_address(const char* name) {
  if (!name) return 0;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  uint32_t index = 0;
  return find_or_add(name, &index) ? address_of(index) : 0;
}

LiftedFn hle_lookup(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  if (!g_names) return nullptr;
  auto it = g_names->find(name);
  // Null covers both an unknown name and a stub; unlike hle_address, this never adds a thunk.
  return it == g_names->end() ? nullptr : g_thunks[it->second]->fn.load(std::memory_order_relaxed);
}

void hle_mark_leaf(const char* name) {
  if (!name) return;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  if (!g_names) return;
  auto it = g_names->find(name);
  if (it == g_names->end()) return;
  Thunk* t = g_thunks[it->second];
  // A stub is not marked, so its calls keep going through thunk_call, which counts and reports
  // them.
  if (t->fn.load(std::memory_order_relaxed)) t->leaf.store(1, std::memory_order_release);
}

LiftedFn hle_leaf_fn(uint64_t address) {
  const Thunk* t = thunk_at(address);
  if (!t || !t->leaf.load(std::memory_order_relaxed)) return nullptr;
  return t->fn.load(std::memory_order_relaxed);
}

bool hle_is_thunk(uint64_t address) { return thunk_at(address) != nullptr; }

const char* hle_name_at(uint64_t address) {
  const Thunk* t = thunk_at(address);
  return t ? t->name.c_str() : nullptr;
}

uint64_t hle_count() { return g_count.load(std::memory_order_acquire); }

std::vector<HleInfo> hle_list() {
  std::lock_guard<std::mutex> hold(g_registry_lock);
  const uint32_t n = g_count.load(std::memory_order_relaxed);
  std::vector<HleInfo> rows;
  rows.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    const Thunk* t = g_thunks[i];
    rows.push_back({t->name, t->calls.load(std::memory_order_relaxed), t->fn.load(std::memory_order_relaxed) == nullptr});
  }
  return rows;
}

const char* hle_current_name() { return t_current_name; }
void hle_restore_current(const char* name) { t_current_name = name; }

uint32_t host_callback_flags() { return t_host_callback_flags; }
void host_callback_restore(uint32_t flags) { t_host_callback_flags = flags; }

void detail::thunk_call(Ctx* ctx, uint64_t target) {
  Thunk* t = thunk_at(target);
  if (!t) trap("indirect call to an address that is not a known function", target);

  const uint64_t n = t->calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // Thunk calls can nest when a host function runs guest code that calls another thunk, so the
  // outer name is kept for the end.
  const char* previous = t_current_name;
  t_current_name = t->name.c_str();

  const TraceSettings& trace = trace_settings();
  int64_t traced = 0;
  uint64_t args[4] = {};
  if (!trace.name.empty() && trace.name == t->name) {
    traced = static_cast<int64_t>(g_traced.fetch_add(1, std::memory_order_relaxed) + 1);
    // Copied now because the call may overwrite these registers, and x0 also carries the result.
    for (int i = 0; i < 4; i++) args[i] = ctx->x[i];
  }

  // Loaded once, so a replacement registered meanwhile cannot change the function between the null
  // check and the call.
  const LiftedFn fn = t->fn.load(std::memory_order_acquire);
  if (!fn) {
    // Logs calls 1 to 20 and then each thousandth, so a stub called in a loop does not flood the
    // log.
    if (n < 21 || n % 1000 == 0) {
      logf(LogLevel::warning, "hle",
           "UNIMPLEMENTED import %s called (call #%llu, lr=0x%llx, x0=0x%llx x1=0x%llx): returning 0",
           t->name.c_str(), static_cast<unsigned long long>(n), static_cast<unsigned long long>(ctx->x[30]),
           static_cast<unsigned long long>(ctx->x[0]), static_cast<unsigned long long>(ctx->x[1]));
    }
    ctx->x[0] = 0;
  } else if (ft::on()) {
    const uint64_t start = ft::now_ns();
    fn(ctx);
    const uint64_t end = ft::now_ns();
    if (end - start >= kSlowCallNs) {
      int32_t zone = t->zone.load(std::memory_order_relaxed);
      // The zone is looked up on the first slow call and cached in the thunk, so functions that
      // stay fast never build the string.
      if (zone < 0) {
        zone = ft::zone_id(("hle:" + t->name).c_str());
        t->zone.store(zone, std::memory_order_relaxed);
      }
      ft::event(static_cast<uint16_t>(zone), start, end, 0);
    }
  } else {
    fn(ctx);
  }

  // `traced` is 0 for functions that are not traced. The counter is shared by all threads, so the
  // limit bounds the lines of the whole run, and a limit of 0 logs none.
  if (traced > 0 && traced <= trace.limit) {
    logf(LogLevel::info, "hle-trace", "#%lld %s(x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx) lr=0x%llx -> 0x%llx",
         static_cast<long long>(traced), t->name.c_str(), static_cast<unsigned long long>(args[0]),
         static_cast<unsigned long long>(args[1]), static_cast<unsigned long long>(args[2]),
         static_cast<unsigned long long>(args[3]), static_cast<unsigned long long>(ctx->x[30]),
         static_cast<unsigned long long>(ctx->x[0]));
  }
  t_current_name = previous;
}

}  // namespace zolt
