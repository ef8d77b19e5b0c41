// ADPCM: frames of 8 bytes, a header (predictor index in the high nibble,
// scale in the low) and 14 four-bit samples, high nibble first.
#pragma once

#include <cstdint>
#include <span>

#include "services/audren/Dsp/voice_state.h"

namespace zolt::audren {

struct AdpcmHelper {
  // Decodes min(end - (start + offset), count) samples from sample
  // start + offset on into `output` and returns that number; the context
  // carries the header and history from one call to the next. Bytes past
  // `input` and coefficients past `coefficients` (s16 pairs, any alignment)
  // read as 0. A negative result means the position lies past the end.
  static int32_t Decode(std::span<int16_t> output, std::span<const uint8_t> input, uint32_t start, uint32_t end,
                        uint32_t offset, uint32_t count, std::span<const uint8_t> coefficients,
                        AdpcmLoopContext& context);
};

}  // namespace zolt::audren
