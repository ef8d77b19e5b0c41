// Volume, mix, ramps, copy and depop: the golden values of the rules, and
// the vector volume and mix equal to the per-sample rule bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "services/audren/Dsp/depop_command.h"
#include "services/audren/Dsp/mix_command.h"
#include "services/audren/dsp_test_util.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::ListFixture;

// Runs the depop command for a number of 240-sample frames with a residue in buffer 2 alone. It
// returns the samples added to that buffer, frame after frame, and passes back through stored the
// residue left at the end.
std::vector<float> Depop(float residue, uint32_t sample_rate, uint32_t frames, float* stored) {
  ListFixture f(240, 8, sample_rate);
  std::vector<float> depop(8, 0.0f);
  depop[2] = residue;
  audren::DepopForMixBuffersCommand command;
  command.buffer_offset = 0;
  command.buffer_count = 6;
  // The decay constants are kept as bit patterns of floats, so they are reinterpreted here; a
  // numeric conversion would give a wholly different factor.
  command.decay = std::bit_cast<float>(sample_rate == 48000 ? audren::DepopForMixBuffersCommand::kDecay48k
                                                            : audren::DepopForMixBuffersCommand::kDecayOther);
  // The command works on this vector in place. The residue it leaves after one frame is the
  // starting point of the next, and it is what stored receives.
  command.depop_buffer = depop;
  std::vector<float> out;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    // The command adds to what the buffers hold, so they are zeroed before each frame; otherwise
    // the second frame would contain the first one's samples too.
    std::fill(f.storage.begin(), f.storage.end(), 0.0f);
    command.Process(f.list);
    out.insert(out.end(), f.buffer(2), f.buffer(2) + 240);
    for (uint32_t b : {0u, 1u, 3u}) EXPECT_EQ(f.buffer(b)[0], 0.0f);
  }
  *stored = depop[2];
  return out;
}

TEST(Depop, FadesAResidueToTheValueRoundingHoldsAndKeepsAddingIt) {
  // The decay applies before the first sample is added, so 100 starts at 96 and not at 100. Each
  // step rounds to a whole number, and the fade stops where the decayed value rounds back to
  // itself, 13 or 8 by rate. Negative residues mirror the positive ones. A settled_at of npos
  // leaves the exact position unchecked.
  const struct {
    const char* name;
    float residue;
    uint32_t rate;
    std::vector<float> first;
    float settled;
    size_t settled_at;  // the first sample that adds the settled value
  } cases[] = {
      {"100 at 48 kHz", 100.0f, 48000, {96, 92, 89, 86}, 13, 49},
      {"100 at 32 kHz", 100.0f, 32000, {94, 89, 84}, 8, std::string::npos},
      {"-100 at 48 kHz", -100.0f, 48000, {-96, -92, -89, -86}, -13, 49},
      {"-100 at 32 kHz", -100.0f, 32000, {-94, -89, -84}, -8, std::string::npos},
  };
  for (const auto& c : cases) {
    float stored = 0.0f;
    // Two frames give 480 samples, so the checks below also cover the step from sample 239 to 240,
    // where the residue is carried over.
    const auto out = Depop(c.residue, c.rate, 2, &stored);
    for (size_t k = 0; k < c.first.size(); ++k) EXPECT_EQ(out[k], c.first[k]) << c.name << " sample " << k;
    size_t first_settled = 0;
    while (first_settled < out.size() && out[first_settled] != c.settled) ++first_settled;
    // Settling within the first frame means that the whole second frame must repeat the settled
    // value.
    ASSERT_LT(first_settled, 240u) << c.name;
    if (c.settled_at != std::string::npos) {
      EXPECT_EQ(first_settled, c.settled_at) << c.name;
    }
    // Magnitudes are compared so that one check serves both signs: a sample may equal the one
    // before it but not exceed it.
    for (size_t k = 1; k < out.size(); ++k) {
      ASSERT_LE(std::fabs(out[k]), std::fabs(out[k - 1])) << c.name << " sample " << k;
      if (k >= first_settled) {
        ASSERT_EQ(out[k], c.settled) << c.name << " sample " << k;
      }
    }
    // The residue ends at the settled value, not at zero, so a further frame would go on adding
    // it.
    EXPECT_EQ(stored, c.settled) << c.name;
  }
}

