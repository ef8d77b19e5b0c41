// Fixed estimates of each command's DSP time, summed while a list is built
// so that the render system can drop voices before any DSP work runs. Five
// versions, chosen by the session's revision; every slot answers a u32.
#pragma once

#include <cstdint>
#include <memory>

namespace zolt::audren {

// Forward declarations suffice because the slots below only take these commands by const
// reference. The estimates' definitions need the full command types as soon as they read a field.
// Effects such as delay, reverb, limiter and compressor have no entry here, since their estimates
// take EffectCommandCost instead.
class BiquadFilterCommand;
class ClearMixBufferCommand;
class DepopPrepareCommand;
class DepopForMixBuffersCommand;
class MixCommand;
class MixRampCommand;
class MixRampGroupedCommand;
class CopyMixBufferCommand;
class PerformanceCommand;
class VolumeCommand;
class VolumeRampCommand;
class PcmInt16DataSourceCommandVersion1;
class PcmFloatDataSourceCommandVersion1;
class AdpcmDataSourceCommandVersion1;
class DataSourceVersion2Command;
class CircularBufferSinkCommand;
class DeviceSinkCommand;
class DownMixSurroundToStereoCommand;
class UpsampleCommand;
class MultiTapBiquadFilterCommand;
class BiquadFilterAndMixCommand;
class MultiTapBiquadFilterAndMixCommand;

// What the effect estimates read of an effect command: the command-level
// enabled flag, the effect's own enabled flag (the limiters'), the
// statistics byte of its parameter block (limiter, compressor) and its
// channel count.
struct EffectCommandCost {
  // The defaults describe a command that is enabled while its effect is not, with no statistics
  // and no channels. Whoever fills this in must set at least the channel count, because 0 stands
  // for "not filled in" as much as for "no channels".
  bool enabled = true;
  // Separate from the flag above, so a command can be enabled while its effect is switched off.
  // The two must be copied from their own sources and not merged into one.
  bool effect_enabled = false;
  bool statistics_enabled = false;
  // Plain count with no range check here. An estimate that chooses its figure by channel count has
  // to deal itself with a value it has no figure for, including the default 0.
  uint32_t channel_count = 0;
};

// One slot per command type, all pure virtual and const, so asking for an estimate does not change
// the object's counts and the slots can be called in any order. A new slot added here also needs a
// zero default in the base class below, otherwise every version that does not override it becomes
// abstract and can no longer be created.
class ICommandProcessingTimeEstimator {
 public:
  // Virtual because the factory hands out a unique_ptr to this interface, so the concrete version
  // is destroyed through it.
  virtual ~ICommandProcessingTimeEstimator() = default;
  virtual uint32_t EstimateAuxiliaryBuffer(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateBiquadFilter(const BiquadFilterCommand& command) const = 0;
  virtual uint32_t EstimateClearMixBuffer(const ClearMixBufferCommand& command) const = 0;
  virtual uint32_t EstimateDelay(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateReverb3d(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateReverb(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateDepopPrepare(const DepopPrepareCommand& command) const = 0;
  virtual uint32_t EstimateDepopForMixBuffers(const DepopForMixBuffersCommand& command) const = 0;
  virtual uint32_t EstimateMix(const MixCommand& command) const = 0;
  virtual uint32_t EstimateMixRamp(const MixRampCommand& command) const = 0;
  virtual uint32_t EstimateMixRampGrouped(const MixRampGroupedCommand& command) const = 0;
  virtual uint32_t EstimateCopyMixBuffer(const CopyMixBufferCommand& command) const = 0;
  virtual uint32_t EstimatePerformance(const PerformanceCommand& command) const = 0;
  virtual uint32_t EstimateVolume(const VolumeCommand& command) const = 0;
  virtual uint32_t EstimateVolumeRamp(const VolumeRampCommand& command) const = 0;
  virtual uint32_t EstimatePcmInt16DataSourceVersion1(const PcmInt16DataSourceCommandVersion1& command) const = 0;
  virtual uint32_t EstimatePcmFloatDataSourceVersion1(const PcmFloatDataSourceCommandVersion1& command) const = 0;
  virtual uint32_t EstimateAdpcmDataSourceVersion1(const AdpcmDataSourceCommandVersion1& command) const = 0;
  // One slot serves every version 2 data source, where version 1 sources have a slot per sample
  // format. Any difference between formats therefore has to come out of the command itself, not
  // out of which slot is called.
  virtual uint32_t EstimateDataSourceVersion2(const DataSourceVersion2Command& command) const = 0;
  virtual uint32_t EstimateCircularBufferSink(const CircularBufferSinkCommand& command) const = 0;
  virtual uint32_t EstimateDeviceSink(const DeviceSinkCommand& command) const = 0;
  virtual uint32_t EstimateDownMixSurroundToStereo(const DownMixSurroundToStereoCommand& command) const = 0;
  virtual uint32_t EstimateUpsample(const UpsampleCommand& command) const = 0;
  // Version 1 and 2 in the limiter and data source slots number the command, not the estimator.
  // Estimator version 3, for example, overrides both limiter slots.
  virtual uint32_t EstimateLimiterVersion1(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateLimiterVersion2(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateMultiTapBiquadFilter(const MultiTapBiquadFilterCommand& command) const = 0;
  virtual uint32_t EstimateCaptureBuffer(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateCompressor(const EffectCommandCost& command) const = 0;
  virtual uint32_t EstimateBiquadFilterAndMix(const BiquadFilterAndMixCommand& command) const = 0;
  virtual uint32_t EstimateMultiTapBiquadFilterAndMix(const MultiTapBiquadFilterAndMixCommand& command) const = 0;
};

// Every slot answers 0 here; each version overrides the slots it has.
class CommandProcessingTimeEstimatorBase : public ICommandProcessingTimeEstimator {
 public:
  // Both counts are uint32_t, so swapping the arguments compiles without complaint and gives wrong
  // estimates. The order is samples first, then mix buffers, as in the factory. Every version
  // inherits this constructor through its using-declaration, and nothing here checks the values.
  CommandProcessingTimeEstimatorBase(uint32_t sample_count, uint32_t mix_buffer_count)
      : sample_count_(sample_count), mix_buffer_count_(mix_buffer_count) {}

  // These zeros make a missing estimate silent: a command whose slot a version leaves alone adds
  // nothing to the sum, and no error is raised. When a command gains an estimate in some version,
  // that version must declare the override, or the list will look cheaper than it is.
  uint32_t EstimateAuxiliaryBuffer(const EffectCommandCost&) const override { return 0; }
  uint32_t EstimateBiquadFilter(const BiquadFilterCommand&) const override { return 0; }
  uint32_t EstimateClearMixBuffer(const ClearMixBufferCommand&) const override { return 0; }
  uint32_t EstimateDelay(const EffectCommandCost&) const override { return 0; }
  uint32_t EstimateReverb3d(const EffectCommandCost&) const override { return 0; }
  uint32_t EstimateReverb(const EffectCommandCost&) const override { return 0; }
  uint32_t EstimateDepopPrepare(const DepopPrepareCommand&) const override { return 0; }
  uint32_t EstimateDepopForMixBuffers(const DepopForMixBuffersCommand&) const override { return 0; }
  uint32_t EstimateMix(const MixCommand&) const override { return 0; }
  uint32_t EstimateMixRamp(const MixRampCommand&) const override { return 0; }
  uint32_t EstimateMixRampGrouped(const MixRampGroupedCommand&) const override { return 0; }
  // Still the answer in version 1, the one version without its own estimate for this command. The
  // same holds for the PCM float source below.
  uint32_t EstimateCopyMixBuffer(const CopyMixBufferCommand&) const override { return 0; }
  uint32_t EstimatePerformance(const PerformanceCommand&) const override { return 0; }
  uint32_t EstimateVolume(const VolumeCommand&) const override { return 0; }
  uint32_t EstimateVolumeRamp(const VolumeRampCommand&) const override { return 0; }
  uint32_t EstimatePcmInt16DataSourceVersion1(const PcmInt16DataSourceCommandVersion1&) const override { return 0; }
  uint32_t EstimatePcmFloatDataSourceVersion1(const PcmFloatDataSourceCommandVersion1&) const override { return 0; }
  uint32_t EstimateAdpcmDataSourceVersion1(const AdpcmDataSourceCommandVersion1&) const override { return 0; }
  // Stays 0 for versions 1 and 2. Overridden from version 3 on.
  uint32_t EstimateDataSourceVersion2(const DataSourceVersion2Command&) const override { return 0; }
  uint32_t EstimateCircularBufferSink(const CircularBufferSinkCommand&) const override { return 0; }
  uint32_t EstimateDeviceSink(const DeviceSinkCommand&) const override { return 0; }
  uint32_t EstimateDownMixSurroundToStereo(const DownMixSurroundToStereoCommand&) const override { return 0; }
  uint32_t EstimateUpsample(const UpsampleCommand&) const override { return 0; }
  // Both limiter slots stay 0 for versions 1 and 2, so with revision 7, which selects version 2, a
  // limiter adds nothing to the sum whatever its flags and channel count.
  uint32_t EstimateLimiterVersion1(const EffectCommandCost&) const override { return 0; }
  uint32_t EstimateLimiterVersion2(const EffectCommandCost&) const override { return 0; }
  // This slot and the capture buffer stay 0 up to version 3 and are first overridden in version 4.
  uint32_t EstimateMultiTapBiquadFilter(const MultiTapBiquadFilterCommand&) const override { return 0; }
  uint32_t EstimateCaptureBuffer(const EffectCommandCost&) const override { return 0; }
  // From here to the end of the list the slots are overridden in version 5 alone, and the four
  // earlier versions answer 0.
  uint32_t EstimateCompressor(const EffectCommandCost&) const override { return 0; }
  uint32_t EstimateBiquadFilterAndMix(const BiquadFilterAndMixCommand&) const override { return 0; }
  uint32_t EstimateMultiTapBiquadFilterAndMix(const MultiTapBiquadFilterAndMixCommand&) const override { return 0; }

 protected:
  // Splits the sample counts in two: 160 gives true and any other value, 240 or 0 alike, gives
  // false. An estimate that picks between two figures with it treats every count other than 160
  // the same way.
  bool At160() const { return sample_count_ == 160; }

  // Set once by the constructor, with no setter, so an estimator serves one pair of counts. A
  // session with other counts needs a new object.
  uint32_t sample_count_;
  // Held for the estimates whose cost depends on the number of mix buffers. It belongs to the
  // whole estimator, not to a single command.
  uint32_t mix_buffer_count_;
};

// Overrides 20 of the 30 slots, and the other ten keep the base's 0. It is final and no other
// version derives from it, so changing a figure here affects only revisions up to 4.
class CommandProcessingTimeEstimatorVersion1 final : public CommandProcessingTimeEstimatorBase {
 public:
  using CommandProcessingTimeEstimatorBase::CommandProcessingTimeEstimatorBase;
  uint32_t EstimateAuxiliaryBuffer(const EffectCommandCost& command) const override;
  uint32_t EstimateBiquadFilter(const BiquadFilterCommand& command) const override;
  uint32_t EstimateClearMixBuffer(const ClearMixBufferCommand& command) const override;
  uint32_t EstimateDelay(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb3d(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb(const EffectCommandCost& command) const override;
  uint32_t EstimateDepopPrepare(const DepopPrepareCommand& command) const override;
  uint32_t EstimateDepopForMixBuffers(const DepopForMixBuffersCommand& command) const override;
  uint32_t EstimateMix(const MixCommand& command) const override;
  uint32_t EstimateMixRamp(const MixRampCommand& command) const override;
  uint32_t EstimateMixRampGrouped(const MixRampGroupedCommand& command) const override;
  uint32_t EstimatePerformance(const PerformanceCommand& command) const override;
  uint32_t EstimateVolume(const VolumeCommand& command) const override;
  uint32_t EstimateVolumeRamp(const VolumeRampCommand& command) const override;
  uint32_t EstimatePcmInt16DataSourceVersion1(const PcmInt16DataSourceCommandVersion1& command) const override;
  uint32_t EstimateAdpcmDataSourceVersion1(const AdpcmDataSourceCommandVersion1& command) const override;
  uint32_t EstimateCircularBufferSink(const CircularBufferSinkCommand& command) const override;
  uint32_t EstimateDeviceSink(const DeviceSinkCommand& command) const override;
  uint32_t EstimateDownMixSurroundToStereo(const DownMixSurroundToStereoCommand& command) const override;
  uint32_t EstimateUpsample(const UpsampleCommand& command) const override;
};

// Derives from the zero base and not from version 1, so it has to declare again every slot it
// wants, even one whose figure might be equal. A slot removed here falls back to 0, not to version
// 1's answer.
class CommandProcessingTimeEstimatorVersion2 final : public CommandProcessingTimeEstimatorBase {
 public:
  using CommandProcessingTimeEstimatorBase::CommandProcessingTimeEstimatorBase;
  uint32_t EstimateAuxiliaryBuffer(const EffectCommandCost& command) const override;
  uint32_t EstimateBiquadFilter(const BiquadFilterCommand& command) const override;
  uint32_t EstimateClearMixBuffer(const ClearMixBufferCommand& command) const override;
  uint32_t EstimateDelay(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb3d(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb(const EffectCommandCost& command) const override;
  uint32_t EstimateDepopPrepare(const DepopPrepareCommand& command) const override;
  uint32_t EstimateDepopForMixBuffers(const DepopForMixBuffersCommand& command) const override;
  uint32_t EstimateMix(const MixCommand& command) const override;
  uint32_t EstimateMixRamp(const MixRampCommand& command) const override;
  uint32_t EstimateMixRampGrouped(const MixRampGroupedCommand& command) const override;
  // One of the two slots this version has and version 1 lacks. The other is the PCM float source.
  uint32_t EstimateCopyMixBuffer(const CopyMixBufferCommand& command) const override;
  uint32_t EstimatePerformance(const PerformanceCommand& command) const override;
  uint32_t EstimateVolume(const VolumeCommand& command) const override;
  uint32_t EstimateVolumeRamp(const VolumeRampCommand& command) const override;
  uint32_t EstimatePcmInt16DataSourceVersion1(const PcmInt16DataSourceCommandVersion1& command) const override;
  uint32_t EstimatePcmFloatDataSourceVersion1(const PcmFloatDataSourceCommandVersion1& command) const override;
  uint32_t EstimateAdpcmDataSourceVersion1(const AdpcmDataSourceCommandVersion1& command) const override;
  uint32_t EstimateCircularBufferSink(const CircularBufferSinkCommand& command) const override;
  uint32_t EstimateDeviceSink(const DeviceSinkCommand& command) const override;
  uint32_t EstimateDownMixSurroundToStereo(const DownMixSurroundToStereoCommand& command) const override;
  uint32_t EstimateUpsample(const UpsampleCommand& command) const override;
};

// Also the base of versions 4 and 5, which answer as it does.
class CommandProcessingTimeEstimatorVersion3 : public CommandProcessingTimeEstimatorBase {
 public:
  using CommandProcessingTimeEstimatorBase::CommandProcessingTimeEstimatorBase;
  // Overrides in this class reach further than in versions 1 and 2: a changed figure here also
  // changes version 4, and version 5 wherever that does not override it again.
  uint32_t EstimateAuxiliaryBuffer(const EffectCommandCost& command) const override;
  uint32_t EstimateBiquadFilter(const BiquadFilterCommand& command) const override;
  uint32_t EstimateClearMixBuffer(const ClearMixBufferCommand& command) const override;
  uint32_t EstimateDelay(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb3d(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb(const EffectCommandCost& command) const override;
  uint32_t EstimateDepopPrepare(const DepopPrepareCommand& command) const override;
  uint32_t EstimateDepopForMixBuffers(const DepopForMixBuffersCommand& command) const override;
  uint32_t EstimateMix(const MixCommand& command) const override;
  uint32_t EstimateMixRamp(const MixRampCommand& command) const override;
  uint32_t EstimateMixRampGrouped(const MixRampGroupedCommand& command) const override;
  uint32_t EstimateCopyMixBuffer(const CopyMixBufferCommand& command) const override;
  uint32_t EstimatePerformance(const PerformanceCommand& command) const override;
  uint32_t EstimateVolume(const VolumeCommand& command) const override;
  uint32_t EstimateVolumeRamp(const VolumeRampCommand& command) const override;
  uint32_t EstimatePcmInt16DataSourceVersion1(const PcmInt16DataSourceCommandVersion1& command) const override;
  uint32_t EstimatePcmFloatDataSourceVersion1(const PcmFloatDataSourceCommandVersion1& command) const override;
  uint32_t EstimateAdpcmDataSourceVersion1(const AdpcmDataSourceCommandVersion1& command) const override;
  // The version 1 source slots remain overridden alongside this one, so both generations of data
  // source command get an estimate from here on.
  uint32_t EstimateDataSourceVersion2(const DataSourceVersion2Command& command) const override;
  uint32_t EstimateCircularBufferSink(const CircularBufferSinkCommand& command) const override;
  uint32_t EstimateDeviceSink(const DeviceSinkCommand& command) const override;
  uint32_t EstimateDownMixSurroundToStereo(const DownMixSurroundToStereoCommand& command) const override;
  uint32_t EstimateUpsample(const UpsampleCommand& command) const override;
  // The first limiter estimates, inherited unchanged by versions 4 and 5.
  uint32_t EstimateLimiterVersion1(const EffectCommandCost& command) const override;
  uint32_t EstimateLimiterVersion2(const EffectCommandCost& command) const override;
};

// Adds two slots and takes the rest by inheritance. With revision 10, EstimateDelay runs version
// 3's body, EstimateCaptureBuffer runs the one declared here, and EstimateCompressor falls through
// to the base and gives 0. It is not final because version 5 builds on it.
class CommandProcessingTimeEstimatorVersion4 : public CommandProcessingTimeEstimatorVersion3 {
 public:
  using CommandProcessingTimeEstimatorVersion3::CommandProcessingTimeEstimatorVersion3;
  uint32_t EstimateMultiTapBiquadFilter(const MultiTapBiquadFilterCommand& command) const override;
  uint32_t EstimateCaptureBuffer(const EffectCommandCost& command) const override;
};

// End of the chain from version 3 through version 4, and the only version in which no slot is left
// at the base's 0. It replaces three inherited estimates and adds three new ones, while everything
// else still comes from versions 3 and 4.
class CommandProcessingTimeEstimatorVersion5 final : public CommandProcessingTimeEstimatorVersion4 {
 public:
  using CommandProcessingTimeEstimatorVersion4::CommandProcessingTimeEstimatorVersion4;
  // Replaces version 3's delay estimate, as the next two do for the reverbs. Version 4 keeps using
  // version 3's figures, so a correction to one of these three may be needed in both places.
  uint32_t EstimateDelay(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb3d(const EffectCommandCost& command) const override;
  uint32_t EstimateReverb(const EffectCommandCost& command) const override;
  // The first compressor estimate. It can also depend on the statistics flag in the cost, so the
  // caller has to fill that flag in for compressors as well as limiters.
  uint32_t EstimateCompressor(const EffectCommandCost& command) const override;
  // The combined filter-and-mix commands have slots of their own and are not estimated as a filter
  // plus a mix, so one such command must be counted once, through this slot or the next.
  uint32_t EstimateBiquadFilterAndMix(const BiquadFilterAndMixCommand& command) const override;
  uint32_t EstimateMultiTapBiquadFilterAndMix(const MultiTapBiquadFilterAndMixCommand& command) const override;
};

// Revision n (the digit of "REV"): up to 4 version 1, 5 to 7 version 2,
// 8 and 9 version 3, 10 version 4, from 11 version 5.
std::unique_ptr<ICommandProcessingTimeEstimator> CreateCommandProcessingTimeEstimator(uint32_t revision,
                                                                                      uint32_t sample_count,
                                                                                      uint32_t mix_buffer_count);

}  // namespace zolt::audren
