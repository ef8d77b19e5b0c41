// The command list's buffer addressing, the clear and performance commands,
// and the command buffer's append protocol.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/clock.h"
#include "services/audren/Dsp/data_source_command.h"
#include "services/audren/Dsp/list_command.h"
#include "services/audren/Dsp/mix_command.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/Server/performance_manager.h"
#include "services/audren/dsp_test_util.h"

namespace {

namespace audren = zolt::audren;
using audren::CommandType;
using zolt::test::ListFixture;

// Clock reading returned by fake_now, in nanoseconds: a reading 250'999 past the start counts as
// 250 us. It is a global because the clock hook takes a plain function pointer, which cannot carry
// state. SetUp does not reset it, so a test sets it before it processes a command.
uint64_t g_now = 0;
uint64_t fake_now() { return g_now; }

class ClockedTest : public ::testing::Test {
 protected:
  // The fake has to be in place before a command reads the time; TearDown passes nullptr so that
  // fake_now is not left behind as the clock.
  void SetUp() override { zolt::audio::detail::set_clock(&fake_now); }
  void TearDown() override { zolt::audio::detail::set_clock(nullptr); }
};

TEST(CommandList, AddressesBuffersBySampleCountAndRefusesIndicesBeyondTheList) {
  ListFixture f(240, 30);
  EXPECT_EQ(f.list.GetBuffer(0), f.storage.data());
  // The last of the 30 buffers starts at float 29 * 240 = 6960. Index 30 is the first one outside
  // and yields null instead of a pointer just past the area.
  EXPECT_EQ(f.list.GetBuffer(29), f.storage.data() + 29 * 240);
  EXPECT_EQ(f.list.GetBuffer(30), nullptr);
  EXPECT_EQ(f.list.GetBuffer(0xFFFF), nullptr);
  EXPECT_GE(f.list.commands.capacity(), 256u);
  EXPECT_EQ(f.list.processing_buffer_size, 240u * 30);

  // A buffer count that promises more than the area holds reaches no further.
  std::vector<float> small(240 * 2);
  // The count says 6 buffers, but 480 floats at 240 samples hold two. Index 1 covers floats 240 to
  // 479 and is valid; index 2 would start at 480, so the size of the area decides and not the
  // count.
  audren::CommandList short_list(240, 48000, small.data(), small.size(), 6);
  EXPECT_NE(short_list.GetBuffer(1), nullptr);
  EXPECT_EQ(short_list.GetBuffer(2), nullptr);
}

TEST(CommandList, ClearZeroesTheWholeAreaAndOnlyEnabledCommandsRun) {
  ListFixture f(160, 8, 32000);
  // A nonzero fill makes a sample that the clear missed show up in the final loop.
  std::fill(f.storage.begin(), f.storage.end(), 7.0f);
  auto clear = std::make_unique<audren::ClearMixBufferCommand>();
  auto volume = std::make_unique<audren::VolumeCommand>();
  volume->enabled = false;  // would otherwise scale buffer 0 after the clear
  volume->volume = 2.0f;
  // The list takes ownership of the commands, so the local pointers are empty from here on and any
  // setting has to be made before the move.
  f.list.commands.push_back(std::move(clear));
  f.list.commands.push_back(std::move(volume));
  f.list.ProcessCommands();
  for (float v : f.storage) ASSERT_EQ(v, 0.0f);
}

TEST_F(ClockedTest, PerformanceStampsStartAndEndInMicrosecondsSinceTheListStarted) {
  ListFixture f(240, 6);
  std::array<uint32_t, 8> words{};
  // The entry gives a base pointer, a size of 8 words and then three byte offsets: 4 is the entry
  // count in words[1], 8 the start time in words[2], 12 the processed time in words[3].
  audren::PerformanceEntryAddresses entry{words.data(), 8, 4, 8, 12};
  f.list.start_time = 1'000'000;

  audren::PerformanceCommand start;
  start.entry = entry;
  start.state = audren::PerformanceCommand::Type::Start;
  // Copying start gives both commands the same entry, which the end needs in order to find the
  // start time it subtracts.
  audren::PerformanceCommand end = start;
  end.state = audren::PerformanceCommand::Type::End;

  g_now = 1'000'000 + 250'999;  // 250 us, truncated
  start.Process(f.list);
  EXPECT_EQ(words[2], 250u);
  g_now = 1'000'000 + 1'000'000;
  end.Process(f.list);
  // The end stores a duration, not a second time stamp: it is 1000 us after the list started, less
  // the 250 already in words[2], which gives 750.
  EXPECT_EQ(words[3], 1000u - 250u);
  // The count stands at 1 after a start and an end because the end alone raises it; the second end
  // below takes it to 2.
  EXPECT_EQ(words[1], 1u);

  // An end without its start takes whatever start the entry holds.
  words[2] = 900;
  // The clock still stands at 1000 us, so a start word of 900 leaves 100.
  end.Process(f.list);
  EXPECT_EQ(words[3], 100u);
  EXPECT_EQ(words[1], 2u);

  // Neither start nor end: nothing.
  const auto before = words;
  audren::PerformanceCommand unknown = start;
  // The value 3 matches neither Start nor End. The whole array is compared afterwards, so a raised
  // count would be noticed as well as a changed time.
  unknown.state = static_cast<audren::PerformanceCommand::Type>(3);
  unknown.Process(f.list);
  EXPECT_EQ(words, before);
}

TEST_F(ClockedTest, PerformanceWordsBeyondTheEntryBufferAreNotWritten) {
  ListFixture f(240, 6);
  // The two extra words are real memory. Byte offset 16 is words[4] and 20 is words[5], so a write
  // past the claimed four words lands where the test can see it.
  std::array<uint32_t, 6> words{};  // the entry claims only the first four
  f.list.start_time = 0;
  // With a start time of 0 this is 5 us, a value that differs from the fill pattern if it gets
  // written.
  g_now = 5'000;
  const struct {
    const char* name;
    audren::PerformanceEntryAddresses entry;
    audren::PerformanceCommand::Type state;
  } cases[] = {
      {"start word past the end", {words.data(), 4, 4, 16, 8}, audren::PerformanceCommand::Type::Start},
      {"processed word past the end", {words.data(), 4, 4, 8, 16}, audren::PerformanceCommand::Type::End},
      {"entry count past the end", {words.data(), 4, 20, 8, 12}, audren::PerformanceCommand::Type::End},
  };
  // One bad offset stops the whole command. In the second case the count at offset 4 is in range,
  // yet it must stay unchanged because the processed word is not; in the third the processed word
  // is in range and stays unchanged because the count is not.
  for (const auto& c : cases) {
    words.fill(0xAAAAAAAA);
    audren::PerformanceCommand command;
    command.entry = c.entry;
    command.state = c.state;
    command.Process(f.list);
    for (uint32_t w : words) EXPECT_EQ(w, 0xAAAAAAAAu) << c.name;
  }
}

TEST(CommandBuffer, StoresEachEstimateSumsThemAndAppendsInOrder) {
  ListFixture f(240, 30);
  audren::CommandProcessingTimeEstimatorVersion3 estimator(240, 24);
  audren::CommandBuffer buffer(f.list, estimator);
  audren::VoiceState state;
  std::vector<float> depop(24);

  // Each call appends one command and adds its estimate to the buffer's total. The two depop calls
  // differ in the last argument alone, and that argument decides whether the command is enabled.
  buffer.GenerateClearMixBuffer(audren::kSinkNodeId);
  buffer.GenerateVolume(0.5f, 3, 0x10020000);
  buffer.GenerateMix(24, 1, 0x10020000, 1.0f);
  buffer.GenerateDepopPrepare(state, depop, 2, 0, 0x10020000, false);
  buffer.GenerateDepopPrepare(state, depop, 2, 0, 0x10020000, true);

  ASSERT_EQ(f.list.commands.size(), 5u);
  const CommandType types[] = {CommandType::ClearMixBuffer, CommandType::Volume, CommandType::Mix,
                               CommandType::DepopPrepare, CommandType::DepopPrepare};
  uint32_t sum = 0;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.list.commands[i]->GetCommandType(), types[i]);
    sum += f.list.commands[i]->GetEstimatedProcessingTime();
  }
  EXPECT_EQ(f.list.commands[0]->GetNodeId(), audren::kSinkNodeId);
  // The clear is charged per mix buffer: 440.68 * 24 is about 10576.3, cut to 10576. The 24 is the
  // second argument of the estimator.
  EXPECT_EQ(f.list.commands[0]->GetEstimatedProcessingTime(), static_cast<uint32_t>(440.68f * 24.0f));
  EXPECT_EQ(f.list.commands[1]->GetEstimatedProcessingTime(), 1713u);
  EXPECT_EQ(f.list.commands[2]->GetEstimatedProcessingTime(), 1853u);
  // The sum runs over all five commands, so the disabled depop prepare at index 3 stays in the
  // total with whatever estimate it carries.
  EXPECT_EQ(buffer.GetEstimatedProcessTime(), sum);
  // Depop prepare runs only for a voice that has just stopped.
  EXPECT_TRUE(f.list.commands[0]->enabled);
  EXPECT_FALSE(f.list.commands[3]->enabled);
  EXPECT_TRUE(f.list.commands[4]->enabled);
}

