// The update format end to end: section sizes and revision gates, memory
// pools and mapping, the error list, voices and wave buffers, and the work
// buffer's size rule and initialisation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "services/audren/update_fixture.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::GuestPages;
using zolt::test::RendererConfig;
using zolt::test::Session;
using zolt::test::UpdateBuilder;
constexpr uint32_t kMalformed = audren::result::kInvalidUpdateInfo;
// Appears as an error_code in the output's error list; Update itself still returns 0 when an
// address can't be mapped.
constexpr uint32_t kBadAddress = audren::result::kInvalidAddressInfo;

// Runs `run` at once and returns what it wrote. GoogleTest allows one stderr capture at a time, so
// calls must not be nested.
std::string Stderr(const std::function<void()>& run) {
  testing::internal::CaptureStderr();
  run();
  return testing::internal::GetCapturedStderr();
}

// ---- work buffer ----

TEST(WorkBuffer, SizeRuleMatchesTheConsoleForTwoConfigurations) {
  audren::AudioRendererConfiguration a = RendererConfig(11, 96, 0, 0, 1);
  // The sizes are literals on purpose. Session allocates whatever GetWorkBufferSize returns, so a
  // change in the rule would go unnoticed by the tests built on it.
  EXPECT_EQ(audren::AudioRenderSystem::GetWorkBufferSize(a), 0x2E000u);
  audren::AudioRendererConfiguration b = RendererConfig(13, 96, 4, 4, 2, 4, 16, 1);
  EXPECT_EQ(audren::AudioRenderSystem::GetWorkBufferSize(b), 0x58000u);
}

TEST(WorkBuffer, InitializeChecksRevisionSizeAndCounts) {
  const audren::AudioRendererConfiguration c = RendererConfig(13, 96, 4, 4, 2, 4, 16, 1);
  const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(c);
  struct Case {
    const char* name;
    audren::AudioRendererConfiguration config;
    uint64_t size;
    uint32_t result;
  };
  audren::AudioRendererConfiguration rev16 = c;
  rev16.revision = audren::RevisionValue(16);
  audren::AudioRendererConfiguration no_voices = c;
  no_voices.voice_count = 0;
  audren::AudioRendererConfiguration no_samples = c;
  no_samples.sample_count = 0;
  audren::AudioRendererConfiguration no_sinks = c;
  // Both counts have to be zero for this case; a session with a sink but no sub mixes still has a
  // valid size above.
  no_sinks.sink_count = 0;
  no_sinks.sub_mix_count = 0;
  // The last four cases offer four times the needed size, so their result comes from the revision
  // or the zero count and not from a short buffer.
  const Case cases[] = {
      {"exact size", c, size, 0},
      {"one byte less", c, size - 1, audren::result::kWorkBufferTooSmall},
      {"revision 16", rev16, size * 4, audren::result::kRevisionNotSupported},
      {"no voices", no_voices, size * 4, audren::result::kWorkBufferTooSmall},
      {"no samples", no_samples, size * 4, audren::result::kWorkBufferTooSmall},
      {"no upsamplers", no_sinks, size * 4, audren::result::kWorkBufferTooSmall},
  };
  for (const Case& k : cases) {
    // A fresh system per case, so that one Initialize can't influence the next.
    audren::AudioRenderSystem sys;
    EXPECT_EQ(sys.Initialize(k.config, 1, std::vector<uint8_t>(k.size), 0, k.size, 0, 0), k.result) << k.name;
  }
}

