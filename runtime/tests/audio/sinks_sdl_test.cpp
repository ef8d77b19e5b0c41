// The SDL sink on a fake SDL whose queue the test sets: the 250 ms limit,
// underrun episodes, device choice, gain changes and refused puts; the
// device listing; the sink selection table; volume and mute.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/process_sink.h"
#include "audio/sdl_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "core/gauge.h"
#include "guest/kit.h"

namespace {

namespace audio = zolt::audio;

// Drives the SDL sink, the sink selection and the volume code with no sound hardware. The fixture
// installs a FakeSdl as the backend, the sinks open streams on it, and those streams report puts,
// gains and resumes back into that one FakeSdl, which the tests alter and read between calls.
// Nothing drains the queue by itself: its depth changes when a test sets it or an accepted put
// adds to it, so underruns and full queues come about without waiting. Log lines are part of what
// is checked, counted over a whole test. The later tests leave the fake and look at process-wide
// state: the volume, the chosen sink and the gauges.
struct FakeSdl final : audio::SdlAudioBackend {
  struct Stream final : audio::SdlStream {
    explicit Stream(FakeSdl* owner, std::string device) : owner(owner), device(std::move(device)) {}
    bool put(const int16_t*, uint32_t bytes) override {
      // A refused put returns before any counter moves, so queued and put_bytes describe accepted
      // data only.
      if (!owner->accept_puts) return false;
      owner->queued += bytes;
      owner->put_bytes.push_back(bytes);
      return true;
    }
    // The depth belongs to the owner, not the stream: two sinks opened on the same fake see the
    // same queue.
    int64_t queued_bytes() override { return owner->queued; }
    void set_gain(float gain) override { owner->gains.push_back(gain); }
    void resume() override { ++owner->resumes; }
    std::string device_name() const override { return device; }
    // Not owned: the FakeSdl has to outlive the streams it hands out.
    FakeSdl* owner;
    std::string device;
  };

  bool init() override { return init_ok; }
  std::string error() override { return "no sound here"; }
  std::vector<std::string> playback_devices() override { return devices; }
  std::unique_ptr<audio::SdlStream> open_stream(const char* device, uint32_t rate, uint32_t channels) override {
    // Recorded before the open can fail, so a refused attempt is listed too. A null device is
    // written as <default> to keep it apart from real names.
    opened_devices.push_back(device ? device : "<default>");
    if (opens_left == 0) return nullptr;
    // Only a positive allowance counts down. With 1, the first open succeeds and the next returns
    // null; a negative value is left as it is and never runs out.
    if (opens_left > 0) --opens_left;
    return std::make_unique<Stream>(this, device ? device : "");
  }

  bool init_ok = true;
  int opens_left = -1;  // -1: every open succeeds
  bool accept_puts = true;
  // In bytes, as the stream reports it. Tests that think in stereo 16-bit frames multiply by 4.
  int64_t queued = 0;
  int resumes = 0;
  std::vector<std::string> devices;
  std::vector<std::string> opened_devices;
  std::vector<float> gains;
  std::vector<uint32_t> put_bytes;
};

// Each test gets a new FakeSdl, installed before its body makes any sink. The log capture is a
// member, so its counts cover the whole body, and a test that wants the lines of a single step has
// to subtract an earlier count.
class SdlSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeSdl>();
    audio::detail::set_sdl_backend(fake);
  }
  void TearDown() override { audio::detail::set_sdl_backend(nullptr); }

  zolt::test::LogCapture log;
  std::shared_ptr<FakeSdl> fake;
  // 12000 stereo frames, well above the largest single write made here (480 frames).
  std::vector<int16_t> frames = std::vector<int16_t>(2 * 12000, 7);
};

