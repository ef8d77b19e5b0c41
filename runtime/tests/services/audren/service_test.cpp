// The renderer's ports as the game reaches them through IPC: sizing and
// opening renderers, their commands, the audio device, and a voice played
// end to end into a capturing process sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/process_sink.h"
#include "core/config.h"
#include "core/gauge.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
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

// Requests go through IPC sessions to the renderer and device services, and the tests check the
// replies, the guest memory written, the gauges and the samples that reach the sink. The base
// fixture finds the port; opening a renderer or a device on it moves back a handle, which is the
// session for later commands. The end-to-end fixture adds a capturing sink and plays one voice on
// lent memory. It keeps the update builder between calls, so PlayOnce has to run before Update is
// used alone. A renderer opens stopped, and nothing is rendered until command 5.
constexpr uint32_t kCannotServe = 0x40299;

// A size of 0 becomes 1, so the allocator is never asked for nothing. The tests read and write the
// returned address directly as a pointer.
uint64_t GuestAlloc(uint64_t size) { return zolt::mem::alloc_kernel(size ? size : 1, 0x1000); }

class Audren : public ::testing::Test {
 protected:
  // The service is registered before it is looked up by name. A port of 0 ends the set-up, since
  // requests to open anything go through it.
  void SetUp() override {
    zolt::config_set("audio", "stats_interval", "0");
    zolt::services::register_audren();
    port = client.service("audren:u");
    ASSERT_NE(port, 0u);
  }

  // Two results are kept apart: the transport's own is expected to be 0 here, while the service's
  // answer stays in the reply for the test to judge.
  IpcReply Send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    return r;
  }
  // The zero word after the configuration is part of the layout: the values an open command
  // appends follow it, at byte 56 of the raw data, where OpenFormsByRawDataLength writes them by
  // hand.
  static IpcRequest Config(uint32_t cmd, const audren::AudioRendererConfiguration& c) {
    return IpcRequest::cmif(cmd).bytes(&c, sizeof c).u32(0);
  }
  // Opens on the address form; the renderer's session, 0 when refused.
  uint32_t OpenManual(const audren::AudioRendererConfiguration& c, IpcReply* reply = nullptr) {
    const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(c);
    const IpcReply r = Send(port, Config(3, c).u64(GuestAlloc(size)).u64(size).u64(7));
    // The reply is handed out before the result is looked at, so a caller can still read why an
    // open was refused when the returned session is 0.
    if (reply) *reply = r;
    return r.result == 0 ? r.move_handle() : 0;
  }
  uint32_t Device() { return Send(port, IpcRequest::cmif(2)).move_handle(); }

  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t port = 0;
};

TEST_F(Audren, WorkBufferSizeAnswersTheRuleOrRefusesTheRevision) {
  const auto c = RendererConfig(11);
  IpcReply r = Send(port, Config(1, c));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.u64(0), audren::AudioRenderSystem::GetWorkBufferSize(c));

  // Only the revision differs from the configuration accepted above, so the refusal can come from
  // nothing else.
  auto rev16 = c;
  rev16.revision = audren::RevisionValue(16);
  r = Send(port, Config(1, rev16));
  EXPECT_EQ(r.result, 0x499u);
  EXPECT_EQ(log.count("library revision REV16 is not supported"), 1u);

  // The transport hands over its padding with the raw data: well short.
  r = Send(port, IpcRequest::cmif(1).bytes(&c, 32));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.u64(0), audren::AudioRenderSystem::GetWorkBufferSize({})) << "a short configuration sizes as all zeros";
}

