// Effects heard through the renderer's service as a game reaches it: a
// voice through a reverb and a limiter on the final mix into a capturing
// process sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/process_sink.h"
#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"
#include "services/audren/audren_service.h"
#include "services/audren/update_builder.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;
using zolt::test::RendererConfig;
using zolt::test::UpdateBuilder;

// A size of zero is raised to one byte, so an empty request still asks for memory.
uint64_t GuestAlloc(uint64_t size) { return zolt::mem::alloc_kernel(size ? size : 1, 0x1000); }

template <typename T>
void Put(uint8_t* p, size_t at, T value) {
  std::memcpy(p + at, &value, sizeof(T));
}
template <typename T>
void Put(std::vector<uint8_t>& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(T));
}

void Channels(uint8_t* p, uint32_t n) {
  for (uint32_t c = 0; c < 6; ++c) {
    p[c] = static_cast<uint8_t>(c);
    p[6 + c] = static_cast<uint8_t>(c);
  }
  Put<uint16_t>(p, 0x0C, static_cast<uint16_t>(n));
  Put<uint16_t>(p, 0x0E, static_cast<uint16_t>(n));
}

// Talks to the renderer through IPC requests alone and judges it by the samples that reach the
// capturing sink. SetUp prepares the service and the sink, Open builds a renderer and sends its
// one update, and Heard waits for the output.
class EffectsHeard : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::config_set("audio", "stats_interval", "0");
    // Registration has to come before the client looks the service up by name.
    zolt::services::register_audren();
    port = client.service("audren:u");
    ASSERT_NE(port, 0u);
    zolt::audio::detail::install_sink(capture);
  }
  // Checks that the request was delivered. The service's own answer is in the reply's result,
  // which callers test where it matters.
  IpcReply Send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    return r;
  }
  // The configuration is followed by a zero word. Open appends further fields for command 0, so
  // the order of the calls fixes the layout of the request.
  static IpcRequest Config(uint32_t cmd, const audren::AudioRendererConfiguration& c) {
    return IpcRequest::cmif(cmd).bytes(&c, sizeof c).u32(0);
  }
  uint32_t Lend(uint64_t address, uint64_t size) {
    Ctx& ctx = client.ctx();
    ctx.x[1] = address;
    // x1 carries the address in and the new handle out, so it must be read back only after the
    // call; x0 returns the result.
    ctx.x[2] = size;
    ctx.x[3] = 0;
    zolt::svc_create_transfer_memory(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
    return static_cast<uint32_t>(ctx.x[1]);
  }

  // A renderer with one 16-bit mono voice of `samples` on both buffers of
  // the final mix, `effects` effect slots whose work buffers lie in a pool
  // at `work`, and a stereo device sink. `add_effects` fills the records.
  uint32_t Open(const std::vector<int16_t>& samples, uint32_t effects,
                const std::function<void(UpdateBuilder&)>& add_effects) {
    auto c = RendererConfig(11, 1, 0, effects, 1);
    c.mix_buffer_count = 2;
    // Command 1 tells how much memory this configuration needs. Command 0 then opens the renderer
    // with that same size and a handle to memory lent for it, so the two requests must carry the
    // same configuration.
    const uint64_t size = Send(port, Config(1, c)).u64(0);
    const uint64_t memory = GuestAlloc(size);
    const IpcReply opened = Send(port, Config(0, c).u64(size).u64(0).copy_handle(Lend(memory, size)));
    EXPECT_EQ(opened.result, 0u);
    const uint32_t renderer = opened.move_handle();
    const uint64_t data = GuestAlloc(samples.size() * 2);
    std::memcpy(reinterpret_cast<void*>(data), samples.data(), samples.size() * 2);
    work = GuestAlloc(kWorkBytes);
    std::memset(reinterpret_cast<void*>(work), 0, kWorkBytes);  // the game's ring headers start at 0
    builder = std::make_unique<UpdateBuilder>(c);
    UpdateBuilder& b = *builder;
    // Rounded up to whole 4 KiB pages: 4800 samples are 9600 bytes, and the pool becomes 12288.
    b.Pool(0, data, (samples.size() * 2 + 0xFFF) & ~size_t{0xFFF}, 4);
    b.Pool(1, work, kWorkBytes, 4);
    b.Voice(0, 2, 48000, 1, 0);
    Put<uint32_t>(b.voices, b.VoiceAt(0, 0x3C), 1);
    Put<uint16_t>(b.voices, b.VoiceAt(0, 0x15C), 2);
    b.WaveBuffer(0, 0, data, samples.size() * 2, 0, static_cast<int32_t>(samples.size()));
    Put<float>(b.channels, 4, 1.0f);
    Put<float>(b.channels, 8, 1.0f);
    b.Mix(0, 2, 0x7FFFFFFF);
    uint8_t* sink = b.Sink(0, 1);
    // The sink record holds the number of inputs at 0x120 and one byte per input from 0x124, here
    // mix buffers 0 and 1.
    const uint32_t inputs = 2;
    std::memcpy(sink + 0x120, &inputs, 4);
    sink[0x124] = 0;
    sink[0x125] = 1;
    // Called once `work` and the pools are set, since Effect computes addresses from `work`, and
    // before Build, which turns the records into the bytes that are sent.
    add_effects(b);
    const std::vector<uint8_t> in = b.Build();
    const uint64_t in_at = GuestAlloc(in.size());
    // The update is placed in guest memory because the request passes addresses, not contents.
    std::memcpy(reinterpret_cast<void*>(in_at), in.data(), in.size());
    const uint64_t out_at = GuestAlloc(0x4000);
    EXPECT_EQ(Send(renderer, IpcRequest::cmif(4).a(in_at, in.size()).b(out_at, b.OutputSize()).b(0, 0)).result, 0u);
    return renderer;
  }
  // The caller chooses the place and size inside the shared work pool, so ranges must not overlap:
  // the test gives the reverb the first 0x80000 bytes and the limiter the 0x1000 after them.
  uint8_t* Effect(UpdateBuilder& b, uint32_t i, uint8_t type, uint64_t offset, uint64_t bytes) {
    uint8_t* e = b.Effect(i, type, 0, static_cast<int32_t>(i));
    Put<uint64_t>(e, 0x08, work + offset);
    Put<uint64_t>(e, 0x10, bytes);
    return e + 0x20;
  }
  // Interleaved stereo from the first sound on (starting at a left sample),
  // at least `frames` frames.
  std::vector<int16_t> Heard(size_t frames) {
    std::vector<int16_t> all;
    EXPECT_TRUE(zolt::test::eventually(
        [&] {
          // Each poll collects all writes again from the start, because the sink keeps receiving
          // while the test waits.
          all.clear();
          for (const auto& w : capture->writes()) all.insert(all.end(), w.samples.begin(), w.samples.end());
          const auto first = std::find_if(all.begin(), all.end(), [](int16_t s) { return s != 0; });
          // `frames` counts stereo pairs, hence twice as many samples, and leading silence does
          // not count towards them.
          return all.end() - first >= static_cast<ptrdiff_t>(frames * 2);
        },
        std::chrono::milliseconds(10000)));
    auto first = std::find_if(all.begin(), all.end(), [](int16_t s) { return s != 0; });
    // An odd index is a right sample. If the first sound is at index 7, the result starts at 6, so
    // even positions hold the left channel.
    if ((first - all.begin()) % 2 != 0) --first;
    return {first, all.end()};
  }

  static constexpr uint64_t kWorkBytes = 0x400000;
  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t port = 0;
  uint64_t work = 0;
  std::unique_ptr<UpdateBuilder> builder;
  std::shared_ptr<zolt::test::CaptureSink> capture = std::make_shared<zolt::test::CaptureSink>();
};