TEST(CommandBuffer, DataSourceVersion2ReportsItsFormatsTypeAndRefusesOtherFormats) {
  ListFixture f(240, 30);
  audren::CommandProcessingTimeEstimatorVersion5 estimator(240, 24);
  audren::CommandBuffer buffer(f.list, estimator);
  audren::VoiceState state;
  audren::DataSourceVoice voice;
  voice.sample_rate = 48000;
  voice.channel_count = 2;

  const struct {
    audren::SampleFormat format;
    CommandType type;
  } cases[] = {{audren::SampleFormat::PcmInt16, CommandType::PcmInt16DataSourceVersion2},
               {audren::SampleFormat::PcmFloat, CommandType::PcmFloatDataSourceVersion2},
               {audren::SampleFormat::Adpcm, CommandType::AdpcmDataSourceVersion2}};
  for (const auto& c : cases) {
    voice.sample_format = c.format;
    // Output index 24 and channel 1 are separate arguments; the command stores their sum, 25, as
    // the buffer it writes and keeps the channel for reading the source.
    buffer.GenerateDataSourceVersion2(voice, state, 24, 1, 0x10000000);
    ASSERT_FALSE(f.list.commands.empty());
    EXPECT_EQ(f.list.commands.back()->GetCommandType(), c.type);
    const auto& command = static_cast<const audren::DataSourceCommand&>(*f.list.commands.back());
    EXPECT_EQ(command.output_index, 25);
    EXPECT_EQ(command.channel_index, 1);
    EXPECT_EQ(command.channel_count, 2);
  }

  // A refused format is reported on stderr and control returns to the caller, so the output is
  // captured around this one call.
  testing::internal::CaptureStderr();
  voice.sample_format = audren::SampleFormat::PcmInt8;
  buffer.GenerateDataSourceVersion2(voice, state, 24, 0, 0x10000000);
  const std::string err = testing::internal::GetCapturedStderr();
  // The loop left three commands; the refused call must not append a half-built fourth.
  EXPECT_EQ(f.list.commands.size(), 3u);
  // The match ends at the colon after the file name, so the text that follows it may change
  // without breaking the test.
  EXPECT_NE(err.find("audren fatal: NotImplementedException: unsupported sample format for "
                     "DataSourceVersion2Command (runtime/src/services/audren/Server/command_buffer:"),
            std::string::npos)
      << err;
}

