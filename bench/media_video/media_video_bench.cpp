/*
 * Times the VP9 decoder and the picture readers behind the game's video calls at 1080p. A short
 * stream is encoded once with libvpx and then decoded through those calls or by libvpx alone, with
 * the same thread counts, so the gap is the cost of the layer between. The readers copy a prepared
 * pool picture out as NV12 or RGBA, with a memcpy of the picture as the floor. Arguments travel in
 * a register context and a small stack array.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "core/ctx.h"
#include "media/video_codec/codec.h"
#include "media/video_codec/decoder.h"

namespace {

namespace vc = zolt::media::vcodec;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 8;

using Packets = std::vector<std::vector<uint8_t>>;

// A moving gradient with some texture, encoded once per process.
const Packets& stream() {
  static const Packets packets = [] {
    Packets out;
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
    cfg.g_w = kW;
    cfg.g_h = kH;
    cfg.g_timebase = {1, 30};
    cfg.rc_target_bitrate = 6000;
    // With no lag the encoder doesn't hold frames back to look ahead, so no final flush is needed
    // to get the packets out.
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 8;
    vpx_codec_ctx_t enc;
    vpx_codec_enc_init(&enc, vpx_codec_vp9_cx(), &cfg, 0);
    vpx_codec_control(&enc, VP8E_SET_CPUUSED, 8);
    vpx_image_t img;
    vpx_img_alloc(&img, VPX_IMG_FMT_I420, kW, kH, 32);
    uint32_t noise = 1;
    // The frame number is also the timestamp, in units of 1/30 second.
    for (int f = 0; f < kFrames; ++f) {
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          noise = noise * 1664525u + 1013904223u;
          // The gradient moves by 8 pixels a frame, and the top bits of the generator add 0 to 7.
          // The sum is at most 16 + 199 + 7 = 222, so it fits a byte. Rows are addressed by
          // stride, which may be wider than the picture.
          img.planes[0][y * img.stride[0] + x] = uint8_t(16 + ((x + y + f * 8) % 200) + ((noise >> 28) & 7));
        }
      for (int p = 1; p < 3; ++p)
        for (uint32_t y = 0; y < kH / 2; ++y)
          for (uint32_t x = 0; x < kW / 2; ++x) img.planes[p][y * img.stride[p] + x] = uint8_t(64 + (x * p + y + f) % 128);
      vpx_codec_encode(&enc, &img, f, 1, 0, VPX_DL_REALTIME);
      vpx_codec_iter_t it = nullptr;
      while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc, &it))
        if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
          const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
          // The packet's memory belongs to the encoder and is valid only until its next call, so
          // the bytes are copied out.
          out.emplace_back(b, b + pkt->data.frame.sz);
        }
    }
    vpx_img_free(&img);
    vpx_codec_destroy(&enc);
    return out;
  }();
  return packets;
}

template <typename T>
uint64_t a(T* p) {
  return reinterpret_cast<uint64_t>(p);
}

// Like a call on ARM64: the first eight arguments go into x0 to x7, and those after them are read
// from the stack that sp points to.
Ctx context(std::initializer_list<uint64_t> args, uint64_t* stack) {
  Ctx c{};
  int i = 0;
  for (uint64_t v : args) c.x[i++] = v;
  c.sp = a(stack);
  return c;
}

// The whole stream per iteration, as the game plays it: submit, acquire
// (which places the picture into its pool), release; a flush at the end
// closes libvpx so the next iteration opens it again, as the baseline does.
void BM_HostDecode(benchmark::State& state) {
  vc::configure(false, static_cast<uint32_t>(state.range(0)));
  // Taking the stream here encodes it before the timing if no earlier benchmark has.
  const Packets& packets = stream();
  alignas(16) uint8_t decoder[64] = {}, pool[64] = {};
  uint64_t stack[8] = {};
  Ctx c = context({a(decoder), 0, 0, 0, kW, kH}, stack);
  vc::init_vp9_tm(&c);
  c = context({a(pool), 0, 0, 0, 1, 0}, stack);
  vc::init_pool(&c);
  // The pool has to be initialized before it is registered with the decoder, and this is done
  // before the decoder starts.
  c = context({a(decoder), 0, a(pool), 0}, stack);
  vc::register_buffer(&c);
  c = context({a(decoder)}, stack);
  vc::start_decoder(&c);
  for (auto _ : state) {
    for (size_t f = 0; f < packets.size(); ++f) {
      uint64_t out = 0;
      c = context({a(&out), a(decoder), a(packets[f].data()), packets[f].size(), f, 0}, stack);
      vc::submit(&c);
      uint32_t index = 0;
      uint64_t handle[2];
      c = context({a(&index), a(handle), a(decoder)}, stack);
      vc::acquire_output(&c);
      // The slot number written by acquire_output is given back before the next submit, so one
      // output slot is in use at a time.
      c = context({a(decoder), index, 0, 0}, stack);
      vc::release_output(&c);
    }
    c = context({a(decoder)}, stack);
    vc::flush_decoder(&c);
  }
  // The decoder is finalized before the pool it was given.
  c = context({a(decoder)}, stack);
  vc::finalize_decoder(&c);
  c = context({a(pool)}, stack);
  vc::fini_pool(&c);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(packets.size()));
}
// The argument is the number of decoding threads. Their work shows in wall time, not in the CPU
// time of the calling thread.
BENCHMARK(BM_HostDecode)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibvpxAlone(benchmark::State& state) {
  const Packets& packets = stream();
  for (auto _ : state) {
    vpx_codec_ctx_t dec;
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = static_cast<unsigned>(state.range(0));
    // Opened and destroyed inside the loop, so each iteration decodes from the first packet with a
    // fresh decoder.
    vpx_codec_dec_init(&dec, vpx_codec_vp9_dx(), &cfg, 0);
    for (const auto& p : packets) {
      vpx_codec_decode(&dec, p.data(), unsigned(p.size()), nullptr, 0);
      vpx_codec_iter_t it = nullptr;
      while (const vpx_image_t* img = vpx_codec_get_frame(&dec, &it)) benchmark::DoNotOptimize(img->planes[0][0]);
    }
    vpx_codec_destroy(&dec);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(packets.size()));
}
BENCHMARK(BM_LibvpxAlone)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pool holding one 1080p picture.
struct Picture {
  alignas(16) uint8_t guest[64] = {};
  vc::PoolRecord record;
  Picture() {
    record.width = record.pic_width = kW;
    record.height = record.pic_height = kH;
    record.pixels.resize(size_t(kW) * kH * 3 / 2);
    for (size_t i = 0; i < record.pixels.size(); ++i) record.pixels[i] = uint8_t(i * 7);
    // The guest object starts with the record's address and then the pool tag; the rest stays
    // zero.
    const uint64_t words[2] = {a(&record), vc::kPoolTag};
    std::memcpy(guest, words, sizeof words);
  }
};

void BM_ReadNv12(benchmark::State& state) {
  Picture pic;
  std::vector<uint8_t> luma(size_t(kW) * kH), chroma(size_t(kW) * kH / 2);
  // The eight registers are used up by the picture, its size and the luma target, so the luma size
  // and the chroma address, stride and size go on the stack. Chroma has half the rows at the full
  // stride, 1,036,800 bytes.
  uint64_t stack[4] = {luma.size(), a(chroma.data()), kW, chroma.size()};
  for (auto _ : state) {
    Ctx c = context({a(pic.guest), 0, 0, 0, kW, kH, a(luma.data()), kW}, stack);
    vc::read_nv12(&c);
    benchmark::DoNotOptimize(luma.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pic.record.pixels.size()));
}
BENCHMARK(BM_ReadNv12);

void BM_MemcpyPicture(benchmark::State& state) {
  Picture pic;
  std::vector<uint8_t> out(pic.record.pixels.size());
  for (auto _ : state) {
    std::memcpy(out.data(), pic.record.pixels.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_MemcpyPicture);

void BM_ReadRgba(benchmark::State& state) {
  Picture pic;
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  uint64_t stack[1] = {out.size()};
  for (auto _ : state) {
    // Four bytes a pixel give a stride of 7680 and an output of 8,294,400 bytes, whose size is the
    // one stack argument.
    Ctx c = context({a(pic.guest), 0, 0, 0, kW, kH, a(out.data()), kW * 4}, stack);
    vc::read_rgba(&c);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in pixels, since the source has 1.5 bytes for each and the output 4.
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_ReadRgba)->Unit(benchmark::kMillisecond);

}  // namespace