TEST(WorkBuffer, InitialStateFollowsTheRevision) {
  for (uint32_t rev : {1u, 2u, 8u, 9u}) {
    Session s(RendererConfig(rev, 2, 1, 3, 1, 2, 4, 0));
    EXPECT_EQ(s.sys.Splitters().UsingSplitter(), rev >= 2) << rev;
    EXPECT_EQ(s.sys.Mixes().HasNodes(), rev >= 2) << rev;
    // One result state per effect, from revision 9 on, the same revision at which an effect's
    // output record grows from 16 to 144 bytes.
    EXPECT_EQ(s.sys.UpdateResultStates().size(), rev >= 9 ? 3u : 0u) << rev;
    EXPECT_EQ(s.sys.DspResultStates().size(), rev >= 9 ? 3u : 0u) << rev;
    EXPECT_EQ(s.sys.RenderingTimeLimit(), 100u);
    EXPECT_EQ(s.sys.VoiceDropParameter(), 1.0f);
    EXPECT_FALSE(s.sys.Active());
    // Three effects plus four wave buffers for each of two voices make 11 pools, the same rule
    // that sizes the builder's pool section.
    EXPECT_EQ(s.sys.Pools().size(), 3u + 4 * 2);
    const audren::VoiceInfo& v = s.sys.Voices()[0];
    // The value for "no mix", also used as a mix destination.
    EXPECT_EQ(v.mix_id, 0x7FFFFFFFu);
    EXPECT_EQ(v.priority, 255u);
    EXPECT_EQ(v.splitter_id, -1);
    EXPECT_EQ(v.play_state, audren::VoiceInfo::Stopped);
    // A slot starts as sent, so a voice that was never given a buffer has nothing waiting to be
    // played.
    EXPECT_TRUE(v.wavebuffers[3].sent_to_dsp);
  }
  // The revision alone doesn't turn splitters on: with both splitter counts zero they stay off
  // even at revision 2.
  Session s(RendererConfig(2, 2, 1, 1, 1, 0, 0, 0));
  EXPECT_FALSE(s.sys.Splitters().UsingSplitter());
}

// ---- sections and gates ----

TEST(Update, ValidUpdatesSucceedAtEveryRevisionWithTheirGatedSections) {
  for (uint32_t rev = 0; rev <= 15; ++rev) {
    Session s(RendererConfig(rev, 2, 2, 2, 1, 2, 4));
    UpdateBuilder& b = s.builder;
    if (rev >= 2) {
      // Replaces the empty header the builder wrote at construction; the two records that follow
      // must match its counts of one and one.
      b.SplitterHeader(1, 1);
      b.SplitterInfo(0, {0});
      b.SplitterDestination(0, 0);
    }
    b.Mix(0, 2, 0x7FFFFFFF);
    b.Mix(1, 2, 0);
    const std::vector<uint8_t> input = b.Build();
    ASSERT_EQ(s.Update(input), 0u) << "revision " << rev;
    EXPECT_EQ(s.Out<uint32_t>(0x00), audren::RevisionValue(rev));
    EXPECT_EQ(s.Out<uint32_t>(0x04), 176u);
    EXPECT_EQ(s.Out<uint32_t>(0x0C), 2u * 16);
    EXPECT_EQ(s.Out<uint32_t>(0x14), 2u * (rev >= 9 ? 144 : 16));
    EXPECT_EQ(s.Out<uint32_t>(0x28), rev >= 5 ? 16u : 0u) << "renderer info from revision 5";
    // Compares the total reported by the renderer with OutputSize(), so the formula the other
    // tests use to size their output is checked at each revision.
    EXPECT_EQ(s.Out<uint32_t>(0x3C), b.OutputSize());
    if (rev >= 2) {
      // Shows that the splitter section was really read and not merely skipped by its size.
      EXPECT_EQ(s.sys.Splitters().Info(0)->destination_count, 1u);
    }
  }
}

uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}
void Set32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

