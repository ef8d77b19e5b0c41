// The run-time record of one translated shader, and the two text formats of
// the results table that feed it: its rows and its resources column.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/reflect.h"

namespace zolt::nvn::shader_cache {

struct ShaderInfo {
  std::string key;  // first: the pipeline layer prints it
  ShaderStage stage = shader_cache::ShaderStage::unknown;
  std::vector<uint32_t> spirv;  // a key-only record may have them released
  ShaderReflection reflection;
  ShaderControl control;
  std::vector<uint8_t> constant_data;
  std::array<uint32_t, 3> local_size{1, 1, 1};
  uint32_t push_constant_bytes = 0;
};

// One line of the results table.
struct RowRef {
  std::string key;      // the first column
  uint64_t offset = 0;  // of the row's first byte: base + position
  uint64_t length = 0;  // without the line end
};

// Rows of `text` in order, each line ended by "\n" (one "\r" before it is
// not part of the row); lines with an empty key give none.
std::vector<RowRef> index_rows(std::string_view text, uint64_t base);

// One column of a tab-separated row; 0 or below gives the first column, a
// column past the last gives "".
std::string_view column_text(std::string_view row, int32_t column);

enum class HarnessKind : uint8_t { cb = 0, sb = 1, tex = 2, img = 3 };

// One item of the resources column, such as "sb[c0+0x44]=s1b0".
struct HarnessResource {
  HarnessKind kind = shader_cache::HarnessKind::cb;
  int32_t set = 0;
  int32_t binding = 0;
  int32_t bank = -1;
  int32_t offset = -1;  // sb: in 32-bit words; tex and img: decimal
  int32_t count = 1;
  std::string label;
};

// True when every item parsed; `items` then holds them all (on false, those
// before the failing one).
bool parse_harness_resources(std::string_view text, std::vector<HarnessResource>& items);

// Gives bindings the meanings their names left open; true when every item
// found a binding it fits.
bool apply_harness(ShaderReflection& reflection, const std::vector<HarnessResource>& items);

// Meanings of a layout-201 compute shader's bindings from its driver bank.
void apply_nvn2_compute_table(ShaderReflection& reflection, const ShaderControl& control);

// Builds `info` from guest code, control section and SPIR-V; with
// `reflection` given (already completed by its maker) the words are not
// reflected again and `resources` is not applied. On false `info` is
// incomplete and `error`, when given, says why.
bool make_shader_info(const void* code, const void* control, std::vector<uint32_t> words,
                      std::optional<std::string_view> resources, ShaderInfo& info, std::string* error = nullptr,
                      const ShaderReflection* reflection = nullptr);

}  // namespace zolt::nvn::shader_cache
