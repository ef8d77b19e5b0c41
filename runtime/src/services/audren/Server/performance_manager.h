// What a session's performance manager answers: claims of entry and detail
// records in the current performance frame, its detail target, the frame
// tap and the copy of finished frames to the game. The command buffer wraps
// generated steps in performance commands through it.
#pragma once

#include <cstdint>
#include <span>

#include "services/audren/Dsp/list_command.h"

namespace zolt::audren {

enum class PerformanceEntryType : uint8_t { Invalid = 0, Voice = 1, SubMix = 2, FinalMix = 3, Sink = 4 };

enum class PerformanceDetailType : uint8_t {
  Invalid = 0,
  PcmInt16 = 1,
  Adpcm = 2,
  VolumeRamp = 3,
  BiquadFilter = 4,
  Mix = 5,
  Delay = 6,
  Aux = 7,
  Reverb = 8,
  Reverb3d = 9,
  PcmFloat = 10,
  Limiter = 11,
  CaptureBuffer = 12,
  Compressor = 13,
};

// Effect types 1 to 9 (buffer mix, auxiliary, delay, reverb, 3D reverb,
// biquad filter, limiter, capture, compressor); Invalid for any other.
inline PerformanceDetailType DetailTypeOfEffect(uint32_t effect_type) {
  constexpr PerformanceDetailType kByEffect[] = {
      PerformanceDetailType::Mix,     PerformanceDetailType::Aux,           PerformanceDetailType::Delay,
      PerformanceDetailType::Reverb,  PerformanceDetailType::Reverb3d,      PerformanceDetailType::BiquadFilter,
      PerformanceDetailType::Limiter, PerformanceDetailType::CaptureBuffer, PerformanceDetailType::Compressor};
  return effect_type >= 1 && effect_type <= 9 ? kByEffect[effect_type - 1] : PerformanceDetailType::Invalid;
}

class PerformanceManager {
 public:
  virtual ~PerformanceManager() = default;
  // Bytes of finished frames written to `out`.
  virtual uint32_t CopyHistories(std::span<uint8_t> out) = 0;
  virtual void SetTargetNodeId(int32_t node_id) = 0;
  virtual bool IsTargetNodeId(int32_t node_id) const = 0;
  // Claims the next record of the current frame; false (and cleared
  // addresses) when the frame has no room left.
  virtual bool GetNextEntry(PerformanceEntryAddresses& addresses, PerformanceEntryType entry_type,
                            int32_t node_id) = 0;
  virtual bool GetNextEntry(PerformanceEntryAddresses& addresses, PerformanceDetailType detail_type,
                            PerformanceEntryType entry_type, int32_t node_id) = 0;
  virtual void TapFrame(bool frame_skipped, uint32_t voices_dropped, uint64_t list_time) = 0;
};

}  // namespace zolt::audren