TEST(Update, SectionAndRevisionFaultsAnswerMalformedAndLeaveOnlyTheHeader) {
  struct Case {
    const char* name;
    size_t field;
    int64_t delta;  // added to the field
  };
  // Each case changes one field of an otherwise valid input. Offset 64 is the revision word inside
  // the behaviour section, while the header's own word at 0 stays at revision 11.
  const Case cases[] = {
      {"behaviour size", 0x04, 16},   {"pool size", 0x08, 32},     {"voice size", 0x0C, -1},
      {"channel size", 0x10, 0x70},   {"effect size", 0x14, 1},    {"mix size", 0x18, 0x930},
      {"sink size", 0x1C, 4},         {"performance size", 0x20, 16},
      {"revision 16", 64, static_cast<int64_t>(audren::RevisionValue(16)) - audren::RevisionValue(11)},
      {"another revision", 64, -static_cast<int64_t>(0x1000000)},
  };
  for (const Case& k : cases) {
    Session s(RendererConfig(11));
    std::vector<uint8_t> in = s.builder.Build();
    // The sum is formed in 64 bits and then cut to 32, so negative deltas work: a voice size of
    // 0x5C0 with -1 becomes 0x5BF.
    Set32(in, k.field, static_cast<uint32_t>(Get32(in, k.field) + k.delta));
    EXPECT_EQ(s.Update(in), kMalformed) << k.name;
    // The output was filled with 0xCD beforehand, so finding the revision here proves that the
    // header was written although the update failed.
    EXPECT_EQ(s.Out<uint32_t>(0), audren::RevisionValue(11)) << k.name;
  }
  Session s(RendererConfig(11));
  std::vector<uint8_t> in = s.builder.Build();
  in.resize(in.size() + 16, 0);
  // The total is corrected to match the longer buffer. The only fault left is that the sections
  // add up to 16 bytes less, which the message has to report.
  Set32(in, 0x3C, static_cast<uint32_t>(in.size()));
  std::string err = Stderr([&] { EXPECT_EQ(s.Update(in), kMalformed); });
  EXPECT_NE(err.find("Consumed input size mismatch (got " + std::to_string(in.size() - 16) + " expected " +
                     std::to_string(in.size()) + ")"),
            std::string::npos)
      << err;
}

TEST(Update, ShortBuffersAnswerMalformedWithoutReadingOrWritingPastThem) {
  Session s(RendererConfig(11));
  s.builder.Voice(0, 2, 32000);
  const std::vector<uint8_t> full = s.builder.Build();
  // 63 is one byte short of the header, 70 ends inside the behaviour section at 64 to 79, and 100
  // ends inside the pools.
  for (size_t cut : {size_t{0}, size_t{63}, size_t{70}, size_t{100}, full.size() / 2, full.size() - 1}) {
    std::vector<uint8_t> in(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(s.Update(in), kMalformed) << cut;
  }
  // 64 has room for the header alone, and the last value misses a complete output by a single
  // byte.
  for (size_t room : {size_t{0}, size_t{63}, size_t{64}, size_t{100}, s.builder.OutputSize() - 1}) {
    std::vector<uint8_t> out(room);
    EXPECT_EQ(s.sys.Update(out, s.performance, full), kMalformed) << room;
  }
}

// ---- memory pools ----

TEST(Pools, AttachAndDetachRequests) {
  const uint64_t guest = GuestPages(0x4000);
  struct Case {
    const char* name;
    uint64_t address, size;
    uint32_t result;
  };
  const Case cases[] = {
      {"attach", guest, 0x4000, 0},
      {"unaligned address", guest + 8, 0x1000, kMalformed},
      {"unaligned size", guest, 0x1008, kMalformed},
      {"zero address", 0, 0x1000, kMalformed},
      {"zero size", guest, 0, kMalformed},
      {"outside guest memory", 0x7FFF00000000, 0x1000, kMalformed},
  };
  for (const Case& k : cases) {
    Session s(RendererConfig(11));
    s.builder.Pool(0, k.address, k.size, 4);
    EXPECT_EQ(s.Update(), k.result) << k.name;
    if (k.result == 0) {
      // 5 is the answer to a completed attach, as opposed to 4, the request.
      EXPECT_EQ(s.Out<uint32_t>(s.PoolsOut()), 5u);
      EXPECT_EQ(s.sys.Pools()[0].dsp_address, guest);
    }
  }

  Session s(RendererConfig(11));
  s.builder.Pool(0, guest, 0x4000, 4);
  ASSERT_EQ(s.Update(), 0u);
  // A detach has to name the range exactly as attached. The refusal leaves the pool attached,
  // which the later detach relies on.
  s.builder.Pool(0, guest, 0x2000, 2);
  EXPECT_EQ(s.Update(), kMalformed) << "detach with another size";
  // Set by hand to stand for a frame that is reading through the pool.
  s.sys.Pools()[0].in_use = true;
  s.builder.Pool(0, guest, 0x4000, 2);
  // A busy pool is not an error for the update: it returns 0, logs the failed unmap, reports state
  // 0 and keeps the mapping so that the request can be repeated.
  const std::string err = Stderr([&] { EXPECT_EQ(s.Update(), 0u); });
  EXPECT_NE(err.find("Unmap of memory pool (address: 0x" + [&] {
              char b[32];
              std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(guest));
              return std::string(b);
            }() + ", size 0x4000) failed!"),
            std::string::npos)
      << err;
  EXPECT_EQ(s.Out<uint32_t>(s.PoolsOut()), 0u);
  EXPECT_EQ(s.sys.Pools()[0].size, 0x4000u);
  s.sys.EndFrameForUpdate();  // a frame that read nothing through it
  // The same input again: with the pool no longer in use the detach completes, answering 3 and
  // clearing the size.
  EXPECT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.Out<uint32_t>(s.PoolsOut()), 3u);
  EXPECT_EQ(s.sys.Pools()[0].size, 0u);
}

