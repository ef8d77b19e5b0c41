/*
 * Turns a voice's queued wave buffers into one frame of output. The pitch and the two rates give
 * the number of source samples needed; a loop then decodes up to that many as 16-bit samples into
 * a stack scratch, repeating or leaving a wave buffer as its range ends. With conversion on, the
 * resampler reads the scratch, which begins with the tail of the previous frame so that frames
 * join up. Progress is kept in VoiceState, so the frames of one voice must run in order.
 */
#include "services/audren/Dsp/data_source_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "services/audren/Dsp/adpcm_helper.h"
#include "services/audren/Dsp/resampler_helper.h"
#include "services/audren/Utils/fault.h"

namespace zolt::audren {
namespace {

// Zeroed samples after the decoded ones: the resampler's position, summed
// step by step in floats, may run a sample or two past the count that the
// single fused step of the bound gives.
constexpr uint32_t kSlack = 16;

const uint8_t* Host(uint64_t address) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)); }

// Source samples that count output samples use up, starting fraction included: 0.5 + 1.5 * 160 =
// 240.5 gives 240. Out-of-range values saturate first, because casting them to int32_t is
// undefined.
int32_t NeededSamples(float fraction, float ratio, uint32_t count) {
  const float x = std::fma(ratio, static_cast<float>(count), fraction);
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// Byte `index` of a sample of `width` bytes, or -1 when the sample does not
// lie wholly inside the buffer.
int64_t SampleByte(const WaveBuffer& wb, int64_t frame, const DataSourceHelper::WaveBufferInformation& info,
                   int64_t width) {
  // Channels are interleaved: frame 10, channel 1 of 2, at 2 bytes a sample is (10 * 2 + 1) * 2 =
  // 42.
  const int64_t byte = (frame * info.channel_count + info.channel_index) * width;
  return byte >= 0 && byte + width <= int64_t{wb.buffer_size} ? byte : -1;
}

int16_t FloatToPcm16(float value) {
  const float scaled = value * 32767.0f;
  // NaN fails both range tests below, so it has to leave before the cast.
  if (std::isnan(scaled)) return 0;
  if (scaled > 32767.0f) return 32767;
  if (scaled < -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

int16_t Pcm16(int16_t value) { return value; }

// Samples `first` on of the information's channel, in `Sample` units; a
// sample that does not lie wholly inside the buffer reads as 0.
template <class Sample, int16_t (*Convert)(Sample)>
int64_t DecodePcm(int16_t* out, const WaveBuffer& wb, int64_t first, int64_t count,
                  const DataSourceHelper::WaveBufferInformation& info) {
  const uint8_t* data = Host(wb.buffer);
  for (int64_t k = 0; k < count; ++k) {
    const int64_t byte = SampleByte(wb, first + k, info, sizeof(Sample));
    Sample sample{};
    if (byte >= 0) std::memcpy(&sample, data + byte, sizeof(Sample));
    out[k] = Convert(sample);
  }
  return count;
}

void ReadLoopContext(const WaveBuffer& wb, AdpcmLoopContext& context) {
  uint8_t bytes[6] = {};
  // A context shorter than 6 bytes leaves the missing ones 0.
  std::memcpy(bytes, Host(wb.context), std::min<uint32_t>(wb.context_size, 6));
  context.predictor_scale = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  context.history0 = static_cast<int16_t>(bytes[2] | bytes[3] << 8);
  context.history1 = static_cast<int16_t>(bytes[4] | bytes[5] << 8);
}

// Releases the current slot and steps round the ring of four, 3 going to 0. With held cleared, the
// walk stops if it comes back to this slot in the same frame.
void Consume(VoiceState& state, const WaveBuffer& wb) {
  state.held[state.wave_buffer_index] = false;
  state.loop_count = 0;
  ++state.consumed;
  state.wave_buffer_index = (state.wave_buffer_index + 1) % 4;
  if (wb.end_of_stream) state.played_sample_count = 0;
}

}  // namespace

void DataSourceHelper::ProcessWaveBuffers(std::span<float> output, const WaveBufferInformation& info,
                                          std::span<const WaveBuffer, 4> wave_buffers, VoiceState& state,
                                          uint32_t sample_rate, uint32_t sample_count) {
  uint32_t history;
  switch (info.quality) {
    case SampleRateConversionQuality::Default:
    case SampleRateConversionQuality::Low: history = 4; break;
    case SampleRateConversionQuality::High: history = 8; break;
    default: AUDREN_FAULT("ArgumentException: unknown SampleRateConversionQuality"); return;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sample_count, output.size()));
  // Source samples per output sample: 32000 Hz at pitch 1.5 into 48000 Hz gives 1.
  const float ratio = info.pitch * (static_cast<float>(info.source_sample_rate) / static_cast<float>(sample_rate));
  const int32_t to_decode = NeededSamples(state.fraction, ratio, n);
  // Tested before the state is changed. The last test keeps the scratch writes, slack included,
  // inside the array; signbit also refuses a ratio of minus zero.
  if (std::isnan(ratio) || std::signbit(ratio) || to_decode < 0 || int64_t{to_decode} + history > kScratchSamples) {
    return;
  }

  const bool convert = (info.flags & kSkipConversion) == 0;
  int16_t scratch[kScratchSamples + kSlack];
  // Decoded samples follow the history when resampling, and start at 0 otherwise.
  const uint32_t base = convert ? history : 0;
  if (convert) std::copy_n(state.history.begin(), history, scratch);

  int32_t decoded = 0;
  while (decoded < to_decode) {
    if (state.wave_buffer_index > 3) {
      state.wave_buffer_index = 0;
      state.played_sample_count = 0;
    }
    const WaveBuffer& wb = wave_buffers[state.wave_buffer_index];
    if (!state.held[state.wave_buffer_index]) break;  // starving
    // The offset is 0 at the start of a pass, so a looping buffer reloads its context each time
    // round.
    if (info.format == SampleFormat::Adpcm && state.offset == 0 && wb.context != 0) {
      ReadLoopContext(wb, state.adpcm_context);
    }

    uint32_t start = wb.start_offset;
    uint32_t end = wb.end_offset;
    // The first pass plays the whole range; later ones use the loop points if the start is not 0
    // and not past the end.
    if (state.loop_count >= 1 && wb.loop_start_offset != 0 && wb.loop_start_offset <= wb.loop_end_offset) {
      start = wb.loop_start_offset;
      end = wb.loop_end_offset;
    }
    const int64_t wanted = to_decode - decoded;
    // Negative when the offset already lies past the range; the clamp then decodes no PCM samples.
    const int64_t rest = int64_t{end} - start - state.offset;
    int16_t* dst = scratch + base + decoded;
    int64_t result = 0;
    if (wb.buffer != 0 && wb.buffer_size != 0 && end >= start) {
      const int64_t first = int64_t{start} + state.offset;
      switch (info.format) {
        case SampleFormat::PcmInt16:
          result = DecodePcm<int16_t, Pcm16>(dst, wb, first, std::clamp<int64_t>(rest, 0, wanted), info);
          break;
        case SampleFormat::PcmFloat:
          result = DecodePcm<float, FloatToPcm16>(dst, wb, first, std::clamp<int64_t>(rest, 0, wanted), info);
          break;
        case SampleFormat::Adpcm:
          // A negative offset would turn into a huge position in the unsigned cast.
          result = state.offset < 0 ? -1
                                    : AdpcmHelper::Decode({dst, static_cast<size_t>(wanted)},
                                                          {Host(wb.buffer), wb.buffer_size}, start, end,
                                                          static_cast<uint32_t>(state.offset),
                                                          static_cast<uint32_t>(wanted),
                                                          {Host(info.coefficients), info.coefficients_size},
                                                          state.adpcm_context);
          break;
        default: result = -1; break;
      }
    }
    if (result < 0) {
      std::fprintf(stderr, "[audren] Decoding failed, skipping WaveBuffer\n");
      Consume(state, wb);
      continue;
    }

    decoded += static_cast<int32_t>(result);
    state.offset += static_cast<int32_t>(result);
    state.played_sample_count += static_cast<uint64_t>(result);
    // A pass ends at the end of the range, or when nothing more could be decoded.
    if (result != 0 && int64_t{state.offset} != int64_t{end} - start) continue;

    state.offset = 0;
    if (!wb.looping) {
      Consume(state, wb);
      continue;
    }
    const int32_t loops_before = state.loop_count;
    // Added as unsigned because a buffer that loops without end could overflow a signed count.
    state.loop_count = static_cast<int32_t>(static_cast<uint32_t>(loops_before) + 1);
    // A loop count of 2 plays three passes: loops_before is 0, 1, then 2, which consumes the
    // buffer. A negative count repeats without end.
    if (wb.loop_count >= 0 && (loops_before >= wb.loop_count || result == 0)) Consume(state, wb);
    // Looping over a range that yields nothing would otherwise spin here forever.
    if (result == 0) break;  // starving
    if (info.flags & kResetPlayedCountAtLoop) state.played_sample_count = 0;
  }

  if (convert) {
    // Samples that were not decoded become silence; the scratch starts uninitialised, and the
    // resampler is handed all of it up to the slack.
    std::fill(scratch + base + decoded, scratch + base + to_decode + kSlack, int16_t{0});
    ResamplerHelper::Resample(output.first(n), {scratch, base + static_cast<size_t>(to_decode) + kSlack}, ratio,
                              state.fraction, n, info.quality);
    // Keeps the newest samples for the next frame: with a history of 4 and 240 samples to decode,
    // scratch 240 to 243.
    std::copy_n(scratch + to_decode, history, state.history.begin());
  } else {
    // Never past the voice buffer: at a pitch above 1 a frame decodes more
    // samples than the buffer holds.
    const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(decoded), n);
    // The 16-bit values become floats without scaling; output past count keeps its old contents.
    std::copy_n(scratch, count, output.begin());
  }
}

}  // namespace zolt::audren
