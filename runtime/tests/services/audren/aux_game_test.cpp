// The auxiliary effect's round trip through the audio renderer service, end
// to end in the test game: the guest lends the renderer its memory over
// IPC, the renderer's own thread renders frames in real time into the host
// sink, and the guest's processing of the send ring comes back through the
// return ring into what the sink took, which the WAV dump keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entry_game.h"
#include "game/audio_aux_mode.h"

namespace {

// The interleaved 16-bit samples of a WAV file's data chunk; empty when the
// file is not a 16-bit stereo WAV.
std::vector<int16_t> wav_samples(const std::string& text) {
  if (text.size() < 12 || text.compare(0, 4, "RIFF") != 0 || text.compare(8, 4, "WAVE") != 0) return {};
  uint16_t channels = 0, bits = 0;
  for (size_t at = 12; at + 8 <= text.size();) {
    uint32_t size;
    std::memcpy(&size, text.data() + at + 4, 4);
    const std::string id = text.substr(at, 4);
    if (id == "fmt " && size >= 16) {
      std::memcpy(&channels, text.data() + at + 10, 2);
      std::memcpy(&bits, text.data() + at + 22, 2);
    } else if (id == "data") {
      if (channels != 2 || bits != 16) return {};
      const size_t n = std::min<size_t>(size, text.size() - at - 8) / 2;
      std::vector<int16_t> out(n);
      std::memcpy(out.data(), text.data() + at + 8, n * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

TEST(AuxGame, TheGuestsProcessingOfTheSendRingIsWhatIsHeard) {
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir("aux-game"), "[audio]\nsink = paced\nwav_dump = out.wav\nstats_interval = 0\n[log]\npath = brv.log\n");
  const entrytest::GameRun r =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "audio-aux"}}, game, 60000);
  const std::string what = "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err.substr(0, 8000) + "\nlog:\n" +
                           entrytest::read_text(game + "/brv.log").substr(0, 8000);
  ASSERT_EQ(r.code, 0) << what;
  ASSERT_NE(r.out.find("guest: aux "), std::string::npos) << what;

  const std::vector<int16_t> heard = wav_samples(entrytest::read_text(game + "/out.wav"));
  ASSERT_FALSE(heard.empty()) << what;
  // Nothing comes back before the ring has gone round once.
  size_t first = 0;
  while (first < heard.size() && heard[first] == 0) ++first;
  ASSERT_LT(first, heard.size()) << "silence only\n" << what;
  EXPECT_GE(first / 2, size_t{testgame::kAuxRingFrames} * 240) << what;
  first &= ~size_t{1};

  // From then on, every sample is the guest's processing of the voice.
  ASSERT_GE(heard.size() - first, size_t{testgame::kAuxVoiceSamples} * 2) << what;
  int bad = 0;
  for (uint32_t i = 0; i < testgame::kAuxVoiceSamples; ++i) {
    const int32_t v = testgame::aux_voice(i);
    const int16_t want[2] = {static_cast<int16_t>(testgame::aux_left(v)), static_cast<int16_t>(testgame::aux_right(v))};
    for (int c = 0; c < 2; ++c) {
      if (heard[first + 2 * i + c] != want[c] && bad++ < 5)
        ADD_FAILURE() << "sample " << i << " channel " << c << ": " << heard[first + 2 * i + c] << ", want " << want[c];
    }
  }
  EXPECT_EQ(bad, 0);
  // Once the voice has ended, what comes back is silence again.
  const size_t after = first + size_t{testgame::kAuxVoiceSamples} * 2;
  const size_t tail = std::min<size_t>(heard.size() - after, 2 * 240 * 10);
  for (size_t i = 0; i < tail; ++i) ASSERT_EQ(heard[after + i], 0) << "after the voice, sample " << i / 2;
}

}  // namespace