TEST(Depop, PrepareMovesTheLastSamplesIntoTheResiduesOnce) {
  ListFixture f(240, 30);
  // Starting at 1 tells adding from overwriting: 40 must give 41 and -7 must give -6.
  std::vector<float> depop(24, 1.0f);
  audren::VoiceState state;
  state.last_samples[0] = 40.0f;
  state.last_samples[2] = -7.0f;
  state.last_samples[5] = 99.0f;  // beyond the command's buffer count
  audren::DepopPrepareCommand command;
  command.buffer_count = 3;
  // Channel i feeds residue 10 + i, so a mix-up between channel number and residue index would
  // show. The later inputs go beyond the 24 residues, but the buffer count of 3 limits the command
  // to 10, 11 and 12.
  for (uint16_t i = 0; i < 24; ++i) command.inputs[i] = static_cast<uint16_t>(10 + i);
  command.state = &state;
  command.depop_buffer = depop;
  command.Process(f.list);
  // The first run clears the last samples it used, so the second adds zero; without that,
  // depop[10] would reach 81. Channel 5 is outside the count and keeps its 99.
  command.Process(f.list);
  EXPECT_EQ(depop[10], 41.0f);
  EXPECT_EQ(depop[11], 1.0f);
  EXPECT_EQ(depop[12], -6.0f);
  EXPECT_EQ(depop[15], 1.0f);
  EXPECT_EQ(state.last_samples[0], 0.0f);
  EXPECT_EQ(state.last_samples[5], 99.0f);
}

TEST(Volume, ARampFrom0To1ScalesByTheRepeatedlyAddedStep) {
  ListFixture f(240, 8);
  for (int k = 0; k < 240; ++k) f.buffer(1)[k] = 24000.0f;
  audren::VolumeRampCommand ramp;
  // The ramp works in place, so each sample has to be read before it is overwritten.
  ramp.input = ramp.output = 1;
  ramp.previous_volume = 0.0f;
  ramp.volume = 1.0f;
  ramp.Process(f.list);
  // The gain is built up by repeated addition because float rounding makes that differ slightly
  // from k / 240. The gain is used first and stepped afterwards: sample 0 is silent and sample 239
  // has about 239/240, near 23900, so the target volume is not reached within the frame.
  float gain = 0.0f;
  const float step = 1.0f / 240.0f;
  for (int k = 0; k < 240; ++k) {
    ASSERT_EQ(f.buffer(1)[k], std::nearbyint(gain * 24000.0f)) << k;
    gain += step;
  }
  EXPECT_EQ(f.buffer(1)[0], 0.0f);
  EXPECT_NEAR(f.buffer(1)[239], 24000.0f * 239.0f / 240.0f, 1.0f);
}

TEST(Mix, RampsRecordTheirLastAddedValueAndSilentGroupedChannelsRecordZero) {
  ListFixture f(240, 30);
  for (int k = 0; k < 240; ++k) f.buffer(24)[k] = 1000.0f + k;
  for (int k = 0; k < 240; ++k) f.buffer(3)[k] = 5.0f;
  audren::VoiceState state;
  // The value -1 marks slots that were not written, which sets a recorded zero apart from an
  // untouched slot.
  state.last_samples.fill(-1.0f);

  audren::MixRampCommand ramp;
  ramp.input = 24;
  ramp.output = 3;
  ramp.previous_volume = 0.5f;
  ramp.volume = 0.25f;
  ramp.state = &state;
  ramp.last_sample_index = 7;
  ramp.Process(f.list);
  float gain = 0.5f, last = 0.0f;
  const float step = (0.25f - 0.5f) / 240.0f;
  for (int k = 0; k < 240; ++k) {
    // The scaled input is rounded before it is added. Sample 0 gives 0.5 * 1000 = 500 and the
    // output becomes 505; the recorded last sample is the added part alone, without the 5 that was
    // already there.
    last = std::nearbyint(gain * (1000.0f + k));
    ASSERT_EQ(f.buffer(3)[k], 5.0f + last) << k;
    gain += step;
  }
  EXPECT_EQ(state.last_samples[7], last);

  audren::MixRampGroupedCommand grouped;
  grouped.count = 3;
  grouped.inputs = {24, 24, 24};
  grouped.outputs = {0, 1, 2};
  // Three cases side by side: channel 0 holds at 1, channel 1 is silent at both ends, and channel
  // 2 rises from 0 to 2. A previous volume of zero is therefore not enough to treat a channel as
  // silent.
  grouped.previous_volumes = {1.0f, 0.0f, 0.0f};
  grouped.volumes = {1.0f, 0.0f, 2.0f};
  grouped.state = &state;
  grouped.Process(f.list);
  EXPECT_EQ(f.buffer(0)[239], 1239.0f);
  EXPECT_EQ(state.last_samples[0], 1239.0f);
  // A silent channel still records its zero. If it were skipped outright, an old last sample would
  // remain and could later be taken for a residue.
  EXPECT_EQ(state.last_samples[1], 0.0f);
  for (int k = 0; k < 240; ++k) ASSERT_EQ(f.buffer(1)[k], 0.0f);
  gain = 0.0f;
  // Sample 239 is scaled after 239 additions, not 240. The gain is then about 1.9917, and times
  // 1239 it rounds to 2468.
  for (int k = 0; k < 239; ++k) gain += 2.0f / 240.0f;
  EXPECT_EQ(state.last_samples[2], std::nearbyint(gain * 1239.0f));
  // The grouped ramp records channel i in slot i and stops at its count of 3.
  EXPECT_EQ(state.last_samples[3], -1.0f);
}

