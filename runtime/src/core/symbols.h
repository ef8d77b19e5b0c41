// Host code addresses as readable text for reports: the image that holds an
// address and the nearest exported symbol before it, demangled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolt {

struct SymbolInfo {
  std::string module = "?";  // file name of the image; "?" outside every image
  uint64_t module_offset = 0;
  std::string symbol;  // demangled when possible, raw otherwise, empty when none
  uint64_t symbol_offset = 0;
};

// No linker map exists on this host: the path is empty and nothing loads.
std::string symbols_map_path();
size_t symbols_load_map(const char* path);

SymbolInfo symbols_lookup(uint64_t address);
// "image+0x.. (symbol+0x..)", "image+0x.." or "0x.." outside every image.
std::string symbols_describe(uint64_t address);

}  // namespace zolt
