// What the data-source commands read: the common form of a voice's wave
// buffer (host addresses already translated, 0 when unmapped) and the
// sample formats and conversion qualities they decode with.
#pragma once

#include <cstdint>

namespace zolt::audren {

enum class SampleFormat : uint8_t {
  Invalid = 0,
  PcmInt8 = 1,
  PcmInt16 = 2,
  PcmInt24 = 3,
  PcmInt32 = 4,
  PcmFloat = 5,
  Adpcm = 6,
};

enum class SampleRateConversionQuality : uint8_t { Default = 0, High = 1, Low = 2 };

struct WaveBuffer {
  uint64_t buffer = 0;   // host address of the sample data
  uint64_t context = 0;  // host address of the ADPCM loop context
  uint32_t buffer_size = 0;
  uint32_t context_size = 0;
  uint32_t start_offset = 0;
  uint32_t end_offset = 0;
  uint32_t loop_start_offset = 0;
  uint32_t loop_end_offset = 0;
  int32_t loop_count = -1;  // -1: no limit
  bool looping = false;
  bool end_of_stream = false;
};

}  // namespace zolt::audren
