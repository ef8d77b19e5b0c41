// What a frame's command list holds for the state the game's updates left:
// voices, splitters, filters, mixes, sinks with down-mix and upsampling,
// and the voice drop against the session's time budget.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/kit.h"
#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/depop_command.h"
#include "services/audren/Dsp/mix_command.h"
#include "services/audren/Dsp/output_command.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/update_fixture.h"

namespace {

namespace audren = zolt::audren;
using audren::CommandType;
using zolt::test::GuestPages;
using zolt::test::RendererConfig;
using zolt::test::Session;
using zolt::test::UpdateBuilder;
// Stands for no destination: the final mix carries it, and so does a voice that sends through a
// splitter instead of straight to a mix.
constexpr int32_t kNone = 0x7FFFFFFF;

// Copies by bytes because a field may sit at an unaligned offset. Most calls name T, which fixes
// the width written; the field must lie wholly inside the vector.
template <typename T>
void Put(std::vector<uint8_t>& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(T));
}

// Disabled commands are listed too, since the enabled flag is not looked at: a dropped voice still
// shows its whole sequence here.
std::vector<uint32_t> Types(const audren::CommandList& list) {
  std::vector<uint32_t> t;
  for (const auto& c : list.commands) t.push_back(static_cast<uint32_t>(c->GetCommandType()));
  return t;
}
// Joins the numbers so that a failed comparison prints both whole sequences on one line each,
// which makes a missing or extra command easy to spot.
std::string Text(const std::vector<uint32_t>& t) {
  std::string s;
  for (uint32_t v : t) s += std::to_string(v) + " ";
  return s;
}
// Picks out the commands of one class in list order. The pointers are borrowed from the list, so
// the caller has to keep the list in a variable while it uses them.
template <class C>
std::vector<const C*> Of(const audren::CommandList& list) {
  std::vector<const C*> out;
  for (const auto& c : list.commands) {
    if (auto* p = dynamic_cast<const C*>(c.get())) out.push_back(p);
  }
  return out;
}

// One guest block holding every voice's samples.
uint64_t Samples() {
  // Mapped on the first call and kept for the rest of the run, so each voice and each session in
  // these tests reads the same block.
  static const uint64_t at = GuestPages(0x10000);
  return at;
}

// A playing 16-bit voice of `channels` channels on channel resources
// first..., one wave buffer, every channel at `volumes` into the target mix.
void PlayVoice(UpdateBuilder& b, uint32_t i, uint32_t channels = 1, uint32_t first = 0,
               std::vector<float> volumes = {1.0f, 0.5f}, uint32_t priority = 1) {
  b.Pool(0, Samples(), 0x10000, 4);
  b.Voice(i, 2, 48000, channels, first);
  const size_t v = static_cast<size_t>(i) * b.VoiceSize();
  // The node id that the voice's commands carry later: voice 2 gets 0x10020000. The voice drop
  // tests rebuild the same value to find commands and log lines, so both places must change
  // together.
  Put<uint32_t>(b.voices, v + 0x04, (1u << 28) | (i << 16));
  Put<uint32_t>(b.voices, v + 0x10, priority);
  Put<uint32_t>(b.voices, b.VoiceAt(i, 0x3C), 1);
  // The block's 0x10000 bytes are 0x8000 samples of 16 bits, shared between the channels: a stereo
  // voice has 0x4000 per channel.
  b.WaveBuffer(i, 0, Samples(), 0x10000, 0, 0x8000 / channels);
  for (uint32_t c = 0; c < channels; ++c) {
    // Channel records are 0x70 bytes apart and their volumes start 4 bytes in, one float per mix
    // buffer. Volume 1 of channel resource 1 therefore lands at 0x70 + 4 + 4 = 0x78.
    for (size_t j = 0; j < volumes.size(); ++j) Put<float>(b.channels, (first + c) * 0x70 + 4 + 4 * j, volumes[j]);
  }
}

// The device sink record: inputs 0..n-1 of the final mix.
uint8_t* DeviceSink(UpdateBuilder& b, uint32_t inputs) {
  uint8_t* s = b.Sink(0, 1);
  std::memcpy(s + 0x120, &inputs, 4);
  // All six slots are filled whatever the count says, so a test can change the count alone. The
  // record's address is returned for tests that go on to set the down-mix fields.
  for (uint32_t k = 0; k < 6; ++k) s[0x124 + k] = static_cast<uint8_t>(k);
  return s;
}

