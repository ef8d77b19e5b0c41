// Effects inside a session: what the generator emits for them at each
// revision, where their states live, and a voice heard through reverb,
// limiter and an auxiliary ring the test copies back like a game.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/delay_command.h"
#include "services/audren/Dsp/effect_state.h"
#include "services/audren/Dsp/reverb_command.h"
#include "services/audren/Dsp/ring_command.h"
#include "services/audren/update_fixture.h"

namespace {

namespace audren = zolt::audren;
using audren::CommandType;
using zolt::test::GuestPages;
using zolt::test::RendererConfig;
using zolt::test::Session;
using zolt::test::UpdateBuilder;
constexpr int32_t kNone = 0x7FFFFFFF;
// Samples in one buffer of one frame. At the voice's 48000 Hz that is 5 ms, so 200 frames make one
// second.
constexpr uint32_t kS = 240;

// Goes through memcpy, so `at` needs no alignment. The width written is sizeof(T), which is why
// callers spell T out: a bare literal would be deduced as int or double and could overwrite the
// neighbouring field.
template <typename T>
void Put(uint8_t* p, size_t at, T value) {
  std::memcpy(p + at, &value, sizeof(T));
}
// The vector is not grown here, so it must already reach at + sizeof(T).
template <typename T>
void Put(std::vector<uint8_t>& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(T));
}

// A session with one mono voice into a final mix of `buffers` buffers (no
// sink in use), its samples and every effect's work buffer in guest pools.
struct EffectSession {
  EffectSession(uint32_t revision, uint32_t effects, uint32_t buffers, std::vector<int16_t> samples)
      : s(Config(revision, effects)), b(s.builder) {
    // 0x20000 bytes hold 65536 samples of 16 bits. The longest input in these tests, 48000
    // samples, takes 96000 bytes.
    const uint64_t data = GuestPages(0x20000);
    std::memcpy(reinterpret_cast<void*>(data), samples.data(), samples.size() * 2);
    b.Pool(0, data, 0x20000, 4);
    b.Voice(0, 2, 48000, 1, 0);
    Put<uint32_t>(b.voices, b.VoiceAt(0, 0x3C), 1);
    Put<uint16_t>(b.voices, b.VoiceAt(0, 0x15C), 2);  // no sample-rate conversion
    b.WaveBuffer(0, 0, data, samples.size() * 2, 0, static_cast<int32_t>(samples.size()));
    // The first buffer gets the voice at full volume and the others at half. The auxiliary ring
    // test depends on this when it expects x in buffer 0 and x / 2, rounded, in buffer 1.
    for (uint32_t i = 0; i < buffers; ++i) Put<float>(b.channels, 4 + 4 * i, i == 0 ? 1.0f : 0.5f);
    b.Mix(0, buffers, kNone);
    // The extra 0x1000 bytes keep the allocation and its pool from being empty in a session with
    // no effects.
    work = GuestPages(kWorkBytes * effects + 0x1000);
    b.Pool(1, work, kWorkBytes * effects + 0x1000, 4);
  }
  static audren::AudioRendererConfiguration Config(uint32_t revision, uint32_t effects) {
    auto c = RendererConfig(revision, 1, 0, effects, 1);
    // Six mix buffers whatever `buffers` is, so that the six-channel test fits the same
    // configuration.
    c.mix_buffer_count = 6;
    return c;
  }

  static constexpr uint64_t kWorkBytes = 0x80000;
  // Slots are equal and adjacent: effect 2 starts at work + 0x100000. i must be below the effect
  // count the session was built with.
  uint64_t WorkBuffer(uint32_t i) const { return work + i * kWorkBytes; }
  // Effect i on the final mix in order i, with its parameter block and work
  // buffer.
  uint8_t* Effect(uint32_t i, uint8_t type, bool is_new = true) {
    // The work buffer's address and size go into the record at 0x08 and 0x10. The pointer handed
    // back lies 0x20 further on, at the parameter block, so the block helpers count their offsets
    // from there and p - 0x20 leads back to the record.
    uint8_t* e = b.Effect(i, type, 0, static_cast<int32_t>(i), is_new);
    Put<uint64_t>(e, 0x08, WorkBuffer(i));
    Put<uint64_t>(e, 0x10, kWorkBytes);
    return e + 0x20;
  }
  void Update() { ASSERT_EQ(s.Update(), 0u); }
  // One list, run here; the final mix's buffers after it.
  std::vector<std::vector<float>> Frame(uint32_t buffers) {
    auto list = s.sys.GenerateCommandList();
    list->ProcessCommands();
    std::vector<std::vector<float>> out(buffers);
    // The samples are copied because they are reached through the list, which is gone once this
    // function returns.
    for (uint32_t i = 0; i < buffers; ++i) out[i].assign(list->GetBuffer(i), list->GetBuffer(i) + kS);
    return out;
  }
  std::unique_ptr<audren::CommandList> List() { return s.sys.GenerateCommandList(); }

