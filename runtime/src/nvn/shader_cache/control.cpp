/*
 * Turns raw guest bytes into the facts the cache works with: control-section fields at fixed byte
 * offsets, a text key from the code bytes, and the starting support block. The fields are read by
 * one of two sets of offsets, chosen by the layout word once the magic has matched. The key
 * producer and the key check agree on one form, so a generated key passes the check.
 */
#include "nvn/shader_cache/control.h"

#include <cstring>

#include "nvn/shader_cache/sha1.h"

namespace zolt::nvn::shader_cache {
namespace {

uint32_t le32(const uint8_t* p) {
  // Copied rather than dereferenced, since the section pointer need not be aligned for a 32-bit
  // read.
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

const char* stage_name(ShaderStage stage) {
  switch (stage) {
    case shader_cache::ShaderStage::vertex: return "vertex";
    case shader_cache::ShaderStage::fragment: return "fragment";
    case shader_cache::ShaderStage::compute: return "compute";
    case shader_cache::ShaderStage::geometry: return "geometry";
    case shader_cache::ShaderStage::tess_control: return "tessellationcontrol";
    case shader_cache::ShaderStage::tess_eval: return "tessellationevaluation";
    default: return "unknown";
  }
}

ShaderControl read_control(const void* control) {
  const auto* p = static_cast<const uint8_t*>(control);
  ShaderControl c;
  c.valid = le32(p) == kControlMagic;
  if (!c.valid) return c;
  if (le32(p + 4) == kControlLayout201) {
    c.layout_201 = true;
    c.program_bytes = le32(p + 56);
    c.const_size = le32(p + 60);
    c.const_off = le32(p + 64);
    c.code_size = le32(p + 68);
    c.stage = le16(p + 86);
    // The local size and the bank counts are read for compute alone; for other stages they keep
    // their zeros.
    if (c.stage == kNvnStageCompute) {
      c.local_size = {le32(p + 88), le32(p + 92), le32(p + 96)};
      c.bank_ranges_a = p[177];
      c.bank_ranges_b = p[178];
      c.bank_textures = p[179];
      c.bank_images = p[182];
    }
    return c;
  }
  // No stage is read from the older layout, so `stage` stays -1 and the local size is filled in
  // regardless.
  c.program_bytes = le32(p + 1784);
  c.const_size = le32(p + 1788);
  c.const_off = le32(p + 1792);
  c.code_size = le32(p + 1796);
  c.program_start = le32(p + 1800);
  c.local_size = {le32(p + 1864), le32(p + 1868), le32(p + 1872)};
  return c;
}

std::string shader_hash(const uint8_t* code, uint32_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Sha1 sha;
  sha.update(code, size);
  const shader_cache::Sha1::Digest digest = sha.finish();
  std::string key(16, '0');
  for (int i = 0; i < 8; ++i) {
    // High half first: a digest byte 0x3a becomes '3' and then 'a'.
    key[2 * i] = kDigits[digest[i] >> 4];
    key[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return key;
}

bool is_shader_key(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

std::array<uint8_t, kSupportBufferBytes> support_buffer_defaults() {
  std::array<uint8_t, kSupportBufferBytes> block{};
  constexpr uint32_t kOne = 0x3F800000u;
  // The last slot starts at 192 + 16 * 72 = 1344, inside the 1392 bytes.
  for (size_t i = 0; i < 73; ++i) std::memcpy(block.data() + 192 + 16 * i, &kOne, sizeof kOne);
  return block;
}

}  // namespace zolt::nvn::shader_cache
