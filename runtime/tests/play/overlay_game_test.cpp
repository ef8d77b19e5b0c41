// The overlay end to end through the test game: mode "play-screen" runs
// play mode on a window of an X server of the test's own and presents a
// picture of one colour through the real renderer on lavapipe each frame.
// The counter from controls.ini is read back from the window itself (the
// presented frames) and from the screenshots the renderer writes; keys
// typed on the window through the X server answer a guest's
// software-keyboard question. Under the test harness each frame's hash
// covers the picture the frame shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "entry_game.h"
#include "gfx/renderer.h"
#include "guest/gpu_kit.h"
#include "guest/time_scale.h"
#include "x_client.h"

namespace {

using entrytest::Env;
using entrytest::GameRun;

constexpr int kBg[3] = {200, 120, 40};  // the test game's picture (kScreenColour)
// Inside the counter box's left padding at UI scale 1 (font 14: margin
// 11.2, padding 5.6, one line 14 high), in the top-left corner.
constexpr int kBoxX = 14, kBoxY = 23;
// Bounds of the waits on the game: its start, its frames, its end. They
// cost time only when the game fails.
constexpr int kStartMs = zolt::test::scaled_ms(60000), kEndMs = zolt::test::scaled_ms(60000);
constexpr auto kFrameWait = std::chrono::milliseconds(zolt::test::scaled_ms(90000));
// A slow build draws a smaller window, at the least height a window may
// have, and takes an earlier frame's screenshot: lavapipe emulated takes 11 s
// over a frame of the default 1280 by 720 (the output pass's upscale costs by
// the pixel) and 2 s over one of 576 by 324.
constexpr bool kSlow = zolt::test::kTimeScale > 1;
constexpr const char* kSlowDisplay = "[display]\nwidth = 576\nheight = 324\n";
constexpr int kShotFrame = kSlow ? 10 : 40;

int under_black(int bg, int alpha) { return int(std::lround(bg * (255 - alpha) / 255.0)); }

using overlaytest::Rgb;
using overlaytest::XClient;

std::string text(const Rgb& c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

bool near(const Rgb& c, int r, int g, int b) {
  return std::abs(c.r - r) <= 2 && std::abs(c.g - g) <= 2 && std::abs(c.b - b) <= 2;
}
bool is_bg(const Rgb& c) { return near(c, kBg[0], kBg[1], kBg[2]); }
bool is_boxed(const Rgb& c) {
  return near(c, under_black(kBg[0], 140), under_black(kBg[1], 140), under_black(kBg[2], 140));
}

class OverlayGame : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = zolt::gputest::XServer::get().display();
    ASSERT_FALSE(display_.empty());
    dir_ = entrytest::temp_dir("overlay_game");
    shots_ = dir_ + "/shots";
    const std::string ini = "[gfx]\nvalidation = 1\n[nvn]\nshot_frames = " + std::to_string(kShotFrame) +
                            "\nshot_dir = " + shots_ + "\n";
    ini_ = ini;
    game_ = entrytest::make_game_folder(dir_, ini);
  }

  // Starts the game with this [fps] section; it runs until the test opens
  // its gate.
  void start(const std::string& fps, const std::string& ask = "") {
    entrytest::write_text(game_ + "/controls.ini",
                          std::string(kSlow ? kSlowDisplay : "") + "[fps]\n" + fps);
    // A run's screenshot is looked for by name: none may be left from the last.
    std::filesystem::remove_all(shots_);
    const Env env = {{"BRV_TEST_MODE", "play-screen"},
                     {"BRV_TEST_ASK", ask},
                     {"VK_DRIVER_FILES", zolt::gputest::kLavapipeManifest},
                     {"LP_NUM_THREADS", "2"},
                     {"DISPLAY", display_},
                     {"SDL_VIDEODRIVER", "x11"},
                     {"ZOLT_PLAY_SELFTEST", "gate:done,pass"}};
    child_.emplace(std::vector<std::string>{"--game", game_}, env, game_);
  }

  // Opens the gate and waits for the game to end.
  GameRun finish() {
    entrytest::write_text(game_ + "/selftest_done", "go\n");
    const GameRun r = child_->wait(kEndMs);
    child_.reset();
    return r;
  }

  std::string log() const { return entrytest::read_text(game_ + "/brv.log"); }

