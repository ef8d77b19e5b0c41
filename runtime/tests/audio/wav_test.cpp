// The WAV writer and the tee sink: header bytes against the file layout,
// one file per format or re-open, a file that stays valid while written,
// the last second kept when the process ends, the size cap and the queue
// bound behind a writer that cannot keep up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/process_sink.h"
#include "audio/wav.h"
#include "core/config.h"
#include "core/shutdown.h"
#include "guest/kit.h"

namespace {

namespace audio = zolt::audio;

// Writes WAV files through the bare writer, the tee sink and the process sink, then reads them
// back and compares bytes. The expected header is built here from its fields, so it does not lean
// on the writer's own code. For sizes the tests look at offset 4 (file size less 8) and offset 40
// (sample bytes), or 64 with the longer six-channel header. The tee's file is filled behind the
// caller's back, so a test either closes the tee, ends the process or polls before it trusts the
// contents.
std::string temp_path(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; callers use this
// to show that a file was never made.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  // Too few bytes read as 0, so polling a file that has no header yet just continues. The top byte
  // is widened first because shifting it as an int could run into the sign bit.
  return b.size() < at + 4 ? 0 : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// Appends fields in little-endian order whatever the host's order is. The methods return the
// object so a header reads as one chain; tag() takes exactly four characters, hence the space in
// "fmt ".
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& tag(const char* t) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(t[i]));
    return *this;
  }
  Bytes& u16(uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
    return *this;
  }
  Bytes& u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF);
    return *this;
  }
};

// The header as the file layout gives it.
std::vector<uint8_t> expected_header(uint32_t rate, uint16_t channels, uint32_t data_bytes) {
  Bytes h;
  const bool ext = channels == 6;
  // 12 bytes of RIFF and WAVE, an 8-byte chunk head, a format body of 16 or 40, and another 8-byte
  // chunk head: 44 or 68.
  const uint32_t header = ext ? 68 : 44;
  // The RIFF size leaves out its own tag and size field, 8 bytes. For stereo that makes it the
  // data size plus 36.
  h.tag("RIFF").u32(header + data_bytes - 8).tag("WAVE").tag("fmt ").u32(ext ? 40 : 16).u16(ext ? 0xFFFE : 1);
  h.u16(channels).u32(rate).u32(rate * channels * 2).u16(channels * 2).u16(16);
  if (ext) {
    // The extension brings the format body from 16 to 40 bytes: 2 for its length field and the 22
    // that field announces.
    h.u16(22).u16(16).u32(0x3F);
    for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
      h.v.push_back(b);
  }
  h.tag("data").u32(data_bytes);
  return h.v;
}

// Neighbouring samples differ, so a shifted or swapped sample shows in a byte comparison. Long
// ramps wrap around the 16-bit range.
std::vector<int16_t> ramp(size_t samples) {
  std::vector<int16_t> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(i * 7);
  return v;
}

TEST(WavWriter, HeaderBytesFollowTheLayout) {
  const struct {
    uint32_t rate;
    uint16_t channels;
    uint32_t frames;
  } cases[] = {{48000, 2, 480000}, {48000, 6, 4800}, {32000, 1, 3}};
  for (const auto& c : cases) {
    const std::string path = temp_path("h" + std::to_string(c.channels) + ".wav");
    const std::vector<int16_t> samples = ramp(size_t{c.frames} * c.channels);
    {
      audio::WavWriter w;
      ASSERT_TRUE(w.open(path, c.rate, c.channels));
      // append() takes a count of samples but answers in frames: 960000 stereo samples give
      // 480000.
      EXPECT_EQ(w.append(samples.data(), samples.size()), c.frames);
    }  // the destructor patches and closes
    const std::vector<uint8_t> file = read_file(path);
    const std::vector<uint8_t> header = expected_header(c.rate, c.channels, c.frames * c.channels * 2);
    ASSERT_EQ(file.size(), header.size() + samples.size() * 2) << c.channels;
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + header.size()), header) << c.channels << " channels";
    EXPECT_EQ(std::memcmp(file.data() + header.size(), samples.data(), samples.size() * 2), 0);
  }
  // Reads the file left by the first case: 480000 frames of 4 bytes are 1920000.
  const std::vector<uint8_t> ten_seconds = read_file(temp_path("h2.wav"));
  EXPECT_EQ(u32_at(ten_seconds, 40), 1920000u);
  EXPECT_EQ(u32_at(ten_seconds, 4), 1920036u);
}

TEST(WavWriter, RefusesEmptyFormatsAndUncreatableFiles) {
  audio::WavWriter w;
  EXPECT_FALSE(w.open(temp_path("zero.wav"), 0, 2));
  EXPECT_FALSE(w.open(temp_path("zero.wav"), 48000, 0));
  EXPECT_FALSE(w.open(temp_path("no/such/folder/x.wav"), 48000, 2));
  EXPECT_FALSE(w.is_open());
  const std::vector<int16_t> s = ramp(8);
  EXPECT_EQ(w.append(s.data(), s.size()), 0u);
}