  Session s;
  UpdateBuilder& b;
  uint64_t work = 0;
};

std::vector<int16_t> Tone(size_t n, size_t burst) {
  std::vector<int16_t> v(n, 0);
  // A step of 0.05 radians per sample is about 382 Hz at 48000 Hz. Samples from `burst` up to n
  // stay zero, which leaves silence for an effect's tail to be heard in.
  for (size_t i = 0; i < burst && i < n; ++i) v[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
  return v;
}

// Writes two identity maps of six bytes, at 0 and at 6, then the channel count twice. All six
// entries are filled whatever n is; the counts say how many are in use.
void Channels(uint8_t* p, uint32_t n) {
  for (uint32_t c = 0; c < 6; ++c) {
    p[c] = static_cast<uint8_t>(c);
    p[6 + c] = static_cast<uint8_t>(c);
  }
  Put<uint16_t>(p, 0x0C, static_cast<uint16_t>(n));
  Put<uint16_t>(p, 0x0E, static_cast<uint16_t>(n));
}
void DelayBlock(uint8_t* p, uint32_t channels) {
  Channels(p, channels);
  Put<uint32_t>(p, 0x10, 50);
  Put<uint32_t>(p, 0x14, 30);
  // Q14 fixed point, where 0x4000 stands for 1.0. 48000 << 14 is 786432000, which still fits 32
  // bits. The values after it read 1.0, 0.75, 1.0, 1.0, 0.5 and 0.25.
  Put<uint32_t>(p, 0x18, 48000u << 14);
  Put<uint32_t>(p, 0x1C, 0x4000);
  Put<uint32_t>(p, 0x20, 0x3000);
  Put<uint32_t>(p, 0x24, 0x4000);
  Put<uint32_t>(p, 0x28, 0x4000);
  Put<uint32_t>(p, 0x2C, 0x2000);
  Put<uint32_t>(p, 0x30, 0x1000);
}
void ReverbBlock(uint8_t* p, uint32_t channels, int32_t decay_q14) {
  Channels(p, channels);
  Put<uint32_t>(p, 0x10, 48u << 14);
  Put<uint32_t>(p, 0x14, 1);
  Put<int32_t>(p, 0x18, 0x2000);
  Put<int32_t>(p, 0x1C, 10 << 14);
  Put<uint32_t>(p, 0x20, 1);
  Put<int32_t>(p, 0x24, 0x4000);
  // Seconds in Q14: 0x2000 is 0.5 s, 0x4000 is 1 s and 0x8000 is 2 s.
  Put<int32_t>(p, 0x28, decay_q14);
  Put<int32_t>(p, 0x2C, 0x4000);  // no damping
  Put<int32_t>(p, 0x30, 0x1000);
  Put<int32_t>(p, 0x34, 0x4000);
  Put<int32_t>(p, 0x38, 0x4000);
  Put<int32_t>(p, 0x3C, 0x4000);
}
void LimiterBlock(uint8_t* p, uint32_t channels) {
  Channels(p, channels);
  // Unlike the delay and reverb blocks, these are floats and not Q14. The bytes between the
  // channel counts and 0x24 stay as the builder left them.
  Put<float>(p, 0x24, 0.1f);
  Put<float>(p, 0x28, 0.01f);
  Put<float>(p, 0x2C, 1.0f);
  Put<float>(p, 0x30, 1.0f);
  Put<float>(p, 0x34, 1.0f);
  Put<int32_t>(p, 0x38, 4);
  Put<int32_t>(p, 0x3C, 8);
}

std::vector<uint32_t> Types(const audren::CommandList& list) {
  std::vector<uint32_t> t;
  for (const auto& c : list.commands) t.push_back(static_cast<uint32_t>(c->GetCommandType()));
  return t;
}
// Finds a command by its dynamic type and returns null if there is none. The pointer is into the
// list, so callers keep the list in a variable; Types copies plain numbers and can be given a
// temporary.
template <class C>
const C* First(const audren::CommandList& list) {
  for (const auto& c : list.commands) {
    if (auto* p = dynamic_cast<const C*>(c.get())) return p;
  }
  return nullptr;
}
size_t Count(const std::vector<uint32_t>& types, CommandType type) {
  return static_cast<size_t>(std::count(types.begin(), types.end(), static_cast<uint32_t>(type)));
}

TEST(EffectGeneration, EachKindGetsItsCommandAtItsRevisions) {
  struct Case {
    uint32_t revision;
    CommandType limiter;
  };
  // Revisions 8 and 9 lie on either side of the step at which the limiter changes version and the
  // compressor starts to be accepted.
  for (const Case c : {Case{8, CommandType::LimiterVersion1}, Case{9, CommandType::LimiterVersion2}}) {
    SCOPED_TRACE(testing::Message() << "revision " << c.revision);
    EffectSession e(c.revision, 5, 2, Tone(4800, 4800));
    DelayBlock(e.Effect(0, 3), 2);
    ReverbBlock(e.Effect(1, 4), 2, 0x4000);
    uint8_t* r3d = e.Effect(2, 5);
    Channels(r3d, 2);
    Put<uint32_t>(r3d, 0x14, 48000);
    LimiterBlock(e.Effect(3, 7), 2);
    uint8_t* comp = e.Effect(4, 9);
    Channels(comp, 2);
    Put<float>(comp, 0x18, 2.0f);
    e.Update();
    const auto types = Types(*e.List());
    EXPECT_EQ(Count(types, CommandType::Delay), 1u);
    EXPECT_EQ(Count(types, CommandType::Reverb), 1u);
    EXPECT_EQ(Count(types, CommandType::Reverb3d), 1u);
    EXPECT_EQ(Count(types, c.limiter), 1u);
    // The compressor takes only the records of revision 9 on.
    EXPECT_EQ(Count(types, CommandType::Compressor), c.revision >= 9 ? 1u : 0u);
  }
}

TEST(EffectGeneration, SixChannelOrderFlipsAtRevisionElevenInOppositeWays) {
  // The exchanged order swaps the pair 2, 3 with the pair 4, 5. Revision 10 uses it for the delay
  // and not for the reverb, revision 11 the other way round.
  const std::vector<uint16_t> plain = {0, 1, 2, 3, 4, 5}, exchanged = {0, 1, 4, 5, 2, 3};
  for (uint32_t revision : {10u, 11u}) {
    SCOPED_TRACE(testing::Message() << "revision " << revision);
    EffectSession e(revision, 2, 6, Tone(4800, 4800));
    DelayBlock(e.Effect(0, 3), 6);
    ReverbBlock(e.Effect(1, 4), 6, 0x4000);
    e.Update();
    const auto list = e.List();
    const auto* delay = First<audren::DelayCommand>(*list);
    const auto* reverb = First<audren::ReverbCommand>(*list);
    ASSERT_NE(delay, nullptr);
    ASSERT_NE(reverb, nullptr);
    EXPECT_EQ(delay->inputs, revision == 10 ? exchanged : plain);
    EXPECT_EQ(delay->outputs, revision == 10 ? exchanged : plain);
    EXPECT_EQ(reverb->inputs, revision == 10 ? plain : exchanged);
  }
}

TEST(EffectGeneration, AuxiliaryNeedsBothRingsMapped) {
  struct Case {
    const char* name;
    bool send_mapped, return_mapped;
    size_t commands;
  };
  const Case cases[] = {{"both", true, true, 2}, {"send unmapped", false, true, 0}, {"return unmapped", true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectSession e(11, 1, 2, Tone(4800, 4800));
    uint8_t* p = e.Effect(0, 2);
    p[0] = 0;
    p[1] = 1;
    p[0x18] = 0;
    p[0x19] = 1;
    Put<uint32_t>(p, 0x30, 2);
    // The ring's length counts the samples of all channels: 960 is two frames of two channels at
    // 240 samples.
    Put<uint32_t>(p, 0x38, 960);
    const uint64_t outside = 0x10;  // in no pool
    Put<uint64_t>(p, 0x40, c.send_mapped ? e.WorkBuffer(0) : outside);
    // The return ring starts 0x2000 bytes in, clear of the send ring, whose 128-byte header and
    // 960 four-byte samples end at 3968.
    Put<uint64_t>(p, 0x50, c.return_mapped ? e.WorkBuffer(0) + 0x2000 : outside);
    // An unmapped ring does not make the update fail. It shows up later, when the list comes out
    // with no auxiliary command for either channel.
    ASSERT_EQ(e.s.Update(), 0u);
    EXPECT_EQ(Count(Types(*e.List()), CommandType::Aux), c.commands);
  }
}

// Mean square over [from, to), so windows of different length compare directly. The range must be
// non-empty and lie inside v.
double Energy(const std::vector<float>& v, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double{v[i]} * v[i];
  return e / static_cast<double>(to - from);
}

TEST(EffectGeneration, RingChannelsLieOneAfterAnotherAndOnlyTheLastMovesTheHeader) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t channels;
  };
  const Case cases[] = {{"auxiliary", 2, 2}, {"capture", 8, 2}, {"capture of no channels", 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectSession e(11, 1, 2, Tone(4800, 4800));
    uint8_t* p = e.Effect(0, c.type);
    p[1] = 1;
    p[0x19] = 1;
    Put<uint32_t>(p, 0x30, c.channels);
    Put<uint32_t>(p, 0x38, 960);
    Put<uint64_t>(p, 0x40, e.WorkBuffer(0));
    Put<uint64_t>(p, 0x50, e.WorkBuffer(0) + 0x2000);
    ASSERT_EQ(e.s.Update(), 0u);
    const auto list = e.List();
    std::vector<std::pair<uint32_t, uint32_t>> placed;  // (write offset, update count)
    for (const auto& command : list->commands) {
      if (auto* a = dynamic_cast<const audren::AuxiliaryBufferCommand*>(command.get())) {
        placed.emplace_back(a->write_offset, a->update_count);
        // The sample data begins 128 bytes into each ring, after its header.
        EXPECT_EQ(a->send_ring, e.WorkBuffer(0) + 128);
        EXPECT_EQ(a->return_ring, e.WorkBuffer(0) + 0x2000 + 128);
      }
      if (auto* k = dynamic_cast<const audren::CaptureBufferCommand*>(command.get())) {
        placed.emplace_back(k->write_offset, k->update_count);
        EXPECT_EQ(k->renderer_info, e.WorkBuffer(0) + 128);
      }
    }
    // Channel 0 writes at offset 0 with update count 0, and channel 1 at 240 with count 480, both
    // channels' samples together. A count on the first command would move the header before the
    // second channel was placed.
    const std::vector<std::pair<uint32_t, uint32_t>> want =
        c.channels == 0 ? std::vector<std::pair<uint32_t, uint32_t>>{} : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {kS, 2 * kS}};
    EXPECT_EQ(placed, want);
  }
}