TEST(Pools, TranslationAnswersZeroOnceThePoolRangeIsGone) {
  const uint64_t hp = zolt::test::host_page();
  // Two host pages, so that one can be taken away while the pool's range is only partly gone.
  const uint64_t guest = GuestPages(2 * hp);
  Session s(RendererConfig(11));
  s.builder.Pool(0, guest, 2 * hp, 4);
  s.builder.Voice(0, 2, 32000);
  s.builder.WaveBuffer(0, 0, guest + 0x100, 200, 0, 100);
  ASSERT_EQ(s.Update(), 0u);
  const audren::AddressInfo& info = s.sys.Voices()[0].wavebuffers[0].buffer;
  // The second argument is the frame number. The first translation in a frame checks the range,
  // and later ones in that frame reuse the answer.
  EXPECT_EQ(audren::PoolMapper::Translate(info, 1), guest + 0x100);
  EXPECT_TRUE(s.sys.Pools()[0].in_use);
  // This removes the page that holds the wave buffer at guest + 0x100.
  ASSERT_TRUE(zolt::mem::decommit(guest, hp));
  EXPECT_EQ(audren::PoolMapper::Translate(info, 1), guest + 0x100) << "checked once per frame";
  // A new frame number forces a new check, which now finds the range gone.
  EXPECT_EQ(audren::PoolMapper::Translate(info, 2), 0u);
}

TEST(Pools, UnmappedWaveBuffersAreReportedAndForcedMappingTakesOnlyGuestMemory) {
  const uint64_t guest = GuestPages(0x1000);
  for (bool forced : {false, true}) {
    Session s(RendererConfig(11));
    s.builder.flags = forced ? 1 : 0;
    s.builder.Voice(0, 2, 32000);
    s.builder.WaveBuffer(0, 0, guest, 200, 0, 100);
    // Lies outside guest memory, so it must fail with forced mapping too, unlike the buffer in
    // slot 0.
    s.builder.WaveBuffer(0, 1, 0x7FFF00000000, 200, 0, 100);
    ASSERT_EQ(s.Update(), 0u);
    // Without forced mapping the failure marks the voice, so its empty slots are applied too.
    ASSERT_EQ(s.ErrorCount(), forced ? 2u : 4u);
    EXPECT_EQ(s.Error(0).error_code, kBadAddress);
    EXPECT_EQ(s.Error(0).address, guest);
    EXPECT_EQ(s.Error(1).address, 0x7FFF00000000u);
    const audren::VoiceInfo& v = s.sys.Voices()[0];
    EXPECT_EQ(audren::PoolMapper::Translate(v.wavebuffers[0].buffer, 0), forced ? guest : 0u);
    EXPECT_EQ(audren::PoolMapper::Translate(v.wavebuffers[1].buffer, 0), 0u) << "never outside guest memory";
    EXPECT_EQ(v.buffer_unmapped, !forced);
  }
}

TEST(Pools, ElevenFailuresLeaveTenRecords) {
  Session s(RendererConfig(11, 4));
  for (uint32_t i = 0; i < 3; ++i) {
    s.builder.Voice(i, 2, 32000, 1, i);
    // Twelve buffers without a pool, at 0x1000, 0x2000 and so on up to 0xC000, more than the error
    // list can hold.
    for (uint32_t j = 0; j < 4; ++j) s.builder.WaveBuffer(i, j, 0x1000 * (4 * i + j + 1), 200, 0, 100);
  }
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.ErrorCount(), 10u);
  // The first ten failures are kept and later ones dropped. The tenth is voice 2, slot 1: 0x1000 *
  // (4 * 2 + 1 + 1) = 0xA000.
  EXPECT_EQ(s.Error(9).address, 0x1000u * 10);
}