TEST(WavWriter, DataStopsAtTheLimit) {
  const std::string path = temp_path("cap.wav");
  // The 3 spare bytes cannot hold a frame and must stay unused. Of the 30 frames offered, 25 go
  // in, making 100 data bytes and a file of 144.
  audio::WavWriter w(4 * 25 + 3);  // room for 25 whole stereo frames
  ASSERT_TRUE(w.open(path, 48000, 2));
  const std::vector<int16_t> s = ramp(60);
  EXPECT_EQ(w.append(s.data(), s.size()), 25u);
  EXPECT_EQ(w.append(s.data(), s.size()), 0u);
  EXPECT_EQ(w.data_bytes(), 100u);
  w.close();
  const std::vector<uint8_t> file = read_file(path);
  EXPECT_EQ(file.size(), 144u);
  EXPECT_EQ(u32_at(file, 40), 100u);
  EXPECT_EQ(u32_at(file, 4), 136u);
  // Even with the 68-byte header the RIFF size is the limit plus 60, 0xFFFFFFFB, which still fits
  // in 32 bits.
  EXPECT_EQ(audio::kWavDataLimit, 0xFFFFFFBFull);
}

class WavTee : public ::testing::Test {
 protected:
  zolt::test::LogCapture log;
  std::shared_ptr<zolt::test::CaptureSink> inner = std::make_shared<zolt::test::CaptureSink>();
  std::vector<int16_t> block = ramp(2 * 4800);
};

// A new file starts when the format changes or when the tee is opened again after a close; opening
// twice with the same format carries on. So 100 and 50 frames share x.wav, while the two 44100 Hz
// runs are split by the close between them.
TEST_F(WavTee, OneFilePerFormatAndPerReopen) {
  const std::string path = temp_path("x.wav");
  auto tee = audio::make_wav_tee(inner, path);
  EXPECT_EQ(tee->name(), "capture+wav");
  ASSERT_TRUE(tee->open(48000, 2));
  EXPECT_EQ(tee->write(block.data(), 100), 100u);
  ASSERT_TRUE(tee->open(48000, 2));  // same format, no close: the same file
  tee->write(block.data(), 50);
  ASSERT_TRUE(tee->open(44100, 2));
  tee->write(block.data(), 30);
  tee->close();
  ASSERT_TRUE(tee->open(44100, 2));
  tee->write(block.data(), 20);
  tee->close();
  const struct {
    const char* name;
    uint32_t rate, frames;
  } files[] = {{"x.wav", 48000, 150}, {"x.1.wav", 44100, 30}, {"x.2.wav", 44100, 20}};
  for (const auto& f : files) {
    const std::vector<uint8_t> file = read_file(temp_path(f.name));
    EXPECT_EQ(u32_at(file, 24), f.rate) << f.name;
    EXPECT_EQ(u32_at(file, 40), f.frames * 4) << f.name;
    EXPECT_EQ(file.size(), 44 + f.frames * 4) << f.name;
  }
  EXPECT_EQ(inner->writes().size(), 4u) << "every frame still reaches the inner sink";
  // The tee's statistics run on across its files: 100 + 50 + 30 + 20.
  EXPECT_EQ(tee->stats().frames_written, 200u);
  EXPECT_EQ(log.count("wav_dump: writing " + temp_path("x.1.wav") + " (44100 Hz, 2 channels)"), 1u);
  EXPECT_EQ(log.count("sink capture+wav: written 200, accepted 200"), 1u) << "the tee's line after the inner's";
}

TEST_F(WavTee, FileStartsEvenWhenTheInnerSinkFails) {
  inner->open_result = false;
  const std::string path = temp_path("f.wav");
  auto tee = audio::make_wav_tee(inner, path);
  EXPECT_FALSE(tee->open(48000, 2));
  EXPECT_FALSE(tee->open(48000, 2));
  // The answer is the inner sink's, 0, although the 40 frames do go to the file as 160 bytes.
  EXPECT_EQ(tee->write(block.data(), 40), 0u);
  tee->close();
  EXPECT_EQ(u32_at(read_file(path), 40), 160u);
  EXPECT_EQ(read_file(temp_path("f.1.wav")).size(), 0u) << "a failed inner open at the same format starts no file";
}

TEST_F(WavTee, EmptyInnerSinkRecordsWhilePlayingNothing) {
  const std::string path = temp_path("n.wav");
  auto tee = audio::make_wav_tee(nullptr, path);
  EXPECT_EQ(tee->name(), "null+wav");
  ASSERT_TRUE(tee->open(48000, 6));
  EXPECT_EQ(tee->write(block.data(), 1000), 1000u);
  EXPECT_FALSE(tee->has_device_clock());
  tee->close();
  const std::vector<uint8_t> file = read_file(path);
  // With six channels the data size sits at offset 64 and a frame takes 12 bytes.
  EXPECT_EQ(u32_at(file, 64), 1000u * 12);
  EXPECT_EQ(file.size(), 68u + 12000);
}