TEST(EffectStatePlacement, GameBytesInTheWorkBuffersChangeNoOutput) {
  std::vector<std::vector<float>> quiet, scribbled;
  // A fixed seed, so a failing run can be repeated with the same bytes.
  std::mt19937 rng(3);
  for (bool scribble : {false, true}) {
    EffectSession e(11, 3, 2, Tone(24000, 24000));
    DelayBlock(e.Effect(0, 3), 2);
    ReverbBlock(e.Effect(1, 4), 2, 0x8000);
    LimiterBlock(e.Effect(2, 7), 2);
    e.Update();
    e.b.NotNew();
    auto& out = scribble ? scribbled : quiet;
    for (int frame = 0; frame < 40; ++frame) {
      const auto f = e.Frame(2);
      for (const auto& channel : f) out.push_back(channel);
      if (scribble) {
        auto* bytes = reinterpret_cast<uint8_t*>(e.WorkBuffer(0));
        // Covers all three work buffers after every frame. A state kept in any of them would make
        // the next frame differ from the quiet run.
        for (uint64_t i = 0; i < 3 * EffectSession::kWorkBytes; ++i) bytes[i] = static_cast<uint8_t>(rng());
      }
      // Updates after frames 9, 19, 29 and 39 also meet scribbled buffers in the second run.
      if (frame % 10 == 9) e.Update();
    }
  }
  ASSERT_EQ(quiet.size(), scribbled.size());
  // Two buffers are stored per frame, so index 70 is the left buffer of frame 35. This rules out a
  // pass in which both runs were silent.
  ASSERT_GT(Energy(quiet[70], 0, kS), 1.0);
  for (size_t i = 0; i < quiet.size(); ++i) ASSERT_EQ(quiet[i], scribbled[i]) << "buffer " << i;
}

