// BRV_TEST_MODE=audio-aux: the guest opens an audio renderer over IPC on
// memory it lends, plays one 16-bit mono voice into a two-buffer final mix
// with an auxiliary effect on both buffers and a stereo device sink, starts
// the renderer and, after each frame's event, reads what the renderer put
// into the send ring and writes its own processing of it into the return
// ring at the same places (aux_left, aux_right), as a game's effect would. It prints:
//   guest: aux <frames> frames, <samples> samples returned
#include "game/audio_aux_mode.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "game/guest_ipc.h"
#include "services/audren/update_builder.h"

namespace testgame {
namespace {

constexpr uint32_t kS = 240;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kCountMax = kAuxRingFrames * kChannels * kS;
constexpr uint64_t kRingBlock = kCountMax * 4 + 128;
constexpr uint64_t kHeapBytes = 16 << 20;
constexpr uint64_t kFree = 2 << 20;  // the first 2 MiB are the start's
constexpr int32_t kNoDestination = 0x7FFFFFFF;

uint64_t pages(uint64_t bytes) { return (bytes + 0xFFF) & ~uint64_t{0xFFF}; }

template <typename T>
void put(std::vector<uint8_t>& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(T));
}

uint32_t u32_at(uint64_t address) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 4);
  return v;
}

}  // namespace

void audio_aux_mode(Ctx* ctx) {
  ctx->x[1] = kHeapBytes;
  guest_svc(ctx, 0x01);
  if (ctx->x[0] != 0) return say("no heap");
  uint64_t next = ctx->x[1] + kFree;
  auto take = [&next](uint64_t bytes) {
    const uint64_t at = next;
    next += pages(bytes);
    return at;
  };

  Guest g(ctx);
  const uint32_t port = g.client().service("audren:u");
  auto c = zolt::test::RendererConfig(11, 1, 0, 1, 1);
  c.mix_buffer_count = kChannels;
  const auto config = [&c](uint32_t cmd) { return IpcRequest::cmif(cmd).bytes(&c, sizeof c).u32(0); };
  const uint64_t size = g.send(port, config(1)).u64(0);
  const uint64_t work = take(size);
  ctx->x[1] = work;
  ctx->x[2] = pages(size);
  ctx->x[3] = 0;
  guest_svc(ctx, 0x15);
  const uint32_t lent = static_cast<uint32_t>(ctx->x[1]);
  const IpcReply opened = g.send(port, config(0).u64(size).u64(0).copy_handle(lent));
  const uint32_t renderer = opened.result == 0 ? opened.move_handle() : 0;
  if (size == 0 || renderer == 0) return say("no audio renderer");

  const uint64_t voice = take(kAuxVoiceSamples * 2);
  for (uint32_t i = 0; i < kAuxVoiceSamples; ++i) {
    const int16_t s = aux_voice(i);
    std::memcpy(reinterpret_cast<void*>(voice + 2 * i), &s, 2);
  }
  // Both ring blocks: the header at +64, the samples at +128.
  const uint64_t rings = take(2 * pages(kRingBlock));
  const uint64_t send = rings, ret = rings + pages(kRingBlock);

  zolt::test::UpdateBuilder b(c);
  b.Pool(0, voice, pages(kAuxVoiceSamples * 2), 4);
  b.Pool(1, rings, 2 * pages(kRingBlock), 4);
  b.Voice(0, 2, 48000, 1, 0);
  put<uint32_t>(b.voices, b.VoiceAt(0, 0x3C), 1);
  put<uint16_t>(b.voices, b.VoiceAt(0, 0x15C), 2);  // no sample-rate conversion
  b.WaveBuffer(0, 0, voice, kAuxVoiceSamples * 2, 0, static_cast<int32_t>(kAuxVoiceSamples));
  put<float>(b.channels, 4, 1.0f);
  put<float>(b.channels, 8, 1.0f);
  b.Mix(0, kChannels, kNoDestination);
  uint8_t* e = b.Effect(0, 2, 0, 0);
  uint8_t* p = e + 0x20;
  p[0] = 0, p[1] = 1;
  p[0x18] = 0, p[0x19] = 1;
  std::memcpy(p + 0x30, &kChannels, 4);
  std::memcpy(p + 0x38, &kCountMax, 4);
  std::memcpy(p + 0x40, &send, 8);
  std::memcpy(p + 0x50, &ret, 8);
  uint8_t* sink = b.Sink(0, 1);
  std::memcpy(sink + 0x120, &kChannels, 4);
  sink[0x124] = 0, sink[0x125] = 1;
  const std::vector<uint8_t> in = b.Build();
  const uint64_t in_at = take(in.size()), out_at = take(b.OutputSize());
  std::memcpy(reinterpret_cast<void*>(in_at), in.data(), in.size());
  const uint32_t updated =
      g.send(renderer, IpcRequest::cmif(4).a(in_at, in.size()).b(out_at, b.OutputSize()).b(0, 0)).result;
  const uint32_t rendered = g.event(renderer, 7);
  if (updated != 0 || rendered == 0 || g.send(renderer, IpcRequest::cmif(5)).result != 0)
    return say("audio renderer not started");

  auto* send_ring = reinterpret_cast<const int32_t*>(send + 128);
  auto* ret_ring = reinterpret_cast<int32_t*>(ret + 128);
  const uint32_t want_frames = kAuxVoiceSamples / kS + kAuxRingFrames + 20;
  // The event comes when a frame's list is handed to the renderer's DSP
  // thread, which may then be between writing that frame's send and
  // reading its return. The previous frame is done by then: the guest
  // processes up to the write offset the previous event showed.
  uint32_t frames = 0, returned = 0, at = 0, done = 0;
  while (frames < want_frames && g.wait(rendered)) {
    ctx->x[0] = rendered;
    guest_svc(ctx, 0x17);
    ++frames;
    for (; at != done; at = (at + 1) % kCountMax, ++returned)
      ret_ring[at] = at % (kChannels * kS) < kS ? aux_left(send_ring[at]) : aux_right(send_ring[at]);
    const uint32_t written = u32_at(send + 64 + 4);
    if (written < kCountMax) done = written;
  }
  g.send(renderer, IpcRequest::cmif(6));
  g.client().close(renderer);
  std::printf("guest: aux %u frames, %u samples returned\n", frames, returned);
  std::fflush(stdout);
}

}  // namespace testgame
