// Registration of lifted module descriptors and resolution of import ids to
// guest addresses: another module's export, a lifted symbol of a loaded
// image, or a host replacement thunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace zolt {

class Module;

enum class RegStatus : int32_t {
  ok = 0,
  abi_mismatch = 1,
  invalid = 2,  // a malformed descriptor, or 64 modules already registered
  duplicate_index = 3,
  overlap = 4,
};

struct RegResult {
  RegStatus status = RegStatus::ok;
  uint64_t functions = 0;  // lifted functions entered into the function table
  std::string message;     // empty on success
};

constexpr size_t kMaxNxModules = 64;

// Checks `desc` and registers it; `abi_version` is the module's ABI word
// from the start record, `image` its loaded image when there is one. A
// refusal changes nothing.
RegResult nxmodule_register(Module* image, const NxModule* desc, uint32_t abi_version);
// In registration order.
std::vector<const NxModule*> nxmodules();
// Value of the first defined dynamic symbol named `name`, in registration
// order, skipping `exclude`; 0 when none. Lock-free.
uint64_t nxmodule_find_export(const char* name, const NxModule* exclude);

// The dynamic-symbol name behind an import id, or "".
const char* import_name(uint32_t id);
// The guest address an import id calls, 0 for an unknown id.
uint64_t import_resolve(uint32_t id);
// Forgets every resolution; the symbol-override set calls it on every change.
void import_cache_invalidate();

// Import calls counted so far; lags by under 4096 per thread.
uint64_t import_calls();

namespace detail {
void count_import();

// What import resolution and registration need of the module loader. The
// loader installs these when it starts; until then no image is known, no
// name is overridden and functions go straight into the function table.
struct LoaderHooks {
  // Registers a loaded image's lifted functions; returns how many it took.
  uint64_t (*register_functions)(Module* image, const FnEntry* functions, int32_t count) = nullptr;
  bool (*symbol_overridden)(const char* name) = nullptr;
  // Guest address of a symbol of any loaded image, 0 when none.
  uint64_t (*find_symbol)(const char* name) = nullptr;
};
void set_loader_hooks(const LoaderHooks& hooks);
}  // namespace detail

}  // namespace zolt
