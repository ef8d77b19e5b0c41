/*
 * Gives the game an address for every NVN entry point it asks for and keeps count of the ones that
 * are still stubs. Installation registers a handler under every table name, and implementations
 * registered later replace the stub under the same name. A lookup by name tries the table, then
 * the extra names, and finally either makes a new stub or answers null. One stub function serves
 * all unimplemented names and finds out which one was called from the dispatcher's current name.
 * Per-row atomic counters and flags, indexed like the entry table, feed the statistics functions.
 */
#include "nvn/front/nvn_loader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config.h"
#include "core/ctx.h"
#include "core/log.h"
#include "core/replace.h"
#include "nvn/front/entry_table.h"
#include "nvn/front/keys.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

using detail::g_entries;
using detail::kEntryCount;

constexpr const char* kNvnLoaderTag = "nvn";
constexpr const char* kBootstrapName = "nvnBootstrapLoader";
constexpr const char* kProcAddressName = "nvnDeviceGetProcAddress";
// Object kinds of the back end, shown by the install line.
constexpr size_t kObjectSizes = 37;

// Incremented by stub_handler alone, so an entry implemented later keeps the count of its calls as
// a stub and gains no more.
std::atomic<uint64_t> g_calls[kEntryCount];
std::atomic<uint8_t> g_implemented[kEntryCount];
std::atomic<uint64_t> g_stub_total{0};

std::mutex g_other_lock;
std::unordered_map<std::string, uint64_t> g_other_calls;  // names outside the table

std::mutex g_extra_lock;
// Implementations for names the table lacks. They are registered with the dispatcher when
// proc_address is asked for them, not when they are added here.
std::unordered_map<std::string, LiftedFn> g_extras;

std::mutex g_install_lock;
std::atomic<bool> g_installed{false};

// [nvn] unknown: -1 not read yet, 0 hand out stubs, 1 answer null.
std::atomic<int> g_unknown_null{-1};

// Maps a name to its row, built on first use and never freed, so lookups keep working during
// shutdown. The keys view the table's own strings, and if a name occurred twice the first row
// would win.
const std::unordered_map<std::string_view, int>& name_index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, int>;
    m->reserve(kEntryCount);
    for (size_t i = 0; i < kEntryCount; ++i) m->emplace(g_entries[i].name, static_cast<int>(i));
    return m;
  }();
  return *index;
}

// Threads that race on the first read each compute the value from the setting and store it. Only
// the spellings null and NULL select the null answer; anything else hands out stubs.
bool unknown_answers_null() {
  int v = g_unknown_null.load(std::memory_order_acquire);
  if (v < 0) {
    const std::string s = setting(keys::kNvnUnknown);
    v = (s == "null" || s == "NULL") ? 1 : 0;
    g_unknown_null.store(v, std::memory_order_release);
  }
  return v == 1;
}

// x30 holds the return address, and AArch64 instructions are 4 bytes long, so subtracting 4 gives
// the call instruction itself.
unsigned long long caller_of(const Ctx* ctx) { return static_cast<unsigned long long>(ctx->x[30] - 4); }

// Stands in for any entry point without an implementation: counts the call, logs it and returns
// zero. Names without a row are counted in a locked map instead of the atomic array.
void stub_handler(Ctx* ctx) {
  const char* name = hle_current_name();
  const int row = entry_index(name);
  uint64_t n = 0;
  if (row >= 0) {
    n = g_calls[row].fetch_add(1, std::memory_order_relaxed) + 1;
    g_stub_total.fetch_add(1, std::memory_order_relaxed);
  } else {
    std::lock_guard hold(g_other_lock);
    n = ++g_other_calls[name ? name : "?"];
  }

  static const int64_t log_first = setting(keys::kNvnLogFirstCalls);
  const auto call = static_cast<unsigned long long>(n);
  // With the default of 3, calls 1 to 3 of each name are logged at info or warning level. From the
  // fourth on, table entries appear at trace level and names outside the table are silent.
  if (static_cast<int64_t>(n) <= log_first) {
    if (row >= 0) {
      const std::string args = describe_args(g_entries[row], ctx);
      logf(LogLevel::info, kNvnLoaderTag, "STUB %s(%s) returns 0, caller=0x%llx, call #%llu", name, args.c_str(),
           caller_of(ctx), call);
    } else {
      logf(LogLevel::warning, kNvnLoaderTag,
           "UNKNOWN NVN PROC %s(x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx) returns 0, caller=0x%llx, call #%llu",
           name ? name : "?", static_cast<unsigned long long>(ctx->x[0]), static_cast<unsigned long long>(ctx->x[1]),
           static_cast<unsigned long long>(ctx->x[2]), static_cast<unsigned long long>(ctx->x[3]), caller_of(ctx),
           call);
    }
  } else if (row >= 0 && log_enabled(LogLevel::trace)) {
    const std::string args = describe_args(g_entries[row], ctx);
    logf(LogLevel::trace, kNvnLoaderTag, "STUB %s(%s) caller=0x%llx call #%llu", name, args.c_str(), caller_of(ctx), call);
  }
  // Integer, pointer and float results all read as zero.
  ctx->x[0] = 0;
  std::memset(&ctx->v[0], 0, sizeof ctx->v[0]);
}