TEST_F(Audren, OpenFormsByRawDataLength) {
  const auto c = RendererConfig(11);
  const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(c);
  const std::vector<uint8_t> pad(80, 0);
  struct {
    const char* name;
    uint32_t cmd;
    size_t bytes;
    uint32_t want;
  } cases[] = {
      {"manual, 40 bytes", 3, 40, kCannotServe}, {"manual, 72 bytes", 3, 72, 0}, {"manual, 80 bytes", 3, 80, 0},
      {"transfer form, 40 bytes", 0, 40, kCannotServe}, {"transfer form without a handle", 0, 72, 0},
  };
  // The configuration and its zero word fill 56 bytes and two 8-byte values follow, so 72 bytes
  // are a whole request. 40 bytes end inside the configuration, and 80 add eight zeros that must
  // not matter.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> raw(80, 0);
    std::memcpy(raw.data(), &c, sizeof c);
    const uint64_t address = GuestAlloc(size);
    // Command 3 carries the address and then the size; command 0 carries the size first and leaves
    // the second value zero.
    if (k.cmd == 3) {
      std::memcpy(raw.data() + 56, &address, 8);
      std::memcpy(raw.data() + 64, &size, 8);
    } else {
      std::memcpy(raw.data() + 56, &size, 8);
    }
    const IpcReply r = Send(port, IpcRequest::cmif(k.cmd).bytes(raw.data(), k.bytes));
    EXPECT_EQ(r.result, k.want);
    if (r.result == 0) {
      ASSERT_NE(r.move_handle(), 0u);
      // Three of the cases open a renderer and only two can be open at a time, so each is closed
      // before the next case.
      client.close(r.move_handle());
    }
  }
}

TEST_F(Audren, RendererCommands) {
  auto c = RendererConfig(11);
  const uint32_t renderer = OpenManual(c);
  ASSERT_NE(renderer, 0u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(0)).u32(0), 48000u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(1)).u32(0), 240u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(2)).u32(0), 24u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(3)).u32(0), 1u) << "stopped until Start";
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(9)).u32(0), 100u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(8).u32(250)).result, 0u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(9)).u32(0), 250u);

  struct {
    float set, want;
  } drops[] = {{5.5f, 4.0f}, {-1.0f, 0.0f}, {0.5f, 0.5f}};
  // The drop parameter is held between 0 and 4: 5.5 reads back as 4, -1 as 0, and 0.5 is
  // unchanged. Floats travel as their bits in a 32-bit word, hence the copies both ways.
  for (const auto& d : drops) {
    uint32_t bits;
    std::memcpy(&bits, &d.set, 4);
    EXPECT_EQ(Send(renderer, IpcRequest::cmif(12).u32(bits)).result, 0u);
    const uint32_t got = Send(renderer, IpcRequest::cmif(13)).u32(0);
    float v;
    std::memcpy(&v, &got, 4);
    EXPECT_EQ(v, d.want) << d.set;
  }

  std::vector<uint32_t> handles;
  for (int i = 0; i < 3; ++i) {
    const IpcReply r = Send(renderer, IpcRequest::cmif(7));
    EXPECT_EQ(r.result, 0u);
    ASSERT_EQ(r.message.copy_handles.size(), 1u);
    handles.push_back(r.message.copy_handles[0]);
  }
  // std::unique compares neighbours only, so the handles are sorted first; a repeated handle would
  // then make it return something other than the end.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end()) << "three handles";
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(11)).result, kCannotServe);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(4)).result, kCannotServe) << "an update without buffers";
  // Command 3 answers 0 while the renderer is started and 1 while it is stopped, so it is asked
  // after each change.
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(5)).result, 0u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(3)).u32(0), 0u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(6)).result, 0u);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(3)).u32(0), 1u);
  client.close(renderer);

  // The first renderer is closed before this one opens. With both fields set, command 11 is
  // refused with a different result from the one it gave above.
  c.execution_mode = 1;
  c.rendering_device = 1;
  const uint32_t manual = OpenManual(c);
  ASSERT_NE(manual, 0u);
  EXPECT_EQ(Send(manual, IpcRequest::cmif(7)).result, kCannotServe) << "no system event in manual mode";
  EXPECT_EQ(Send(manual, IpcRequest::cmif(11)).result, 0x40499u);
  client.close(manual);
}