// A ramp whose two volumes are equal takes the vector road; it still follows
// the per-sample rule bit for bit, -0 as the first gain included (the
// added zero step makes every later gain +0).
TEST(Mix, LevelRampsEqualThePerSampleRuleBitForBit) {
  // 3.0e-39 is below the smallest normal float, so flushing such values to zero must not alter the
  // result. The zeros and tiny levels make products that round to zero, where the sign is all that
  // can differ.
  for (const float level : {0.5f, -0.0f, 0.0f, 3.0e-39f, -1.75f}) {
    for (const uint32_t n : {1u, 3u, 17u, 240u}) {
      ListFixture f(n, 8);
      for (uint32_t k = 0; k < n; ++k) {
        f.buffer(1)[k] = k % 3 == 0 ? 5.0f : -1234.5f + static_cast<float>(k);
        // Adding to -0 keeps the sign of the added zero: -0 + -0 is -0, while -0 + +0 is +0. A
        // buffer starting at +0 would give +0 in both cases and hide the difference.
        f.buffer(2)[k] = -0.0f;
        f.buffer(3)[k] = -0.0f;
      }
      audren::VoiceState state;
      audren::MixRampCommand mix;
      mix.input = 1;
      mix.output = 2;
      mix.previous_volume = mix.volume = level;
      mix.state = &state;
      mix.last_sample_index = 0;
      mix.Process(f.list);
      audren::VolumeRampCommand scale;
      scale.input = 1;
      scale.output = 3;
      scale.previous_volume = scale.volume = level;
      scale.Process(f.list);
      float gain = level, last = 0.0f;
      // For level -0, sample 0 is -0 * 5 = -0. The gain then becomes +0, so the negative input at
      // sample 1 gives -0; a gain held at -0 would give +0 there.
      const float step = (level - level) / static_cast<float>(n);
      for (uint32_t k = 0; k < n; ++k) {
        last = std::nearbyint(gain * f.buffer(1)[k]);
        // Bits are compared because == treats -0 and +0 as equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(f.buffer(2)[k]), std::bit_cast<uint32_t>(-0.0f + last))
            << "mix, level " << level << ", " << n << " samples, sample " << k;
        ASSERT_EQ(std::bit_cast<uint32_t>(f.buffer(3)[k]), std::bit_cast<uint32_t>(last))
            << "volume, level " << level << ", " << n << " samples, sample " << k;
        gain += step;
      }
      EXPECT_EQ(std::bit_cast<uint32_t>(state.last_samples[0]), std::bit_cast<uint32_t>(last)) << level << " " << n;
    }
  }
}