  // The validation layer was on and reported no error.
  void expect_validation_clean() const {
    const std::string text = log();
    EXPECT_NE(text.find("validation on"), std::string::npos) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("] vulkan: ");
      if (at != std::string::npos && line.find(" E t") < at) ADD_FAILURE() << line;
    }
  }

  // The screenshot of frame kShotFrame, once it is written; false when the
  // game ends without it. On lavapipe with validation on, a machine with
  // every core busy draws about one frame a second, hence the wide bound.
  bool screenshot(std::vector<uint8_t>* png, uint32_t* w, uint32_t* h) {
    const std::string path = shots_ + "/" + std::string(6 - std::to_string(kShotFrame).size(), '0') +
                             std::to_string(kShotFrame) + ".png";
    const auto written = [&] { return std::filesystem::exists(path) && zolt::gfx::load_png_rgba(path, png, w, h); };
    const auto end = std::chrono::steady_clock::now() + kFrameWait;
    while (std::chrono::steady_clock::now() < end) {
      if (written()) return true;
      if (!child_->read_for(50)) return written();
    }
    return false;
  }

  // What the window shows at the box once `pred` holds there, or at the
  // time limit or the game's end.
  Rgb window_pixel_when(XClient& x, bool (*pred)(const Rgb&)) {
    Rgb c;
    const auto end = std::chrono::steady_clock::now() + kFrameWait;
    while (std::chrono::steady_clock::now() < end) {
      if (const uint64_t w = x.game_window()) {
        c = x.pixel(w, kBoxX, kBoxY);
        if (pred(c)) return c;
      }
      if (!child_->read_for(50)) break;
    }
    return c;
  }

  std::string display_, dir_, shots_, game_, ini_;
  std::optional<entrytest::Child> child_;
};