TEST(EffectStatePlacement, TooSmallAWorkBufferPassesTheInputThrough) {
  EffectSession e(11, 1, 2, Tone(24000, 24000));
  uint8_t* p = e.Effect(0, 3);
  DelayBlock(p, 2);
  // Must follow Effect, which writes the full size. 50 ms at 48000 Hz is 2400 samples, times 2
  // channels times 4 bytes is 19200 bytes, far above 1024.
  Put<uint64_t>(p - 0x20, 0x10, 1024);  // a 50 ms stereo line needs about 19 KiB
  e.Update();
  const auto f = e.Frame(2);
  // Not all 240 samples may be zero, or the comparison with the dry session would prove nothing.
  ASSERT_NE(std::count(f[0].begin(), f[0].end(), 0.0f), static_cast<long>(kS));
  EffectSession dry(11, 0, 2, Tone(24000, 24000));
  dry.Update();
  EXPECT_EQ(f, dry.Frame(2));
}

TEST(EffectStatePlacement, ResetToAnotherKindFreesTheOldState) {
  // The count is shared by the whole process, so the checks are relative to what was alive at the
  // start.
  const int64_t base = audren::EffectState::LiveCount();
  {
    EffectSession e(11, 1, 2, Tone(24000, 24000));
    DelayBlock(e.Effect(0, 3), 2);
    e.Update();
    e.Frame(2);
    EXPECT_EQ(audren::EffectState::LiveCount(), base + 1);
    ReverbBlock(e.Effect(0, 4), 2, 0x4000);
    e.Update();
    // The update that changes the slot's kind releases the delay state at once; the reverb state
    // appears when the next frame is run.
    EXPECT_EQ(audren::EffectState::LiveCount(), base);
    e.Frame(2);
    EXPECT_EQ(audren::EffectState::LiveCount(), base + 1);
  }
  EXPECT_EQ(audren::EffectState::LiveCount(), base);
}

