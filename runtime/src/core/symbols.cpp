/*
 * Names a host code address from the dynamic linker's tables: symbols_lookup asks dladdr and
 * demangles the name, and symbols_describe joins the result into one string.
 */
#include "core/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zolt {

std::string symbols_map_path() { return {}; }

size_t symbols_load_map(const char*) { return 0; }

// Fills the result in stages, so an early return still holds what was found: nothing, the image
// alone, or the image and the symbol.
SymbolInfo symbols_lookup(uint64_t address) {
  SymbolInfo info;
  Dl_info dl{};
  if (dladdr(reinterpret_cast<void*>(address), &dl) == 0 || !dl.dli_fbase) return info;
  const char* path = dl.dli_fname ? dl.dli_fname : "";
  const char* slash = std::strrchr(path, '/');
  info.module = slash ? slash + 1 : path;
  // Relative to the load base, so it stays the same when the image is loaded elsewhere in another
  // run.
  info.module_offset = address - reinterpret_cast<uint64_t>(dl.dli_fbase);
  if (!dl.dli_sname || !dl.dli_saddr) return info;
  int status = 0;
  char* demangled = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
  // A plain C name does not demangle and is used raw. The demangled buffer comes from malloc, and
  // free accepts the null of a failure.
  info.symbol = (status == 0 && demangled) ? demangled : dl.dli_sname;
  std::free(demangled);
  info.symbol_offset = address - reinterpret_cast<uint64_t>(dl.dli_saddr);
  return info;
}

std::string symbols_describe(uint64_t address) {
  const SymbolInfo info = symbols_lookup(address);
  char buf[96];
  if (info.module == "?") {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(address));
    return buf;
  }
  std::string out = info.module;
  std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(info.module_offset));
  out += buf;
  if (!info.symbol.empty()) {
    out += " (";
    out += info.symbol;
    std::snprintf(buf, sizeof buf, "+0x%llx)", static_cast<unsigned long long>(info.symbol_offset));
    out += buf;
  }
  return out;
}

}  // namespace zolt