// The game's pointer is read directly as a host pointer. A null name is passed on, because
// proc_address answers it with 0, and is replaced only for the log line.
void answer_proc(Ctx* ctx, const char* what, uint64_t name_arg) {
  const char* name = reinterpret_cast<const char*>(name_arg);
  const uint64_t address = proc_address(name);
  if (log_enabled(LogLevel::debug)) {
    logf(LogLevel::debug, kNvnLoaderTag, "%s(\"%s\") -> 0x%llx, caller=0x%llx", what, name ? name : "(null)",
         static_cast<unsigned long long>(address), caller_of(ctx));
  }
  ctx->x[0] = address;
}

void bootstrap_loader(Ctx* ctx) { answer_proc(ctx, kBootstrapName, ctx->x[0]); }

// The device is not looked at: every device answers the same addresses.
void device_get_proc_address(Ctx* ctx) { answer_proc(ctx, kProcAddressName, ctx->x[1]); }

// S and p count as l: all three travel in one general register.
char counted(char c) { return (c == 'S' || c == 'p') ? 'l' : c; }

}  // namespace

size_t entry_count() { return kEntryCount; }

// An index past the end yields row 0 instead of reading outside the table, so callers must bound
// the index by entry_count themselves.
const Entry& entry_at(size_t i) { return g_entries[i < kEntryCount ? i : 0]; }

int entry_index(const char* name) {
  if (!name) return -1;
  const auto& index = name_index();
  const auto it = index.find(name);
  return it == index.end() ? -1 : it->second;
}

// Registers every table name once; later calls return at the first test without taking the lock.
// The second test, under the lock, stops a thread that waited there from installing again and
// overwriting implementations with stubs.
void install() {
  if (g_installed.load(std::memory_order_acquire)) return;
  std::lock_guard hold(g_install_lock);
  if (g_installed.load(std::memory_order_relaxed)) return;
  for (size_t i = 0; i < kEntryCount; ++i) {
    const char* name = g_entries[i].name;
    LiftedFn fn = stub_handler;
    if (std::strcmp(name, kBootstrapName) == 0) {
      fn = bootstrap_loader;
      g_implemented[i].store(1, std::memory_order_release);
    } else if (std::strcmp(name, kProcAddressName) == 0) {
      fn = device_get_proc_address;
      g_implemented[i].store(1, std::memory_order_release);
    }
    hle_register(name, fn);
  }
  // Stored after the whole loop, with release order, so a thread that sees true on the unlocked
  // path also sees every registration.
  g_installed.store(true, std::memory_order_release);
  logf(LogLevel::info, kNvnLoaderTag, "NVN shell installed: %zu entry points (2 implemented, %zu logging stubs), %zu object sizes",
       kEntryCount, kEntryCount - 2, kObjectSizes);
}

uint64_t proc_address(const char* name) {
  if (!name || !*name) return 0;
  // Makes sure the names have handlers before an address is handed out, even if nothing installed
  // the table earlier.
  install();
  if (entry_index(name) >= 0) return hle_address(name);
  {
    std::unique_lock hold(g_extra_lock);
    const auto it = g_extras.find(name);
    if (it != g_extras.end()) {
      // The function is copied and the lock dropped before registering, so the dispatcher is not
      // entered with g_extra_lock held.
      const LiftedFn fn = it->second;
      hold.unlock();
      return hle_register(name, fn);
    }
  }
  // With the default setting, an unlisted name such as nvnFoo gets a stub registered under that
  // name, so its calls can be logged. A name without the nvn prefix gets 0, as does nvnFoo when
  // the setting is null.
  if (std::strncmp(name, "nvn", 3) == 0 && !unknown_answers_null()) {
    logf(LogLevel::warning, kNvnLoaderTag, "UNKNOWN NVN PROC requested by name: %s (not in the table): handing out a logging stub",
         name);
    return hle_register(name, stub_handler);
  }
  logf(LogLevel::warning, kNvnLoaderTag, "NVN proc %s requested: not in the table, answering null", name);
  return 0;
}

bool register_impl(const char* name, void (*fn)(Ctx*)) {
  const int row = entry_index(name);
  if (!fn || row < 0) return false;
  install();  // an implementation must never be overwritten by the stub
  hle_register(name, fn);
  g_implemented[row].store(1, std::memory_order_release);
  return true;
}

// Refuses table names, which belong to register_impl. Adding the same name again replaces the
// function, and the new one is used from the next lookup by name.
bool register_extra_impl(const char* name, void (*fn)(Ctx*)) {
  if (!name || !fn || entry_index(name) >= 0) return false;
  std::lock_guard hold(g_extra_lock);
  g_extras[name] = fn;
  return true;
}