// At 48000 Hz the 250 ms limit is 12000 frames, and a write takes only what still fits. With 11900
// queued and 480 offered, 100 frames go in as one put of 400 bytes and 380 are dropped.
TEST_F(SdlSinkTest, QueueHoldsAQuarterSecond) {
  audio::SdlSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  const struct {
    int64_t queued_frames;
    uint32_t offered, taken;
  } cases[] = {{12000, 480, 0}, {11900, 480, 100}, {0, 480, 480}, {11999, 1, 1}};
  // A running total, since the sink's counter is not reset between writes: 480 + 380 + 0 + 0 =
  // 860, which is also 1441 written less 581 accepted.
  uint64_t dropped = 0;
  for (const auto& c : cases) {
    fake->queued = c.queued_frames * 4;
    EXPECT_EQ(sink.write(frames.data(), c.offered), c.taken) << c.queued_frames << " queued";
    dropped += c.offered - c.taken;
    EXPECT_EQ(sink.stats().frames_dropped, dropped) << c.queued_frames << " queued";
  }
  EXPECT_EQ(fake->put_bytes, (std::vector<uint32_t>{400, 1920, 4})) << "a full queue puts nothing";
  const audio::SinkStats s = sink.stats();
  EXPECT_EQ(s.frames_written, 480u * 3 + 1);
  EXPECT_EQ(s.frames_accepted, 581u);
  // The first case starts at 12000 frames; the second and the last fill up to exactly that, so the
  // peak never passes the limit.
  EXPECT_EQ(s.queued_frames_peak, 12000u);
  EXPECT_EQ(s.queued_buffers_peak, 0u);
  EXPECT_EQ(s.rate, 48000u);
}

// An underrun is judged by the depth found when a write begins, not by what the write leaves
// behind. The 10 frames put in one step are wiped by the next assignment to queued, which is how
// two zeros in a row stand for one long gap.
TEST_F(SdlSinkTest, UnderrunsCountEpisodesAfterTheFirstPut) {
  audio::SdlSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  // queued frames before each write of 10; the fake adds what was put.
  const struct {
    int64_t queued;
    uint64_t underruns, low;
  } steps[] = {
      {0, 0, 0},     // nothing put yet: an empty stream is no underrun
      {0, 1, 0},     // drained after the first put
      {0, 1, 0},     // still empty: the same episode
      {500, 1, 0},   // frames again end the episode
      {0, 2, 0},     // a new episode
      {800, 2, 0},
  };
  for (const auto& st : steps) {
    fake->queued = st.queued * 4;
    sink.write(frames.data(), 10);
    EXPECT_EQ(sink.stats().underruns, st.underruns) << "queued " << st.queued;
    EXPECT_EQ(sink.stats().queued_frames_low, st.low) << "queued " << st.queued;
  }

  // A second sink is needed for the low mark: the first has already seen 0, and a minimum cannot
  // rise again. Depths of 700, 300 and 900 must give 300, so the mark may not start out as a real
  // 0.
  audio::SdlSink fresh;
  ASSERT_TRUE(fresh.open(48000, 2));
  for (int64_t q : {700, 300, 900}) {
    fake->queued = q * 4;
    fresh.write(frames.data(), 10);
  }
  EXPECT_EQ(fresh.stats().queued_frames_low, 300u) << "the low counts only after something was queued";
  EXPECT_EQ(fresh.stats().underruns, 0u);
}

// The search runs in three stages: a whole name first, then a part of a name without regard to
// case, then the default with a warning. The list order matters for the first case, because
// "Speakers (USB Audio)" also contains "speakers" and comes earlier.
TEST_F(SdlSinkTest, DeviceChoiceExactThenPartThenDefault) {
  fake->devices = {"Speakers (USB Audio)", "speakers", "Headphones"};
  const struct {
    const char* setting;
    const char* device;
    bool warned;
  } cases[] = {
      {"speakers", "speakers", false},             // exact beats the earlier partial match
      {"usb", "Speakers (USB Audio)", false},       // lower-cased part
      {"HEADPHONES", "Headphones", false},          // no exact name: part, ignoring case
      {"DEFAULT", "<default>", false},
      {"", "<default>", false},
      {"Monitor", "<default>", true},
  };
  for (const auto& c : cases) {
    zolt::config_set("audio", "device", c.setting);
    audio::SdlSink sink;
    // The log keeps growing over the loop, so each case compares with the count taken just before
    // its own open.
    const size_t warnings = log.count("matches no output device");
    ASSERT_TRUE(sink.open(48000, 2)) << c.setting;
    EXPECT_EQ(fake->opened_devices.back(), c.device) << c.setting;
    EXPECT_EQ(log.count("matches no output device") - warnings, c.warned ? 1u : 0u) << c.setting;
  }
  EXPECT_EQ(log.count("coreaudio: [audio] device = Monitor matches no output device; using the default device"), 1u);
  EXPECT_EQ(log.count("coreaudio: 48000 Hz, 2 channels on Speakers (USB Audio)"), 1u);
  // Monitor is among these: falling back logs the same line as asking for the default.
  EXPECT_EQ(log.count("coreaudio: 48000 Hz, 2 channels on the default device"), 3u);
}

