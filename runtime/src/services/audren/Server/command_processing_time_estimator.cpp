/*
 * Estimates what an audio command costs to process, as a u32 figure, under five versions of one
 * cost model. The factory at the end picks a version from the revision and gives it the sample
 * count and mix buffer count, which the const estimate methods then read together with the fields
 * of the command passed in. Version 1 mostly scales constants by the sample count, while the later
 * versions choose between figures for 160 and 240 samples. Costs that depend on the channel count
 * come from the tables, and costs that depend on pitch or input count are mostly straight-line
 * formulas. Float results pass through ToU32, so fractions are cut off and not rounded.
 */
#include "services/audren/Server/command_processing_time_estimator.h"

#include <array>
#include <cmath>

#include "services/audren/Dsp/biquad_filter_command.h"
#include "services/audren/Dsp/data_source_command.h"
#include "services/audren/Dsp/depop_command.h"
#include "services/audren/Dsp/list_command.h"
#include "services/audren/Dsp/mix_command.h"
#include "services/audren/Dsp/output_command.h"

namespace zolt::audren {
namespace {

// Values for 1, 2, 4 and 6 channels.
using Row = std::array<uint32_t, 4>;
// One effect's costs in four rows, by sample count and by whether the effect runs. A disabled
// effect still has a small cost: in kDelayV2 a four-channel delay at 240 samples costs 47551
// enabled and 629 disabled.
struct ChannelTable {
  Row enabled160, disabled160, enabled240, disabled240;
};

constexpr ChannelTable kDelayV2{{41636, 97861, 192520, 301760}, {578, 663, 703, 760},
                                {8770, 25741, 47551, 81629}, {521, 585, 629, 713}};
// Rows need not rise with the channel count: the disabled row at 160 falls from 1295 for one
// channel to 942 for four. Nothing may assume sorted values or interpolate between them.
constexpr ChannelTable kDelayV3{{8929, 25500, 47759, 82203}, {1295, 1213, 942, 1001},
                                {11941, 37197, 69749, 120042}, {997, 977, 792, 875}};
// 12004 for six channels at 240 is the console's value as it stands.
constexpr ChannelTable kDelayV5{{8929, 25501, 47760, 82203}, {1295, 1213, 942, 1001},
                                {11941, 37197, 69750, 12004}, {997, 977, 792, 875}};
constexpr ChannelTable kReverbV2{{97192, 103280, 109580, 115070}, {492, 554, 595, 656},
                                 {136460, 145750, 154800, 161970}, {495, 527, 598, 666}};
// 25262 for two channels at 240 is the console's value as it stands.
constexpr ChannelTable kReverbV3{{81475, 84975, 91625, 95332}, {536, 588, 643, 706},
                                 {120174, 25262, 135751, 141129}, {617, 659, 711, 778}};
// The 160 rows equal version 3's, but the enabled 240 row differs, for example 135750 against
// 135751 for four channels. The two tables therefore can't be merged without changing estimates.
constexpr ChannelTable kReverbV5{{81475, 84975, 91625, 95332}, {536, 588, 643, 706},
                                 {120170, 125260, 135750, 141130}, {617, 659, 711, 778}};
constexpr ChannelTable kReverb3dV2{{138840, 135430, 199180, 247350}, {718, 751, 797, 867},
                                   {199950, 195200, 290580, 363490}, {534, 570, 660, 694}};
constexpr ChannelTable kReverb3dV3{{116754, 125912, 146336, 165812}, {734, 766, 797, 867},
                                   {170292, 183875, 214696, 243846}, {508, 582, 626, 682}};
// Close to version 3's table but not equal to it: one enabled channel at 160 costs 116750 here and
// 116754 there. Only the disabled 240 row is the same.
constexpr ChannelTable kReverb3dV5{{116750, 125910, 146340, 165810}, {735, 766, 834, 875},
                                   {170290, 183880, 214700, 243850}, {508, 582, 626, 682}};
constexpr ChannelTable kLimiter{{21392, 26829, 32405, 52219}, {897, 931, 975, 1016},
                                {30556, 39011, 48270, 76712}, {874, 921, 945, 992}};
// The statistics rows have no disabled counterpart, because they are read only when the effect is
// enabled and gathers statistics. In the other cases the lookup goes to the full table.
constexpr Row kLimiterStatistics160{23309, 29954, 35807, 58340};
constexpr Row kLimiterStatistics240{33526, 43549, 52190, 85527};
constexpr ChannelTable kCompressorWithoutStatistics{{19052, 29852, 37904, 55020}, {630, 638, 705, 782},
                                                    {27963, 44016, 56183, 81862}, {840, 826, 901, 965}};
constexpr Row kCompressorStatistics160{22100, 33211, 41587, 58819};
constexpr Row kCompressorStatistics240{32518, 49102, 61685, 87250};

// -1 for a count outside the tables, which then read nothing.
int ChannelIndex(uint32_t channels) {
  // Only these four layouts have a column, so the index isn't computable from the count: 6
  // channels is column 3, while 3 or 5 channels give -1.
  switch (channels) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 6: return 3;
    default: return -1;
  }
}

// The sign test has to come before the indexing, since -1 would read outside the row. An
// unsupported channel count thus costs 0 and raises no error.
uint32_t FromRow(const Row& row, uint32_t channels) {
  const int i = ChannelIndex(channels);
  return i < 0 ? 0 : row[i];
}

// Anything that isn't the 160 case reads the 240 rows, so there is no separate result for a third
// sample count.
uint32_t FromTable(const ChannelTable& table, bool at160, bool enabled, uint32_t channels) {
  if (at160) return FromRow(enabled ? table.enabled160 : table.disabled160, channels);
  return FromRow(enabled ? table.enabled240 : table.disabled240, channels);
}

// Clamps before the cast, because converting a float that is out of range for uint32_t is
// undefined in C++. Negative values give 0, values of 2^32 and above (infinity included) give the
// largest u32, and the rest truncate: 6389.25 becomes 6389.
uint32_t ToU32(float x) {
  // Written as a negated comparison because every comparison with NaN is false; x <= 0.0f would
  // let NaN through to the cast.
  if (!(x > 0.0f)) return 0;  // also NaN
  if (x >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(x);
}

// Exact up to 2^24; larger integers are rounded to the nearest float, so 16777217 becomes
// 16777216.
float F(uint32_t x) { return static_cast<float>(x); }

// a x + b as one fused step, then to u32.
uint32_t Fused(float a, float x, float b) { return ToU32(std::fma(a, x, b)); }

// Both values are plain arguments, so this suits constants. Formulas use ?: instead, which
// evaluates only the chosen side.
uint32_t Pick(bool at160, uint32_t value160, uint32_t value240) { return at160 ? value160 : value240; }

// Source samples consumed per output sample. The rate over 200 is the source samples in a 200th of
// a second, and the pitch factor is about 1/32768, so pitch 32768 means normal speed. Rate 48000
// with 240 samples gives 240 / 240 = 1, and pitch 65536 doubles that to about 2. A zero sample
// count gives infinity or NaN under IEEE floats, which ToU32 turns into the largest u32 or 0.
float Ratio(uint32_t source_rate, float pitch, uint32_t sample_count) {
  return F(source_rate) / 200.0f / F(sample_count) * (pitch * 3.0518e-5f);
}

// Counts the buffers that cost anything. A buffer is skipped only when both its volumes are zero,
// so one fading out to 0 still counts: volumes {0, 0.5, 0} with previous {0.3, 0, 0} give 2. The
// walk stops at kMaxBuffers even if the command's count is larger.
uint32_t ActiveGroupedBuffers(const MixRampGroupedCommand& command) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < command.count && i < MixRampGroupedCommand::kMaxBuffers; ++i) {
    if (command.volumes[i] != 0.0f || command.previous_volumes[i] != 0.0f) ++k;
  }
  return k;
}

