// Audio-out and audio-in as the game drives them through IPC: opening,
// appending and collecting buffers, the 64-buffer cap, Stop and Flush, and
// release by the device clock or the sample clock on a clock the test steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/process_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "core/gauge.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "services/audio_out/audio_out.h"

namespace {

using zolt::test::CaptureSink;
using zolt::test::eventually;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// In order: the answer to a device name the port does not have, to a request that is not valid as
// things stand, such as a second Start or an append without a record, and to a 65th buffer.
constexpr uint32_t kWrongDevice = 0x299, kBadState = 0x499, kTooMany = 0x1099;

// Copied byte for byte into guest memory, so the order and width of the fields are part of the
// format. The samples begin offset bytes after the address, and offset plus size must stay within
// the capacity.
struct Record {
  uint64_t next, address, capacity, size, offset;
};

// A size of 0 is raised to 1 so that there is always an allocation. The tests use the returned
// address directly as a host pointer.
uint64_t guest_alloc(size_t size) { return zolt::mem::alloc_kernel(size ? size : 1, 0x1000); }

// Playback time comes from the manual clock and moves only when a test advances it. The streams
// are served by another thread that runs in real time, so a test first waits with eventually() for
// the work it depends on, and only then moves the clock.
class AudioOut : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::config_set("audio", "stats_interval", "0");
    // The services are registered before the client looks them up by name.
    zolt::services::register_audio_out();
    out = client.service("audout:u");
    in = client.service("audin:u");
    ASSERT_NE(out, 0u);
    ASSERT_NE(in, 0u);
    names = guest_alloc(512);
  }

  // Checks only that the request was delivered. The service's own result stays in the reply, and
  // callers have to look at it themselves.
  IpcReply send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    return r;
  }

  // Opens a stream; its session handle, 0 when refused.
  uint32_t open(uint32_t port, uint32_t rate, uint32_t channels, const char* name = "", IpcReply* reply = nullptr) {
    // The first 256 bytes carry the requested name and the second 256 receive the device opened.
    // Both are filled with 0xAA beforehand, so bytes the service did not write can be recognised.
    // An empty name asks for the default device.
    std::memset(reinterpret_cast<void*>(names), 0xAA, 512);
    std::strcpy(reinterpret_cast<char*>(names), name);
    const IpcReply r = send(port, IpcRequest::cmif(1).u32(rate).u32(channels).a(names, 256).b(names + 256, 256));
    if (reply) *reply = r;
    return r.result == 0 ? r.move_handle() : 0;
  }

  // A buffer of `frames` stereo frames of `value` (or the record given).
  uint32_t append(uint32_t stream, uint64_t tag, const Record& record) {
    // Sends the record exactly as given, so a test can describe memory that is unreadable or too
    // small. The tag comes back unchanged once the buffer is released.
    const uint64_t at = guest_alloc(sizeof(Record));
    std::memcpy(reinterpret_cast<void*>(at), &record, sizeof record);
    return send(stream, IpcRequest::cmif(3).u64(tag).a(at, sizeof(Record))).result;
  }
  // Sizes are in bytes, two per sample. For stereo at 48000 Hz, 960 samples are 1920 bytes, 480
  // frames or 10 ms.
  uint32_t append_samples(uint32_t stream, uint64_t tag, const std::vector<int16_t>& samples) {
    const uint64_t data = guest_alloc(samples.size() * 2);
    std::memcpy(reinterpret_cast<void*>(data), samples.data(), samples.size() * 2);
    const uint64_t bytes = samples.size() * 2;
    return append(stream, tag, Record{0, data, bytes, bytes, 0});
  }

  // GetReleased with an output buffer of `room` bytes.
  std::vector<uint64_t> released(uint32_t stream, uint64_t room = 512, uint32_t cmd = 5) {
    // Collecting removes the tags from the stream, so each one is seen only once. The default room
    // of 512 bytes holds exactly 64 tags of 8 bytes.
    const uint64_t at = guest_alloc(600);
    std::memset(reinterpret_cast<void*>(at), 0xAA, 600);
    const IpcReply r = send(stream, IpcRequest::cmif(cmd).b(at, room));
    std::vector<uint64_t> tags(r.u32(0));
    if (!tags.empty()) std::memcpy(tags.data(), reinterpret_cast<const void*>(at), tags.size() * 8);
    // Kept so that a test can look at the bytes behind the returned tags.
    last_released_buffer = at;
    return tags;
  }

  uint32_t u32(uint32_t stream, uint32_t cmd) { return send(stream, IpcRequest::cmif(cmd)).u32(0); }

  uint64_t accepted() {
    // Looks at the sink only if there is one already, so that asking for the count does not open
    // one. Without a sink the count is 0.
    zolt::audio::SinkLock s{zolt::audio::SinkLock::ExistingOnly{}};
    return s.sink() ? s->stats().frames_accepted : 0;
  }

  zolt::test::LogCapture log;
  zolt::test::ManualClock clock;
  IpcClient client;
  uint32_t out = 0, in = 0;
  uint64_t names = 0;
  uint64_t last_released_buffer = 0;
};