TEST(CommandBuffer, AdpcmVersion1DecodesChannelZeroOfOneAndIndicesOutsideU16ReachNoBuffer) {
  ListFixture f(240, 30);
  audren::CommandProcessingTimeEstimatorVersion1 estimator(240, 24);
  audren::CommandBuffer buffer(f.list, estimator);
  audren::VoiceState state;
  audren::DataSourceVoice voice;
  voice.channel_count = 2;
  voice.sample_format = audren::SampleFormat::Adpcm;
  // This call has no channel argument. Although the voice has two channels, the command gets a
  // count of 1 and writes to buffer 24 itself.
  buffer.GenerateAdpcmDataSourceVersion1(voice, state, 24, 0x10000000);
  const auto& adpcm = static_cast<const audren::DataSourceCommand&>(*f.list.commands.back());
  EXPECT_EQ(adpcm.GetCommandType(), CommandType::AdpcmDataSourceVersion1);
  EXPECT_EQ(adpcm.channel_count, 1);
  EXPECT_EQ(adpcm.output_index, 24);

  // Cut to 16 bits, 0x10005 would become 5, a valid buffer of this list, and the mix would read
  // the wrong samples. The stored index must instead be one for which GetBuffer gives null.
  buffer.GenerateMix(0x10005, 0, 0, 1.0f);
  const auto& mix = static_cast<const audren::MixCommand&>(*f.list.commands.back());
  EXPECT_EQ(f.list.GetBuffer(mix.input), nullptr);
}

