// A full update for robustness checks, fuzzing seeds and the benchmark:
// voices of every format with wave buffers in one pool, the effect kinds
// that map buffers, a chain of sub mixes, a splitter, and both sink kinds.
#pragma once

#include <cstring>

#include "services/audren/update_builder.h"

namespace zolt::test {

inline audren::AudioRendererConfiguration RichConfig(uint32_t revision, uint32_t voices = 8) {
  return RendererConfig(revision, voices, 4, 4, 2, 2, 8, 2);
}

// Needs 0x10000 bytes of guest memory at `guest`.
inline void FillRich(UpdateBuilder& b, uint64_t guest) {
  b.Pool(0, guest, 0x10000, 4);
  const uint8_t formats[] = {2, 5, 6};
  for (uint32_t i = 0; i < b.config.voice_count; ++i) {
    const uint8_t format = formats[i % 3];
    b.Voice(i, format, i % 2 ? 32000 : 48000, 1, i, true, 0);
    UpdateBuilder::Put<uint32_t>(b.voices, b.VoiceAt(i, 0x58), 1 + i % 4);
    UpdateBuilder::Put<uint32_t>(b.voices, b.VoiceAt(i, 0x3C), 2);
    b.WaveBuffer(i, 0, guest + 0x100 * i, 0x100, 0, 100, false, format == 6 ? guest + 0x8000 : 0);
    b.WaveBuffer(i, 1, guest + 0x100 * i + 0x80, 0x80, 0, 40);
  }
  auto effect = [&](uint32_t i, uint8_t type, uint32_t mix) {
    uint8_t* e = b.Effect(i, type, mix, 0);
    const uint64_t work = guest + 0xA000 + 0x1000 * i;
    std::memcpy(e + 0x08, &work, 8);
    const uint64_t size = 0x1000;
    std::memcpy(e + 0x10, &size, 8);
    const uint16_t two = 2;
    std::memcpy(e + 0x20 + 0x0C, &two, 2);
    std::memcpy(e + 0x20 + 0x0E, &two, 2);
    const uint32_t count_max = 64;
    std::memcpy(e + 0x20 + 0x38, &count_max, 4);
    std::memcpy(e + 0x20 + 0x40, &work, 8);
    const uint64_t ret = work + 0x800;
    std::memcpy(e + 0x20 + 0x50, &ret, 8);
  };
  effect(0, 3, 1);
  effect(1, 4, 2);
  effect(2, 2, 3);
  effect(3, 7, 0);
  b.Mix(0, 6, 0x7FFFFFFF);
  b.Mix(1, 4, 2);
  b.Mix(2, 4, 0);
  b.Mix(3, 4, 0x7FFFFFFF, b.rev >= 2 && b.config.splitter_count != 0 ? 0 : -1);
  b.Mix(4, 4, 0);
  if (b.rev >= 2 && b.config.splitter_count != 0) {
    b.SplitterHeader(1, 2);
    b.SplitterInfo(0, {0, 1});
    b.SplitterDestination(0, 1);
    b.SplitterDestination(1, 4);
  }
  uint8_t* device = b.Sink(0, 1);
  const uint32_t two = 2;
  std::memcpy(device + 0x120, &two, 4);
  device[0x125] = 1;
  uint8_t* ring = b.Sink(1, 2);
  const uint64_t at = guest + 0xE000;
  std::memcpy(ring + 0x20, &at, 8);
  const uint32_t size = 960, samples = 240;
  std::memcpy(ring + 0x28, &size, 4);
  std::memcpy(ring + 0x2C, &two, 4);
  std::memcpy(ring + 0x30, &samples, 4);
}

}  // namespace zolt::test
