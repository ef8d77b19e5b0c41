/*
 * Decodes ADPCM voice data into 16-bit samples, predicting each sample from the two before it and
 * correcting it by a scaled four-bit value. The last header and the last two samples come in
 * through the context and go back into it at the end, so a stream can be decoded piece by piece as
 * long as the calls follow stream order and share one context.
 */
#include "services/audren/Dsp/adpcm_helper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zolt::audren {
namespace {

constexpr uint32_t kSamplesPerFrame = 14;
constexpr uint32_t kNibblesPerFrame = 16;

int16_t Coefficient(std::span<const uint8_t> coefficients, uint32_t index) {
  // A header can name predictors 0 to 15, so indexes run up to 31 and a table covering them all
  // takes 64 bytes.
  if (uint64_t{index} * 2 + 2 > coefficients.size()) {
    std::fprintf(stderr, "[audren] Out of bound read for coefficient at index %d\n", static_cast<int>(index));
    return 0;
  }
  int16_t value;
  std::memcpy(&value, coefficients.data() + size_t{index} * 2, 2);
  return value;
}

}  // namespace

int32_t AdpcmHelper::Decode(std::span<int16_t> output, std::span<const uint8_t> input, uint32_t start, uint32_t end,
                            uint32_t offset, uint32_t count, std::span<const uint8_t> coefficients,
                            AdpcmLoopContext& context) {
  if (input.empty() || end < start) return 0;

  // A start inside a frame does not pass that frame's header in the loop, so its predictor and
  // scale have to come from the context.
  uint32_t header = context.predictor_scale;
  int32_t h0 = context.history0;
  int32_t h1 = context.history1;
  uint32_t scale = header & 0xF;
  int32_t c0 = Coefficient(coefficients, ((header >> 4) & 0xF) * 2);
  int32_t c1 = Coefficient(coefficients, ((header >> 4) & 0xF) * 2 + 1);

  // 64 bits keep start + offset from wrapping. Start 100, offset 20 and end 110 give -10, which is
  // returned with both histories left as they were.
  const int64_t available = int64_t{end} - (int64_t{start} + offset);
  const int64_t wanted = std::min<int64_t>({available, count, static_cast<int64_t>(output.size())});
  if (wanted < 1) {
    context.predictor_scale = static_cast<uint16_t>(header);
    return static_cast<int32_t>(std::max<int64_t>(wanted, INT32_MIN));
  }

  const uint64_t position = uint64_t{start} + offset;
  // Sample 20 is number 6 of frame 1: 16 + 6 + 2 = 24, where the 2 skips the header. A position on
  // a frame boundary stays at the header, so the loop reads it.
  uint64_t nibble = position / kSamplesPerFrame * kNibblesPerFrame + position % kSamplesPerFrame +
                    (position % kSamplesPerFrame != 0 ? 2 : 0);
  auto byte_at = [&](uint64_t index) -> uint32_t { return index < input.size() ? input[index] : 0; };

  // A frame's rest at a time, from its eight bytes read once as one word,
  // nibble j in bits 63 - 4j down to 60 - 4j. The h0 product goes in last:
  // the rest of the sum does not wait for the sample before.
  for (int64_t i = 0; i < wanted;) {
    if (nibble % kNibblesPerFrame == 0) {
      header = byte_at(nibble / 2);
      scale = header & 0xF;
      c0 = Coefficient(coefficients, ((header >> 4) & 0xF) * 2);
      c1 = Coefficient(coefficients, ((header >> 4) & 0xF) * 2 + 1);
      nibble += 2;
    }
    const uint64_t first = nibble / kNibblesPerFrame * (kNibblesPerFrame / 2);
    uint64_t frame = 0;
    if (first + 8 <= input.size()) {
      for (uint64_t b = 0; b < 8; ++b) frame = frame << 8 | input[first + b];
    } else {
      for (uint64_t b = 0; b < 8; ++b) frame = frame << 8 | byte_at(first + b);
    }
    const uint32_t j = static_cast<uint32_t>(nibble % kNibblesPerFrame);
    const int64_t n = std::min<int64_t>(kNibblesPerFrame - j, wanted - i);
    const int64_t step = int64_t{1} << (scale + 11);
    for (int64_t k = 0; k < n; ++k) {
      const int64_t v = static_cast<int64_t>(frame << (4 * (j + k))) >> 60;  // four-bit two's complement
      // Coefficients have 11 fraction bits, and 1024 is half a unit for rounding. With c0 2048, c1
      // 0, h0 100, scale 3 and v -1: (204800 - 16384 + 1024) >> 11 = 92.
      const int64_t x = (int64_t{c0} * h0 + (int64_t{c1} * h1 + v * step + 1024)) >> 11;
      h1 = h0;
      h0 = static_cast<int32_t>(std::clamp<int64_t>(x, -32768, 32767));
      output[static_cast<size_t>(i + k)] = static_cast<int16_t>(h0);
    }
    i += n;
    nibble += static_cast<uint64_t>(n);
  }

  context.predictor_scale = static_cast<uint16_t>(header);
  context.history0 = static_cast<int16_t>(h0);
  context.history1 = static_cast<int16_t>(h1);
  return static_cast<int32_t>(wanted);
}

}  // namespace zolt::audren