// Hands out entries while it has room; the detail target is node 7.
class FakePerformanceManager final : public audren::PerformanceManager {
 public:
  uint32_t CopyHistories(std::span<uint8_t>) override { return 0; }
  void SetTargetNodeId(int32_t) override {}
  bool IsTargetNodeId(int32_t node_id) const override { return node_id == 7; }
  bool GetNextEntry(audren::PerformanceEntryAddresses& entry, audren::PerformanceEntryType, int32_t) override {
    return Claim(entry);
  }
  bool GetNextEntry(audren::PerformanceEntryAddresses& entry, audren::PerformanceDetailType,
                    audren::PerformanceEntryType, int32_t) override {
    return Claim(entry);
  }
  void TapFrame(bool, uint32_t, uint64_t) override {}

  // Entries left to hand out. Each successful claim takes one, and the test sets it anew for each
  // case because the manager is shared.
  int room = 100;
  uint32_t words[64] = {};

 private:
  bool Claim(audren::PerformanceEntryAddresses& entry) {
    if (room == 0) {
      // A refusal also clears the caller's entry, so no earlier addresses remain in it.
      entry = {};
      return false;
    }
    --room;
    // The start offset alternates between claims: room 100 drops to 99 and gives 24 + 16 = 40, the
    // next claim gives 24. Two commands with the same offset therefore come from one claim.
    entry = {words, 64, 4, 24 + 16 * static_cast<uint32_t>(room % 2), 28};
    return true;
  }
};

TEST(CommandBuffer, WrapsAStepInPerformanceCommandsOnlyWhenAnEntryIsHandedOut) {
  using audren::PerformanceDetailType;
  using audren::PerformanceEntryType;
  FakePerformanceManager manager;
  // The returned step holds a reference to the buffer, so it must run while that buffer is alive;
  // here both last for one pass of the loop.
  const auto volume = [](audren::CommandBuffer& buffer) {
    return [&buffer] { buffer.GenerateVolume(0.5f, 0, 7); };
  };
  const struct {
    const char* name;
    bool with_manager;
    int room;
    int kind;  // 0 entry, 1 detail, 2 detail without the target test
    int32_t node;
    // Three commands are start, step and end; one is the step alone, which is generated even when
    // there is no manager, no room or no matching node.
    size_t commands;
  } cases[] = {
      {"entry", true, 100, 0, 9, 3},
      {"no manager", false, 100, 0, 9, 1},
      {"no room", true, 0, 0, 9, 1},
      {"detail of the target node", true, 100, 1, 7, 3},
      {"detail of another node", true, 100, 1, 9, 1},
      {"effect detail skips the target test", true, 100, 2, 9, 3},
  };
  for (const auto& c : cases) {
    ListFixture f(240, 6);
    audren::CommandProcessingTimeEstimatorVersion5 estimator(240, 0);
    audren::CommandBuffer buffer(f.list, estimator);
    manager.room = c.room;
    audren::PerformanceManager* m = c.with_manager ? &manager : nullptr;
    if (c.kind == 0) {
      buffer.GenerateWithPerformance(m, PerformanceEntryType::Voice, c.node, volume(buffer));
    } else {
      // The last argument turns the target test on. Kind 2 passes false, so node 9 is measured
      // although the manager's target is 7.
      buffer.GenerateWithPerformance(m, PerformanceDetailType::Mix, PerformanceEntryType::SubMix, c.node,
                                     volume(buffer), c.kind == 1);
    }
    ASSERT_EQ(f.list.commands.size(), c.commands) << c.name;
    if (c.commands != 3) continue;
    const auto& start = static_cast<const audren::PerformanceCommand&>(*f.list.commands[0]);
    const auto& end = static_cast<const audren::PerformanceCommand&>(*f.list.commands[2]);
    EXPECT_EQ(start.state, audren::PerformanceCommand::Type::Start) << c.name;
    EXPECT_EQ(end.state, audren::PerformanceCommand::Type::End) << c.name;
    EXPECT_EQ(f.list.commands[1]->GetCommandType(), CommandType::Volume) << c.name;
    // Equal offsets show that the end reuses the start's entry; a second claim would have given 24
    // instead of 40.
    EXPECT_EQ(start.entry.start_time_offset, end.entry.start_time_offset) << c.name;
    EXPECT_EQ(start.GetNodeId(), c.node) << c.name;
    EXPECT_EQ(end.GetNodeId(), c.node) << c.name;
  }
  EXPECT_EQ(audren::DetailTypeOfEffect(1), PerformanceDetailType::Mix);
  EXPECT_EQ(audren::DetailTypeOfEffect(7), PerformanceDetailType::Limiter);
  EXPECT_EQ(audren::DetailTypeOfEffect(9), PerformanceDetailType::Compressor);
  EXPECT_EQ(audren::DetailTypeOfEffect(10), PerformanceDetailType::Invalid);
}

}  // namespace