TEST_F(Audren, ThirdOpenFailsWithoutTouchingTheTwo) {
  const auto c = RendererConfig(11);
  const uint32_t a = OpenManual(c), b = OpenManual(c);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  IpcReply r;
  // The reply is kept because a session of 0 says only that the open failed. Afterwards one of the
  // two open renderers is queried and the other started, to show that both still work.
  EXPECT_EQ(OpenManual(c, &r), 0u);
  EXPECT_EQ(r.result, kCannotServe);
  EXPECT_EQ(Send(a, IpcRequest::cmif(0)).u32(0), 48000u);
  EXPECT_EQ(Send(b, IpcRequest::cmif(5)).result, 0u);
  client.close(a);
  const uint32_t again = OpenManual(c);
  EXPECT_NE(again, 0u) << "a close frees its id";
  client.close(again);
  client.close(b);
}

// Reads up to the first zero byte, so the buffer must hold a terminated name at this address.
std::string NameAt(uint64_t at) { return std::string(reinterpret_cast<const char*>(at)); }

TEST_F(Audren, DeviceNamesVolumesAndEvents) {
  const uint32_t dev = Device();
  ASSERT_NE(dev, 0u);
  const uint64_t buf = GuestAlloc(1024);
  // A filler other than zero keeps an unwritten slot or a missing terminator from passing for a
  // proper name.
  std::memset(reinterpret_cast<void*>(buf), 0xAA, 1024);
  struct {
    uint64_t size;
    uint32_t want;
  } lists[] = {{1024, 3}, {512, 2}, {255, 0}};
  // Each name takes 256 bytes: 1024 has room for four but there are three, 512 holds two, and 255
  // holds none. The largest list goes first, and the shorter ones leave the third name in place
  // for the checks below.
  for (const auto& l : lists) {
    const IpcReply r = Send(dev, IpcRequest::cmif(0).b(buf, l.size));
    EXPECT_EQ(r.u32(0), l.want) << l.size;
  }
  EXPECT_EQ(NameAt(buf), "AudioStereoJackOutput");
  EXPECT_EQ(NameAt(buf + 256), "AudioBuiltInSpeakerOutput");
  EXPECT_EQ(NameAt(buf + 512), "AudioTvOutput");

  const uint64_t name = GuestAlloc(256);
  // Sets the volume only when `set` is given, then always reads it back. Clearing the whole name
  // first keeps the tail of a longer, earlier name out of the request.
  auto volume = [&](const char* device, const float* set) {
    std::memset(reinterpret_cast<void*>(name), 0, 256);
    std::strcpy(reinterpret_cast<char*>(name), device);
    if (set != nullptr) {
      uint32_t bits;
      std::memcpy(&bits, set, 4);
      EXPECT_EQ(Send(dev, IpcRequest::cmif(1).u32(bits).a(name, 256)).result, 0u);
    }
    const uint32_t got = Send(dev, IpcRequest::cmif(2).a(name, 256)).u32(0);
    float v;
    std::memcpy(&v, &got, 4);
    return v;
  };
  EXPECT_EQ(volume("AudioUsbDeviceOutput", nullptr), 1.0f);
  const float quarter = 0.25f;
  EXPECT_EQ(volume("AudioUsbDeviceOutput", &quarter), 0.25f) << "stored although never listed";
  // Setting a volume on an unknown name still succeeds, but nothing is kept: it reads as 0, not as
  // the 1.0 of a known device that was never set.
  EXPECT_EQ(volume("NoSuchOutput", &quarter), 0.0f);

  // The first slot still holds a name from the lists above; clearing it means that the name read
  // next was written by command 3.
  std::memset(reinterpret_cast<void*>(buf), 0, 1024);
  EXPECT_EQ(Send(dev, IpcRequest::cmif(3).b(buf, 256)).result, 0u);
  EXPECT_EQ(NameAt(buf), "AudioTvOutput") << "docked";
  EXPECT_EQ(Send(dev, IpcRequest::cmif(5)).u32(0), 2u);
  for (uint32_t cmd : {4u, 11u, 12u}) {
    const IpcReply r = Send(dev, IpcRequest::cmif(cmd));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.message.copy_handles.size(), 1u) << cmd;
  }
  for (uint32_t cmd : {15u, 16u, 17u}) EXPECT_EQ(Send(dev, IpcRequest::cmif(cmd)).result, kCannotServe) << cmd;
}

