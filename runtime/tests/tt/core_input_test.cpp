// The harness's input source over a live source: replace and overlay of
// the published pad, mouse motion, late sources, and live samples that a
// recording can hold.
#include <gtest/gtest.h>

#include <memory>

#include "services/hid/input_source.h"
#include "tt/input_trace.h"
#include "tt/tt_hid.h"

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

}  // namespace
