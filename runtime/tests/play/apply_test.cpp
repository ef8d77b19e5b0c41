// The panel's frame: normalising and handing out the working copy, the
// automatic apply, reloads after the game's own menu, Revert and Factory
// defaults.
#include <cmath>
#include <functional>

#include "page_driver.h"

namespace pagetest {
namespace {

// Each case puts its values into a fresh page's working copy, hands it over with apply_now and
// looks only at what the host received. The limits are therefore checked on the handed-out record,
// whatever a widget would have allowed.
TEST(SettingsPageApply, NormalisesTheCopyItHandsOut) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> set;
    std::function<void(const Settings&)> check;
  };
  // Some fields have a special zero next to their range. A render size of -5 becomes 0 but 100
  // becomes 320, and paper white keeps 0, raises -3 to 0 and cuts 900 to 500. A plain clamp to one
  // minimum would lose the zero.
  const Case cases[] = {
      {"width 100", [](Settings& s) { s.display.width = 100; },
       [](const Settings& s) { EXPECT_EQ(s.display.width, 320); }},
      {"height 20000", [](Settings& s) { s.display.height = 20000; },
       [](const Settings& s) { EXPECT_EQ(s.display.height, 16384); }},
      {"render width -5", [](Settings& s) { s.display.render_width = -5; },
       [](const Settings& s) { EXPECT_EQ(s.display.render_width, 0); }},
      {"render height 100", [](Settings& s) { s.display.render_height = 100; },
       [](const Settings& s) { EXPECT_EQ(s.display.render_height, 320); }},
      {"peak 150", [](Settings& s) { s.peak_nits = 150; }, [](const Settings& s) { EXPECT_EQ(s.peak_nits, 200); }},
      {"paper 0", [](Settings& s) { s.paper_white_nits = 0; },
       [](const Settings& s) { EXPECT_EQ(s.paper_white_nits, 0); }},
      {"paper -3", [](Settings& s) { s.paper_white_nits = -3; },
       [](const Settings& s) { EXPECT_EQ(s.paper_white_nits, 0); }},
      {"paper 900", [](Settings& s) { s.paper_white_nits = 900; },
       [](const Settings& s) { EXPECT_EQ(s.paper_white_nits, 500); }},
      {"volume 1.5", [](Settings& s) { s.volume = 1.5; }, [](const Settings& s) { EXPECT_EQ(s.volume, 1.0); }},
      {"boost 3, sharpness -1", [](Settings& s) { s.highlight_boost = 3, s.upscale.sharpness = -1; },
       [](const Settings& s) {
         EXPECT_EQ(s.highlight_boost, 2.0);
         EXPECT_EQ(s.upscale.sharpness, 0.0);
       }},
      {"gamma 9", [](Settings& s) { s.picture.gamma = 9; }, [](const Settings& s) { EXPECT_EQ(s.picture.gamma, 2.0); }},
      {"monitor 40", [](Settings& s) { s.display.monitor = 40; },
       [](const Settings& s) { EXPECT_EQ(s.display.monitor, 32); }},
      {"NaN levels and volume",
       [](Settings& s) {
         const double nan = std::nan("");
         // NaN fails every ordered comparison, so a clamp built from comparisons can let it
         // through. Each field needs a fallback of its own, and it isn't always a range limit:
         // sharpness goes to 0.8, the two brightness levels to 0.
         s.peak_nits = s.paper_white_nits = s.highlight_boost = s.volume = s.upscale.sharpness = nan;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.peak_nits, 0) << "auto";
         EXPECT_EQ(s.paper_white_nits, 0) << "auto";
         EXPECT_EQ(s.highlight_boost, 1.0);
         EXPECT_EQ(s.volume, 1.0);
         EXPECT_EQ(s.upscale.sharpness, 0.8);
       }},
      {"empty device", [](Settings& s) { s.audio_device.clear(); },
       [](const Settings& s) { EXPECT_EQ(s.audio_device, "default"); }},
      {"bindings of kind none dropped, 9000 ms",
       [](Settings& s) {
         // The middle binding has no input and must vanish, so the mouse binding moves from index
         // 2 to 1. The hold times of the other two are cut to the range: 9000 to 5000, -4 to 0.
         s.bindings = {Binding{{InputId::key, 4}, Ctx::play, Act::jump, Trig::hold, 9000},
                       Binding{{}, Ctx::play, Act::primary, Trig::press, 0},
                       Binding{{InputId::mouse, 1}, Ctx::menu, Act::btn_a, Trig::tap, -4}};
       },
       [](const Settings& s) {
         ASSERT_EQ(s.bindings.size(), 2u);
         EXPECT_EQ(s.bindings[0].input.code, 4);
         EXPECT_EQ(s.bindings[0].ms, 5000);
         EXPECT_EQ(s.bindings[1].input.kind, InputId::mouse);
         EXPECT_EQ(s.bindings[1].ms, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    Page page;
    page.edit = host.live;
    c.set(page.edit);
    // Set by hand because no widget ran to mark the change; apply_now has to clear it again.
    page.dirty = true;
    apply_now(host, page);
    ASSERT_TRUE(host.has_pending);
    EXPECT_FALSE(page.dirty);
    c.check(host.pending);
  }
}

TEST(SettingsPageApply, AChoiceIsAppliedInTheFrameItsWidgetLetsGo) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  EXPECT_EQ(host.applies, 0) << "an untouched page hands nothing out";
  d.click("Frame limit");
  d.move_to("30 fps");
  // The button is set directly so that press and release fall into separate frames. The press
  // alone must apply nothing; the choice and its apply both belong to the release frame.
  ImGui::GetIO().MouseDown[0] = true;
  d.frame();
  EXPECT_EQ(host.applies, 0);
  ImGui::GetIO().MouseDown[0] = false;
  d.frame();
  ASSERT_EQ(host.applies, 1);
  EXPECT_EQ(host.pending.display.fps_limit, 30);
  EXPECT_FALSE(d.page().dirty);
  d.frames(3);
  EXPECT_EQ(host.applies, 1) << "one change, one apply";
}

TEST(SettingsPageApply, ADraggedSliderAppliesOnlyOnRelease) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  // The final false leaves the button down, so the slider stays active through the next frames and
  // the page stays dirty without applying.
  d.drag("Sharpness", 0.1f, 0.95f, false);
  d.frames(2);
  EXPECT_TRUE(d.page().dirty);
  EXPECT_EQ(host.applies, 0);
  d.release_mouse();
  ASSERT_EQ(host.applies, 1);
  EXPECT_GT(host.pending.upscale.sharpness, 0.9);
}