// The gain goes to the stream at open and after that only when a write finds the effective volume
// changed. Six writes follow the open, yet three entries are added: 0.5 for the new volume, 0 for
// mute, and 0.5 again once unmuted.
TEST_F(SdlSinkTest, GainFollowsVolumeAndMuteOnlyWhenItChanges) {
  audio::SdlSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  // Holds only while the process volume is still 1.0 and not muted when the sink opens.
  EXPECT_EQ(fake->gains, std::vector<float>{1.0f}) << "open applies the volume";
  EXPECT_EQ(fake->resumes, 1);
  sink.write(frames.data(), 10);
  sink.write(frames.data(), 10);
  EXPECT_EQ(fake->gains.size(), 1u);
  audio::set_master_volume(0.5f);
  sink.write(frames.data(), 10);
  sink.write(frames.data(), 10);
  audio::set_muted(true);
  sink.write(frames.data(), 10);
  audio::set_muted(false);
  sink.write(frames.data(), 10);
  EXPECT_EQ(fake->gains, (std::vector<float>{1.0f, 0.5f, 0.0f, 0.5f}));
}

// The queue has room here, so the loss comes from the stream alone. The refusal must not stick:
// the next write goes through, while the dropped count keeps the 480 of the first.
TEST_F(SdlSinkTest, RefusedPutIsDroppedAndAnswersZero) {
  audio::SdlSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  fake->accept_puts = false;
  EXPECT_EQ(sink.write(frames.data(), 480), 0u);
  audio::SinkStats s = sink.stats();
  EXPECT_EQ(s.frames_accepted, 0u);
  EXPECT_EQ(s.frames_dropped, 480u);
  fake->accept_puts = true;
  EXPECT_EQ(sink.write(frames.data(), 480), 480u);
  s = sink.stats();
  EXPECT_EQ(s.frames_accepted, 480u);
  EXPECT_EQ(s.frames_dropped, 480u);
}

TEST_F(SdlSinkTest, ClosedOrFailedSinkTakesNothingAndCloseLogsOnce) {
  fake->opens_left = 0;
  audio::SdlSink sink;
  EXPECT_FALSE(sink.open(48000, 2));
  EXPECT_EQ(log.count("coreaudio: no audio output device (no sound here)"), 1u);
  EXPECT_EQ(sink.write(frames.data(), 10), 0u);
  EXPECT_EQ(sink.stats().frames_written, 10u) << "counted while closed";
  EXPECT_EQ(sink.queued_frames(), 0u);
  sink.close();
  EXPECT_EQ(log.count("sink coreaudio:"), 0u) << "a closed sink logs nothing";
  fake->opens_left = -1;
  ASSERT_TRUE(sink.open(48000, 2));
  sink.close();
  // The second close finds nothing open and must not log the statistics again.
  sink.close();
  // The 10 frames offered before the successful open are still counted, so opening does not reset
  // the statistics. They are neither accepted nor dropped: accepted plus dropped equals written
  // only for writes made to an open sink.
  EXPECT_EQ(log.count("sink coreaudio: written 10, accepted 0, dropped 0, underruns 0, queued peak 0 buffers, queue "
                      "0..0 frames"),
            1u);
}

// The name holds a two-byte and a three-byte UTF-8 sequence, so widening byte by byte would give
// the wrong length and characters. The name field keeps the bytes as the backend gave them; only
// display_name is decoded.
TEST_F(SdlSinkTest, DeviceListDecodesUtf8Names) {
  fake->devices = {"Caf\xC3\xA9 \xE2\x82\xAC", "Plain"};
  const std::vector<audio::OutputDevice> list = audio::list_output_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(list[0].display_name, L"Caf\u00e9 \u20ac");
  EXPECT_EQ(list[1].display_name, L"Plain");
}

TEST_F(SdlSinkTest, NoSdlAudioMeansNoDevicesAndOneWarning) {
  fake->init_ok = false;
  // A device is present on purpose: the empty list must come from the failed init, not from having
  // nothing to list.
  fake->devices = {"Speakers"};
  EXPECT_TRUE(audio::list_output_devices().empty());
  EXPECT_TRUE(audio::list_output_devices().empty());
  audio::SdlSink sink;
  EXPECT_FALSE(sink.open(48000, 2));
  EXPECT_EQ(log.count("SDL audio init failed: no sound here"), 1u) << "the start is tried once";
}

