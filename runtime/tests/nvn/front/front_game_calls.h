// The game's side of the NVN API for the object tests: entry points looked
// up by name and called through their thunks, and the few builders the
// tests make objects with.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/gauge.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "guest/nvn_kit.h"
#include "nvn/front/nvn_loader.h"

namespace zolt::nvn::test_calls {

inline int64_t gauge(const char* name) {
  for (const auto& [n, v] : gauge_read_all()) {
    if (n == name) return v;
  }
  return -1;
}

// A game object block in host memory (guest addresses are host addresses).
template <size_t N>
struct Block {
  alignas(16) uint8_t bytes[N] = {};
  void* p() { return bytes; }
};

struct Game {
  Ctx ctx = test::make_ctx();
  uint64_t loader = 0;

  Game() {
    front::register_all_impls();
    loader = hle_address("nvnBootstrapLoader");
  }
  uint64_t operator()(const char* name, std::initializer_list<test::NvnArg> args) {
    return test::nvn_call(ctx, test::nvn_proc(ctx, loader, name), args);
  }
  float f(const char* name, std::initializer_list<test::NvnArg> args) {
    return test::nvn_call_f(ctx, test::nvn_proc(ctx, loader, name), args);
  }

  // A memory pool over `storage` (0 for a virtual pool); true when made.
  bool pool(void* block, uint64_t storage, uint64_t size, uint32_t flags = 0) {
    Block<64> b;
    (*this)("nvnMemoryPoolBuilderSetDefaults", {b.p()});
    (*this)("nvnMemoryPoolBuilderSetStorage", {b.p(), storage, size});
    (*this)("nvnMemoryPoolBuilderSetFlags", {b.p(), flags});
    return static_cast<uint32_t>((*this)("nvnMemoryPoolInitialize", {block, b.p()})) != 0;
  }
  bool buffer(void* block, void* pool, int64_t offset, uint64_t size) {
    Block<64> b;
    (*this)("nvnBufferBuilderSetDefaults", {b.p()});
    (*this)("nvnBufferBuilderSetStorage", {b.p(), pool, offset, size});
    return static_cast<uint32_t>((*this)("nvnBufferInitialize", {block, b.p()})) != 0;
  }
};

// A texture builder's settings; the rest stay at their defaults.
struct Shape {
  int target = 1, width = 16, height = 16, depth = 1, levels = 1, samples = 0, format = 37;  // RGBA8
  uint32_t flags = 0;
  int64_t stride = 0;
  int packaged = -1;  // the packaged layout's first byte, -1 for none
};

inline void fill(Game& g, void* b, const Shape& s, void* pool = nullptr, int64_t offset = 0) {
  g("nvnTextureBuilderSetDefaults", {b});
  g("nvnTextureBuilderSetTarget", {b, s.target});
  g("nvnTextureBuilderSetSize3D", {b, s.width, s.height, s.depth});
  g("nvnTextureBuilderSetLevels", {b, s.levels});
  g("nvnTextureBuilderSetSamples", {b, s.samples});
  g("nvnTextureBuilderSetFormat", {b, s.format});
  g("nvnTextureBuilderSetFlags", {b, s.flags});
  g("nvnTextureBuilderSetStride", {b, s.stride});
  g("nvnTextureBuilderSetStorage", {b, pool, offset});
  if (s.packaged >= 0) {
    const uint8_t layout[8] = {static_cast<uint8_t>(s.packaged)};
    g("nvnTextureBuilderSetPackagedTextureLayout", {b, layout});
  }
}

}  // namespace zolt::nvn::test_calls