TEST(SettingsPageApply, AFocusedTextFieldHoldsTheApplyAndIsClampedOnRelease) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  // The final false leaves the text uncommitted and the field focused. 100 is below the minimum
  // width, but it must not be corrected while someone may still be typing, for instance on the way
  // to 1000.
  d.type("Width##win_w", "100", false);
  d.frames(2);
  EXPECT_TRUE(d.page().dirty);
  EXPECT_EQ(host.applies, 0);
  d.key(PageDriver::kEnter);
  ASSERT_EQ(host.applies, 1);
  EXPECT_EQ(host.pending.display.width, 320);
  // The corrected value goes back into the page's own copy too, so the field shows 320 and not the
  // 100 that was typed.
  EXPECT_EQ(d.page().edit.display.width, 320);
}

// Stands for the count of edits made in the game's menu. It lives outside the test so that the
// captureless lambda below can read it.
uint64_t g_menu_edits = 0;

TEST(SettingsPageApply, AGameMenuEditWaitsForTheFirstCleanFrame) {
  detail::PageFacts facts;
  facts.menu_edits = [] { return g_menu_edits; };
  detail::set_page_facts(facts);
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.type("Width##win_w", "1500", false);
  // The game's menu changes the volume while the field is still focused.
  host.live.volume = 0.3;
  // The page notices an outside edit by this count changing, so the new volume has to come with a
  // new count.
  ++g_menu_edits;
  d.frames(2);
  EXPECT_EQ(d.page().edit.volume, 1.0) << "a dirty page keeps its copy";
  ImGuiIO& io = ImGui::GetIO();
  // Enter is held by hand for a single frame, because the host's boundary has to fall between the
  // apply and the page's next frame.
  io.KeysDown[PageDriver::kEnter] = true;
  d.frame();
  ASSERT_EQ(host.applies, 1) << "Enter lets the field go";
  EXPECT_EQ(host.pending.display.width, 1500);
  // Play mode takes the page's copy before the page's next frame.
  host.boundary();
  // The page was still holding volume 1.0 when it applied, and the boundary made that copy live.
  // The menu's 0.3 is set again so that the reload has something to find.
  host.live.volume = 0.3;
  io.KeysDown[PageDriver::kEnter] = false;
  d.frame();
  EXPECT_EQ(d.page().edit.volume, 0.3) << "the first clean frame reloads";
  EXPECT_EQ(d.page().edit.display.width, 1500);
  // The facts outlive this test, so they are put back to empty for the tests that follow.
  detail::set_page_facts({});
}

