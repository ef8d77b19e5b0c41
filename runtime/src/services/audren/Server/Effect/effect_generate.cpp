// The command buffer's effect operations: each makes its effect's command
// from the parameter block, estimates it and appends it.
#include <algorithm>
#include <cstring>

#include "services/audren/Dsp/delay_command.h"
#include "services/audren/Dsp/dynamics_command.h"
#include "services/audren/Dsp/reverb3d_command.h"
#include "services/audren/Dsp/reverb_command.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/Server/update_types.h"

namespace zolt::audren {
namespace {

// The channel counts the effects accept. For other counts, zero included, the callers return
// before Append, so no command is made. The ceiling of six also keeps FillIndices within bytes 0
// to 11 of the parameter block, below the channel count at 0x0E.
bool Supported(uint32_t channels) { return channels == 1 || channels == 2 || channels == 4 || channels == 6; }

// Takes at most N bytes and leaves the rest zero, so a short block is never read past its end. A
// block of 14 bytes or fewer yields a channel count of 0 at 0x0E, which Supported then refuses.
template <size_t N>
std::array<uint8_t, N> Copy(std::span<const uint8_t> parameter) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), parameter.data(), std::min(N, parameter.size()));
  return out;
}

// Buffer offset + u8 index per channel; with `exchange`, six channels take
// the positions 0, 1, 4, 5, 2, 3.
template <class Command>
void FillIndices(Command& c, uint32_t buffer_offset, const uint8_t* p, uint32_t channels, bool exchange) {
  // The order is applied to the source position, not the destination: outputs[2] takes its index
  // from p[6 + 4], while inputs[2] takes p[4].
  static constexpr uint32_t kExchanged[6] = {0, 1, 4, 5, 2, 3};
  // Both lists get the same length, so entry i of the inputs pairs with entry i of the outputs.
  c.inputs.resize(channels);
  c.outputs.resize(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    const uint32_t from = exchange && channels == 6 ? kExchanged[i] : i;
    // The sum is formed in 32 bits and capped at 65535 before narrowing. A plain cast would wrap
    // instead: offset 65530 plus index 10 would become buffer 4.
    c.inputs[i] = static_cast<uint16_t>(std::min<uint32_t>(buffer_offset + p[from], UINT16_MAX));
    c.outputs[i] = static_cast<uint16_t>(std::min<uint32_t>(buffer_offset + p[6 + from], UINT16_MAX));
  }
}

// Gathers what the estimator's time depends on. Effects without a statistics switch leave the last
// argument at false.
EffectCommandCost Cost(bool effect_enabled, uint32_t channels, bool statistics = false) {
  EffectCommandCost cost;
  cost.effect_enabled = effect_enabled;
  cost.channel_count = channels;
  cost.statistics_enabled = statistics;
  return cost;
}

}  // namespace

// Makes a command for one input and one output buffer, so a caller with several channels calls
// this once for each pair. A disabled effect is still appended, with its flag cleared, and is
// estimated as disabled.
void CommandBuffer::GenerateAuxEffect(uint32_t buffer_offset, uint8_t input, uint8_t output,
                                      const AuxiliaryBufferAddresses& addresses, bool enabled, uint32_t count_max,
                                      uint64_t send_ring, uint64_t return_ring, uint32_t update_count,
                                      uint32_t write_offset, int32_t node_id) {
  // The test is on the addresses structure, not on the separate send_ring and return_ring
  // arguments, which are stored as given. If either side is zero, nothing is appended.
  if (addresses.send_ring == 0 || addresses.return_ring == 0) return;
  auto c = std::make_unique<AuxiliaryBufferCommand>();
  c->node_id = node_id;
  c->input = static_cast<int32_t>(buffer_offset + input);
  c->output = static_cast<int32_t>(buffer_offset + output);
  c->addresses = addresses;
  c->send_ring = send_ring;
  c->return_ring = return_ring;
  c->count_max = count_max;
  c->update_count = update_count;
  c->write_offset = write_offset;
  c->effect_enabled = enabled;
  // The time is taken before Append because the command's ownership moves away there.
  const uint32_t time = estimator_.EstimateAuxiliaryBuffer(Cost(enabled, 1));
  Append(std::move(c), time);
}