// Sink names are matched with their exact case, so AUTO is refused, unlike the device setting,
// where DEFAULT is understood. An unknown name or an SDL that cannot play still yields a sink, the
// null one, and never a null pointer.
TEST_F(SdlSinkTest, SelectionBySinkKey) {
  const struct {
    const char* setting;
    bool sdl_starts;
    int sdl_opens;  // opens the fake allows; -1 all
    const char* name;
    const char* warning;  // null: none
  } cases[] = {
      {"auto", true, -1, "coreaudio", nullptr},
      {"xaudio2", true, -1, "coreaudio", nullptr},
      {"AUTO", true, -1, "null", "[audio] sink = AUTO is not a sink name (auto, xaudio2, paced, null): using the null sink"},
      {"paced", true, -1, "paced", nullptr},
      {"null", true, -1, "null", nullptr},
      {"bogus", true, -1, "null", "[audio] sink = bogus is not a sink name (auto, xaudio2, paced, null): using the null sink"},
      {"auto", false, -1, "null", "XAudio2 is not available: using the null sink (no sound)"},
      {"auto", true, 1, "null", "XAudio2 cannot open an output device: using the null sink (no sound)"},
  };
  for (const auto& c : cases) {
    // A new backend for each case, because a start is tried only once per backend and a failed one
    // would carry over. It is declared before the chosen sink and so outlives this reference to
    // it.
    auto backend = std::make_shared<FakeSdl>();
    backend->init_ok = c.sdl_starts;
    backend->opens_left = c.sdl_opens;
    audio::detail::set_sdl_backend(backend);
    zolt::config_set("audio", "sink", c.setting);
    const std::shared_ptr<audio::AudioSink> chosen = audio::detail::choose_sink();
    ASSERT_TRUE(chosen) << c.setting;
    EXPECT_EQ(chosen->name(), c.name) << c.setting;
    if (c.warning) {
      EXPECT_GE(log.count(c.warning), 1u) << c.setting;
    }
  }
  EXPECT_EQ(log.count("host audio sink: coreaudio"), 2u);
  // AUTO, null, bogus, auto without SDL, and auto with a single open. The last shows that one
  // successful open is not enough for the SDL sink to be chosen.
  EXPECT_EQ(log.count("host audio sink: null"), 5u);
  EXPECT_EQ(log.count("host audio sink: paced"), 1u);
  EXPECT_EQ(log.count("is not a sink name"), 2u);
  EXPECT_EQ(log.count("SDL audio init failed: no sound here"), 1u);
}

TEST_F(SdlSinkTest, ChosenSdlSinkShowsBothStartUpProbes) {
  zolt::config_set("audio", "sink", "auto");
  EXPECT_EQ(audio::stats_report(), "no audio sink") << "the report does not make the sink";
  const std::shared_ptr<audio::AudioSink> s = audio::sink();
  EXPECT_EQ(s->name(), "coreaudio");
  EXPECT_EQ(audio::sink(), s) << "chosen once";
  EXPECT_EQ(log.count("coreaudio: 48000 Hz, 2 channels on the default device"), 2u);
  // Each probe opens and closes without a write, so each leaves a line of zeros.
  EXPECT_EQ(log.count("sink coreaudio: written 0, accepted 0, dropped 0, underruns 0, queued peak 0 buffers, queue "
                      "0..0 frames"),
            2u);
  EXPECT_EQ(audio::stats_report(),
            "sink coreaudio: written 0, accepted 0, dropped 0, underruns 0, queued peak 0 buffers, queue 0..0 frames");
}

// Setting a volume returns the value now in force: 1.7 gives 1.0 and -0.2 gives 0.0. NaN is handed
// back but not stored, so 0.6 stays. Muting changes only the effective volume, which lets unmuting
// bring back 0.6.
TEST(AudioVolume, ClampedStoredAndMuted) {
  // Set before the first volume call of this test, which is expected to pick the value up from the
  // config.
  zolt::config_set("audio", "volume", "0.25");
  EXPECT_FLOAT_EQ(audio::master_volume(), 0.25f) << "loaded from [audio] volume";
  EXPECT_EQ(audio::set_master_volume(1.7f), 1.0f);
  EXPECT_EQ(audio::master_volume(), 1.0f);
  EXPECT_EQ(audio::set_master_volume(-0.2f), 0.0f);
  EXPECT_EQ(audio::master_volume(), 0.0f);
  audio::set_master_volume(0.6f);
  EXPECT_TRUE(std::isnan(audio::set_master_volume(NAN)));
  EXPECT_FLOAT_EQ(audio::master_volume(), 0.6f);
  audio::set_muted(true);
  EXPECT_EQ(audio::effective_volume(), 0.0f);
  EXPECT_FLOAT_EQ(audio::master_volume(), 0.6f);
  audio::set_muted(false);
  EXPECT_FLOAT_EQ(audio::effective_volume(), 0.6f);
}

