// What a translated SPIR-V module declares: stage and entry point, the
// workgroup size, its descriptor bindings with the NVN resource that feeds
// each of them, its location inputs and outputs and its built-ins.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nvn/shader_cache/control.h"

namespace zolt::nvn::shader_cache {

// Which guest resource feeds a descriptor binding.
enum class BindingMeaning : uint8_t {
  none = 0,
  support_buffer = 1,
  driver_bank = 2,        // constant bank 0
  constant_data = 3,      // constant bank 1, the shader's embedded constants
  uniform_buffer = 4,     // index: bank - 3
  storage_buffer = 5,     // index: slot of the stage's storage range table
  compute_range = 6,      // index: entry of the compute shader's first range table
  texture = 7,            // index: texture slot
  image = 8,              // index: image slot
  texture_in_buffer = 9,  // index: bank - 3 of the uniform buffer holding the handle
};

// Scalar kinds of interface and sampled types.
enum : uint8_t { kScalarUnknown = 0, kScalarFloat = 1, kScalarSigned = 2, kScalarUnsigned = 3, kScalarBool = 4 };

struct ShaderIo {
  uint32_t location = 0;
  uint32_t component = 0;
  uint8_t scalar = kScalarUnknown;
  uint32_t components = 1;
  uint32_t array_size = 1;
};

struct DescriptorBinding {
  uint32_t set = 0;
  uint32_t binding = 0;
  uint32_t type = 6;  // VkDescriptorType number, 0 to 7
  uint32_t count = 1;  // 0: runtime array
  std::string name;
  // Image types only.
  uint8_t dim = 0;
  uint8_t depth = 0;
  uint8_t arrayed = 0;
  uint8_t multisampled = 0;
  uint32_t sampled = 0;
  uint32_t format = 0;
  uint8_t sampled_scalar = kScalarUnknown;

  BindingMeaning meaning = shader_cache::BindingMeaning::none;
  int32_t meaning_index = -1;
  int32_t cb_index = -1;
  int32_t cb_offset = -1;
  int32_t sb_slot = -1;
  int32_t sb_source_offset = -1;
  bool via_tcb = false;
  bool used = false;
};

struct ShaderReflection {
  ShaderStage stage = shader_cache::ShaderStage::unknown;
  std::string entry;
  std::array<uint32_t, 3> local_size{0, 0, 0};
  std::vector<DescriptorBinding> bindings;  // by (set, binding)
  std::vector<ShaderIo> inputs;             // by (location, component)
  std::vector<ShaderIo> outputs;
  std::vector<uint32_t> input_builtins;  // first-seen order, no duplicates
  std::vector<uint32_t> output_builtins;
  std::vector<uint32_t> input_builtins_used;
  std::vector<uint32_t> output_builtins_used;
  bool uses_support_buffer = false;
};

// Pure and bounds-checked. On false `out` holds part of a result (discard
// it) and `error`, when given, one of: "not a SPIR-V module", "no
// OpEntryPoint", "truncated instruction", "descriptor of unknown type",
// "descriptor of unexpected type".
bool reflect_spirv(const uint32_t* words, size_t count, ShaderReflection& out, std::string* error = nullptr);

// A literal string: little-endian bytes of up to `max_words` words, ended by
// the first zero byte.
std::string spirv_string(const uint32_t* words, size_t max_words);

}  // namespace zolt::nvn::shader_cache
