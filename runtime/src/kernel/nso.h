// NSO module images: three segments (text, read-only data, data), each
// stored or LZ4-compressed, plus bss and a build id. They are turned into an
// ELF64 image in memory and handed to the module loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/loader.h"

namespace zolt {

// Converts and loads one image; sets the module's build id from the header.
Module* module_load_nso_memory(const uint8_t* data, size_t size, const LoadOptions& options, std::string* error);
// Reads the whole file and loads it; an empty name becomes the file name.
Module* module_load_nso_file(const std::string& path, const LoadOptions& options, std::string* error);

namespace nso {

constexpr size_t kHeaderArea = 4096;  // ELF headers in front of the memory image

struct Converted {
  std::vector<uint8_t> elf;       // headers, then the memory image
  uint64_t dynamic_offset = 0;    // 0 when no usable MOD0 was found
  uint8_t build_id[32] = {};
};

// Checks the header and segments, decompresses them and builds the ELF.
// `name` only appears in log lines. False with the reason in `error`.
bool convert(const uint8_t* data, size_t size, uint64_t limit, const std::string& name, Converted& out,
             std::string* error);

// One segment's LZ4 block into exactly `out_size` bytes; false for any
// stream that does not decode to exactly that (no read or write past either
// buffer, no match offset of 0 or before the segment's start).
bool lz4_decode_segment(const uint8_t* src, size_t src_size, uint8_t* out, size_t out_size);

}  // namespace nso
}  // namespace zolt
