/*
 * Times the tag hook on a tag it does not handle, next to a free mutex, and a search through 500
 * BC7 textures, next to hashing the same rectangles alone. atlases() makes the textures once and
 * keeps a copy of each searched rectangle's rows for the second comparison.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "games/brv/brv_prompts.h"
#include "guest/kit.h"
#include "nvn/texture/tex_patch.h"
#include "nvn/texture/guest_bc7.h"

namespace {

namespace brv = zolt::games::brv;
namespace gfx = zolt::gfx;

void BM_TagOfAnotherType(benchmark::State& state) {
  Ctx ctx = zolt::test::make_ctx();
  ctx.x[1] = 0x31;
  brv::hook_tag(&ctx, 0, nullptr);  // first seen: logged once, outside the loop
  for (auto _ : state) {
    benchmark::DoNotOptimize(brv::hook_tag(&ctx, 0, nullptr));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TagOfAnotherType);

void BM_UncontendedMutex(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(BM_UncontendedMutex);

constexpr uint32_t kTextures = 500;
constexpr gfx::Bc7Match kRect = {1024, 1024, 252, 620, 72, 72, 1};  // matches none

// 500 title-sized textures; each object is a host block with the NVN header.
struct Atlases {
  std::vector<std::unique_ptr<uint8_t[]>> objects;
  std::vector<std::vector<uint8_t>> rect_rows;  // the rectangle's block rows, full width
  Atlases() {
    for (uint32_t i = 0; i < kTextures; ++i) {
      // Held by pointer, so an object's address stays the same when the vector grows.
      objects.emplace_back(new uint8_t[16]{});
      uint8_t* o = objects.back().get();
      std::vector<uint8_t> level(256 * 256 * 16);
      // The index shifts the pattern, so neighbouring textures differ; the byte wraps, so textures
      // 256 apart are equal.
      for (size_t j = 0; j < level.size(); ++j) level[j] = static_cast<uint8_t>(j * 31 + i);
      // Copied before the level is moved away below. A row is 256 blocks of 16 bytes, and y 620 to
      // 692 is block rows 155 to 172: 18 rows, 73728 bytes.
      rect_rows.emplace_back(level.begin() + (620 / 4) * 256 * 16, level.begin() + ((620 + 72) / 4) * 256 * 16);
      zolt::test::guest_bc7(o, 1024, 1024, 1, false, {std::move(level)});
    }
  }
};

Atlases& atlases() {
  static Atlases a;
  return a;
}

void BM_TitleScan500(benchmark::State& state) {
  // Without this call no textures would exist for the scan to find.
  atlases();
  const std::vector<uint8_t> pixels(72 * 72 * 4, 128);
  for (auto _ : state) {
    // Starts empty each time, so no scan is handed what an earlier one collected.
    std::vector<uint32_t> seen;
    benchmark::DoNotOptimize(gfx::texture_patch_bc7_matching(kRect, pixels.data(), &seen));
  }
}
BENCHMARK(BM_TitleScan500)->Unit(benchmark::kMicrosecond);

void BM_DigestOfTheSameRectangles(benchmark::State& state) {
  const Atlases& a = atlases();
  for (auto _ : state) {
    uint64_t n = 0;
    // The rows below already begin at y 620, so the digest is asked for y 0, with x still 252.
    for (const std::vector<uint8_t>& rows : a.rect_rows)
      n += gfx::bc7_rect_digest(rows.data(), 1024, 252, 0, 72, 72) == 1;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DigestOfTheSameRectangles)->Unit(benchmark::kMicrosecond);

}  // namespace
