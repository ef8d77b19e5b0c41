/*
 * Helpers shared by the effect commands: a size check for their state, a saturating float
 * conversion, a pass-through copy and the lookup of their channel buffers. An effect that cannot
 * run uses the copy, so its signal still reaches the outputs.
 */
#include "services/audren/Dsp/effect_state.h"

#include <cmath>
#include <cstring>

#include "core/log.h"
#include "services/audren/Dsp/command_list.h"

namespace zolt::audren {

bool StateFits(EffectStateHolder& holder, uint64_t bytes, uint64_t work_buffer_size, const char* kind) {
  if (bytes <= work_buffer_size) return true;
  // The flag lives in the holder, so a state that fails on every list is logged once.
  if (!holder.reported_too_large) {
    holder.reported_too_large = true;
    logf(LogLevel::warning, "AudioRenderer", "%s needs %llu bytes of sample memory, its work buffer holds %llu: passed through",
         kind, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(work_buffer_size));
  }
  return false;
}

int32_t ToInt32Sample(float x) {
  if (std::isnan(x)) return 0;
  // INT32_MAX has no exact float, so the test is against 2^31; casting a value that large would be
  // undefined.
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(x);
}

void CopyEffectChannels(CommandList& list, std::span<const uint16_t> inputs, std::span<const uint16_t> outputs) {
  for (size_t c = 0; c < inputs.size() && c < outputs.size(); ++c) {
    if (inputs[c] == outputs[c]) continue;
    const float* in = list.GetBuffer(inputs[c]);
    float* out = list.GetBuffer(outputs[c]);
    if (in == nullptr || out == nullptr) continue;
    std::memmove(out, in, size_t{list.sample_count} * sizeof(float));
  }
}

// Both lists must hold at least `channels` entries. On false the arrays are only partly filled and
// must not be used.
bool EffectBuffers(CommandList& list, std::span<const uint16_t> inputs, std::span<const uint16_t> outputs,
                   uint32_t channels, const float** in, float** out) {
  for (uint32_t c = 0; c < channels; ++c) {
    in[c] = list.GetBuffer(inputs[c]);
    out[c] = list.GetBuffer(outputs[c]);
    if (in[c] == nullptr || out[c] == nullptr) return false;
  }
  return true;
}

}  // namespace zolt::audren