TEST_F(WavTee, FileIsValidWhileTheWriterRuns) {
  const std::string path = temp_path("live.wav");
  auto tee = audio::make_wav_tee(nullptr, path);
  ASSERT_TRUE(tee->open(48000, 2));
  for (int i = 0; i < 15; ++i) tee->write(block.data(), 4800);  // 1.5 s
  std::vector<uint8_t> file;
  // The file is written apart from the calls above, so the test waits for the first patched size:
  // one second is 48000 frames of 4 bytes, 192000.
  ASSERT_TRUE(zolt::test::eventually([&] {
    file = read_file(path);
    return u32_at(file, 40) >= 192000;
  }));
  const uint32_t data = u32_at(file, 40);
  EXPECT_EQ(data % 192000, 0u) << "patched after each whole second";
  EXPECT_EQ(u32_at(file, 4), data + 36);
  // Samples past the last patch may already be in the file, so it can be longer than its header
  // says but never shorter.
  EXPECT_GE(file.size(), 44u + data);
  // Needs the sox program on the path. Its error output is merged in so that a failure prints the
  // reason.
  FILE* sox = popen(("sox --i -D '" + path + "' 2>&1").c_str(), "r");
  ASSERT_NE(sox, nullptr);
  char out[128] = {};
  const size_t n = std::fread(out, 1, sizeof out - 1, sox);
  EXPECT_EQ(pclose(sox), 0) << out;
  EXPECT_GE(std::atof(std::string(out, n).c_str()), 1.0) << out;
  tee->close();
  EXPECT_EQ(u32_at(read_file(path), 40), 15u * 4800 * 4);
}

TEST_F(WavTee, QueueHoldsAtMostTenSecondsBehindASlowWriter) {
  // A pipe nobody reads yet: the writer blocks once the pipe is full.
  const std::string path = temp_path("slow.wav");
  // Fails if the name already exists, so the folder must not hold a slow.wav from an earlier run.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto tee = std::make_shared<audio::WavTeeSink>(nullptr, path);
  ASSERT_TRUE(tee->open(8000, 2));
  const std::vector<int16_t> tenth = ramp(2 * 800);
  constexpr uint64_t kBlocks = 250;  // 25 s
  // Each write still reports all 800 frames: a slow file must not disturb playback.
  for (uint64_t i = 0; i < kBlocks; ++i) ASSERT_EQ(tee->write(tenth.data(), 800), 800u);
  const uint64_t left_out = tee->frames_left_out();
  EXPECT_GT(left_out, 0u);
  // 100 blocks of 0.1 s are the ten seconds kept, so at most 150 blocks, 120000 frames, may be
  // missing.
  EXPECT_LE(left_out, (kBlocks - 100) * 800) << "ten seconds stay queued";
  EXPECT_EQ(log.count("wav_dump: writing fell 10 s behind: samples are left out of the file"), 1u);

  uint64_t read_bytes = 0;
  // Has to run before close(), since the queued samples can only get out while something empties
  // the pipe. The loop ends when the writing side is closed, and read_bytes is looked at only
  // after the join.
  std::thread reader([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) read_bytes += static_cast<uint64_t>(n);
    if (fd >= 0) ::close(fd);
  });
  tee->close();
  reader.join();
  EXPECT_EQ(read_bytes, 44 + (kBlocks * 800 - left_out) * 4) << "every queued frame reached the file";
}

TEST(WavDump, EndingTheProcessFinishesTheFile) {
  const std::string path = temp_path("end.wav");
  const zolt::test::ChildResult r = zolt::test::run_child([&] {
    zolt::config_set("audio", "sink", "null");
    zolt::config_set("audio", "wav_dump", path.c_str());
    zolt::config_set("audio", "stats_interval", "0");
    const std::vector<int16_t> frames = ramp(2 * 4800);
    {
      audio::SinkLock s;
      if (!s.open(48000, 2)) std::_Exit(2);
      for (int i = 0; i < 3; ++i) s.write(frames.data(), 4800);  // 0.3 s: never patched while running
    }
    // Nothing here closes the sink, so the sizes checked below can come only from the ending
    // itself. The lock is released first by the block above.
    zolt::end_process(0);
  });
  ASSERT_TRUE(r.exited && r.code == 0) << r.code << r.err;
  const std::vector<uint8_t> file = read_file(path);
  EXPECT_EQ(u32_at(file, 40), 3u * 4800 * 4);
  EXPECT_EQ(file.size(), 44u + 3 * 4800 * 4);
}

}  // namespace