TEST(EffectEndToEnd, ReverbTailDecaysAtItsDecayTimeThroughALimiter) {
  // A 0.1 s burst, then silence: after the early part the tail's energy
  // falls by 60 dB per decay time (0.5 s here).
  EffectSession e(11, 2, 2, Tone(48000, 4800));
  ReverbBlock(e.Effect(0, 4), 2, 0x2000);
  LimiterBlock(e.Effect(1, 7), 2);
  e.Update();
  e.b.NotNew();
  std::vector<float> left;
  // 200 frames of 240 samples play exactly the 48000 samples of input.
  for (int frame = 0; frame < 200; ++frame) {
    const auto f = e.Frame(2);
    left.insert(left.end(), f[0].begin(), f[0].end());
  }
  for (float v : left) ASSERT_TRUE(std::isfinite(v));
  const size_t t0 = 4800 + 9600;  // 0.2 s after the burst
  const double a = Energy(left, t0, t0 + 4800), b = Energy(left, t0 + 9600, t0 + 14400);
  ASSERT_GT(a, 0.0);
  const double drop_db = 10 * std::log10(a / b);
  // The two windows start 9600 samples, or 0.2 s, apart, so at 60 dB per 0.5 s the expected drop
  // is 24 dB, give or take 6.
  EXPECT_NEAR(drop_db, 60.0 * 0.2 / 0.5, 6.0) << "tail energy " << a << " then " << b;
}

TEST(EffectEndToEnd, AuxiliaryRingCopiedBackReturnsTheInputFramesLater) {
  // A game that copies its send ring into its return ring after every
  // frame hears its input unchanged once the ring comes round: with a ring
  // of three frames of two channels, three frames later.
  const std::vector<int16_t> samples = Tone(48000, 48000);
  EffectSession e(11, 1, 2, samples);
  uint8_t* p = e.Effect(0, 2);
  p[0] = 0;
  p[1] = 1;
  p[0x18] = 0;
  p[0x19] = 1;
  const uint32_t count_max = 3 * 2 * kS;
  Put<uint32_t>(p, 0x30, 2);
  Put<uint32_t>(p, 0x38, count_max);
  const uint64_t send = e.WorkBuffer(0), ret = e.WorkBuffer(0) + 0x4000;
  Put<uint64_t>(p, 0x40, send);
  Put<uint64_t>(p, 0x50, ret);
  e.Update();
  e.b.NotNew();
  for (int frame = 0; frame < 12; ++frame) {
    const auto f = e.Frame(2);
    // Runs after the frame, once its samples are in the send ring. The copy starts past the
    // 128-byte headers, so each ring keeps its own positions.
    std::memcpy(reinterpret_cast<void*>(ret + 128), reinterpret_cast<const void*>(send + 128), count_max * 4);
    // In frames 0 to 2 the return ring's slot has not yet been filled by a copy. Frame 3 comes
    // back to slot 0 and hears samples 0 to 239.
    if (frame < 3) continue;
    for (uint32_t k = 0; k < kS; ++k) {
      const float x = samples[static_cast<size_t>(frame - 3) * kS + k];
      ASSERT_EQ(f[0][k], x) << "frame " << frame << " sample " << k;
      // The halved voice is rounded to a whole number on its way, with ties to even by default: 3
      // gives 1.5 and is heard as 2, 1 gives 0.5 and is heard as 0.
      ASSERT_EQ(f[1][k], std::nearbyint(x * 0.5f)) << "frame " << frame << " sample " << k;
    }
  }
}

}  // namespace