// A texture's pages under the write watch see the device names written there.
TEST_F(Audren, DeviceNamesIntoAWatchedBufferReachTheWriteWatch) {
  const uint32_t dev = Device();
  ASSERT_NE(dev, 0u);
  zolt::test::WatchedBuffer names(0x1000);
  EXPECT_EQ(Send(dev, IpcRequest::cmif(0).b(names.address(), 1024)).u32(0), 3u);
  names.expect_seen("ListAudioDeviceName");
}

// ---- end to end ----

class EndToEnd : public Audren {
 protected:
  // The sink is installed before any renderer opens, and the fixture shares ownership of it, so
  // the test can read what was written to it.
  void SetUp() override {
    Audren::SetUp();
    zolt::audio::detail::install_sink(capture);
  }

  // Lends `size` bytes at `address` through the supervisor call.
  uint32_t Lend(uint64_t address, uint64_t size) {
    // Arguments and results share registers: x1 takes the address in and brings the handle out,
    // while x0 returns the result.
    Ctx& ctx = client.ctx();
    ctx.x[1] = address;
    ctx.x[2] = size;
    ctx.x[3] = 0;
    zolt::svc_create_transfer_memory(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
    return static_cast<uint32_t>(ctx.x[1]);
  }

  // Opens a renderer on lent memory and sends one 16-bit mono voice of
  // `samples` (no sample-rate conversion) to the final mix and a stereo
  // device sink; the renderer's session.
  uint32_t PlayOnce(const std::vector<int16_t>& samples) {
    // The work buffer's size is computed from the configuration, so the mix buffer count is
    // changed before the size is asked for. The same `c` must then serve the sizing, the open and
    // the builder.
    auto c = RendererConfig(11, 1, 0, 0, 1);
    c.mix_buffer_count = 2;
    const IpcReply sized = Send(port, Config(1, c));
    const uint64_t size = sized.u64(0);
    const uint64_t work = GuestAlloc(size);
    const uint32_t tm = Lend(work, size);
    const IpcReply opened = Send(port, Config(0, c).u64(size).u64(0).copy_handle(tm));
    EXPECT_EQ(opened.result, 0u);
    const uint32_t renderer = opened.move_handle();

    const uint64_t data = GuestAlloc(samples.size() * 2);
    std::memcpy(reinterpret_cast<void*>(data), samples.data(), samples.size() * 2);
    builder = std::make_unique<UpdateBuilder>(c);
    UpdateBuilder& b = *builder;
    // The pool is rounded up to whole pages while the wave buffer keeps the exact length: 2400
    // samples are 4800 bytes, which makes a pool of 8192.
    b.Pool(0, data, (samples.size() * 2 + 0xFFF) & ~size_t{0xFFF}, 4);
    b.Voice(0, 2, 48000, 1, 0);
    Put<uint32_t>(b.voices, b.VoiceAt(0, 0x3C), 1);
    Put<uint16_t>(b.voices, b.VoiceAt(0, 0x15C), 2);  // no sample-rate conversion
    b.WaveBuffer(0, 0, data, samples.size() * 2, 0, static_cast<int32_t>(samples.size()));
    // One gain for each of the two mix buffers. At 1.0 the mono samples reach left and right
    // unchanged, which the exact comparisons rely on.
    Put<float>(b.channels, 4, 1.0f);
    Put<float>(b.channels, 8, 1.0f);
    b.Mix(0, 2, 0x7FFFFFFF);
    uint8_t* sink = b.Sink(0, 1);
    // The sink takes two inputs, mix buffers 0 and 1, as its left and right channels.
    const uint32_t inputs = 2;
    std::memcpy(sink + 0x120, &inputs, 4);
    sink[0x124] = 0;
    sink[0x125] = 1;
    // The voice is handed over while the renderer is still stopped; the caller starts it with
    // command 5.
    EXPECT_EQ(Update(renderer), 0u);
    return renderer;
  }
  uint32_t Update(uint32_t renderer) {
    // The update is built again on each call, so changes to the builder such as NotNew take
    // effect. Each call also gets a fresh output buffer, and `out_at` points at the latest one
    // only.
    const std::vector<uint8_t> in = builder->Build();
    const uint64_t in_at = GuestAlloc(in.size());
    std::memcpy(reinterpret_cast<void*>(in_at), in.data(), in.size());
    out_at = GuestAlloc(0x4000);
    return Send(renderer, IpcRequest::cmif(4).a(in_at, in.size()).b(out_at, builder->OutputSize()).b(0, 0)).result;
  }
  template <typename T>
  static void Put(std::vector<uint8_t>& v, size_t at, T value) {
    std::memcpy(v.data() + at, &value, sizeof(T));
  }
  // Interleaved stereo as the sink took it, from its first sound on.
  std::vector<int16_t> Heard(size_t frames) {
    std::vector<int16_t> all;
    // Each poll gathers all the writes again and measures from the first sample that is not zero,
    // so silence before the voice does not count. 2400 frames need 4800 values, as the channels
    // are interleaved. After five seconds the expectation fails and a shorter vector is returned,
    // so callers check its size before indexing.
    EXPECT_TRUE(zolt::test::eventually(
        [&] {
          all.clear();
          for (const auto& w : capture->writes()) all.insert(all.end(), w.samples.begin(), w.samples.end());
          const auto first = std::find_if(all.begin(), all.end(), [](int16_t s) { return s != 0; });
          return all.end() - first >= static_cast<ptrdiff_t>(frames * 2);
        },
        std::chrono::milliseconds(5000)));
    const auto first = std::find_if(all.begin(), all.end(), [](int16_t s) { return s != 0; });
    return {first, all.end()};
  }

  std::shared_ptr<zolt::test::CaptureSink> capture = std::make_shared<zolt::test::CaptureSink>();
  std::unique_ptr<UpdateBuilder> builder;
  uint64_t out_at = 0;
};

std::vector<int16_t> Pattern(size_t n) {
  std::vector<int16_t> v(n);
  // The sum is unsigned, and a result below zero wraps and comes back negative through the cast: i
  // = 1 gives 7919 + 1 - 10000 + 1 = -2079. Values stay between -9999 and 10001, within 16 bits.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(((i * 7919) % 20000) + 1 - 10000 + (i % 3 == 0 ? 0 : 1));
  // Heard lines the output up on its first sound, so the first sample must not be zero. This write
  // also means that n has to be at least 1.
  v[0] = 1234;
  return v;
}

TEST_F(EndToEnd, VoicePlaysTheGuestsSamplesExactly) {
  const std::vector<int16_t> samples = Pattern(2400);
  const uint32_t renderer = PlayOnce(samples);
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(5)).result, 0u);
  const std::vector<int16_t> heard = Heard(samples.size());
  ASSERT_GE(heard.size(), samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(heard[2 * i], samples[i]) << "left, sample " << i;
    ASSERT_EQ(heard[2 * i + 1], samples[i]) << "right, sample " << i;
  }
  // The voice's played count reaches the game through an update. An update
  // reports the voice as the last frame's commands were made, so the one
  // that ends playing may be heard a frame before its count is reported.
  builder->NotNew();
  uint64_t played = 0;
  zolt::test::eventually(
      [&] {
        EXPECT_EQ(Update(renderer), 0u);
        // The voices' states follow a 64-byte header and the pools' states, which take half the
        // bytes that the pools take in the input. The played count is the first eight bytes there.
        std::memcpy(&played, reinterpret_cast<const void*>(out_at + 64 + builder->pools.size() / 2), 8);
        return played >= samples.size();
      },
      std::chrono::milliseconds(2000));
  // The poll ends at this many samples or more; equality also catches a count that ran past the
  // end.
  EXPECT_EQ(played, samples.size());
  client.close(renderer);
}