// The one-way counterpart of the auxiliary effect: it has an input, one info address and one ring,
// and no output buffer.
void CommandBuffer::GenerateCaptureEffect(uint32_t buffer_offset, uint8_t input, uint64_t info, bool enabled,
                                          uint32_t count_max, uint64_t ring, uint32_t update_count,
                                          uint32_t write_offset, int32_t node_id) {
  // This has to precede the addition below: with info at zero, renderer_info would become 128 and
  // no longer look unmapped.
  if (info == 0) return;
  auto c = std::make_unique<CaptureBufferCommand>();
  c->node_id = node_id;
  c->input = static_cast<int32_t>(buffer_offset + input);
  c->info = info;
  c->renderer_info = info + 128;
  c->ring = ring;
  c->count_max = count_max;
  c->update_count = update_count;
  c->write_offset = write_offset;
  c->effect_enabled = enabled;
  const uint32_t time = estimator_.EstimateCaptureBuffer(Cost(enabled, 1));
  Append(std::move(c), time);
}

// Copies the parameter block first and reads the channel count and indices from that copy, so the
// command doesn't depend on the caller's span afterwards. The state span and work buffer are
// passed on by reference and address, not copied.
void CommandBuffer::GenerateDelayEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                        const EffectStateSpan& state, bool enabled, uint64_t work_buffer,
                                        int32_t node_id, bool new_channel_order) {
  auto c = std::make_unique<DelayCommand>();
  c->parameter = Copy<std::tuple_size_v<DelayParameter>>(parameter);
  // The count comes from the zero-padded copy, so this read stays in bounds even when the caller's
  // block is short.
  const uint32_t channels = Load<uint16_t>(c->parameter.data(), 0x0E);
  // Returning here frees the half-built command; the command buffer is unchanged.
  if (!Supported(channels)) return;
  c->node_id = node_id;
  // The older revisions ran six delay channels in this exchanged order.
  FillIndices(*c, buffer_offset, c->parameter.data(), channels, !new_channel_order);
  c->state = state;
  c->work_buffer = work_buffer;
  c->effect_enabled = enabled;
  const uint32_t time = estimator_.EstimateDelay(Cost(enabled, channels));
  Append(std::move(c), time);
}

// Follows the delay's steps, with the long_pre_delay choice carried in the command. That choice
// doesn't enter the estimate, which depends here on the enabled flag and channel count.
void CommandBuffer::GenerateReverbEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                         const EffectStateSpan& state, bool enabled, uint64_t work_buffer,
                                         int32_t node_id, bool long_pre_delay, bool new_channel_order) {
  auto c = std::make_unique<ReverbCommand>();
  c->parameter = Copy<std::tuple_size_v<ReverbParameter>>(parameter);
  const uint32_t channels = Load<uint16_t>(c->parameter.data(), 0x0E);
  if (!Supported(channels)) return;
  c->node_id = node_id;
  // The reverse of the delay's condition: the newer revisions exchange.
  FillIndices(*c, buffer_offset, c->parameter.data(), channels, new_channel_order);
  c->state = state;
  c->work_buffer = work_buffer;
  c->long_pre_delay = long_pre_delay;
  c->effect_enabled = enabled;
  const uint32_t time = estimator_.EstimateReverb(Cost(enabled, channels));
  Append(std::move(c), time);
}

