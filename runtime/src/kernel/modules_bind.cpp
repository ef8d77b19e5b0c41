// Connects import resolution to the module loader where both are linked
// (the runtime library holds every object). Kept apart from modules.cpp so
// that a program using descriptors alone does not pull in the loader and
// the guest address space behind it.
#include "core/modules.h"
#include "kernel/loader.h"

namespace zolt {
namespace {

uint64_t register_functions(Module* image, const FnEntry* functions, int32_t count) {
  return module_register_functions(image, functions, count > 0 ? static_cast<size_t>(count) : 0);
}

bool symbol_overridden(const char* name) { return module_symbol_overridden(name); }

uint64_t find_symbol(const char* name) { return module_find_symbol(name); }

[[maybe_unused]] const bool g_bound = [] {
  detail::LoaderHooks hooks;
  hooks.register_functions = register_functions;
  hooks.symbol_overridden = symbol_overridden;
  hooks.find_symbol = find_symbol;
  detail::set_loader_hooks(hooks);
  return true;
}();

}  // namespace
}  // namespace zolt