// A texture's pages under the write watch see the name list and the
// released tags written there.
TEST_F(AudioOut, RepliesIntoAWatchedBufferReachTheWriteWatch) {
  zolt::test::WatchedBuffer list(0x1000);
  EXPECT_EQ(send(out, IpcRequest::cmif(0).b(list.address(), 256)).u32(0), 1u);
  list.expect_seen("ListAudioOuts");
  const uint32_t stream = open(out, 48000, 2);
  ASSERT_NE(stream, 0u);
  zolt::test::WatchedBuffer tags(0x1000, 0x400000);
  // No tag is waiting, but the reply still fills the room with zeros, and that write has to reach
  // the watch too.
  EXPECT_EQ(send(stream, IpcRequest::cmif(5).b(tags.address(), 512)).u32(0), 0u);
  tags.expect_seen("GetReleasedAudioOutBuffers");
}

TEST_F(AudioOut, OpenAnswersTheFormatItPlays) {
  // The reply names the format granted, which may differ from the one asked for. Rates of 0, 7999
  // and 192001 become 48000. Audio-out turns 1 and 4 channels into 2, while audio-in keeps both
  // and turns 3 into 2.
  const struct {
    uint32_t port_is_in;
    uint32_t rate, channels;
    uint32_t want_rate, want_channels;
  } cases[] = {
      {0, 0, 2, 48000, 2},     {0, 44100, 4, 44100, 2}, {0, 96000, 6, 96000, 6}, {0, 7999, 1, 48000, 2},
      {0, 192001, 2, 48000, 2}, {1, 16000, 1, 16000, 1}, {1, 16000, 3, 16000, 2}, {1, 8000, 4, 8000, 4},
      {1, 48000, 6, 48000, 6},
  };
  for (const auto& c : cases) {
    IpcReply r;
    const uint32_t stream = open(c.port_is_in ? in : out, c.rate, c.channels, "", &r);
    ASSERT_NE(stream, 0u) << c.rate << "/" << c.channels;
    EXPECT_EQ(r.u32(0), c.want_rate) << c.rate << "/" << c.channels;
    EXPECT_EQ(r.u32(4), c.want_channels) << c.rate << "/" << c.channels;
    EXPECT_EQ(r.u32(8), 2u) << "16-bit PCM";
    EXPECT_EQ(r.u32(12), 1u) << "stopped";
    const char* device = c.port_is_in ? "BuiltInHeadset" : "DeviceOut";
    EXPECT_STREQ(reinterpret_cast<const char*>(names + 256), device);
    // The last byte was 0xAA before the call, so a zero here shows that the record was filled to
    // its end and not just up to the name's terminator.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(names + 256)[255], 0u) << "the whole 256-byte record";
    EXPECT_EQ(u32(stream, 0), 1u) << "GetState: stopped";
  }
  // Three audio-out rows end up at 48000 Hz stereo, and the log shows the granted format. The
  // count is taken before the next open, which would add a fourth line.
  EXPECT_EQ(log.count("OpenAudioOut: DeviceOut, 48000 Hz, 2 channels"), 3u);
  EXPECT_EQ(log.count("OpenAudioIn: BuiltInHeadset, 16000 Hz, 1 channels"), 1u);

  EXPECT_NE(open(out, 48000, 2, "DeviceOut"), 0u);
  EXPECT_NE(open(in, 48000, 2, "BuiltInHeadset"), 0u);
  IpcReply refused;
  // The name is valid on the other port only, so the open fails and no session handle is given
  // out.
  EXPECT_EQ(open(out, 48000, 2, "BuiltInHeadset", &refused), 0u);
  EXPECT_EQ(refused.result, kWrongDevice);
  EXPECT_EQ(refused.move_handle(), 0u);

  const uint64_t list = guest_alloc(256);
  for (uint32_t cmd : {0u, 2u}) {
    EXPECT_EQ(send(out, IpcRequest::cmif(cmd).b(list, 256)).u32(0), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(list), "DeviceOut");
    EXPECT_EQ(send(out, IpcRequest::cmif(cmd)).u32(0), 0u) << "no buffer";
  }
  // The name with its terminator takes 15 bytes, so 16 bytes of room are enough for the device to
  // be listed.
  EXPECT_EQ(send(in, IpcRequest::cmif(4).b(list, 16)).u32(0), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list), "BuiltInHeadset");
}