// ---- voices ----

TEST(Voices, PlayStateTable) {
  struct Case {
    uint8_t first, second;
    uint32_t state;
  };
  // Columns are the play byte of the first update, that of the second, and the resulting state.
  // The earlier byte matters: 1 after 1 stays at 1, but 1 after 0 or 2 gives 2, a state of its
  // own.
  const Case cases[] = {{1, 1, 1}, {0, 1, 2}, {2, 1, 2}, {1, 0, 0}, {1, 2, 3}, {0, 0, 0}};
  for (const Case& k : cases) {
    Session s(RendererConfig(11));
    s.builder.Voice(0, 2, 32000, 1, 0, true, k.first);
    ASSERT_EQ(s.Update(), 0u);
    // The second update must not present the voice as new, since the table is about moving on from
    // the state the first one left.
    s.builder.NotNew();
    s.builder.voices[0x0A] = k.second;
    ASSERT_EQ(s.Update(), 0u);
    EXPECT_EQ(s.sys.Voices()[0].play_state, k.state) << int(k.first) << "->" << int(k.second);
  }
}

TEST(Voices, WaveBufferOffsetsAreCheckedPerFormat) {
  const uint64_t guest = GuestPages(0x1000);
  struct Case {
    uint8_t format;
    uint64_t size;
    int32_t end;
    bool accepted;
  };
  // Format 2 takes two bytes per sample, so 50 samples fill 100 bytes; format 5 takes four. Format
  // 6 packs 14 samples into 8 bytes: 28 samples need 16, and 15 need 8 plus 2 for the started
  // block. In the last case the end offset is negative, and doubling it in 32 bits would wrap to 0
  // and seem to fit.
  const Case cases[] = {
      {2, 100, 50, true},  {2, 100, 51, false}, {5, 100, 25, true},  {5, 100, 26, false},
      {6, 10, 15, true},   {6, 9, 15, false},   {6, 16, 28, true},   {6, 15, 28, false},
      {2, 0xFFFFFFFF, static_cast<int32_t>(0x80000000), false},
  };
  for (const Case& k : cases) {
    Session s(RendererConfig(11));
    s.builder.Pool(0, guest, 0x1000, 4);
    s.builder.Voice(0, k.format, 32000);
    s.builder.WaveBuffer(0, 0, guest, k.size, 0, k.end);
    ASSERT_EQ(s.Update(), 0u);
    EXPECT_EQ(s.ErrorCount(), k.accepted ? 0u : 1u) << int(k.format) << " " << k.end;
    // A refused buffer ends up marked as sent, so it isn't left waiting to be played; an accepted
    // one is still pending.
    EXPECT_EQ(s.sys.Voices()[0].wavebuffers[0].sent_to_dsp, !k.accepted);
  }
}

TEST(Voices, AlreadySentBuffersAreIgnoredUntilAMappingFails) {
  const uint64_t guest = GuestPages(0x1000);
  Session s(RendererConfig(11));
  s.builder.Pool(0, guest, 0x1000, 4);
  s.builder.Voice(0, 2, 32000);
  s.builder.WaveBuffer(0, 0, guest, 200, 0, 100);
  ASSERT_EQ(s.Update(), 0u);
  s.builder.NotNew();
  // Changes the end to 60 but says the buffer was already sent, so the stored end stays at 100.
  s.builder.WaveBuffer(0, 0, guest, 200, 0, 60, true);
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.sys.Voices()[0].wavebuffers[0].end_offset, 100);
  s.builder.WaveBuffer(0, 1, 0x5000, 200, 0, 100);  // no pool: the voice is marked unmapped
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_TRUE(s.sys.Voices()[0].buffer_unmapped);
  // Slot 1 now has a pool behind it. Because the voice is still marked unmapped, this update
  // applies all slots despite their sent flags, and slot 0 finally takes its end of 60.
  s.builder.WaveBuffer(0, 1, guest, 200, 0, 100, true);
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.sys.Voices()[0].wavebuffers[0].end_offset, 60) << "re-applied after the failed mapping";
}