TEST(Mix, IndicesBeyondTheListSkipTheWorkAndCopyReportsThem) {
  ListFixture f(240, 8);
  for (float& v : f.storage) v = 3.0f;
  audren::MixCommand mix;
  // With 8 buffers, index 8 is the first one outside. The mix has a bad input and a good output,
  // the volume the reverse, so either end alone must stop the work.
  mix.input = 8;
  mix.output = 0;
  mix.volume = 1.0f;
  mix.Process(f.list);
  audren::VolumeCommand volume;
  volume.input = 0;
  volume.output = 8;
  volume.volume = 2.0f;
  volume.Process(f.list);
  audren::CopyMixBufferCommand copy;
  copy.input = 1;
  copy.output = 9;
  testing::internal::CaptureStderr();
  copy.Process(f.list);
  const std::string err = testing::internal::GetCapturedStderr();
  for (float v : f.storage) ASSERT_EQ(v, 3.0f);
  EXPECT_NE(err.find("audren fatal: CommandList::GetBufferPointer: index out of range"), std::string::npos) << err;

  // The same copy command works again once its output is valid, so the earlier failure leaves
  // nothing behind in it. Sample 6 still holds 3 in both buffers.
  f.buffer(1)[5] = 42.0f;
  copy.output = 2;
  copy.Process(f.list);
  EXPECT_EQ(f.buffer(2)[5], 42.0f);
  EXPECT_EQ(f.buffer(2)[6], 3.0f);
}

// Random buffers with exact .5 ties, values near +-2^24 (where floats are
// whole and ties sit one unit apart) and ordinary samples, through the
// vector loops at sample counts that leave every remainder.
TEST(Mix, VectorVolumeAndMixEqualThePerSampleRuleBitForBit) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> whole(-32768, 32767);
  std::uniform_int_distribution<int> near(-40, 40);
  std::uniform_real_distribution<float> any(-40000.0f, 40000.0f);
  const float volumes[] = {1.0f, 0.5f, -1.0f, 0.999f, 1.5f, 3.0f, 0.0f, 1e-3f};
  auto sample = [&]() -> float {
    switch (kind(rng)) {
      // Whole numbers this small plus 0.5 are exact floats, so volumes 1 and -1 hit real ties: 2.5
      // goes to 2 and 3.5 to 4 under the default rounding mode.
      case 0: return static_cast<float>(whole(rng)) + 0.5f;
      // The sign and the offset are drawn separately, which puts values on both sides of 2^24 in
      // magnitude, up to 80 away. Rounding by adding and subtracting a large constant could go
      // wrong there.
      case 1: return std::ldexp(1.0f, 24) * (near(rng) < 0 ? -1.0f : 1.0f) + static_cast<float>(near(rng) * 2);
      case 2: return static_cast<float>(whole(rng));
      default: return any(rng);
    }
  };

  // 240 and 160 divide evenly by 16, 19 leaves 3 over, and 3 is too short for even one vector of
  // four.
  const uint32_t sample_counts[] = {240, 160, 19, 3};
  uint64_t buffers = 0;
  for (uint32_t n : sample_counts) {
    ListFixture f(n, 3);
    std::vector<float> in(n), before(n);
    for (int round = 0; round < 25000; ++round, ++buffers) {
      // Each third round draws a random volume; the rest take round % 8 from the table. As 3 and 8
      // share no factor, each of the eight table volumes still gets its turn.
      const float volume =
          round % 3 == 0 ? std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng) : volumes[round % 8];
      for (uint32_t k = 0; k < n; ++k) {
        // The expected values come from these copies, not from the list: the mix overwrites buffer
        // 1, and a command that damaged its input would otherwise spoil the expectation too.
        in[k] = f.buffer(0)[k] = sample();
        before[k] = f.buffer(1)[k] = sample();
      }
      audren::VolumeCommand v;
      v.input = 0;
      // Writing to buffer 2 leaves the input in buffer 0 as it was for the mix that follows.
      v.output = 2;
      v.volume = volume;
      v.Process(f.list);
      audren::MixCommand m;
      m.input = 0;
      m.output = 1;
      m.volume = volume;
      m.Process(f.list);
      for (uint32_t k = 0; k < n; ++k) {
        // The product is rounded to a whole number first and added to the old output in a second
        // step. Fusing the multiply and the add would skip that rounding and change the bits.
        const float scaled = std::nearbyint(in[k] * volume);
        ASSERT_EQ(std::bit_cast<uint32_t>(f.buffer(2)[k]), std::bit_cast<uint32_t>(scaled))
            << "volume " << volume << " x " << in[k] << " at " << k << " of " << n;
        ASSERT_EQ(std::bit_cast<uint32_t>(f.buffer(1)[k]), std::bit_cast<uint32_t>(before[k] + scaled))
            << "mix " << volume << " x " << in[k] << " onto " << before[k];
      }
    }
  }
  EXPECT_EQ(buffers, 100000u);
}

}  // namespace