std::vector<int16_t> Burst(size_t n) {
  std::vector<int16_t> v(n);
  // Uses i + 1 so that the first sample is already non-zero (299), which Heard needs to line its
  // result up with the start of the burst.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(6000 * std::sin(0.05 * static_cast<double>(i + 1)));
  return v;
}

TEST_F(EffectsHeard, ReverbAndLimiterOnTheFinalMixLeaveADecayingTail) {
  const uint32_t renderer = Open(Burst(4800), 2, [&](UpdateBuilder& b) {
    uint8_t* r = Effect(b, 0, 4, 0, 0x80000);
    Channels(r, 2);
    Put<uint32_t>(r, 0x10, 48u << 14);
    Put<uint32_t>(r, 0x14, 1);
    Put<int32_t>(r, 0x18, 0x2000);
    Put<int32_t>(r, 0x1C, 10 << 14);
    Put<uint32_t>(r, 0x20, 1);
    Put<int32_t>(r, 0x24, 0x4000);
    Put<int32_t>(r, 0x28, 0x2000);  // 0.5 s
    Put<int32_t>(r, 0x2C, 0x4000);
    Put<int32_t>(r, 0x30, 0x1000);
    Put<int32_t>(r, 0x34, 0x4000);
    Put<int32_t>(r, 0x38, 0x4000);
    Put<int32_t>(r, 0x3C, 0x4000);
    uint8_t* l = Effect(b, 1, 7, 0x80000, 0x1000);
    Channels(l, 2);
    // Written to 0x24, 0x28, 0x2C, 0x30 and 0x34 in this order.
    const float limiter[] = {0.1f, 0.01f, 0.9f, 1.0f, 1.0f};
    for (size_t k = 0; k < 5; ++k) Put<float>(l, 0x24 + 4 * k, limiter[k]);
    Put<int32_t>(l, 0x38, 4);
    Put<int32_t>(l, 0x3C, 8);
  });
  // Rendering is started after the update in Open, so the voice, mix, effects and sink are in
  // place from the first frame.
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(5)).result, 0u);
  // 33600 frames are 0.7 s at 48000 Hz; the later window below ends at frame 28800.
  const std::vector<int16_t> heard = Heard(4800 + 28800);
  client.close(renderer);
  // The tail's energy 0.2 s and 0.4 s after the burst: 60 dB per 0.5 s.
  const auto energy = [&](size_t from) {
    double e = 0;
    for (size_t i = from; i < from + 4800; ++i) e += static_cast<double>(heard[2 * i]) * heard[2 * i];
    return e;
  };
  const double a = energy(4800 + 9600), b = energy(4800 + 19200);
  ASSERT_GT(a, 0.0);
  ASSERT_GT(b, 0.0);
  // The windows are 0.2 s apart, and 60 dB x 0.2 / 0.5 is 24 dB.
  EXPECT_NEAR(10 * std::log10(a / b), 24.0, 6.0);
  int16_t peak = 0;
  for (int16_t s : heard) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  EXPECT_LT(peak, 32767) << "the limiter keeps the mix below full scale";
}

}  // namespace