// A buffer counts towards the cap until the game collects its tag. Release alone frees no place:
// with 64 tags released, the 65th append is still refused, and it succeeds only after they are
// collected.
TEST_F(AudioOut, SixtyFiveBuffersWaitForTheGameToCollect) {
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::NullSink>());
  const uint32_t stream = open(out, 48000, 2);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  for (uint64_t tag = 1; tag <= 64; ++tag) ASSERT_EQ(append(stream, tag, Record{}), 0u) << tag;
  EXPECT_EQ(append(stream, 65, Record{}), kTooMany);
  // Empty buffers are released at once by the sample clock.
  ASSERT_TRUE(eventually([&] { return u32(stream, 9) == 0; }));
  EXPECT_EQ(append(stream, 65, Record{}), kTooMany) << "released but not collected";
  EXPECT_EQ(send(stream, IpcRequest::cmif(6).u64(64)).data.at(0), 1u) << "Contains a released tag";
  const std::vector<uint64_t> tags = released(stream);
  ASSERT_EQ(tags.size(), 64u);
  for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ(tags[i], i + 1);
  EXPECT_EQ(send(stream, IpcRequest::cmif(6).u64(64)).data.at(0), 0u) << "collected";
  EXPECT_EQ(append(stream, 65, Record{}), 0u);
  EXPECT_EQ(log.count("is not readable"), 0u) << "an empty buffer is no warning";
}

// A bad buffer is neither refused nor dropped: it plays as silence of the same length, so its tag
// and the timing stay as the game expects.
TEST_F(AudioOut, UnreadableSamplesPlayAsSilenceWithOneWarning) {
  auto capture = std::make_shared<CaptureSink>();
  zolt::audio::detail::install_sink(capture);
  const uint32_t stream = open(out, 48000, 2);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  const uint64_t data = guest_alloc(4096);
  std::memset(reinterpret_cast<void*>(data), 0x11, 4096);
  // 400 + 800 = 1200 bytes are more than the capacity of 1024. The 4096 bytes at the address are
  // mapped, so it is the record's own capacity that is enforced.
  ASSERT_EQ(append(stream, 1, Record{0, data, 1024, 800, 400}), 0u);      // past the capacity
  ASSERT_EQ(append(stream, 2, Record{0, 0x2000, 4096, 400, 0}), 0u);      // not mapped
  ASSERT_EQ(append(stream, 3, Record{0, data, 4096, 400, 100}), 0u);      // readable
  // Each buffer reaches the sink as one write, in the order of the appends, so the writes can be
  // matched to the records by index.
  ASSERT_TRUE(eventually([&] { return capture->writes().size() == 3; }));
  const std::vector<CaptureSink::Write> w = capture->writes();
  EXPECT_EQ(w[0].samples, std::vector<int16_t>(400, 0));
  EXPECT_EQ(w[1].samples, std::vector<int16_t>(200, 0));
  EXPECT_EQ(w[2].samples, std::vector<int16_t>(200, 0x1111));
  EXPECT_EQ(log.count("sample buffer 0x"), 2u);
  EXPECT_EQ(log.count("(800 bytes at 400 of 1024) is not readable: played as silence"), 1u);
  EXPECT_EQ(log.count("sample buffer 0x2000 (400 bytes at 0 of 4096) is not readable: played as silence"), 1u);

  EXPECT_EQ(send(stream, IpcRequest::cmif(3).u64(4)).result, kBadState) << "no record";
}