// c0 is the cost at a ratio of exactly 1, and c1 is what each further unit of ratio adds. The
// members have no initial values, so a Cost must be filled before it is read.
struct Cost {
  float c0, c1;
};

// Data source version 2, by format and quality; false outside the table.
bool CostByFormat(bool at160, SampleFormat format, SampleRateConversionQuality quality, Cost& cost) {
  // The enumerator's numeric value is the table index, so renumbering the qualities would silently
  // select other costs. On a false return the output argument is left untouched.
  const int q = static_cast<int>(quality);
  if (q > 2) return false;
  static constexpr Cost kAdpcm160[3]{{7913.81f, 1827.66f}, {9607.81f, 1829.29f}, {6517.48f, 1824.61f}};
  static constexpr Cost kAdpcm240[3]{{9736.70f, 2756.37f}, {12154.38f, 2731.31f}, {7929.44f, 2732.15f}};
  // The second and third entries are equal, so for float samples those two qualities cost the
  // same, unlike the other formats.
  static constexpr Cost kFloat160[3]{{7845.25f, 2310.40f}, {9446.36f, 2308.91f}, {9446.36f, 2308.91f}};
  static constexpr Cost kFloat240[3]{{10090.90f, 3490.90f}, {12520.85f, 3480.61f}, {12520.85f, 3480.61f}};
  static constexpr Cost kPcm160[3]{{6329.44f, 427.52f}, {8049.42f, 371.88f}, {5062.66f, 423.43f}};
  static constexpr Cost kPcm240[3]{{7853.28f, 710.14f}, {10138.84f, 610.49f}, {5810.96f, 676.72f}};
  switch (format) {
    case SampleFormat::Adpcm: cost = (at160 ? kAdpcm160 : kAdpcm240)[q]; return true;
    case SampleFormat::PcmFloat: cost = (at160 ? kFloat160 : kFloat240)[q]; return true;
    case SampleFormat::PcmInt16: cost = (at160 ? kPcm160 : kPcm240)[q]; return true;
    default: return false;
  }
}

}  // namespace