// Registers an implementation after comparing its result and argument classes with the table's, so
// a wrong signature is reported at registration and not met as misread registers during a call.
bool abi::register_checked(const char* name, void (*fn)(Ctx*), char result_class, const char* arg_classes) {
  const int row = entry_index(name);
  if (row < 0) {
    logf(LogLevel::error, kNvnLoaderTag, "implementation of %s: not an NVN entry point of the table", name ? name : "(null)");
    return false;
  }
  const Entry& e = g_entries[row];
  // A question mark means the table does not know the arguments, so there is nothing to compare
  // and the implementation is accepted as it is.
  if (std::strcmp(e.args, "?") == 0) return register_impl(name, fn);

  const char table_result = static_cast<char>(e.result & 0xFF);
  const char* args = arg_classes ? arg_classes : "";
  // Classes are compared by how they travel: p against l matches, while i against l or f against d
  // does not.
  bool result_ok = counted(result_class) == counted(table_result);
  // Two rows return a pointer where the table says void.
  if (!result_ok && result_class == 'p' && table_result == 'v' &&
      (std::strcmp(name, "nvnMemoryPoolBuilderGetMemory") == 0 ||
       std::strcmp(name, "nvnCommandBufferGetMemoryCallbackData") == 0)) {
    result_ok = true;
  }
  // Equal length is required first; the loop below stops at the end of args and relies on it to
  // stay inside the table's string.
  bool args_ok = std::strlen(args) == std::strlen(e.args);
  for (size_t i = 0; args_ok && args[i]; ++i) args_ok = counted(args[i]) == counted(e.args[i]);
  if (result_ok && args_ok) return register_impl(name, fn);
  logf(LogLevel::error, kNvnLoaderTag, "implementation of %s has classes %c(%s) but the table says %c(%s)", name, result_class,
       args, table_result, e.args);
  return false;
}

size_t implemented_count() {
  size_t n = 0;
  for (const auto& f : g_implemented) n += f.load(std::memory_order_acquire) != 0;
  return n;
}

uint64_t stub_calls_total() { return g_stub_total.load(std::memory_order_relaxed); }

size_t stubs_called_distinct() {
  size_t n = 0;
  for (size_t i = 0; i < kEntryCount; ++i) {
    // Entries that were called as stubs but have an implementation by now are left out.
    n += g_calls[i].load(std::memory_order_relaxed) != 0 && g_implemented[i].load(std::memory_order_acquire) == 0;
  }
  return n;
}

std::vector<CallStat> called_entries() {
  std::vector<CallStat> out;
  for (size_t i = 0; i < kEntryCount; ++i) {
    const uint64_t n = g_calls[i].load(std::memory_order_relaxed);
    if (n) out.push_back({&g_entries[i], n, g_implemented[i].load(std::memory_order_acquire) != 0});
  }
  // Most-called first; entries with equal counts come in no particular order.
  std::sort(out.begin(), out.end(), [](const CallStat& a, const CallStat& b) { return a.count > b.count; });
  return out;
}

// Formats the arguments from the registers by the entry's class letters, separated by spaces. When
// the classes are unknown it prints x0 to x7 raw.
std::string describe_args(const Entry& entry, const Ctx* ctx) {
  std::string out;
  auto item = [&out](const char* format, auto... values) {
    if (!out.empty()) out += ' ';
    strf_append(out, format, values...);
  };
  if (std::strcmp(entry.args, "?") == 0) {
    for (int i = 0; i < 8; ++i) item("x%d=0x%llx", i, static_cast<unsigned long long>(ctx->x[i]));
    return out;
  }
  // Integer and floating-point arguments are numbered separately, as the AArch64 calling
  // convention does: for classes pfi the pointer is in x0, the float in v0 and the integer in x1.
  int gp = 0, fp = 0;
  for (const char* c = entry.args; *c; ++c) {
    const bool vector = *c == 'f' || *c == 'd';
    int& next = vector ? fp : gp;
    // Eight registers of each kind carry arguments; a ninth is passed in memory and is shown as
    // the word stack, without its value.
    if (next >= 8) {
      item("%s", "stack");
      continue;
    }
    const int r = next++;
    switch (*c) {
      case 'f':
        item("f=%g", static_cast<double>(ctx->v[r].f32[0]));
        break;
      case 'd':
        item("d=%g", ctx->v[r].f64[0]);
        break;
      case 'i':
        item("i=%d", static_cast<int32_t>(ctx->x[r]));
        break;
      case 'S':
        item("S=0x%llx", static_cast<unsigned long long>(ctx->x[r]));
        break;
      default:
        item("%c=0x%llx", *c, static_cast<unsigned long long>(ctx->x[r]));
        break;
    }
  }
  return out;
}

}  // namespace zolt::nvn::front