// The room is rounded down to whole tags: 4 bytes hold none, 24 hold three and 100 hold twelve.
// Tags that do not fit stay for the next call, and the event stays signalled until the last one is
// collected.
TEST_F(AudioOut, ReleasedTagsFitTheGamesBuffer) {
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::NullSink>());
  const uint32_t stream = open(out, 48000, 2);
  const IpcReply event = send(stream, IpcRequest::cmif(4));
  ASSERT_EQ(event.message.copy_handles.size(), 1u);
  const auto ev = zolt::kernel::handle_get(event.message.copy_handles[0]);
  ASSERT_TRUE(ev);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  for (uint64_t tag = 10; tag < 15; ++tag) ASSERT_EQ(append(stream, tag, Record{}), 0u);
  ASSERT_TRUE(eventually([&] { return u32(stream, 9) == 0; }));
  EXPECT_TRUE(ev->signaled());
  EXPECT_TRUE(released(stream, 4).empty()) << "4 bytes hold no tag";
  EXPECT_EQ(released(stream, 24), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(last_released_buffer)[24], 0xAA) << "nothing past the room";
  EXPECT_TRUE(ev->signaled()) << "tags remain";
  EXPECT_EQ(released(stream, 100, 8), (std::vector<uint64_t>{13, 14})) << "the Auto form";
  const auto* room = reinterpret_cast<const uint64_t*>(last_released_buffer);
  // 100 bytes hold 12 tags. Two are returned, so slots 2 to 11 must have been cleared from 0xAA to
  // zero.
  for (int i = 2; i < 12; ++i) EXPECT_EQ(room[i], 0u) << "zero after the tags, 96 bytes";
  EXPECT_FALSE(ev->signaled()) << "all collected";
}

// The clock does not move here, so none of the five buffers can finish playing. Their tags can
// therefore only come from Stop, which must keep the order of the appends.
TEST_F(AudioOut, StopReturnsPendingTagsInOrderAsUnplayed) {
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::NullSink>());
  const uint32_t stream = open(out, 48000, 2);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  EXPECT_EQ(send(stream, IpcRequest::cmif(1)).result, kBadState) << "Start twice";
  EXPECT_EQ(log.count("Start"), 1u);
  EXPECT_EQ(u32(stream, 0), 0u) << "started";
  const std::vector<int16_t> samples(2 * 480, 5);
  for (uint64_t tag = 1; tag <= 5; ++tag) ASSERT_EQ(append_samples(stream, tag, samples), 0u);
  // Waits until the sink has taken all 2400 frames, so that Stop is tested on buffers already
  // handed over and not on ones still waiting. They count as queued until they are released.
  ASSERT_TRUE(eventually([&] { return accepted() == 5 * 480; })) << "all submitted; the clock stands still";
  EXPECT_EQ(u32(stream, 9), 5u);
  EXPECT_EQ(send(stream, IpcRequest::cmif(2)).result, 0u);
  EXPECT_EQ(u32(stream, 0), 1u) << "stopped";
  EXPECT_EQ(u32(stream, 9), 0u);
  EXPECT_EQ(released(stream), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(send(stream, IpcRequest::cmif(10)).u64(0), 0u) << "stopped buffers are not played";
  EXPECT_EQ(send(stream, IpcRequest::cmif(2)).result, 0u) << "Stop while stopped";
  EXPECT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u) << "Start after Stop";
}