Rgb shot_pixel(const std::vector<uint8_t>& png, uint32_t w, int x, int y) {
  const uint8_t* p = &png[(size_t(y) * w + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

// The counter from controls.ini in the presented frames (the window) and
// in the screenshot the renderer writes: the box (black at alpha 140 over
// the picture) where it is asked for, the bare picture elsewhere.
TEST_F(OverlayGame, TheCounterIsPresentedAndInScreenshotsOnlyWhenAsked) {
  XClient x(display_);
  ASSERT_TRUE(x.ok());
  struct Case {
    const char* fps;
    bool boxed_in_window, boxed_in_shot;
  } cases[] = {
      {"show = 1\nin_screenshots = 0\n", true, false},
      {"show = 1\nin_screenshots = 1\n", true, true},
      {"show = 0\nin_screenshots = 1\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    start(c.fps);
    ASSERT_TRUE(child_->wait_for_output("guest: play screen", kStartMs)) << log();
    std::vector<uint8_t> png;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(screenshot(&png, &w, &h)) << log();
    ASSERT_GT(w, uint32_t(kBoxX));
    ASSERT_GT(h, 1080u / 4) << "a window this small changes the UI scale the box is placed by";
    ASSERT_LE(h, 1080u);
    const Rgb in_shot = shot_pixel(png, w, kBoxX, kBoxY);
    EXPECT_TRUE(c.boxed_in_shot ? is_boxed(in_shot) : is_bg(in_shot)) << "the screenshot has " << text(in_shot);
    // Away from the box the screenshot is the picture either way.
    const Rgb middle = shot_pixel(png, w, int(w / 2), int(h / 2));
    EXPECT_TRUE(is_bg(middle)) << text(middle);
    // Frames after the screenshot's: the counter has had its first draw.
    const Rgb shown = window_pixel_when(x, c.boxed_in_window ? is_boxed : is_bg);
    EXPECT_TRUE(c.boxed_in_window ? is_boxed(shown) : is_bg(shown))
        << "the window shows " << text(shown) << " where the counter's box is\n"
        << log();
    const GameRun r = finish();
    ASSERT_FALSE(r.timed_out) << log();
    EXPECT_EQ(r.code, 0) << r.out << r.err << log();
    expect_validation_clean();
  }
}

// A guest thread asks while the main one draws frames (it asks once the
// window shows the picture); the keys go to the window through the X
// server once the keyboard is on screen.
TEST_F(OverlayGame, KeysTypedOnTheWindowAnswerTheGuestsKeyboardQuestion) {
  XClient x(display_);
  ASSERT_TRUE(x.ok());
  start("show = 0\n", "keyboard");
  ASSERT_TRUE(child_->wait_for_output("guest: keyboard asked", kStartMs)) << log();
  uint64_t w = 0;
  long covered = 0;
  const Rgb bg{kBg[0], kBg[1], kBg[2]};
  const auto end = std::chrono::steady_clock::now() + kFrameWait;
  while (covered <= 0 && std::chrono::steady_clock::now() < end && child_->read_for(50)) {
    w = x.game_window();
    if (w != 0) covered = x.count_unlike(w, bg, 2);
  }
  ASSERT_GT(covered, 0) << "the keyboard never showed over the picture\n" << log();
  ASSERT_TRUE(x.type(w, {"a", "b", "c", "Return"}));
  EXPECT_TRUE(child_->wait_for_output("guest: keyboard answered \"abc\"", kStartMs)) << log();
  const GameRun r = finish();
  EXPECT_EQ(r.code, 0) << r.out << r.err << log();
  EXPECT_EQ(r.out.find("keyboard cancelled"), std::string::npos) << r.out;
  expect_validation_clean();
}

// The harness's frame hash of a frame whose probe gives only the three
// extras and the progress word (the step of the hash, applied to each value).
uint64_t screen_frame_hash(uint64_t frame, const int32_t extra[3], int32_t prog) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto mix = [&h](uint64_t v) {
    h = (h ^ v) * 0x100000001B3ull;
    h ^= h >> 29;
  };
  const auto pair = [](int32_t lo, int32_t hi) {
    return uint64_t(uint32_t(lo)) | uint64_t(uint32_t(hi)) << 32;
  };
  mix(frame);
  mix(1);                                  // the probe succeeded; no region, position, time or health
  for (int i = 0; i < 4; ++i) mix(0);      // world and area
  for (int i = 0; i < 6; ++i) mix(0);      // position and velocity
  for (int i = 0; i < 4; ++i) mix(0);      // yaw, health, game time, state
  mix(4);                                  // only the extras
  mix(0);                                  // pitch
  mix(pair(-1, -1));                       // no camera
  mix(pair(-1, extra[0]));                 // no orbit
  mix(pair(extra[1], extra[2]));
  mix(uint32_t(prog));
  return h;
}

// Every harness frame hashes the picture it shows: the width, height and
// presents so far, and the digest of the presented texture's texels, which
// the test computes from the picture it knows.
TEST_F(OverlayGame, EachHarnessFrameHashesThePictureItShows) {
  entrytest::write_text(game_ + "/brv.ini", ini_ + "[test]\ntrace = " + dir_ + "/trace.jsonl\nout = " + dir_ + "/out\n");
  start("show = 0\n");
  ASSERT_TRUE(child_->wait_for_output("guest: play screen", kStartMs)) << log();
  std::vector<uint8_t> png;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(screenshot(&png, &w, &h)) << "frame " << kShotFrame << " never came\n" << log();
  const GameRun r = finish();
  ASSERT_FALSE(r.timed_out) << log();
  EXPECT_EQ(r.code, 0) << r.out << r.err << log();

  std::vector<uint8_t> picture;
  for (int i = 0; i < 64 * 36; ++i) picture.insert(picture.end(), {uint8_t(kBg[0]), uint8_t(kBg[1]), uint8_t(kBg[2]), 255});
  uint32_t digest = 2166136261u;
  for (uint8_t b : picture) digest = (digest ^ b) * 16777619u;
  const int32_t prog = int32_t(digest & 0x7FFFFFFF);

  std::istringstream trace(entrytest::read_text(dir_ + "/trace.jsonl"));
  std::string line;
  std::getline(trace, line);  // the header
  size_t frames = 0;
  while (std::getline(trace, line)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (!j.contains("x0")) continue;  // a checkpoint
    SCOPED_TRACE(line);
    const uint64_t f = j["f"].get<uint64_t>();
    EXPECT_EQ(j["x0"], 64);
    EXPECT_EQ(j["x1"], 36);
    EXPECT_EQ(j["x2"], f + 1) << "one present before each frame";
    EXPECT_EQ(j["prog"], prog) << "the presented picture's digest";
    const int32_t extra[3] = {j["x0"], j["x1"], j["x2"]};
    char want[17];
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(screen_frame_hash(f, extra, prog)));
    EXPECT_EQ(j["h"], want);
    ++frames;
  }
  EXPECT_GE(frames, size_t(kShotFrame)) << "the frames up to the screenshot at least";
}

}  // namespace