std::map<std::string, int64_t> AudrenGauges() {
  std::map<std::string, int64_t> out;
  // A match at position 0 is a prefix test, so a name with "audren." further in is left out.
  for (const auto& [name, value] : zolt::gauge_read_all())
    if (name.rfind("audren.", 0) == 0) out[name] = value;
  return out;
}

// What the diagnostics read of a renderer while it plays, and that closing
// it gives every contribution back.
TEST_F(EndToEnd, GaugesCountTheRendererItsPoolsVoicesAndFrames) {
  // The gauges may already hold counts from earlier tests, so only differences from this reading
  // are checked.
  const std::map<std::string, int64_t> before = AudrenGauges();
  ASSERT_EQ(before.size(), 5u);
  const auto delta = [&before](const char* name) { return AudrenGauges().at(name) - before.at(name); };
  // At 48000 Hz the 192000 samples outlast the wait of up to two seconds below, so the voice and
  // its one wave buffer are still in use when they are counted.
  const uint32_t renderer = PlayOnce(std::vector<int16_t>(48000 * 4, 100));  // four seconds
  EXPECT_EQ(delta("audren.renderers"), 1);
  EXPECT_EQ(delta("audren.memory_pools"), 4) << "no effects and one voice: 0 + 4 x 1";
  EXPECT_EQ(delta("audren.frames_rendered"), 0) << "stopped";
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(5)).result, 0u);
  EXPECT_TRUE(zolt::test::eventually([&] { return delta("audren.frames_rendered") >= 2; },
                                     std::chrono::milliseconds(2000)));
  EXPECT_EQ(delta("audren.voices_in_use"), 1);
  EXPECT_EQ(delta("audren.wavebuffers_queued"), 1);
  client.close(renderer);
  EXPECT_TRUE(zolt::test::eventually(
      [&] {
        // The frame count is left out because it only tells how much was rendered and is not given
        // back on close. The separate checks after the wait show which gauge did not return.
        return delta("audren.renderers") == 0 && delta("audren.memory_pools") == 0 &&
               delta("audren.voices_in_use") == 0 && delta("audren.wavebuffers_queued") == 0;
      },
      std::chrono::milliseconds(2000)));
  EXPECT_EQ(delta("audren.renderers"), 0);
  EXPECT_EQ(delta("audren.memory_pools"), 0);
  EXPECT_EQ(delta("audren.voices_in_use"), 0);
  EXPECT_EQ(delta("audren.wavebuffers_queued"), 0);
}