TEST(Voices, NewVoiceStatusStaysZeroUntilAListIsGenerated) {
  Session s(RendererConfig(11));
  s.builder.Voice(0, 2, 32000);
  // The two copies get different values to show which one is reported: 77 must not appear at all,
  // and 480 only after the frame has ended.
  s.sys.UpdateVoiceStates()[0].played_sample_count = 77;
  s.sys.DspVoiceStates()[0].played_sample_count = 480;
  s.sys.DspVoiceStates()[0].consumed = 2;
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.Out<uint64_t>(s.VoicesOut()), 0u);
  s.builder.NotNew();
  ASSERT_EQ(s.Update(), 0u);
  // Still zero although the voice is no longer new, because the DSP's copy isn't taken over until
  // a frame ends.
  EXPECT_EQ(s.Out<uint64_t>(s.VoicesOut()), 0u);
  s.sys.EndFrameForUpdate();
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.Out<uint64_t>(s.VoicesOut()), 480u);
  EXPECT_EQ(s.Out<uint32_t>(s.VoicesOut() + 8), 2u);
  // Clears the in-use byte of voice 0.
  s.builder.voices[0x09] = 0;
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.Out<uint64_t>(s.VoicesOut()), 0u) << "a voice not in use reports zero";
  EXPECT_FALSE(s.sys.Voices()[0].in_use);
}

TEST(Voices, ValuesTheMixingSideCannotServeAnswerMalformed) {
  struct Case {
    const char* name;
    size_t offset;  // version 1 offset
    uint32_t value;
    int width;
  };
  // The accepted ranges end just before these values: one to six channels, matching the six id
  // slots, and resource ids 0 to 3 in a session of four voices.
  const Case cases[] = {
      {"play state 3", 0x0A, 3, 1},      {"sample format 1", 0x0B, 1, 1},     {"sample format 7", 0x0B, 7, 1},
      {"quality 3", 0x15E, 3, 1},        {"0 channels", 0x18, 0, 4},          {"7 channels", 0x18, 7, 4},
      {"resource id 4", 0x140, 4, 4},    {"resource id -1", 0x140, 0xFFFFFFFF, 4},
  };
  // Revision 15 repeats the cases with the later fields moved, so 0x140 and 0x15E must go through
  // VoiceAt.
  for (uint32_t rev : {11u, 15u}) {
    for (const Case& k : cases) {
      Session s(RendererConfig(rev));
      s.builder.Voice(0, 2, 32000);
      const size_t at = s.builder.VoiceAt(0, k.offset);
      // A single byte is stored alone, since a four-byte write at 0x0A would also overwrite the
      // format next to it.
      if (k.width == 1) s.builder.voices[at] = static_cast<uint8_t>(k.value);
      else UpdateBuilder::Put<uint32_t>(s.builder.voices, at, k.value);
      EXPECT_EQ(s.Update(), kMalformed) << k.name << " rev " << rev;
    }
  }
}

TEST(Voices, RevisionGatesOfTheRecord) {
  // 4 and 5 sit on either side of the gate for flags and flush count, and 1 lies below the one for
  // splitters.
  for (uint32_t rev : {1u, 4u, 5u, 15u}) {
    Session s(RendererConfig(rev));
    s.builder.Voice(0, 6, 32000);
    // The session has no splitters, yet the update succeeds: the id is stored as sent from
    // revision 2 on, and earlier revisions keep -1.
    UpdateBuilder::Put<int32_t>(s.builder.voices, s.builder.VoiceAt(0, 0x5C), 3);
    UpdateBuilder::Put<uint16_t>(s.builder.voices, s.builder.VoiceAt(0, 0x15C), 0x55);
    s.builder.voices[s.builder.VoiceAt(0, 0x159)] = 2;
    ASSERT_EQ(s.Update(), 0u) << rev;
    const audren::VoiceInfo& v = s.sys.Voices()[0];
    EXPECT_EQ(v.splitter_id, rev >= 2 ? 3 : -1) << rev;
    EXPECT_EQ(v.flags, rev >= 5 ? 0x55 : 0) << rev;
    EXPECT_EQ(v.flush_buffer_count, rev >= 5 ? 2 : 0) << rev;
  }
}

}  // namespace
