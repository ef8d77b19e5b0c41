// What the replay pays per draw for the packed state: decoding the six
// bound state objects and mapping their enums, beside copying their 52
// bytes (aim: within 10 times the copy, under 50 ns); and filling a
// graphics driver bank beside clearing 2048 bytes (aim: within 2 times).
#include <benchmark/benchmark.h>

#include <cstring>

#include "nvn/front/objects.h"
#include "nvn/gpu/api_state.h"
#include "nvn/gpu/driver_banks.h"
#include "nvn/gpu/enum_maps.h"

namespace zolt::nvn {
namespace {

using namespace front;
using namespace gpu;

// One draw's bound state, as the bind records carry it.
struct DrawStates {
  NVNblendState blend;
  NVNcolorState color;
  NVNchannelMaskState mask;
  NVNdepthStencilState depth;
  NVNpolygonState polygon;
  NVNmultisampleState multisample;
};
static_assert(sizeof(DrawStates) == 52);

DrawStates make_states() {
  DrawStates s;
  // Every field a value the maps know: an unknown one is counted
  // process-wide, which no game with valid states pays.
  const uint64_t blend = 0x0001020502060520ull, depth = 0x0000001111118823ull;
  const uint32_t color = 0x00080301u, mask = 0xFFFFFFFFu, polygon = 0x00020102u;
  std::memcpy(s.blend.bytes, &blend, 8);
  std::memcpy(s.color.bytes, &color, 4);
  std::memcpy(s.mask.bytes, &mask, 4);
  std::memcpy(s.depth.bytes, &depth, 8);
  std::memcpy(s.polygon.bytes, &polygon, 4);
  std::memset(s.multisample.bytes, 0x88, sizeof s.multisample.bytes);
  std::memset(s.multisample.bytes, 0, 8);
  s.multisample.bytes[0] = 1;
  s.multisample.bytes[4] = 4;
  return s;
}

void BM_CopyDrawStates(benchmark::State& state) {
  const DrawStates src = make_states();
  DrawStates dst;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&src);
    std::memcpy(&dst, &src, sizeof dst);
    benchmark::DoNotOptimize(&dst);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyDrawStates);

void BM_DecodeDrawStates(benchmark::State& state) {
  const DrawStates s = make_states();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&s);
    // Summed as plain numbers so that nothing is left out, into four
    // accumulators: one chain of 26 dependent adds would take 26 cycles of
    // its own, near what the decode costs. Each state is mapped as it is
    // decoded, and both faces are written out: a loop over the faces would
    // hold the decoded struct in memory for its index.
    uint32_t sum[4] = {};
    int next = 0;
    auto add = [&sum, &next](uint32_t v) { sum[next++ & 3] += v; };
    const BlendStateInfo b = decode(&s.blend);
    add(gpu::vk_blend_factor(b.src_color));
    add(gpu::vk_blend_factor(b.dst_color));
    add(vk_blend_factor(b.src_alpha));
    add(vk_blend_factor(b.dst_alpha));
    add(gpu::vk_blend_op(b.color_equation));
    add(gpu::vk_blend_op(b.alpha_equation));
    const ColorStateInfo c = decode(&s.color);
    const ChannelMaskStateInfo m = decode(&s.mask);
    add(gpu::vk_logic_op(c.logic_op));
    add(gpu::vk_compare_op(c.alpha_test));
    add(c.blend_enable_mask + m.mask[0]);
    const DepthStencilStateInfo d = decode(&s.depth);
    add(gpu::vk_compare_op(d.depth_func));
    add(vk_compare_op(d.front_stencil_func));
    add(vk_compare_op(d.back_stencil_func));
    add(gpu::vk_stencil_op(d.stencil_fail_op[0]));
    add(gpu::vk_stencil_op(d.depth_fail_op[0]));
    add(vk_stencil_op(d.depth_pass_op[0]));
    add(gpu::vk_stencil_op(d.stencil_fail_op[1]));
    add(gpu::vk_stencil_op(d.depth_fail_op[1]));
    add(vk_stencil_op(d.depth_pass_op[1]));
    const PolygonStateInfo p = decode(&s.polygon);
    add(gpu::vk_cull_mode(p.cull_face));
    add(gpu::vk_front_face(p.front_face));
    add(gpu::vk_polygon_mode(p.polygon_mode));
    const MultisampleStateInfo ms = decode(&s.multisample);
    add(gpu::vk_sample_count(ms.samples));
    add(ms.multisample_enable);
    benchmark::DoNotOptimize((sum[0] + sum[1]) + (sum[2] + sum[3]));
  }
}
BENCHMARK(BM_DecodeDrawStates);

void BM_FillGraphicsBank(benchmark::State& state) {
  alignas(64) uint8_t bank[gpu::kDriverBankBytes];
  gpu::DriverRange ranges[16];
  for (int k = 0; k < 16; ++k) ranges[k] = {0x7100000000ull + 0x1000u * k, 0x400};
  int stage = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ranges);
    benchmark::DoNotOptimize(gpu::fill_driver_bank_graphics(bank, stage, ranges, 3));
    benchmark::ClobberMemory();
    stage = (stage + 1) % 5;
  }
}
BENCHMARK(BM_FillGraphicsBank);

void BM_Memset2048(benchmark::State& state) {
  alignas(64) uint8_t bank[gpu::kDriverBankBytes];
  for (auto _ : state) {
    benchmark::DoNotOptimize(bank);
    std::memset(bank, 0, sizeof bank);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memset2048);

}  // namespace
}  // namespace zolt::nvn
