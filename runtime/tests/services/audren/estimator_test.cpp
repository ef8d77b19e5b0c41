// Processing-time estimates: the version each revision gets, and the
// values the rules give for chosen commands at 160 and 240 samples.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "services/audren/Dsp/biquad_filter_command.h"
#include "services/audren/Dsp/data_source_command.h"
#include "services/audren/Dsp/depop_command.h"
#include "services/audren/Dsp/list_command.h"
#include "services/audren/Dsp/mix_command.h"
#include "services/audren/Dsp/output_command.h"
#include "services/audren/Server/command_processing_time_estimator.h"

namespace {

namespace audren = zolt::audren;
using Estimator = audren::ICommandProcessingTimeEstimator;

TEST(Estimators, EachRevisionGetsItsVersion) {
  // The revisions sit on both sides of each change: 4 and 5, 7 and 8, 9 and 10, 10 and 11.
  // Revision 15 shows that version 5 goes on past 11.
  const struct {
    uint32_t revision;
    int version;
  } cases[] = {{0, 1}, {4, 1}, {5, 2}, {7, 2}, {8, 3}, {9, 3}, {10, 4}, {11, 5}, {15, 5}};
  for (const auto& c : cases) {
    const auto e = audren::CreateCommandProcessingTimeEstimator(c.revision, 240, 24);
    // Stays 0 if no cast matches, which equals no expected version and so fails. Where several
    // casts match, the last one decides.
    int version = 0;
    if (dynamic_cast<audren::CommandProcessingTimeEstimatorVersion1*>(e.get())) version = 1;
    if (dynamic_cast<audren::CommandProcessingTimeEstimatorVersion2*>(e.get())) version = 2;
    if (dynamic_cast<audren::CommandProcessingTimeEstimatorVersion3*>(e.get())) version = 3;
    if (dynamic_cast<audren::CommandProcessingTimeEstimatorVersion4*>(e.get())) version = 4;
    if (dynamic_cast<audren::CommandProcessingTimeEstimatorVersion5*>(e.get())) version = 5;
    EXPECT_EQ(version, c.version) << "revision " << c.revision;
  }
}

// The defaults describe an enabled effect without statistics, so most cases give just the channel
// count. The struct is filled in its own order, with channels last, while the parameters here take
// channels first.
audren::EffectCommandCost Effect(uint32_t channels, bool enabled = true, bool effect_enabled = true,
                                 bool statistics = false) {
  return {enabled, effect_enabled, statistics, channels};
}

TEST(Estimators, GiveTheValuesOfTheirRules) {
  audren::VolumeCommand volume;
  audren::ClearMixBufferCommand clear;
  audren::DepopPrepareCommand depop_prepare;
  audren::DepopForMixBuffersCommand depop;
  depop.buffer_count = 6;
  audren::UpsampleCommand upsample;
  audren::CopyMixBufferCommand copy;
  audren::PcmFloatDataSourceCommandVersion1 float_v1;
  audren::PcmInt16DataSourceCommandVersion1 pcm_v1;
  // Version 1 takes the pitch times 0.25 times 1.2, so 1000 gives 300.
  pcm_v1.pitch = 1000.0f;
  audren::DataSourceVersion2Command pcm_v2;
  pcm_v2.format = audren::SampleFormat::PcmInt16;
  pcm_v2.sample_rate = 32000;
  pcm_v2.pitch = 32768.0f;  // p x 3.0518e-5 is 1, and 32000 / 200 / 160 is 1
  // The variants below start as copies of pcm_v2 and change one property or two, so they share its
  // ratio of 1 and must come after its fields are set.
  audren::DataSourceVersion2Command adpcm_v2 = pcm_v2;
  adpcm_v2.format = audren::SampleFormat::Adpcm;
  adpcm_v2.quality = audren::SampleRateConversionQuality::High;
  audren::DataSourceVersion2Command pcm8_v2 = pcm_v2;
  pcm8_v2.format = audren::SampleFormat::PcmInt8;
  audren::DataSourceVersion2Command quality3_v2 = pcm_v2;
  // The cast gives a quality value for which the table has no entry; the estimate is then 0.
  quality3_v2.quality = static_cast<audren::SampleRateConversionQuality>(3);
  audren::MixRampGroupedCommand grouped;
  grouped.count = 8;
  // A buffer counts if its present or its previous volume is non-zero. Index 0 has the first and
  // index 3 the second, while index 9 lies beyond the count of 8, so two buffers are charged.
  grouped.volumes[0] = 1.0f;
  grouped.previous_volumes[3] = 0.5f;
  grouped.volumes[9] = 1.0f;  // beyond the count
  audren::DeviceSinkCommand sink;
  sink.input_count = 2;
  audren::CircularBufferSinkCommand circular;
  circular.input_count = 2;
  audren::BiquadFilterAndMixCommand filter_mix;
  filter_mix.has_volume_ramp = true;

  // Each row names a rule and calls one estimate through a lambda. The lambdas hold the commands
  // above by reference, so those must not change before the loop has run. An expected 0 often
  // means that the version has no rule for the command or for that channel count or sample count;
  // it is a normal result, not an error.
  const struct {
    const char* name;
    uint32_t revision, samples;
    // A disabled effect need not cost nothing: the version 1 reverb gives 0, but the version 5
    // compressor gives 901, and the version 4 capture gives 4261 disabled against 435 enabled. The
    // limiter row with 975 has the command enabled and the effect's own flag off.
    std::function<uint32_t(const Estimator&)> estimate;
    // Fractions are cut off: 240 x 8.8 x 1.2 is 2534.4 and gives 2534. Rows that spell out a
    // product do it in float, so that rounding matches the estimator. Rows named "keeps" pin
    // values far from their neighbours, such as 12004 for the version 5 delay against 120042 in
    // version 4; evening out the tables would break them.
    uint32_t expected;
  } cases[] = {
      {"v1 volume 240 x 8.8 x 1.2", 4, 240, [&](const Estimator& e) { return e.EstimateVolume(volume); }, 2534},
      {"v1 copy has no estimate", 4, 240, [&](const Estimator& e) { return e.EstimateCopyMixBuffer(copy); }, 0},
      {"v1 float data source has none", 4, 240,
       [&](const Estimator& e) { return e.EstimatePcmFloatDataSourceVersion1(float_v1); }, 0},
      {"v1 PCM16 p x 0.25 x 1.2", 4, 240,
       [&](const Estimator& e) { return e.EstimatePcmInt16DataSourceVersion1(pcm_v1); }, 300},
      {"v1 delay 240 x 2 x 202.5", 4, 240, [&](const Estimator& e) { return e.EstimateDelay(Effect(2)); }, 97200},
      {"v1 disabled reverb", 4, 240, [&](const Estimator& e) { return e.EstimateReverb(Effect(2, false)); }, 0},
      {"v1 grouped ramp counts two buffers", 4, 240,
       [&](const Estimator& e) { return e.EstimateMixRampGrouped(grouped); },
       static_cast<uint32_t>(240.0f * 14.4f * 1.2f * 2.0f)},
      {"v1 depop for 6 buffers", 4, 240, [&](const Estimator& e) { return e.EstimateDepopForMixBuffers(depop); },
       static_cast<uint32_t>(240.0f * 8.9f * 6.0f * 1.2f)},
      {"v2 clear with 24 buffers", 5, 240, [&](const Estimator& e) { return e.EstimateClearMixBuffer(clear); },
       16244},
      {"v2 upsample at 240", 7, 240, [&](const Estimator& e) { return e.EstimateUpsample(upsample); }, 0},
      {"v2 upsample at 160", 7, 160, [&](const Estimator& e) { return e.EstimateUpsample(upsample); }, 292000},
      {"v2 data source v2 has none", 7, 160,
       [&](const Estimator& e) { return e.EstimateDataSourceVersion2(pcm_v2); }, 0},
      {"v2 stereo device sink at 240", 7, 240, [&](const Estimator& e) { return e.EstimateDeviceSink(sink); }, 9111},
      {"v2 circular sink 1726 n + 1369.7", 7, 240,
       [&](const Estimator& e) { return e.EstimateCircularBufferSink(circular); },
       static_cast<uint32_t>(std::fma(1726.0f, 2.0f, 1369.7f))},
      {"v2 limiter has none", 7, 240, [&](const Estimator& e) { return e.EstimateLimiterVersion1(Effect(2)); }, 0},
      {"v3 data source v2 PCM16 at ratio 1 is c0", 8, 160,
       [&](const Estimator& e) { return e.EstimateDataSourceVersion2(pcm_v2); }, 6329},
      {"v3 data source v2 ADPCM high at ratio 1 is c0", 9, 160,
       [&](const Estimator& e) { return e.EstimateDataSourceVersion2(adpcm_v2); }, 9607},
      {"v3 data source v2 PCM8 is outside the table", 9, 160,
       [&](const Estimator& e) { return e.EstimateDataSourceVersion2(pcm8_v2); }, 0},
      {"v3 data source v2 quality 3 is outside the table", 9, 160,
       [&](const Estimator& e) { return e.EstimateDataSourceVersion2(quality3_v2); }, 0},
      {"v3 depop prepare", 8, 240, [&](const Estimator& e) { return e.EstimateDepopPrepare(depop_prepare); }, 0},
      {"v3 upsample at 240", 9, 240, [&](const Estimator& e) { return e.EstimateUpsample(upsample); }, 0},
      {"v3 reverb 2 channels at 240 keeps 25262", 9, 240,
       [&](const Estimator& e) { return e.EstimateReverb(Effect(2)); }, 25262},
      {"v5 reverb 2 channels at 240", 11, 240, [&](const Estimator& e) { return e.EstimateReverb(Effect(2)); },
       125260},
      {"v5 delay 6 channels at 240 keeps 12004", 11, 240,
       [&](const Estimator& e) { return e.EstimateDelay(Effect(6)); }, 12004},
      {"v4 delay 6 channels at 240", 10, 240, [&](const Estimator& e) { return e.EstimateDelay(Effect(6)); },
       120042},
      {"v2 delay with 3 channels", 5, 240, [&](const Estimator& e) { return e.EstimateDelay(Effect(3)); }, 0},
      {"v5 3D reverb with 3 channels", 13, 160, [&](const Estimator& e) { return e.EstimateReverb3d(Effect(3)); },
       0},
      {"v3 limiter v1 by the effect's flag", 8, 160,
       [&](const Estimator& e) { return e.EstimateLimiterVersion1(Effect(4, true, false)); }, 975},
      {"v3 limiter v2 with statistics", 9, 240,
       [&](const Estimator& e) { return e.EstimateLimiterVersion2(Effect(6, true, true, true)); }, 85527},
      {"v3 limiter v2 without statistics", 9, 240,
       [&](const Estimator& e) { return e.EstimateLimiterVersion2(Effect(6, true, true, false)); }, 76712},
      {"v3 capture has none", 9, 240, [&](const Estimator& e) { return e.EstimateCaptureBuffer(Effect(2)); }, 0},
      {"v4 capture enabled at 160", 10, 160, [&](const Estimator& e) { return e.EstimateCaptureBuffer(Effect(2)); },
       435},
      {"v4 capture disabled at 160", 10, 160,
       [&](const Estimator& e) { return e.EstimateCaptureBuffer(Effect(2, false)); }, 4261},
      {"v4 compressor has none", 10, 240, [&](const Estimator& e) { return e.EstimateCompressor(Effect(2)); }, 0},
      {"v5 compressor with statistics", 11, 160,
       [&](const Estimator& e) { return e.EstimateCompressor(Effect(1, true, true, true)); }, 22100},
      {"v5 compressor disabled", 11, 240,
       [&](const Estimator& e) { return e.EstimateCompressor(Effect(4, false)); }, 901},
      {"v5 filter and mix with ramp", 12, 240,
       [&](const Estimator& e) { return e.EstimateBiquadFilterAndMix(filter_mix); }, 6683},
      {"v4 filter and mix has none", 10, 240,
       [&](const Estimator& e) { return e.EstimateBiquadFilterAndMix(filter_mix); }, 0},
  };
  for (const auto& c : cases) {
    // Version and sample count are fixed when an estimator is created, so each row gets its own.
    // The 24 is the mix buffer count, which the row for clearing with 24 buffers depends on.
    const auto estimator = audren::CreateCommandProcessingTimeEstimator(c.revision, c.samples, 24);
    EXPECT_EQ(c.estimate(*estimator), c.expected) << c.name;
  }
}

TEST(Estimators, FloatResultsBecomeU32ByTruncationWithBothLimits) {
  audren::PcmInt16DataSourceCommandVersion1 command;
  // Revision 1 selects version 1, whose PCM16 rule uses the pitch alone. That makes it a direct
  // way to feed chosen floats into the conversion.
  const auto v1 = audren::CreateCommandProcessingTimeEstimator(1, 240, 24);
  // The rule multiplies by 0.3 in all: 3.3 gives 0.99 and becomes 0, 3.4 gives 1.02 and becomes 1.
  // 2e10 gives 6e9, above the largest 32-bit value, and stops at 0xFFFFFFFF. Negative input and
  // NaN become 0. C++ leaves a direct cast of NaN or an out-of-range float undefined, so the
  // limits have to be applied before the cast.
  const struct {
    float pitch;
    uint32_t expected;
  } cases[] = {{-5.0f, 0}, {0.0f, 0}, {std::nanf(""), 0}, {3.3f, 0}, {3.4f, 1},
               {2e10f, 0xFFFFFFFFu}, {1e9f, static_cast<uint32_t>(1e9f * 0.25f * 1.2f)}};
  for (const auto& c : cases) {
    command.pitch = c.pitch;
    EXPECT_EQ(v1->EstimatePcmInt16DataSourceVersion1(command), c.expected) << c.pitch;
  }
}

}  // namespace