// One row of the sequence test: prepare runs on a fresh session and leaves it just before the
// frame whose command types, in list order, must equal want.
struct Case {
  const char* name;
  audren::AudioRendererConfiguration config;
  std::function<void(Session&)> prepare;  // updates (and frames) before the list looked at
  std::vector<uint32_t> want;
};

// A fatal assertion needs a function returning void. It leaves this helper and not the caller, so
// a case whose update fails still goes on to compare its list.
void Update(Session& s) { ASSERT_EQ(s.Update(), 0u); }

TEST(Generation, CommandSequencesForBuilderStates) {
  // Written as plain numbers and not taken from the enum, so that a changed value in CommandType
  // fails here instead of passing unnoticed.
  constexpr uint32_t Clear = 25, Depop = 14, Pcm16 = 2, Ramp = 8, MixRamp = 12, Grouped = 13, DepopMix = 15,
                     Volume = 7, Biquad = 9, MultiTap = 29, DownMix = 18, Device = 20, Upsample = 17;
  auto cfg = [](uint32_t rev, uint32_t splitters = 0, uint32_t destinations = 0) {
    return RendererConfig(rev, 4, 2, 2, 1, splitters, destinations);
  };
  auto at32k = [] {
    // 160 samples at 32000 Hz last 5 ms, the same as 240 samples at 48000 Hz, so the frame length
    // in time stays as it is and just the rate calls for upsampling.
    auto c = RendererConfig(11, 4, 2, 2, 1);
    c.sample_rate = 32000;
    c.sample_count = 160;
    return c;
  };
  // In each row the list opens with Clear and has DepopMix after the voices' commands; a voice's
  // depop preparations come before its samples are decoded.
  const Case cases[] = {
      {"a playing mono voice into a two-buffer final mix", cfg(11),
       [](Session& s) {
         PlayVoice(s.builder, 0);
         s.builder.Mix(0, 2, kNone);
         Update(s);
       },
       {Clear, Depop, Pcm16, Ramp, MixRamp, MixRamp, DepopMix}},
      {"a stopping voice makes its depop preparation only", cfg(11),
       [](Session& s) {
         PlayVoice(s.builder, 0);
         s.builder.Mix(0, 2, kNone);
         Update(s);
         // The voice has to be heard in one frame first; the list compared is that of the next
         // frame, after the stop request.
         s.sys.GenerateCommandList();
         s.builder.NotNew();
         // Byte 0x0A of the voice record holds the play state, and 1 asks for a stop.
         s.builder.voices[0x0A] = 1;
         Update(s);
       },
       {Clear, Depop, DepopMix}},
      {"zero volumes and a final mix at 1.0 mix nothing", cfg(11),
       [](Session& s) {
         // Silent volumes take away just the MixRamp commands. The voice is still decoded and
         // ramped, so its position moves on.
         PlayVoice(s.builder, 0, 1, 0, {0.0f, 0.0f});
         s.builder.Mix(0, 2, kNone);
         Update(s);
       },
       {Clear, Depop, Pcm16, Ramp, DepopMix}},
      {"a final mix at 0.5 scales each of its buffers", cfg(11),
       [](Session& s) {
         PlayVoice(s.builder, 0);
         s.builder.Mix(0, 2, kNone);
         // The first float of the mix record is its volume. At 0.5 each of the two buffers needs a
         // Volume command; at 1.0, as in the rows above, there is none.
         Put<float>(s.builder.mixes, 0, 0.5f);
         Update(s);
       },
       {Clear, Depop, Pcm16, Ramp, MixRamp, MixRamp, DepopMix, Volume, Volume}},
      {"two voice filters before revision 10 run one after the other", cfg(9),
       [](Session& s) {
         PlayVoice(s.builder, 0);
         // The enable bytes of the voice's two filters, whose records are 12 bytes apart.
         s.builder.voices[0x24] = s.builder.voices[0x30] = 1;
         s.builder.Mix(0, 2, kNone);
         Update(s);
       },
       {Clear, Depop, Pcm16, Biquad, Biquad, Ramp, MixRamp, MixRamp, DepopMix}},
      {"two voice filters from revision 10 share one multi-tap command", cfg(10),
       [](Session& s) {
         PlayVoice(s.builder, 0);
         // Same voice as in the row before; the revision alone turns two Biquad commands into one
         // MultiTap.
         s.builder.voices[0x24] = s.builder.voices[0x30] = 1;
         s.builder.Mix(0, 2, kNone);
         Update(s);
       },
       {Clear, Depop, Pcm16, MultiTap, Ramp, MixRamp, MixRamp, DepopMix}},
      {"more than six target buffers take one grouped ramp", cfg(11),
       [](Session& s) {
         PlayVoice(s.builder, 0);
         s.builder.Mix(0, 8, kNone);
         Update(s);
       },
       {Clear, Depop, Pcm16, Ramp, Grouped, DepopMix}},
      {"a stereo voice through four splitter destinations", cfg(11, 1, 4),
       [](Session& s) {
         UpdateBuilder& b = s.builder;
         PlayVoice(b, 0, 2, 0);
         // Mix destination none and splitter 0: the voice reaches the final mix through the
         // splitter's destinations alone.
         Put<uint32_t>(b.voices, b.VoiceAt(0, 0x58), kNone);
         Put<int32_t>(b.voices, b.VoiceAt(0, 0x5C), 0);
         b.Mix(0, 1, kNone);
         b.SplitterHeader(1, 4);
         b.SplitterInfo(0, {0, 1, 2, 3});
         for (int32_t d = 0; d < 4; ++d) {
           b.SplitterDestination(d, 0);
           // A destination record is 112 bytes and has just been appended, so this offset is its
           // first volume. Destinations 0 to 3 get 1.0 to 4.0.
           Put<float>(b.splitters, b.splitters.size() - 112 + 8, static_cast<float>(d + 1));
         }
         // Each channel prepares a depop for all four destinations but mixes into two of them: 4 +
         // 1 + 1 + 2 = 8 commands per channel, and with Clear and DepopMix 18 in all.
         Update(s);
       },
       {Clear, Depop, Depop, Depop, Depop, Pcm16, Ramp, MixRamp, MixRamp, Depop, Depop, Depop, Depop, Pcm16, Ramp,
        MixRamp, MixRamp, DepopMix}},
      {"a six-input sink on a stereo output is down-mixed", cfg(11),
       [](Session& s) {
         s.builder.Mix(0, 6, kNone);
         DeviceSink(s.builder, 6);
         Update(s);
       },
       {Clear, DepopMix, DownMix, Device}},
      {"a stereo sink on a stereo output goes straight out", cfg(11),
       [](Session& s) {
         s.builder.Mix(0, 2, kNone);
         DeviceSink(s.builder, 2);
         Update(s);
       },
       {Clear, DepopMix, Device}},
      {"a 32 kHz sink is upsampled", at32k(),
       [](Session& s) {
         s.builder.Mix(0, 2, kNone);
         DeviceSink(s.builder, 2);
         Update(s);
       },
       {Clear, DepopMix, Upsample, Device}},
      {"a 32 kHz sink without a free upsampler stays silent", at32k(),
       [](Session& s) {
         // Uses up the pool before the sink asks. Without an upsampler neither Upsample nor Device
         // is generated, so the sink adds nothing to the list.
         while (s.sys.Upsamplers()->Allocate() != nullptr) {}
         s.builder.Mix(0, 2, kNone);
         DeviceSink(s.builder, 2);
         Update(s);
       },
       {Clear, DepopMix}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row, so that no voice, upsampler or previous volume is carried from
    // one row to the next.
    Session s(c.config);
    c.prepare(s);
    const auto list = s.sys.GenerateCommandList();
    EXPECT_EQ(Text(Types(*list)), Text(c.want));
  }
}

TEST(Generation, StoppingVoiceEnablesItsDepopAndRampsUpFromSilenceWhenRestarted) {
  Session s(RendererConfig(11));
  PlayVoice(s.builder, 0);
  s.builder.Mix(0, 2, kNone);
  ASSERT_EQ(s.Update(), 0u);
  auto first = s.sys.GenerateCommandList();
  EXPECT_FALSE(Of<audren::DepopPrepareCommand>(*first)[0]->enabled) << "a playing voice has nothing to depop";
  s.builder.NotNew();
  s.builder.voices[0x0A] = 1;
  ASSERT_EQ(s.Update(), 0u);
  auto stop = s.sys.GenerateCommandList();
  ASSERT_EQ(Of<audren::DepopPrepareCommand>(*stop).size(), 1u);
  EXPECT_TRUE(Of<audren::DepopPrepareCommand>(*stop)[0]->enabled);
  // The previous volume is where the next ramp starts. Were it left at the old level, a restarted
  // voice would come in with a jump instead of rising from 0.
  EXPECT_EQ(s.sys.Voices()[0].prev_volume, 0.0f);
}

TEST(Generation, SplitterChannelsTakeDestinationsAChannelCountApart) {
  Session s(RendererConfig(11, 4, 2, 2, 1, 1, 4));
  UpdateBuilder& b = s.builder;
  PlayVoice(b, 0, 2, 0);
  Put<uint32_t>(b.voices, b.VoiceAt(0, 0x58), kNone);
  Put<int32_t>(b.voices, b.VoiceAt(0, 0x5C), 0);
  b.Mix(0, 1, kNone);
  b.SplitterHeader(1, 4);
  b.SplitterInfo(0, {0, 1, 2, 3});
  for (int32_t d = 0; d < 4; ++d) {
    b.SplitterDestination(d, 0);
    Put<float>(b.splitters, b.splitters.size() - 112 + 8, static_cast<float>(d + 1));
  }
  ASSERT_EQ(s.Update(), 0u);
  const auto list = s.sys.GenerateCommandList();
  std::vector<std::pair<uint32_t, float>> ramps;
  for (const auto* r : Of<audren::MixRampCommand>(*list)) ramps.emplace_back(r->input, r->volume);
  // Destination d has volume d + 1, so the volumes tell which destinations were used. Channel c
  // starts at destination c and steps by the channel count of 2: volumes 1 and 3 for channel 0, 2
  // and 4 for channel 1.
  const std::vector<std::pair<uint32_t, float>> want = {{24, 1.0f}, {24, 3.0f}, {25, 2.0f}, {25, 4.0f}};
  EXPECT_EQ(ramps, want) << "channel 0 (buffer 24) uses destinations 0 and 2, channel 1 uses 1 and 3";
  // Generating the list also settles the destinations, so the next frame does not take them for
  // changed again.
  for (uint32_t d = 0; d < 4; ++d) EXPECT_FALSE(s.sys.Splitters().Destination(d).need_update) << d;
}

TEST(Generation, DownMixTakesTheSinksCoefficientsWhenItsFlagIsSet) {
  // The third row matters most: two inputs on a stereo output would go straight out, and it is the
  // flag that forces the down-mix command.
  struct {
    const char* name;
    uint32_t inputs;
    bool flag;
    std::array<float, 4> want;
  } cases[] = {
      {"six inputs, no flag: the default", 6, false, {1.0f, 0.707f, 0.251f, 0.707f}},
      {"six inputs, flag: the sink's", 6, true, {0.5f, 0.25f, 0.125f, 0.0625f}},
      {"two inputs, flag: the sink's all the same", 2, true, {0.5f, 0.25f, 0.125f, 0.0625f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(RendererConfig(11));
    s.builder.Mix(0, 6, kNone);
    uint8_t* sink = DeviceSink(s.builder, c.inputs);
    sink[0x12B] = c.flag ? 1 : 0;
    // Written in every row, also where the flag is off, so the first row shows that they are
    // ignored without it.
    const float mine[4] = {0.5f, 0.25f, 0.125f, 0.0625f};
    std::memcpy(sink + 0x12C, mine, sizeof mine);
    ASSERT_EQ(s.Update(), 0u);
    const auto list = s.sys.GenerateCommandList();
    const auto downmix = Of<audren::DownMixSurroundToStereoCommand>(*list);
    ASSERT_EQ(downmix.size(), 1u);
    EXPECT_EQ(downmix[0]->coefficients, c.want);
  }
}

TEST(Generation, DeviceSinkTakesTheFirstFreeUpsamplerAndKeepsIt) {
  auto c = RendererConfig(11, 4, 2, 2, 1);
  c.sample_rate = 32000;
  c.sample_count = 160;
  Session s(c);
  // Holds slot 0 so that the sink has to be given slot 1.
  audren::UpsamplerInfo* taken = s.sys.Upsamplers()->Allocate();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->slot, 0u);
  s.builder.Mix(0, 2, kNone);
  DeviceSink(s.builder, 2);
  ASSERT_EQ(s.Update(), 0u);
  // The list itself is not needed; what counts is the upsampler that generating it leaves with the
  // sink.
  s.sys.GenerateCommandList();
  auto& sink = static_cast<audren::DeviceSink&>(s.sys.Sink(0));
  ASSERT_NE(sink.upsampler, nullptr);
  EXPECT_EQ(sink.upsampler->slot, 1u);
  s.sys.GenerateCommandList();
  EXPECT_EQ(sink.upsampler->slot, 1u) << "the slot stays with the sink";
}

// ---- voice drop ----

audren::AudioRendererConfiguration DropConfig(uint32_t perf_frames = 0) {
  // Switches the drop on, which the plain configuration leaves off. Performance frames are asked
  // for just where a test looks at performance commands.
  auto c = RendererConfig(11, 4, 2, 2, 1, 0, 0, perf_frames);
  c.voice_drop_enabled = 1;
  return c;
}

TEST(VoiceDrop, TimeLimitZeroDropsVoicesUntilTheFirstOfPriorityZero) {
  // Voices are met in rising priority number, not by index. With {3, 0, 2} voice 1 comes first,
  // and at priority 0 it ends the drop before voices 2 and 0 are reached.
  struct {
    const char* name;
    std::vector<uint32_t> priorities;
    std::vector<bool> dropped;
  } cases[] = {
      {"no voice of priority 0: all dropped", {3, 1, 2}, {true, true, true}},
      {"a priority 0 voice comes first and stops the drop", {3, 0, 2}, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the session so that it is already listening when the first frame is
    // generated.
    zolt::test::LogCapture log;
    Session s(DropConfig());
    for (uint32_t i = 0; i < c.priorities.size(); ++i) PlayVoice(s.builder, i, 1, i, {1.0f, 0.5f}, c.priorities[i]);
    s.builder.Mix(0, 2, kNone);
    ASSERT_EQ(s.Update(), 0u);
    // With a limit of 0 any estimated cost is too much, so the outcome depends on the priorities
    // alone.
    s.sys.SetRenderingTimeLimit(0);
    const auto list = s.sys.GenerateCommandList();
    uint32_t count = 0;
    for (uint32_t i = 0; i < c.priorities.size(); ++i) {
      EXPECT_EQ(s.sys.Voices()[i].voice_dropped, c.dropped[i]) << i;
      count += c.dropped[i] ? 1 : 0;
      if (c.dropped[i]) {
        // The log shows the node id as a signed decimal: voice 1 is 0x10010000, printed as
        // 268500992.
        const int node = static_cast<int>((1u << 28) | (i << 16));
        EXPECT_EQ(log.count("Dropping voice " + std::to_string(node)), 1u) << i;
      }
    }
    EXPECT_EQ(s.sys.VoicesDroppedLastFrame(), count);
    // A dropped voice stays out of later frames until the game clears its mark.
    const auto next = s.sys.GenerateCommandList();
    // Checked just when every voice was dropped, because a voice still playing would bring its own
    // depop preparation.
    if (count == c.priorities.size()) {
      EXPECT_TRUE(Of<audren::DepopPrepareCommand>(*next).empty());
    }
  }
}

TEST(VoiceDrop, DroppedVoiceKeepsItsDepopAndPerformanceCommands) {
  Session s(DropConfig(2));
  PlayVoice(s.builder, 0);
  s.builder.Mix(0, 2, kNone);
  ASSERT_EQ(s.Update(), 0u);
  s.sys.SetRenderingTimeLimit(0);
  const auto list = s.sys.GenerateCommandList();
  ASSERT_TRUE(s.sys.Voices()[0].voice_dropped);
  const int32_t node = static_cast<int32_t>(1u << 28);
  size_t seen = 0, perf = 0;
  for (const auto& c : list->commands) {
    if (c->GetNodeId() != node) continue;
    ++seen;
    const CommandType t = c->GetCommandType();
    if (t == CommandType::Performance) ++perf;
    const bool kept = t == CommandType::DepopPrepare || t == CommandType::Performance;
    // Dropping switches commands off in place and does not remove them, so the list keeps its
    // length and each command is judged by its flag.
    EXPECT_EQ(c->enabled, kept) << static_cast<uint32_t>(t);
  }
  EXPECT_GE(perf, 2u) << "the voice's start and end marks stay in the list";
  // Beside the performance marks and one depop preparation there must be another command of the
  // voice; without one, the loop above would not have tested a disabled command.
  EXPECT_GT(seen, perf + 1);
}

TEST(VoiceDrop, EstimateBelowTheCostOfAVoiceNeverWraps) {
  // Voice drop is off in this configuration, so generating the list leaves both voices alone and
  // the direct call below makes the first decision.
  Session s(RendererConfig(11));
  PlayVoice(s.builder, 0, 1, 0, {1.0f, 0.5f}, 1);
  PlayVoice(s.builder, 1, 1, 1, {1.0f, 0.5f}, 2);
  s.builder.Mix(0, 2, kNone);
  ASSERT_EQ(s.Update(), 0u);
  auto list = s.sys.GenerateCommandList();
  audren::CommandProcessingTimeEstimatorVersion5 estimator(240, 24);
  // Wraps the list already generated, without copying it, so the list has to outlive the buffer.
  audren::CommandBuffer buffer(*list, estimator);
  s.sys.SetVoiceDropParameter(0.5f);
  // 10 left above a limit of 5: the first voice's commands cost far more, so
  // the estimate reaches 0 and the second voice stays.
  EXPECT_EQ(s.sys.ComputeVoiceDrop(buffer, 10, 5), 1u);
  // The estimate is unsigned: taking a large cost from 10 without stopping at 0 would give a huge
  // number, still above the limit, and voice 1 would be dropped as well.
  EXPECT_TRUE(s.sys.Voices()[0].voice_dropped);
  EXPECT_FALSE(s.sys.Voices()[1].voice_dropped);
}

// The limit is exceeded here too, but there is no voice to give up: the count stays 0 and the list
// still opens with the Clear command, type 25.
TEST(VoiceDrop, NoVoiceCommandDropsNothing) {
  Session s(DropConfig());
  s.builder.Mix(0, 2, kNone);
  ASSERT_EQ(s.Update(), 0u);
  s.sys.SetRenderingTimeLimit(0);
  const auto list = s.sys.GenerateCommandList();
  EXPECT_EQ(s.sys.VoicesDroppedLastFrame(), 0u);
  EXPECT_EQ(Types(*list).front(), 25u);
}

// ---- usage report ----

TEST(UsageReport, EveryTwoThousandthUpdateAndAtTheEndOnlyAfterUpdates) {
  struct {
    const char* name;
    int updates;
    std::vector<std::string> want;  // lines naming "audren-use" texts
  } cases[] = {
      {"never updated: no line", 0, {}},
      {"one update: the closing line", 1, {"updates 1: max playing voices 1 (of 4)"}},
      {"2000 updates: one on the way, one at the end", 2000,
       {"updates 2000: max playing voices 1 (of 4), voice-updates by format pcm8=0 pcm16=2000 pcm24/32=0 "
        "float=0 adpcm=0, by rate: 48k=2000, channel counts mask 0x2",
        "updates 2000:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zolt::test::LogCapture log;
    {
      // The session lives in this inner scope because its closing line is written when it is
      // destroyed, which must happen before the log is counted.
      Session s(RendererConfig(11));
      PlayVoice(s.builder, 0);
      s.builder.Mix(0, 2, kNone);
      for (int i = 0; i < c.updates; ++i) {
        ASSERT_EQ(s.Update(), 0u);
        // After the first update the same voice is sent on as an existing one, so 2000 updates
        // count one playing voice and not 2000 new ones.
        if (i == 0) s.builder.NotNew();
      }
    }
    size_t lines = 0;
    for (const std::string& l : log.lines()) lines += l.find("audren-use") != std::string::npos ? 1 : 0;
    // The line count is exact, so a surplus report fails. The texts below may match more than
    // once: "updates 2000:" occurs in both lines of the last row.
    EXPECT_EQ(lines, c.want.size());
    for (const std::string& w : c.want) EXPECT_GE(log.count(w), 1u) << w;
  }
}

}  // namespace
