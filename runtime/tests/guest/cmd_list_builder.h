// Command-list records written byte by byte from the record format's
// offsets (a u16 opcode, a u16 zero, a u32 length with the 8-byte header,
// then the payload padded to 8 bytes), the way the front-end lays them
// out, without the runtime's record structs: a test of the replay then
// also checks that both sides agree on the format.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace zolt::test {

// One payload under construction; fields are put at byte offsets.
class Payload {
 public:
  explicit Payload(size_t size) : bytes_(size, 0) {}
  Payload& u32(size_t at, uint32_t v) { return put(at, &v, 4); }
  Payload& i32(size_t at, int32_t v) { return put(at, &v, 4); }
  Payload& u64(size_t at, uint64_t v) { return put(at, &v, 8); }
  Payload& f32(size_t at, float v) { return put(at, &v, 4); }
  Payload& u8(size_t at, uint8_t v) { return put(at, &v, 1); }
  Payload& put(size_t at, const void* p, size_t n) {
    if (bytes_.size() < at + n) bytes_.resize(at + n, 0);
    std::memcpy(bytes_.data() + at, p, n);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The fields of an NVN texture view that a record carries (52 bytes).
struct ViewBytes {
  bool levels = false, layers = false, format = false;
  int32_t base_level = 0, level_count = 0, first_layer = 0, layer_count = 0;
  uint32_t nvn_format = 0;
  void write(Payload& p, size_t at) const {
    p.u8(at + 0, levels).u8(at + 1, layers).u8(at + 2, format);
    p.i32(at + 8, base_level).i32(at + 12, level_count).i32(at + 16, first_layer).i32(at + 20, layer_count);
    p.u32(at + 24, nvn_format);
    for (int i = 0; i < 4; ++i) p.u32(at + 28 + 4 * i, 2u + i);  // identity swizzle
  }
};

// A render target entry: an object address and an optional view.
struct TargetBytes {
  const void* texture = nullptr;
  bool has_view = false;
  ViewBytes view;
};

class CmdListBuilder {
 public:
  // Opcode numbers of the record format.
  enum : uint16_t {
    kNop = 0, kBindProgram = 1, kBindBuffers = 2, kBindTextures = 3, kBindImages = 4, kBindVertexAttribs = 5,
    kBindVertexStreams = 6, kBindBlend = 7, kBindDepthStencil = 10, kBindPolygon = 11, kSetTexturePool = 13,
    kSetViewports = 15, kSetScissors = 16, kSetDepthRanges = 17, kSetDepthBounds = 18, kSetStencil = 19,
    kSetBlendColor = 20, kSetLineWidth = 22, kSetPolygonOffsetClamp = 23, kSetPrimitiveRestart = 28,
    kSetPatchSize = 29, kSetTessLevels = 30, kSetRenderEnable = 31, kSetRenderTargets = 32, kDrawArrays = 35,
    kDrawTexture = 38, kClearColor = 39, kClearDepthStencil = 40, kClearBuffer = 42, kCallCommands = 59,
  };

  // A record of `op` with `payload`; `length` 0 means the right one.
  CmdListBuilder& record(uint16_t op, const Payload& payload, uint32_t length = 0) {
    const std::vector<uint8_t>& p = payload.bytes();
    const size_t padded = (p.size() + 7) & ~size_t{7};
    const uint32_t len = length ? length : static_cast<uint32_t>(8 + padded);
    const size_t at = bytes_.size();
    bytes_.resize(at + 8 + padded, 0);
    std::memcpy(bytes_.data() + at, &op, 2);
    std::memcpy(bytes_.data() + at + 4, &len, 4);
    if (!p.empty()) std::memcpy(bytes_.data() + at + 8, p.data(), p.size());
    return *this;
  }
  // Bytes as they stand, for records that are malformed on purpose.
  CmdListBuilder& raw(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }

  CmdListBuilder& nop() { return record(kNop, Payload(0)); }
  CmdListBuilder& bind_program(const void* program, uint32_t stages) {
    return record(kBindProgram, Payload(16).u64(0, addr(program)).u32(8, stages));
  }
  // kind 0 vertex, 1 uniform, 2 storage, 3 transform feedback.
  CmdListBuilder& bind_buffers(uint32_t kind, uint32_t stage, uint32_t first,
                               std::initializer_list<std::array<uint64_t, 2>> ranges) {
    Payload p(16);
    p.u32(0, kind).u32(4, stage).u32(8, first).u32(12, static_cast<uint32_t>(ranges.size()));
    size_t at = 16;
    for (const auto& r : ranges) {
      p.u64(at, r[0]).u64(at + 8, r[1]);
      at += 16;
    }
    return record(kBindBuffers, p);
  }
  CmdListBuilder& bind_textures(uint32_t stage, uint32_t first, std::initializer_list<uint64_t> handles,
                                bool images = false) {
    Payload p(16);
    p.u32(0, stage).u32(4, first).u32(8, static_cast<uint32_t>(handles.size()));
    size_t at = 16;
    for (uint64_t h : handles) {
      p.u64(at, h);
      at += 8;
    }
    return record(images ? kBindImages : kBindTextures, p);
  }
  CmdListBuilder& bind_depth_stencil(uint64_t state) { return record(kBindDepthStencil, Payload(32).u64(0, state).u32(24, 8)); }
  CmdListBuilder& bind_polygon(uint32_t state) { return record(kBindPolygon, Payload(32).u32(0, state).u32(24, 4)); }
  CmdListBuilder& set_texture_pool(const void* pool) { return record(kSetTexturePool, Payload(8).u64(0, addr(pool))); }
  CmdListBuilder& viewports(uint32_t first, std::initializer_list<std::array<float, 4>> entries) {
    return first_count(kSetViewports, first, entries);
  }
  CmdListBuilder& scissors(uint32_t first, std::initializer_list<std::array<int32_t, 4>> entries) {
    return first_count(kSetScissors, first, entries);
  }
  CmdListBuilder& depth_ranges(uint32_t first, std::initializer_list<std::array<float, 2>> entries) {
    return first_count(kSetDepthRanges, first, entries);
  }
  // what 0 reference, 1 compare mask, 2 write mask; face 1 front, 2 back, 3 both.
  CmdListBuilder& stencil(uint32_t what, uint32_t face, uint32_t value) {
    return record(kSetStencil, Payload(16).u32(0, what).u32(4, face).u32(8, value));
  }
  CmdListBuilder& line_width(float w) { return record(kSetLineWidth, Payload(8).f32(0, w)); }
  CmdListBuilder& blend_color(float r, float g, float b, float a) {
    return record(kSetBlendColor, Payload(16).f32(0, r).f32(4, g).f32(8, b).f32(12, a));
  }
  CmdListBuilder& primitive_restart(bool enable, uint32_t index) {
    return record(kSetPrimitiveRestart, Payload(8).u32(0, enable).u32(4, index));
  }
  CmdListBuilder& render_enable(bool enable) { return record(kSetRenderEnable, Payload(8).u32(0, enable)); }
  // The conditional form: 24 bytes, mode 0 equal, 1 not equal.
  CmdListBuilder& render_enable_if(uint32_t mode, uint64_t counters) {
    return record(kSetRenderEnable, Payload(16).u32(0, mode).u64(8, counters));
  }
  CmdListBuilder& render_targets(uint32_t count, std::initializer_list<TargetBytes> colours, TargetBytes depth = {}) {
    Payload p(656);
    p.u32(0, count);
    size_t slot = 0;
    for (const TargetBytes& t : colours) target(p, 8 + 72 * slot++, t);
    target(p, 584, depth);
    return record(kSetRenderTargets, p);
  }
  // kind 0 float; mask bit 0 red .. bit 3 alpha.
  CmdListBuilder& clear_color(uint32_t index, std::array<float, 4> value, uint32_t mask = 0xf) {
    Payload p(32);
    p.u32(0, index).u32(4, 0).u32(8, mask);
    for (int i = 0; i < 4; ++i) p.f32(16 + 4 * i, value[i]);
    return record(kClearColor, p);
  }
  CmdListBuilder& clear_depth_stencil(float depth, bool depth_mask, int32_t stencil, uint32_t stencil_mask) {
    return record(kClearDepthStencil, Payload(16).f32(0, depth).u32(4, depth_mask).i32(8, stencil).u32(12, stencil_mask));
  }
  CmdListBuilder& call_commands(std::initializer_list<uint64_t> handles) {
    Payload p(8);
    p.u32(0, static_cast<uint32_t>(handles.size()));
    size_t at = 8;
    for (uint64_t h : handles) {
      p.u64(at, h);
      at += 8;
    }
    return record(kCallCommands, p);
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  static uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
  static void target(Payload& p, size_t at, const TargetBytes& t) {
    p.u64(at, addr(t.texture));
    if (t.has_view) t.view.write(p, at + 8);
    p.u32(at + 60, t.has_view);
  }
  template <class T, size_t N>
  CmdListBuilder& first_count(uint16_t op, uint32_t first, std::initializer_list<std::array<T, N>> entries) {
    Payload p(8);
    p.u32(0, first).u32(4, static_cast<uint32_t>(entries.size()));
    size_t at = 8;
    for (const auto& e : entries) {
      p.put(at, e.data(), sizeof(T) * N);
      at += sizeof(T) * N;
    }
    return record(op, p);
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace zolt::test