TEST(AudioVolume, UnreadableConfiguredVolumeIsFull) {
  const struct {
    const char* text;
    float volume;
  } cases[] = {{"nan", 1.0f}, {"3", 1.0f}, {"-1", 0.0f}};
  for (const auto& c : cases) {
    // Each case loads its volume in a child process, away from any value this process already
    // holds. The child answers through its exit code, 0 for a match.
    const zolt::test::ChildResult r = zolt::test::run_child([&] {
      zolt::config_set("audio", "volume", c.text);
      std::_Exit(audio::master_volume() == c.volume ? 0 : 1);
    });
    EXPECT_TRUE(r.exited && r.code == 0) << c.text;
  }
}

TEST(AudioStats, NullSinkReportAndFormattedLine) {
  zolt::test::LogCapture log;
  zolt::config_set("audio", "sink", "null");
  zolt::config_set("audio", "stats_interval", "0");
  {
    // The lock lives in its own block and is released before the report is asked for.
    zolt::audio::SinkLock s;
    ASSERT_TRUE(s.open(48000, 2));
    const std::vector<int16_t> frames(960, 1);
    EXPECT_EQ(s.write(frames.data(), 480), 480u);
  }
  EXPECT_EQ(audio::stats_report(),
            "sink null: written 480, accepted 480, dropped 0, underruns 0, queued peak 0 buffers, queue 0..0 frames");
  // Seven different values, so two swapped fields would show. Low and peak print as a range with
  // the low first, and a null sink name prints as a question mark.
  audio::SinkStats st;
  st.frames_written = 1;
  st.frames_accepted = 2;
  st.frames_dropped = 3;
  st.underruns = 4;
  st.queued_buffers_peak = 5;
  st.queued_frames_peak = 7;
  st.queued_frames_low = 6;
  EXPECT_EQ(audio::format_stats(nullptr, st),
            "sink ?: written 1, accepted 2, dropped 3, underruns 4, queued peak 5 buffers, queue 6..7 frames");
  // A 400-character name would overrun the line; it is cut to 255 characters.
  EXPECT_EQ(audio::format_stats(std::string(400, 'n').c_str(), st).size(), 255u);
}

// A sink whose statistics are seven distinct numbers, so a gauge that reads
// the wrong field shows.
struct StatsSink final : audio::AudioSink {
  bool open(uint32_t, uint32_t) override { return true; }
  void close() override {}
  uint32_t write(const int16_t*, uint32_t count) override { return count; }
  uint32_t queued_frames() override { return 0; }
  std::string name() const override { return "stats"; }
  audio::SinkStats stats() override {
    audio::SinkStats s;
    s.frames_written = 11;
    s.frames_accepted = 12;
    s.frames_dropped = 13;
    s.underruns = 14;
    s.queued_buffers_peak = 15;
    s.queued_frames_peak = 16;
    s.queued_frames_low = 17;
    return s;
  }
};

std::map<std::string, int64_t> audio_gauges() {
  std::map<std::string, int64_t> out;
  // rfind with start 0 can match only at the beginning, which makes it a prefix test.
  for (const auto& [name, value] : zolt::gauge_read_all())
    if (name.rfind("audio.", 0) == 0) out[name] = value;
  return out;
}

TEST(AudioGauges, ReadTheProcessSinkAndNeverCreateIt) {
  zolt::test::LogCapture log;
  zolt::config_set("audio", "sink", "null");
  zolt::config_set("audio", "stats_interval", "0");
  const std::map<std::string, int64_t> none = audio_gauges();
  // The gauges exist and read 0 even with no sink, so a reader never has to deal with a missing
  // name.
  ASSERT_EQ(none.size(), 7u);
  for (const auto& [name, value] : none) EXPECT_EQ(value, 0) << name;
  EXPECT_FALSE(audio::SinkLock(audio::SinkLock::ExistingOnly{}).sink()) << "reading a gauge chose a sink";

  audio::detail::install_sink(std::make_shared<StatsSink>());
  const std::map<std::string, int64_t> expected = {
      {"audio.sink_frames_written", 11}, {"audio.sink_frames_accepted", 12}, {"audio.sink_frames_dropped", 13},
      {"audio.underruns", 14},           {"audio.queued_buffers_peak", 15},  {"audio.queued_frames_peak", 16},
      {"audio.queued_frames_low", 17}};
  // Comparing whole maps also catches an extra or a missing audio gauge.
  EXPECT_EQ(audio_gauges(), expected);
}

}  // namespace