TEST(SettingsPageApply, FactoryDefaultsKeepsTheLiveCounterFields) {
  FakeHost host;
  host.live.fps.show = true;
  host.live.fps.corner = Corner::bottom_right;
  host.live.fps.key = InputId{InputId::key, 67};
  // Set to the opposite of the default, whichever that is, so the reset can be seen. The same goes
  // for the volume, while the three counter fields above must survive.
  host.live.display.vsync = !default_settings().display.vsync;
  host.live.volume = 0.25;
  PageDriver d(host);
  d.frame();
  d.click("Factory defaults");
  ASSERT_EQ(host.applies, 1) << "applied and saved at once";
  EXPECT_EQ(host.pending.fps.show, true);
  EXPECT_EQ(host.pending.fps.corner, Corner::bottom_right);
  EXPECT_EQ(host.pending.fps.key.code, 67);
  EXPECT_EQ(host.pending.display.vsync, default_settings().display.vsync);
  EXPECT_EQ(host.pending.volume, default_settings().volume);
  EXPECT_EQ(host.pending.bindings, default_settings().bindings);
}

TEST(SettingsPageApply, RevertDuringACaptureCancelsItAndKeepsTheNotice) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.open_tab("Controls");
  d.open_tab("Keyboard and mouse buttons");
  const size_t bindings = d.page().edit.bindings.size();
  d.click("Add binding");
  ASSERT_TRUE(host.is_capturing);
  EXPECT_EQ(d.page().edit.bindings.size(), bindings + 1);
  // Placed after the capture has begun, so ending the capture through Revert must not replace it
  // with a cancel message. The two frames run further down give a late capture result the chance
  // to do so.
  set_notice(d.page(), "kept", true);
  d.click("Revert");
  EXPECT_FALSE(host.is_capturing);
  EXPECT_EQ(d.page().capture_row, -1);
  EXPECT_FALSE(d.page().dirty);
  EXPECT_EQ(d.page().edit.bindings.size(), bindings);
  d.frames(2);
  EXPECT_EQ(d.page().notice, "kept");
  EXPECT_TRUE(d.page().notice_warning);
  // Revert only drops the page's edits, the added row among them; nothing is handed to the host.
  EXPECT_EQ(host.applies, 0);
}

TEST(SettingsPageApply, QuitGameAsksPlayModeForItsPrompt) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.click("Quit game");
  EXPECT_EQ(host.quit_prompts, 1);
  EXPECT_EQ(host.applies, 0);
}

TEST(SettingsPageApply, WindowModeIndex) {
  const std::pair<const char*, int> cases[] = {{"windowed", 0}, {"borderless", 1}, {"exclusive", 2},
                                               {"fullscreen", 0}, {"Borderless", 0}, {"", 0}};
  // Names match exactly, case included, and anything unknown or empty falls back to 0, windowed.
  for (const auto& [text, want] : cases) EXPECT_EQ(window_mode_index(text), want) << text;
}

}  // namespace
}  // namespace pagetest
