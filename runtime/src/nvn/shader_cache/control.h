// A guest shader's identity and its NVN control section: the key made from
// the code bytes, the handful of control-section facts the runtime reads,
// the runtime's stage numbering, and the support block shaders start from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::nvn::shader_cache {

// The runtime's own stage numbering; it differs from the NVN stage number
// of a control section. Other values are unknown stages.
enum class ShaderStage : uint8_t {
  unknown = 0,
  vertex = 1,
  fragment = 2,
  compute = 3,
  geometry = 4,
  tess_control = 5,
  tess_eval = 6,
};

// "vertex" ... "tessellationevaluation"; "unknown" for any other value.
const char* stage_name(ShaderStage stage);

constexpr uint32_t kControlMagic = 0x98761234u;
constexpr uint32_t kControlLayout201 = 201;
constexpr int32_t kNvnStageCompute = 5;
// Code blocks above 16 MiB (or empty ones) mean an implausible section.
constexpr uint32_t kMaxCodeSize = 16u * 1024 * 1024;

struct ShaderControl {
  bool valid = false;
  uint32_t program_bytes = 0;
  uint32_t const_size = 0;
  uint32_t const_off = 0;
  uint32_t code_size = 0;
  uint32_t program_start = 0;
  std::array<uint32_t, 3> local_size{0, 0, 0};
  bool layout_201 = false;
  int32_t stage = -1;  // NVN stage number; -1 for the older layout
  // Layout-201 compute: sizes of the four parts of the compute driver bank.
  uint8_t bank_ranges_a = 0;
  uint8_t bank_ranges_b = 0;
  uint8_t bank_textures = 0;
  uint8_t bank_images = 0;
};

// Never fails: a wrong magic gives `valid` false and nothing else is read.
// The older layout reads up to byte 1875 of the section.
ShaderControl read_control(const void* control);

inline bool plausible_code_size(uint32_t size) { return size >= 1 && size <= kMaxCodeSize; }

// The 16 lower-case hex digits of the first 8 SHA-1 bytes of code[0, size).
// The count is not checked: callers check plausible_code_size first.
std::string shader_hash(const uint8_t* code, uint32_t size);

// Exactly 16 lower-case hexadecimal digits.
bool is_shader_key(std::string_view text);

constexpr size_t kSupportBufferBytes = 1392;
// Zero but for 1.0f in the first component of the 73 slots of 16 bytes
// from byte 192.
std::array<uint8_t, kSupportBufferBytes> support_buffer_defaults();

}  // namespace zolt::nvn::shader_cache