TEST_F(AudioOut, FlushReleasesWhileTheStreamKeepsRunning) {
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::NullSink>());
  const uint32_t stream = open(out, 48000, 2);
  const std::vector<int16_t> samples(2 * 480, 5);
  // A stopped stream accepts buffers and keeps them. Flush leaves this one alone and answers 0,
  // and it is played once the stream starts.
  ASSERT_EQ(append_samples(stream, 1, samples), 0u);
  EXPECT_EQ(send(stream, IpcRequest::cmif(11)).data.at(0), 0u) << "stopped: nothing flushed";
  EXPECT_EQ(u32(stream, 9), 1u);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  for (uint64_t tag = 2; tag <= 3; ++tag) ASSERT_EQ(append_samples(stream, tag, samples), 0u);
  ASSERT_TRUE(eventually([&] { return accepted() == 3 * 480; }));
  // Here Flush answers 1 and releases all three buffers at once, without any time passing on the
  // clock.
  EXPECT_EQ(send(stream, IpcRequest::cmif(11)).data.at(0), 1u);
  EXPECT_EQ(released(stream), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(u32(stream, 0), 0u) << "still started";
  ASSERT_EQ(append_samples(stream, 4, samples), 0u);
  ASSERT_TRUE(eventually([&] { return accepted() == 4 * 480; }));
  // The sample clock restarts only when the thread found the queue empty,
  // so it may still owe the 30 ms flushed: 40 ms cover both.
  clock.advance_ms(40);
  ASSERT_TRUE(eventually([&] { return u32(stream, 9) == 0; })) << "plays on after a flush";
  EXPECT_EQ(released(stream), std::vector<uint64_t>{4});
}

// A sink with a device clock releases a buffer slightly early, so the game can supply the next one
// before the sound runs out. At 65 ms, 35 ms are still queued, which is more than the margin of
// 30. At 75 ms only 25 are left.
TEST_F(AudioOut, PacedSinkReleasesWithinTheMargin) {
  zolt::audio::detail::install_sink(zolt::audio::make_paced_sink(0));
  const uint32_t stream = open(out, 48000, 2);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  ASSERT_EQ(append_samples(stream, 7, std::vector<int16_t>(2 * 4800, 1)), 0u);  // 100 ms
  ASSERT_TRUE(eventually([&] { return accepted() == 4800; }));
  // Released once at most 30 ms of it is still queued: 70 ms after it started.
  clock.advance_ms(65);
  // Real time, not clock time: it gives the stream's thread the chance to release the buffer too
  // early, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(released(stream).empty()) << "5 ms before the margin";
  clock.advance_ms(10);
  ASSERT_TRUE(eventually([&] { return u32(stream, 9) == 0; })) << "5 ms after";
  EXPECT_EQ(released(stream), std::vector<uint64_t>{7});
  // The played count covers the whole buffer as soon as it is released, though only 75 of its 100
  // ms have passed.
  EXPECT_EQ(send(stream, IpcRequest::cmif(10)).u64(0), 4800u);
  EXPECT_EQ(log.count("first buffer: 4800 frames (100.0 ms); release margin 30 ms"), 1u);
  EXPECT_EQ(log.count("host sink paced open at 48000 Hz, 2 channels"), 1u);
}

// Without a device clock no margin applies. The same 100 ms buffer is still held at 95 ms, where
// the paced sink would have released it long before, and is free at 105.
TEST_F(AudioOut, NullSinkReleasesByTheSampleClock) {
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::NullSink>());
  const uint32_t stream = open(out, 48000, 2);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  ASSERT_EQ(append_samples(stream, 8, std::vector<int16_t>(2 * 4800, 1)), 0u);
  ASSERT_TRUE(eventually([&] { return accepted() == 4800; }));
  clock.advance_ms(95);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(released(stream).empty());
  clock.advance_ms(10);
  ASSERT_TRUE(eventually([&] { return u32(stream, 9) == 0; }));
  EXPECT_EQ(released(stream), std::vector<uint64_t>{8});
}