// Version 1: every float product is taken times 1.2 unless its rule says
// otherwise (the delay's); integer products are formed first in u32.

uint32_t CommandProcessingTimeEstimatorVersion1::EstimateAuxiliaryBuffer(const EffectCommandCost& command) const {
  return command.enabled ? 15956 : 3765;
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateBiquadFilter(const BiquadFilterCommand&) const {
  // The integer product wraps in u32 before it becomes a float. At 160 samples it is 160 * 58 =
  // 9280, and times 1.2 that gives 11136.
  return ToU32(F(sample_count_ * 58) * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateClearMixBuffer(const ClearMixBufferCommand&) const {
  return ToU32(F(sample_count_) * 0.83f * F(mix_buffer_count_) * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateDelay(const EffectCommandCost& command) const {
  // The enabled flag isn't read here, so a disabled delay costs as much as a running one. Two
  // channels at 160 samples give 320 * 202.5 = 64800.
  return ToU32(F(sample_count_ * command.channel_count) * 202.5f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateReverb3d(const EffectCommandCost& command) const {
  // A disabled reverb costs nothing in this version, whereas the later tables charge a few hundred
  // for it. Enabled, two channels at 160 samples give 169600 * 1.2 = 203520.
  return command.enabled ? ToU32(F(sample_count_ * command.channel_count * 530) * 1.2f) : 0;
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateReverb(const EffectCommandCost& command) const {
  return command.enabled ? ToU32(F(sample_count_ * command.channel_count * 750) * 1.2f) : 0;
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateDepopPrepare(const DepopPrepareCommand&) const {
  return 1080;
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateDepopForMixBuffers(
    const DepopForMixBuffersCommand& command) const {
  // The buffer count comes from the command here, while clearing the mix buffers uses the count
  // given at construction. With 24 buffers at 160 samples the result is 41011.
  return ToU32(F(sample_count_) * 8.9f * F(command.buffer_count) * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateMix(const MixCommand&) const {
  return ToU32(F(sample_count_ * 10) * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateMixRamp(const MixRampCommand&) const {
  return ToU32(F(sample_count_) * 14.4f * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateMixRampGrouped(const MixRampGroupedCommand& command) const {
  // Truncation happens once, after multiplying by the active buffers. At 160 samples one buffer is
  // 2764.8, so two give 5529 and not twice the 2764 that a single ramp reports. With no active
  // buffer the cost is 0.
  return ToU32(F(sample_count_) * 14.4f * 1.2f * F(ActiveGroupedBuffers(command)));
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimatePerformance(const PerformanceCommand&) const { return 1454; }
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateVolume(const VolumeCommand&) const {
  return ToU32(F(sample_count_) * 8.8f * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateVolumeRamp(const VolumeRampCommand&) const {
  return ToU32(F(sample_count_) * 9.8f * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimatePcmInt16DataSourceVersion1(
    const PcmInt16DataSourceCommandVersion1& command) const {
  // Depends on pitch alone; the source rate and the sample count play no part in this version.
  // Pitch 32768 gives 8192 * 1.2, truncated to 9830.
  return ToU32(command.pitch * 0.25f * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateAdpcmDataSourceVersion1(
    const AdpcmDataSourceCommandVersion1& command) const {
  return ToU32(command.pitch * 0.46f * 1.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateCircularBufferSink(const CircularBufferSinkCommand&) const {
  // A flat figure whatever the number of inputs; the later versions scale with input_count.
  return 55;
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateDeviceSink(const DeviceSinkCommand&) const { return 10042; }
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateDownMixSurroundToStereo(
    const DownMixSurroundToStereoCommand&) const {
  return 16108;
}
uint32_t CommandProcessingTimeEstimatorVersion1::EstimateUpsample(const UpsampleCommand&) const { return 357915; }

// Version 2: fixed values for 160 and 240 samples, and a x + b formulas as
// fused steps in f32.

uint32_t CommandProcessingTimeEstimatorVersion2::EstimateAuxiliaryBuffer(const EffectCommandCost& command) const {
  return At160() ? (command.enabled ? 7177 : 489) : (command.enabled ? 9499 : 485);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateBiquadFilter(const BiquadFilterCommand&) const {
  return Pick(At160(), 4813, 6915);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateClearMixBuffer(const ClearMixBufferCommand&) const {
  // A fixed part plus a part per mix buffer. With 24 buffers at 160 samples this is 260.4 * 24 +
  // 139.65 = 6389.25, so 6389. The fused step rounds once; a separate multiply and add could round
  // differently and shift the truncated result by one.
  return At160() ? Fused(260.4f, F(mix_buffer_count_), 139.65f) : Fused(668.8f, F(mix_buffer_count_), 193.2f);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateDelay(const EffectCommandCost& command) const {
  return FromTable(kDelayV2, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateReverb3d(const EffectCommandCost& command) const {
  return FromTable(kReverb3dV2, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateReverb(const EffectCommandCost& command) const {
  return FromTable(kReverbV2, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateDepopPrepare(const DepopPrepareCommand&) const {
  return Pick(At160(), 306, 293);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateDepopForMixBuffers(const DepopForMixBuffersCommand&) const {
  // Unlike version 1, this ignores the command's buffer count, so one buffer and many cost the
  // same.
  return Pick(At160(), 762, 726);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateMix(const MixCommand&) const {
  return Pick(At160(), 1342, 1833);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateMixRamp(const MixRampCommand&) const {
  return Pick(At160(), 1859, 2286);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateMixRampGrouped(const MixRampGroupedCommand& command) const {
  // Scales with the real sample count and has no 160/240 choice. Each active buffer adds 1159.2 at
  // 160 samples, so three give 3477.
  return ToU32(F(sample_count_) * 7.245f * F(ActiveGroupedBuffers(command)));
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateCopyMixBuffer(const CopyMixBufferCommand&) const {
  return Pick(At160(), 836, 1000);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimatePerformance(const PerformanceCommand&) const {
  return Pick(At160(), 489, 491);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateVolume(const VolumeCommand&) const {
  return Pick(At160(), 1280, 1737);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateVolumeRamp(const VolumeRampCommand&) const {
  return Pick(At160(), 1403, 1884);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimatePcmInt16DataSourceVersion1(
    const PcmInt16DataSourceCommandVersion1& command) const {
  const float ratio = Ratio(command.sample_rate, command.pitch, sample_count_);
  // The slope multiplies the whole ratio, so the constant is the cost at ratio 0. Rate 32000,
  // pitch 32768 and 160 samples make the ratio about 1, and 749.27 + 6138.9 gives 6888.
  return At160() ? Fused(749.27f, ratio, 6138.9f) : Fused(1195.5f, ratio, 7797.0f);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimatePcmFloatDataSourceVersion1(
    const PcmFloatDataSourceCommandVersion1& command) const {
  const float ratio = Ratio(command.sample_rate, command.pitch, sample_count_);
  return At160() ? Fused(2310.4f, ratio, 7845.3f) : Fused(3490.9f, ratio, 10091.0f);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateAdpcmDataSourceVersion1(
    const AdpcmDataSourceCommandVersion1& command) const {
  const float ratio = Ratio(command.sample_rate, command.pitch, sample_count_);
  return At160() ? Fused(2125.6f, ratio, 9039.5f) : Fused(3564.1f, ratio, 6225.5f);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateCircularBufferSink(
    const CircularBufferSinkCommand& command) const {
  // Even with no inputs the fixed part remains, 1284 at 160 samples. Six inputs give 853.63 * 6 +
  // 1284.5 = 6406.28, so 6406.
  return At160() ? Fused(853.63f, F(command.input_count), 1284.5f) : Fused(1726.0f, F(command.input_count), 1369.7f);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateDeviceSink(const DeviceSinkCommand& command) const {
  // Only exactly two inputs count as stereo; any other count, mono included, takes the second
  // figure.
  const bool stereo = command.input_count == 2;
  return At160() ? (stereo ? 9261 : 9336) : (stereo ? 9111 : 9566);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateDownMixSurroundToStereo(
    const DownMixSurroundToStereoCommand&) const {
  return Pick(At160(), 10009, 14577);
}
uint32_t CommandProcessingTimeEstimatorVersion2::EstimateUpsample(const UpsampleCommand&) const {
  // Upsampling is counted only in the 160 case; otherwise it adds nothing to the estimate.
  return Pick(At160(), 292000, 0);
}

// Version 3, and through it versions 4 and 5.

uint32_t CommandProcessingTimeEstimatorVersion3::EstimateAuxiliaryBuffer(const EffectCommandCost& command) const {
  return At160() ? (command.enabled ? 7182 : 472) : (command.enabled ? 9435 : 462);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateBiquadFilter(const BiquadFilterCommand&) const {
  return Pick(At160(), 4173, 5585);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateClearMixBuffer(const ClearMixBufferCommand&) const {
  // No fixed part any more, so a plain product is enough and zero buffers cost 0. With 24 buffers
  // at 160 samples it gives 6399.
  return ToU32((At160() ? 266.65f : 440.68f) * F(mix_buffer_count_));
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateDelay(const EffectCommandCost& command) const {
  return FromTable(kDelayV3, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateReverb3d(const EffectCommandCost& command) const {
  return FromTable(kReverb3dV3, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateReverb(const EffectCommandCost& command) const {
  return FromTable(kReverbV3, At160(), command.enabled, command.channel_count);
}
// Preparing a depop is free from this version on, where version 2 still charges about 300.
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateDepopPrepare(const DepopPrepareCommand&) const { return 0; }
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateDepopForMixBuffers(const DepopForMixBuffersCommand&) const {
  return Pick(At160(), 739, 910);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateMix(const MixCommand&) const {
  return Pick(At160(), 1402, 1853);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateMixRamp(const MixRampCommand&) const {
  return Pick(At160(), 1968, 2459);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateMixRampGrouped(const MixRampGroupedCommand& command) const {
  // The factor is per sample and per active buffer, and it differs between the two cases. At 160
  // samples one buffer is 1073.28, so three give 3219.
  return ToU32((At160() ? 6.708f : 6.4434f) * F(sample_count_) * F(ActiveGroupedBuffers(command)));
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateCopyMixBuffer(const CopyMixBufferCommand&) const {
  return Pick(At160(), 842, 986);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimatePerformance(const PerformanceCommand&) const {
  return Pick(At160(), 498, 489);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateVolume(const VolumeCommand&) const {
  return Pick(At160(), 1311, 1713);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateVolumeRamp(const VolumeRampCommand&) const {
  return Pick(At160(), 1425, 1700);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimatePcmInt16DataSourceVersion1(
    const PcmInt16DataSourceCommandVersion1& command) const {
  const float ratio = Ratio(command.sample_rate, command.pitch, sample_count_);
  // Works on the full ratio, unlike the version 2 data source below, which subtracts 1 first. At
  // ratio 1 and 240 samples this gives 710.143 + 7853.286, so 8563.
  return At160() ? Fused(427.52f, ratio, 6329.442f) : Fused(710.143f, ratio, 7853.286f);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimatePcmFloatDataSourceVersion1(
    const PcmFloatDataSourceCommandVersion1& command) const {
  const float ratio = Ratio(command.sample_rate, command.pitch, sample_count_);
  return At160() ? Fused(2310.4f, ratio, 7845.25f) : Fused(3490.9f, ratio, 10090.9f);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateAdpcmDataSourceVersion1(
    const AdpcmDataSourceCommandVersion1& command) const {
  const float ratio = Ratio(command.sample_rate, command.pitch, sample_count_);
  return At160() ? Fused(2125.6f, ratio, 7913.808f) : Fused(3564.1f, ratio, 9736.702f);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateDataSourceVersion2(
    const DataSourceVersion2Command& command) const {
  Cost cost;
  // This return has to stay ahead of the formula: for a format or quality without an entry, cost
  // was never written. Such a command costs 0.
  if (!CostByFormat(At160(), command.format, command.quality, cost)) return 0;
  const float ratio = Ratio(command.sample_rate, command.pitch, sample_count_);
  // The table's base already covers ratio 1, so only the excess is charged, and a ratio below 1
  // lowers the cost. For 16-bit PCM at quality 0 and 240 samples, ratio 1 gives 7853 and ratio 2
  // gives 7853.28 + 710.14, so 8563.
  return Fused(cost.c1, ratio - 1.0f, cost.c0);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateCircularBufferSink(
    const CircularBufferSinkCommand& command) const {
  return ToU32((At160() ? 531.07f : 770.26f) * F(command.input_count));
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateDeviceSink(const DeviceSinkCommand& command) const {
  const bool stereo = command.input_count == 2;
  return At160() ? (stereo ? 8980 : 9221) : (stereo ? 9177 : 9725);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateDownMixSurroundToStereo(
    const DownMixSurroundToStereoCommand&) const {
  return Pick(At160(), 9949, 14679);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateUpsample(const UpsampleCommand&) const {
  return Pick(At160(), 312990, 0);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateLimiterVersion1(const EffectCommandCost& command) const {
  // The row is chosen by effect_enabled, not by the enabled field that the delay, reverbs and
  // compressor read. Setting only enabled on the command doesn't change this estimate.
  return FromTable(kLimiter, At160(), command.effect_enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion3::EstimateLimiterVersion2(const EffectCommandCost& command) const {
  // Both flags are needed for the statistics row; otherwise the version 1 limiter's figure
  // applies, which also handles the disabled case. For two channels at 160 samples that means
  // 29954 with statistics, 26829 without and 931 when disabled.
  if (command.effect_enabled && command.statistics_enabled) {
    return FromRow(At160() ? kLimiterStatistics160 : kLimiterStatistics240, command.channel_count);
  }
  return EstimateLimiterVersion1(command);
}

uint32_t CommandProcessingTimeEstimatorVersion4::EstimateMultiTapBiquadFilter(
    const MultiTapBiquadFilterCommand&) const {
  // One command for the multi-tap filter is cheaper than two single ones: 7424 at 160 samples
  // against 2 * 4173 = 8346 in version 3.
  return Pick(At160(), 7424, 9730);
}
uint32_t CommandProcessingTimeEstimatorVersion4::EstimateCaptureBuffer(const EffectCommandCost& command) const {
  return At160() ? (command.enabled ? 435 : 4261) : (command.enabled ? 5858 : 435);
}

uint32_t CommandProcessingTimeEstimatorVersion5::EstimateDelay(const EffectCommandCost& command) const {
  return FromTable(kDelayV5, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion5::EstimateReverb3d(const EffectCommandCost& command) const {
  return FromTable(kReverb3dV5, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion5::EstimateReverb(const EffectCommandCost& command) const {
  return FromTable(kReverbV5, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion5::EstimateCompressor(const EffectCommandCost& command) const {
  // The test on enabled keeps a disabled compressor that has statistics on out of the statistics
  // rows. Six channels at 240 samples cost 87250 with statistics, 81862 without and 965 when
  // disabled.
  if (command.enabled && command.statistics_enabled) {
    return FromRow(At160() ? kCompressorStatistics160 : kCompressorStatistics240, command.channel_count);
  }
  return FromTable(kCompressorWithoutStatistics, At160(), command.enabled, command.channel_count);
}
uint32_t CommandProcessingTimeEstimatorVersion5::EstimateBiquadFilterAndMix(
    const BiquadFilterAndMixCommand& command) const {
  // The combined command costs less than its two steps apart. With a ramp at 160 samples it is
  // 5204, against version 3's 4173 for the filter plus 1968 for the mix ramp, 6141 together.
  return command.has_volume_ramp ? Pick(At160(), 5204, 6683) : Pick(At160(), 3427, 4752);
}
uint32_t CommandProcessingTimeEstimatorVersion5::EstimateMultiTapBiquadFilterAndMix(
    const MultiTapBiquadFilterAndMixCommand& command) const {
  // A volume ramp adds to the cost here too, 7939 against 6256 at 160 samples. As with the single
  // filter, the channel count and the volumes themselves play no part.
  return command.has_volume_ramp ? Pick(At160(), 7939, 10669) : Pick(At160(), 6256, 8683);
}

// Maps a revision to its cost model and hands ownership to the caller. The counts are fixed for
// the object's life, so a session with another sample count or mix buffer count needs a new
// estimator.
std::unique_ptr<ICommandProcessingTimeEstimator> CreateCommandProcessingTimeEstimator(uint32_t revision,
                                                                                      uint32_t sample_count,
                                                                                      uint32_t mix_buffer_count) {
  // The tests run from the lowest limit up, and each relies on the earlier ones having failed:
  // revision 6 fails the first and stops at the second, giving version 2. Putting a higher limit
  // first would swallow the lower revisions.
  if (revision <= 4) return std::make_unique<CommandProcessingTimeEstimatorVersion1>(sample_count, mix_buffer_count);
  if (revision <= 7) return std::make_unique<CommandProcessingTimeEstimatorVersion2>(sample_count, mix_buffer_count);
  if (revision <= 9) return std::make_unique<CommandProcessingTimeEstimatorVersion3>(sample_count, mix_buffer_count);
  if (revision == 10) return std::make_unique<CommandProcessingTimeEstimatorVersion4>(sample_count, mix_buffer_count);
  // Revision 11 and everything above it land here, so a revision newer than the known ones gets
  // the latest model and not a null pointer.
  return std::make_unique<CommandProcessingTimeEstimatorVersion5>(sample_count, mix_buffer_count);
}

}  // namespace zolt::audren