TEST_F(EndToEnd, LentMemorySmallerThanTheRuleIsRefused) {
  const auto c = RendererConfig(11);
  const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(c);
  const uint64_t work = GuestAlloc(size);
  struct {
    const char* name;
    uint64_t lent;
    uint32_t want;
  } cases[] = {{"the rule's bytes", size, 0}, {"a page short, whatever size the request claims", size - 0x1000, 0x899}};
  // Both requests claim the full size, so only the memory actually lent can decide the result.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t tm = Lend(work, k.lent);
    const IpcReply r = Send(port, Config(0, c).u64(size).u64(0).copy_handle(tm));
    EXPECT_EQ(r.result, k.want);
    if (r.result == 0) client.close(r.move_handle());
  }
}

TEST_F(EndToEnd, TheActiveDevicesVolumeIsKeptButNeverLowersTheOutput) {
  const uint32_t dev = Device();
  const uint64_t name = GuestAlloc(256);
  std::strcpy(reinterpret_cast<char*>(name), "AudioTvOutput");
  auto set = [&](float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    EXPECT_EQ(Send(dev, IpcRequest::cmif(1).u32(bits).a(name, 256)).result, 0u);
  };
  // Before the renderer opens, and again once it is open.
  set(0.5f);
  const std::vector<int16_t> samples = Pattern(960);
  const uint32_t renderer = PlayOnce(samples);
  set(0.25f);
  const uint32_t got = Send(dev, IpcRequest::cmif(2).a(name, 256)).u32(0);
  float kept;
  std::memcpy(&kept, &got, 4);
  EXPECT_EQ(kept, 0.25f);
  // Playback starts only after the second volume was set and read back, so the whole voice plays
  // with 0.25 in force.
  EXPECT_EQ(Send(renderer, IpcRequest::cmif(5)).result, 0u);
  const std::vector<int16_t> heard = Heard(samples.size());
  ASSERT_GE(heard.size(), samples.size() * 2);
  // The samples must arrive at full height: scaled by 0.25, the first one, 1234, would come out
  // near 308.
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(heard[2 * i], samples[i]) << "left, sample " << i;
  client.close(renderer);
}

}  // namespace