// The game reads its volume back; what it wrote plays as written.
TEST_F(AudioOut, StreamVolumeIsKeptButNeverScalesTheSamples) {
  auto capture = std::make_shared<CaptureSink>();
  zolt::audio::detail::install_sink(capture);
  const uint32_t stream = open(out, 48000, 2);
  // The volume travels as the bits of a float and is set before Start. If it were applied, the
  // first sample would reach the sink as 500 instead of 1000.
  EXPECT_EQ(send(stream, IpcRequest::cmif(12).u32(0x3F000000)).result, 0u);  // 0.5f
  const IpcReply v = send(stream, IpcRequest::cmif(13));
  float volume = 0;
  std::memcpy(&volume, v.data.data(), 4);
  EXPECT_EQ(volume, 0.5f);
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  ASSERT_EQ(append_samples(stream, 1, {1000, -1001, 32767, -3}), 0u);
  ASSERT_TRUE(eventually([&] { return capture->writes().size() == 1; }));
  EXPECT_EQ(capture->writes()[0].samples, (std::vector<int16_t>{1000, -1001, 32767, -3}));
}

// At 16000 Hz with one channel, 3200 bytes are 1600 frames or 100 ms. Held at 99 ms and released
// at 101, the buffer shows that the stream's own format is used: at 48000 Hz those frames would
// last only 33 ms.
TEST_F(AudioOut, AudioInReturnsSilenceAtItsOwnRate) {
  auto capture = std::make_shared<CaptureSink>();
  zolt::audio::detail::install_sink(capture);
  const uint32_t stream = open(in, 16000, 1);
  const uint64_t data = guest_alloc(3200);
  std::memset(reinterpret_cast<void*>(data), 0x55, 3200);
  ASSERT_EQ(append(stream, 3, Record{0, data, 3200, 3200, 0}), 0u);  // 100 ms
  ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
  // The memory was filled with 0x55, so a zero in the last byte means the whole buffer has been
  // overwritten. Waiting for it also ensures that the thread has taken up the buffer before the
  // clock moves.
  ASSERT_TRUE(eventually([&] { return reinterpret_cast<const uint8_t*>(data)[3199] == 0; })) << "filled with silence";
  clock.advance_ms(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(u32(stream, 11), 1u) << "GetAudioInBufferCount";
  clock.advance_ms(2);
  ASSERT_TRUE(eventually([&] { return u32(stream, 11) == 0; }));
  EXPECT_EQ(released(stream, 512, 9), std::vector<uint64_t>{3}) << "GetReleasedAudioInBuffersAuto";
  EXPECT_TRUE(capture->opens().empty()) << "audio-in never touches the host sink";
  EXPECT_EQ(send(stream, IpcRequest::cmif(14)).data.at(0), 1u) << "FlushAudioInBuffers";
  EXPECT_NE(send(stream, IpcRequest::cmif(10)).result, 0u) << "no played count for audio-in";
}

TEST_F(AudioOut, GaugesCountQueuedAndUncollectedBuffers) {
  const auto gauge = [](const char* name) {
    for (const auto& [n, v] : zolt::gauge_read_all()) {
      if (n == name) return v;
    }
    // A gauge that does not exist reads as -1, so it cannot pass a check for 0.
    return int64_t{-1};
  };
  {
    const uint32_t stream = open(out, 48000, 2);
    for (uint64_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(append(stream, tag, Record{}), 0u);
    EXPECT_EQ(gauge("audout.buffers_queued"), 3);
    EXPECT_EQ(gauge("audout.buffers_released"), 0);
    // Whether the thread releases the empty buffers after Start or Stop returns them, all three
    // end up released and uncollected.
    ASSERT_EQ(send(stream, IpcRequest::cmif(1)).result, 0u);
    send(stream, IpcRequest::cmif(2));
    EXPECT_EQ(gauge("audout.buffers_queued"), 0);
    EXPECT_EQ(gauge("audout.buffers_released"), 3);
    // Eight bytes hold one tag, so two stay behind for the close to drop.
    released(stream, 8);
    EXPECT_EQ(gauge("audout.buffers_released"), 2);
    client.close(stream);
  }
  EXPECT_TRUE(eventually([&] { return gauge("audout.buffers_released") == 0; })) << "closing the stream drops its tags";
}

}  // namespace
