#include "core/modules.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/dispatch.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/replace.h"

namespace zolt {
namespace {

struct Entry {
  const NxModule* desc = nullptr;
  Module* image = nullptr;
  // One slot per dynamic symbol (at least one); cleared while resolvers read it.
  std::unique_ptr<std::atomic<uint64_t>[]> cache;
  size_t slots = 0;
  // Defined symbols by name, the first of a repeated name winning: export
  // lookups stay a hash probe per module however large its table.
  std::unordered_map<std::string_view, uint64_t> exports;
};

constexpr size_t kIndexSlots = kMaxModuleIndex + 1;

constinit std::atomic<Entry*> g_by_index[kIndexSlots]{};
constinit std::atomic<Entry*> g_order[kMaxNxModules]{};
constinit std::atomic<size_t> g_order_count{0};
constinit std::mutex g_module_lock;

constinit std::atomic<uint64_t> g_import_total{0};
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_import_pending = 0;

constinit std::atomic<uint64_t (*)(Module*, const FnEntry*, int32_t)> g_register_functions{nullptr};
constinit std::atomic<bool (*)(const char*)> g_symbol_overridden{nullptr};
constinit std::atomic<uint64_t (*)(const char*)> g_find_symbol{nullptr};

struct ModuleGauges {
  ModuleGauges() {
    nx_modules = gauge_register("core.nx_modules",
                                [] { return static_cast<int64_t>(g_order_count.load(std::memory_order_acquire)); });
    import_calls_id = gauge_register("core.import_calls", [] { return static_cast<int64_t>(import_calls()); });
  }
  ~ModuleGauges() {
    gauge_unregister("core.nx_modules", nx_modules);
    gauge_unregister("core.import_calls", import_calls_id);
  }
  uint64_t nx_modules = 0;
  uint64_t import_calls_id = 0;
};
ModuleGauges g_gauges;

__attribute__((format(printf, 3, 4))) RegResult refuse(const NxModule* desc, RegStatus status, const char* format,
                                                       ...) {
  char text[384];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const char* name = desc && desc->name ? desc->name : "(null)";
  logf(LogLevel::error, "loader", "lifted module %s refused: %s", name, text);
  RegResult r;
  r.status = status;
  r.message = text;
  return r;
}

size_t module_count() { return g_order_count.load(std::memory_order_acquire); }

const Entry* entry_at(size_t i) { return g_order[i].load(std::memory_order_acquire); }

// Module lock held.
void clear_all_caches() {
  const size_t n = module_count();
  for (size_t i = 0; i < n; i++) {
    const Entry* e = entry_at(i);
    for (size_t s = 0; s < e->slots; s++) e->cache[s].store(0, std::memory_order_relaxed);
  }
}

// The checks that need no lock; an empty text means the descriptor is sound.
const char* shape_fault(const NxModule* d) {
  const UnwindTables* u = d->unwind;
  if (d->function_count < 0 || d->dynsym_count < 0 || d->resume_pad_count < 0 || (u && u->count < 0))
    return "negative table length";
  if ((!d->functions && d->function_count != 0) || (!d->dynsyms && d->dynsym_count != 0) ||
      (!d->resume_pads && d->resume_pad_count != 0) || (u && !u->fdes && u->count != 0))
    return "null table with a non-zero length";
  if (d->text_end < d->base) return "text_end below base";
  if (d->index > kMaxModuleIndex) return "module index does not fit an import id (12 bits)";
  for (int32_t i = 0; i < d->function_count; i++) {
    const FnEntry& f = d->functions[i];
    if (!f.fn) return "null function pointer in the function table";
    if (f.address < d->base || f.address >= d->text_end) return "function address outside [base, text_end)";
    if (i > 0 && f.address <= d->functions[i - 1].address) return "function table not strictly sorted by address";
  }
  for (int32_t i = 1; i < d->resume_pad_count; i++) {
    if (d->resume_pads[i].pad < d->resume_pads[i - 1].pad) return "resume table not sorted by pad";
  }
  if (u) {
    for (int32_t i = 1; i < u->count; i++) {
      if (u->fdes[i].address < u->fdes[i - 1].address) return "FDE table not sorted";
    }
  }
  return "";
}

}  // namespace

RegResult nxmodule_register(Module* image, const NxModule* desc, uint32_t abi_version) {
  if (!desc) return refuse(desc, RegStatus::invalid, "null descriptor");
  if (abi_version != kAbiVersion) {
    return refuse(desc, RegStatus::abi_mismatch,
                  "lifted against ABI version %u, this runtime implements version %u (re-lift the module)",
                  abi_version, kAbiVersion);
  }
  if (!desc->name) return refuse(desc, RegStatus::invalid, "null name");
  if (const char* fault = shape_fault(desc); *fault) return refuse(desc, RegStatus::invalid, "%s", fault);

  std::lock_guard<std::mutex> hold(g_module_lock);
  if (const Entry* other = g_by_index[desc->index].load(std::memory_order_relaxed)) {
    return refuse(desc, RegStatus::duplicate_index, "module index %u is already registered (%s)", desc->index,
                  other->desc->name);
  }
  const size_t n = module_count();
  for (size_t i = 0; i < n; i++) {
    const NxModule* other = entry_at(i)->desc;
    if (desc->base < other->text_end && other->base < desc->text_end) {
      return refuse(desc, RegStatus::overlap, "code range 0x%llx..0x%llx overlaps module %s",
                    static_cast<unsigned long long>(desc->base), static_cast<unsigned long long>(desc->text_end),
                    other->name);
    }
  }
  if (n >= kMaxNxModules) return refuse(desc, RegStatus::invalid, "more than %zu modules", kMaxNxModules);

  RegResult result;
  const auto register_functions = g_register_functions.load(std::memory_order_acquire);
  if (image && register_functions) {
    result.functions = register_functions(image, desc->functions, desc->function_count);
  } else {
    for (int32_t i = 0; i < desc->function_count; i++) fn_register(desc->functions[i].address, desc->functions[i].fn);
    result.functions = static_cast<uint64_t>(desc->function_count);
  }

  auto* e = new Entry;
  e->desc = desc;
  e->image = image;
  e->slots = desc->dynsym_count > 0 ? static_cast<size_t>(desc->dynsym_count) : 1;
  e->cache = std::make_unique<std::atomic<uint64_t>[]>(e->slots);
  for (int32_t i = 0; i < desc->dynsym_count; i++) {
    const DynSym& s = desc->dynsyms[i];
    if (s.name && s.defined) e->exports.emplace(s.name, s.value);
  }
  g_by_index[desc->index].store(e, std::memory_order_release);
  g_order[n].store(e, std::memory_order_release);
  g_order_count.store(n + 1, std::memory_order_release);
  clear_all_caches();

  logf(LogLevel::info, "loader",
       "registered lifted module %s (index %u): %zu of %d functions, %d dynamic symbols, %d resume pads, unwind "
       "tables %s",
       desc->name, desc->index, static_cast<size_t>(result.functions), desc->function_count, desc->dynsym_count,
       desc->resume_pad_count, desc->unwind ? "yes" : "no");
  return result;
}

std::vector<const NxModule*> nxmodules() {
  const size_t n = module_count();
  std::vector<const NxModule*> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(entry_at(i)->desc);
  return out;
}

uint64_t nxmodule_find_export(const char* name, const NxModule* exclude) {
  if (!name) return 0;
  const size_t n = module_count();
  for (size_t i = 0; i < n; i++) {
    const Entry* e = entry_at(i);
    if (e->desc == exclude) continue;
    auto it = e->exports.find(name);
    if (it != e->exports.end()) return it->second;
  }
  return 0;
}

const char* import_name(uint32_t id) {
  const Entry* e = g_by_index[import_module(id)].load(std::memory_order_acquire);
  const uint32_t s = import_symbol(id);
  if (!e || s >= static_cast<uint32_t>(e->desc->dynsym_count)) return "";
  const char* name = e->desc->dynsyms[s].name;
  return name ? name : "";
}

uint64_t import_resolve(uint32_t id) {
  const Entry* e = g_by_index[import_module(id)].load(std::memory_order_acquire);
  if (!e) return 0;
  const uint32_t s = import_symbol(id);
  // The cache has one slot even for a module without symbols: bound by the table.
  if (s >= static_cast<uint32_t>(e->desc->dynsym_count)) return 0;
  const char* name = e->desc->dynsyms[s].name;
  if (!name) return 0;

  if (const uint64_t cached = e->cache[s].load(std::memory_order_acquire)) return cached;

  uint64_t result = 0;
  const auto overridden = g_symbol_overridden.load(std::memory_order_acquire);
  if (overridden && overridden(name)) {
    result = hle_address(name);
  } else {
    result = nxmodule_find_export(name, e->desc);
    if (result == 0) {
      const auto find_symbol = g_find_symbol.load(std::memory_order_acquire);
      const uint64_t a = find_symbol ? find_symbol(name) : 0;
      result = (a != 0 && fn_lookup(a) != nullptr) ? a : hle_address(name);
    }
  }
  e->cache[s].store(result, std::memory_order_release);
  return result;
}

void import_cache_invalidate() {
  std::lock_guard<std::mutex> hold(g_module_lock);
  clear_all_caches();
}

uint64_t import_calls() { return g_import_total.load(std::memory_order_relaxed); }

void detail::count_import() {
  if (++t_import_pending == 4096) {
    g_import_total.fetch_add(4096, std::memory_order_relaxed);
    t_import_pending = 0;
  }
}

void detail::set_loader_hooks(const LoaderHooks& hooks) {
  g_register_functions.store(hooks.register_functions, std::memory_order_release);
  g_symbol_overridden.store(hooks.symbol_overridden, std::memory_order_release);
  g_find_symbol.store(hooks.find_symbol, std::memory_order_release);
}

}  // namespace zolt
