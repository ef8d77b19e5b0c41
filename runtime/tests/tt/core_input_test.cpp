// The harness's input source over a live source: replace and overlay of
// the published pad, mouse motion, late sources, and live samples that a
// recording can hold; and what each kind of run makes of them frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "services/hid/input_source.h"
#include "tt/input_trace.h"
#include "tt/tt.h"
#include "tt/tt_hid.h"
#include "tt_child.h"

namespace {

namespace hid = zolt::hid;
namespace tt = zolt::tt;

// A live source whose first controller and mouse say what the test set.
class LiveSource final : public hid::InputSource {
 public:
  hid::NpadInput pad;
  int32_t mouse_dx = 0, mouse_dy = 0;
  int polls = 0;
  void poll(hid::InputSnapshot& s) override {
    ++polls;
    s.pads[0] = pad;
    s.mouse_dx = mouse_dx;
    s.mouse_dy = mouse_dy;
  }
};

std::shared_ptr<LiveSource> install_live() {
  auto live = std::make_shared<LiveSource>();
  live->pad.connected = true;
  live->pad.buttons = hid::kButtonA;
  live->pad.left_stick = {1000, -2000};
  live->pad.right_stick = {300, 400};
  hid::set_input_source(live);
  tt::detail::install_input();
  return live;
}

hid::InputSnapshot poll_game() {
  hid::InputSnapshot s;
  hid::input_source()->poll(s);
  return s;
}

tt::PadFrame script_pad(uint64_t buttons, int16_t lx, int16_t ly, float dx, float dy) {
  tt::PadFrame p;
  p.buttons = buttons;
  p.lx = lx;
  p.ly = ly;
  p.mouse_dx = dx;
  p.mouse_dy = dy;
  return p;
}

TEST(HarnessInput, PublishedPadReplacesOrOverlaysTheLiveOne) {
  const struct {
    const char* name;
    bool active, overlay;
    uint64_t buttons;
    hid::StickValue left, right;
    int32_t mouse_dx, mouse_dy;
  } rows[] = {
      {"live run: the wrapped source as it is", false, false, hid::kButtonA, {1000, -2000}, {300, 400}, 5, 6},
      {"replace: live input hidden", true, false, hid::kButtonB, {0, 0}, {0, 0}, 2, -2},
      {"overlay: buttons joined, zero sticks pass", true, true, hid::kButtonA | hid::kButtonB, {1000, -2000},
       {300, 400}, 2, -2},
  };
  auto live = install_live();
  live->mouse_dx = 5;
  live->mouse_dy = 6;
  for (const auto& row : rows) {
    tt::detail::publish_pad(script_pad(hid::kButtonB, 0, 0, 2.7f, -2.7f), row.active, row.overlay);
    const hid::InputSnapshot s = poll_game();
    EXPECT_TRUE(s.pads[0].connected) << row.name;
    EXPECT_EQ(s.pads[0].buttons, row.buttons) << row.name;
    EXPECT_EQ(s.pads[0].left_stick.x, row.left.x) << row.name;
    EXPECT_EQ(s.pads[0].left_stick.y, row.left.y) << row.name;
    EXPECT_EQ(s.pads[0].right_stick.x, row.right.x) << row.name;
    EXPECT_EQ(s.mouse_dx, row.mouse_dx) << row.name;
    EXPECT_EQ(s.mouse_dy, row.mouse_dy) << row.name;
  }
  // A recording may carry any float: huge motion saturates, nan is none.
  const struct {
    float dx, dy;
    int32_t want_dx, want_dy;
  } motions[] = {{INFINITY, -INFINITY, INT32_MAX, INT32_MIN},
                 {NAN, 3e9f, 0, INT32_MAX},
                 {-3e9f, -0.9f, INT32_MIN, 0}};
  for (const auto& m : motions) {
    tt::detail::publish_pad(script_pad(0, 0, 0, m.dx, m.dy), true, false);
    const hid::InputSnapshot s = poll_game();
    EXPECT_EQ(s.mouse_dx, m.want_dx) << m.dx;
    EXPECT_EQ(s.mouse_dy, m.want_dy) << m.dy;
  }
  // An overlay stick that is not zero takes the live one's place.
  tt::detail::publish_pad(script_pad(0, 0, 9, 0, 0), true, true);
  EXPECT_EQ(poll_game().pads[0].left_stick.y, 9);
  EXPECT_EQ(poll_game().pads[0].left_stick.x, 0);
  // Without a live controller the published pad still reads as connected.
  live->pad.connected = false;
  tt::detail::publish_pad(script_pad(0, 0, 0, 0, 0), true, false);
  EXPECT_TRUE(poll_game().pads[0].connected);
  tt::detail::publish_pad({}, false, false);
}

TEST(HarnessInput, SourceInstalledLaterIsWrappedAtTheNextFrame) {
  auto first = install_live();
  tt::detail::install_input();  // already its own: nothing changes
  const std::shared_ptr<hid::InputSource> harness = hid::input_source();
  auto later = std::make_shared<LiveSource>();
  later->pad.buttons = hid::kButtonX;
  hid::set_input_source(later);
  tt::PadFrame sampled;
  ASSERT_TRUE(tt::detail::sample_live(&sampled));
  EXPECT_EQ(sampled.buttons, hid::kButtonA) << "still the first source until the next frame";
  tt::detail::install_input();
  EXPECT_EQ(hid::input_source(), harness);
  ASSERT_TRUE(tt::detail::sample_live(&sampled));
  EXPECT_EQ(sampled.buttons, hid::kButtonX);
  EXPECT_EQ(poll_game().pads[0].buttons, hid::kButtonX);
  EXPECT_GT(later->polls, 0);
}

// SDL reports a full left deflection as -32768, which a recording refuses.
TEST(HarnessInput, LiveSamplesNarrowToWhatARecordingHolds) {
  auto live = install_live();
  live->pad.left_stick = {-32768, 40000};
  live->pad.right_stick = {-1, 32767};
  live->mouse_dx = -3;
  tt::PadFrame sampled;
  ASSERT_TRUE(tt::detail::sample_live(&sampled));
  EXPECT_EQ(sampled.lx, -32767);
  EXPECT_EQ(sampled.ly, 32767);
  EXPECT_EQ(sampled.rx, -1);
  EXPECT_EQ(sampled.ry, 32767);
  EXPECT_EQ(sampled.mouse_dx, -3.0f);
  tt::InputTrace recording;
  recording.record(0, sampled);
  tt::InputTrace back;
  std::string error;
  ASSERT_TRUE(back.from_text(recording.to_text(), &error)) << error;
  EXPECT_EQ(back.at(0).lx, -32767);
}

std::string g_mouse_calls;
void note_mouse(double dx, double dy) { g_mouse_calls += std::to_string(int(dx)) + "," + std::to_string(int(dy)) + ";"; }
bool accept_key(const char*, bool) { return true; }

// Live B with motion under each kind of run: a script hides it, or joins it
// when it uses keys or live mode; only a driven pad reaches the mouse sink;
// the recording keeps the pad the game was given.
TEST(HarnessFrames, EachRunPublishesRecordsAndMovesItsOwnPad) {
  const struct {
    const char* name;
    const char* script;  // null: an unscripted run
    bool live_mode;
    const char* game;    // buttons/mouse x the game reads on frames 0, 1, 2
    const char* mouse;   // calls of the mouse sink
    const char* recording;
  } rows[] = {
      {"script replaces the live pad", "hold A\nmouse 5 -3 for 2\nwait 100\n", false, "1/5 1/5 1/0 ", "5,-3;5,-3;",
       "# nxin 1\n0 0x1 0 0 0 0 5 -3\n1 0x1 0 0 0 0 5 -3\n2 0x1 0 0 0 0 0 0\nend 3\n"},
      {"a script with keys joins it", "keydown W\nhold A\nwait 100\n", false, "3/0 3/0 3/0 ", "",
       "# nxin 1\n0 0x1 0 0 0 0 0 0\nend 3\n"},
      {"live mode joins it", "hold A\nwait 100\n", true, "3/0 3/0 3/0 ", "", "# nxin 1\n0 0x1 0 0 0 0 0 0\nend 3\n"},
      {"an unscripted run leaves it alone", nullptr, false, "2/4 2/4 2/4 ", "",
       "# nxin 1\n0 0x2 0 0 0 0 4 0\n1 0x2 0 0 0 0 4 0\n2 0x2 0 0 0 0 4 0\nend 3\n"},
  };
  for (const auto& row : rows) {
    const std::string dir = tttest::temp_dir("frames");
    tttest::Settings settings = {{"out", dir}, {"frame_source", "manual"}, {"record", dir + "/rec.nxin"}};
    if (row.script) {
      tttest::write_text(dir + "/s.txt", row.script);
      settings.emplace_back("script", dir + "/s.txt");
    } else {
      settings.emplace_back("enabled", "1");
    }
    if (row.live_mode) settings.emplace_back("live", dir + "/live.txt");
    const tttest::Run r = tttest::run(settings, [] {
      auto live = std::make_shared<LiveSource>();
      live->pad.connected = true;
      live->pad.buttons = hid::kButtonB;
      live->mouse_dx = 4;
      hid::set_input_source(live);
      tt::set_mouse_sink(note_mouse);
      tt::set_key_sink(accept_key);
      tt::init();
      std::string game;
      for (int i = 0; i < 3; ++i) {
        tt::frame_boundary(nullptr);
        const hid::InputSnapshot s = poll_game();
        game += std::to_string(s.pads[0].buttons) + "/" + std::to_string(s.mouse_dx) + " ";
      }
      tttest::report("game", game);
      tttest::report("mouse", g_mouse_calls);
      tt::shutdown();
    });
    ASSERT_EQ(r.code(), 0) << row.name << ": " << r.child.err;
    EXPECT_EQ(r.value("game"), row.game) << row.name;
    EXPECT_EQ(r.value("mouse"), row.mouse) << row.name;
    EXPECT_EQ(tttest::read_text(dir + "/rec.nxin"), row.recording) << row.name;
  }
}

}  // namespace
