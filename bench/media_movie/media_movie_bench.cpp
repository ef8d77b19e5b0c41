/*
 * Times two parts of the movie code at their full size: handing out a decoded 1080p picture, and
 * walking the boxes of a 100 MiB file. The decoder is driven through the game-side calls, which
 * take their arguments in a register context, and one prepared picture is pushed through it before
 * the timing. Each part has a baseline over the same amount of data: a plain memcpy of the two
 * planes, and a bare loop over the box headers.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/ctx.h"
#include "media/movie_avf/backend.h"
#include "media/movie_avf/common.h"
#include "media/movie_avf/mp4.h"

namespace {

namespace mv = zolt::media::movie;

constexpr int kW = 1920, kH = 1080;

struct Picture : mv::Sample {
  std::vector<uint8_t> bytes;
};

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Puts the arguments into x0, x1 and so on in order; the remaining registers are zero.
Ctx ctx_with(std::initializer_list<uint64_t> args) {
  Ctx c{};
  int i = 0;
  for (uint64_t v : args) c.x[i++] = v;
  return c;
}

// A started 1080p decoder holding one picture in a slot the game holds.
struct Held {
  alignas(16) uint64_t object[8] = {};
  int32_t slot = -1;
  // The calls depend on each other: the decoder is constructed, configured and started before it
  // gives an input buffer, and an output slot can be acquired only once a picture has been sent
  // in.
  Held() {
    Ctx c = ctx_with({addr(object), 3, 4, 0, 0});
    mv::dec_ctor(&c);
    auto* md = new mv::MD;
    mv::set_i32(*md, "width", kW);
    mv::set_i32(*md, "height", kH);
    uint64_t md_object[2] = {addr(md), 0};
    c = ctx_with({addr(object), addr(md_object)});
    mv::dec_configure(&c);
    // The format object is needed only during dec_configure and is deleted right after it.
    delete md;
    c = ctx_with({addr(object)});
    mv::dec_start(&c);
    auto* p = new Picture;
    p->bytes.assign(size_t(kW) * (kH + kH / 2), 0x5A);
    p->has_image = true;
    p->pixel_format = mv::fourcc('4', '2', '0', 'v');
    p->plane_count = 2;
    p->planes[0] = {p->bytes.data(), size_t(kW), size_t(kH)};
    // NV12 has full-size luma rows followed by half as many rows of interleaved chroma. The second
    // plane starts at 1920 * 1080 = 2,073,600 and adds 1,036,800 bytes, 3,110,400 in all.
    p->planes[1] = {p->bytes.data() + size_t(kW) * kH, size_t(kW), size_t(kH / 2)};
    int32_t index = 0, count = 0;
    c = ctx_with({addr(object), addr(&index), addr(&count)});
    mv::dec_acquire_input(&c);
    alignas(16) uint8_t b[64] = {};
    c = ctx_with({addr(object), uint64_t(index), addr(b)});
    mv::dec_get_input(&c);
    const uint64_t mem = mv::load<uint64_t>(addr(b) + mv::buf::kMemory);
    // The input buffer carries no compressed data but a token: the tag in the first eight bytes,
    // the address of the ready picture in the next eight.
    mv::store<uint64_t>(mem, mv::kTokenTag);
    mv::store<uint64_t>(mem + 8, addr(p));
    c = ctx_with({addr(object), uint64_t(index), 0, 32, 1, 0});
    mv::dec_send_input(&c);
    int64_t time = 0;
    uint32_t flags = 0;
    // The slot acquired here is kept until the destructor, so the benchmark can ask for the same
    // picture again and again.
    c = ctx_with({addr(object), addr(&slot), addr(&time), addr(&flags), addr(&count)});
    mv::dec_acquire_output(&c);
  }
  ~Held() {
    Ctx c = ctx_with({addr(object)});
    mv::dec_dtor(&c);
  }
};

void BM_GetOutputBufferNv12_1080p(benchmark::State& state) {
  Held held;
  std::vector<uint8_t> memory(size_t(kW) * (kH + kH / 2));
  alignas(16) uint8_t b[64] = {};
  mv::store<uint64_t>(addr(b) + mv::buf::kMemory, addr(memory.data()));
  // The capacity is exactly one picture, 3,110,400 bytes.
  mv::store<uint64_t>(addr(b) + mv::buf::kCapacity, memory.size());
  for (auto _ : state) {
    // The context is made anew for each call, since the callee gets it by pointer and may change
    // its registers.
    Ctx c = ctx_with({addr(held.object), uint64_t(held.slot), addr(b), 0});
    mv::dec_get_output(&c);
    benchmark::DoNotOptimize(memory.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(memory.size()));
}
BENCHMARK(BM_GetOutputBufferNv12_1080p);

void BM_MemcpyNv12Planes_1080p(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(kW) * (kH + kH / 2), 0x5A), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size_t(kW) * kH);
    std::memcpy(dst.data() + size_t(kW) * kH, src.data() + size_t(kW) * kH, size_t(kW) * (kH / 2));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyNv12Planes_1080p);

void put32(uint8_t* p, uint32_t v) {
  // Box sizes are big-endian: 4096 is stored as 00 00 10 00.
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// 100 MB of 'free' boxes of 4 KiB, then a moov with one track.
const std::vector<uint8_t>& file() {
  static const std::vector<uint8_t> bytes = [] {
    constexpr size_t kSize = 100u << 20, kBox = 4096;
    std::vector<uint8_t> b(kSize, 0);
    // 104,857,600 bytes hold exactly 25,600 boxes, so the headers follow each other without a gap.
    for (size_t at = 0; at + kBox <= kSize; at += kBox) {
      put32(&b[at], kBox);
      std::memcpy(&b[at + 4], "free", 4);
    }
    return b;
  }();
  return bytes;
}

void BM_Mp4Walk_100MB(benchmark::State& state) {
  const std::vector<uint8_t>& b = file();
  for (auto _ : state) {
    mv::Mp4Walker w(b.data(), b.size());
    w.walk(0, b.size(), 0, -1);
    benchmark::DoNotOptimize(w.tracks.size());
  }
}
BENCHMARK(BM_Mp4Walk_100MB);

void BM_FlatBoxHeaderLoop_100MB(benchmark::State& state) {
  const std::vector<uint8_t>& b = file();
  for (auto _ : state) {
    size_t at = 0, boxes = 0;
    while (b.size() - at >= 8) {
      const uint32_t size = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
      // A size below 8 can't even cover its own header, and a size of 0 would keep the loop in
      // place. The second test keeps at within the file, so the unsigned subtraction in the loop
      // condition can't wrap.
      if (size < 8 || size > b.size() - at) break;
      at += size;
      ++boxes;
    }
    benchmark::DoNotOptimize(boxes);
  }
}
BENCHMARK(BM_FlatBoxHeaderLoop_100MB);

}  // namespace