// The channel exchange has the same sense as in GenerateReverbEffect: with new_channel_order set
// and six channels, position 2 reads index byte 4. With fewer channels the flag changes nothing.
void CommandBuffer::GenerateReverb3dEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                           const EffectStateSpan& state, bool enabled, uint64_t work_buffer,
                                           int32_t node_id, bool new_channel_order) {
  auto c = std::make_unique<Reverb3dCommand>();
  c->parameter = Copy<std::tuple_size_v<Reverb3dParameter>>(parameter);
  const uint32_t channels = Load<uint16_t>(c->parameter.data(), 0x0E);
  if (!Supported(channels)) return;
  c->node_id = node_id;
  FillIndices(*c, buffer_offset, c->parameter.data(), channels, new_channel_order);
  c->state = state;
  c->work_buffer = work_buffer;
  c->effect_enabled = enabled;
  const uint32_t time = estimator_.EstimateReverb3d(Cost(enabled, channels));
  Append(std::move(c), time);
}

// Uses the same command type and parameter layout as version 2, but has no result state to pass
// and takes its time from the version 1 estimate. The limiter doesn't exchange channels in either
// version.
void CommandBuffer::GenerateLimiterEffectVersion1(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                                  const EffectStateSpan& state, bool enabled, uint64_t work_buffer,
                                                  int32_t node_id) {
  // The constructor argument selects the version: false here, true in
  // GenerateLimiterEffectVersion2.
  auto c = std::make_unique<LimiterCommand>(false);
  c->parameter = Copy<std::tuple_size_v<LimiterParameter>>(parameter);
  const uint32_t channels = Load<uint16_t>(c->parameter.data(), 0x0E);
  if (!Supported(channels)) return;
  c->node_id = node_id;
  FillIndices(*c, buffer_offset, c->parameter.data(), channels, false);
  c->state = state;
  c->work_buffer = work_buffer;
  c->effect_enabled = enabled;
  const uint32_t time = estimator_.EstimateLimiterVersion1(Cost(enabled, channels));
  Append(std::move(c), time);
}

// The result pointer is stored as given and stays the caller's, so what it points to must outlive
// the command.
void CommandBuffer::GenerateLimiterEffectVersion2(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                                  const EffectStateSpan& state, EffectResultState* result,
                                                  bool enabled, uint64_t work_buffer, int32_t node_id) {
  auto c = std::make_unique<LimiterCommand>(true);
  c->parameter = Copy<std::tuple_size_v<LimiterParameter>>(parameter);
  const uint32_t channels = Load<uint16_t>(c->parameter.data(), 0x0E);
  if (!Supported(channels)) return;
  c->node_id = node_id;
  FillIndices(*c, buffer_offset, c->parameter.data(), channels, false);
  c->state = state;
  c->result = result;
  c->work_buffer = work_buffer;
  c->effect_enabled = enabled;
  // A nonzero byte 0x41 of the parameter block adds the statistics to the estimate. It is read
  // through c, so this must come before the move into Append.
  const uint32_t time = estimator_.EstimateLimiterVersion2(Cost(enabled, channels, c->parameter[0x41] != 0));
  Append(std::move(c), time);
}

// Takes no work buffer, unlike the limiter; its working data is the state span alone. Channels
// keep their plain order.
void CommandBuffer::GenerateCompressorEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                             const EffectStateSpan& state, EffectResultState* result, bool enabled,
                                             int32_t node_id) {
  auto c = std::make_unique<CompressorCommand>();
  c->parameter = Copy<std::tuple_size_v<CompressorParameter>>(parameter);
  const uint32_t channels = Load<uint16_t>(c->parameter.data(), 0x0E);
  if (!Supported(channels)) return;
  c->node_id = node_id;
  FillIndices(*c, buffer_offset, c->parameter.data(), channels, false);
  c->state = state;
  c->result = result;
  c->effect_enabled = enabled;
  // The compressor's statistics switch is byte 0x36, not the limiter's 0x41, as the two parameter
  // blocks differ in layout.
  const uint32_t time = estimator_.EstimateCompressor(Cost(enabled, channels, c->parameter[0x36] != 0));
  Append(std::move(c), time);
}

}  // namespace zolt::audren
