// The Controls page: pad map choices and masks, the quit combination, the
// Switch output texts and their errors, conflicts and the mouse units.
#include <cmath>

#include "page_driver.h"

namespace pagetest {
namespace {

// Plays a user on the Controls page: a FakeHost supplies the live settings and status, and a
// PageDriver built on it opens tabs, clicks, types and reads back what is shown. An edit does not
// change the live settings but arrives in host.pending, with has_pending as the sign that
// something was submitted. Live values are therefore filled in before the driver is created, and
// tests draw another frame when they need to see the new state. The conflict rules are also tested
// on a bare Page without a driver.
void open_tab(PageDriver& d, const char* tab) {
  d.frame();
  d.open_tab("Controls");
  d.open_tab(tab);
}

TEST(SettingsPageControls, PadMapChoicesAndTheirMasksBothWays) {
  // A mask of -1 stands for "keep the default" and differs from 0, which presses nothing.
  const std::pair<const char*, int64_t> choices[] = {
      {"Default", -1},        {"Nothing", 0},          {"A", 0x1},           {"B", 0x2},
      {"X", 0x4},             {"Y", 0x8},              {"L", 0x40},          {"R", 0x80},
      {"ZL", 0x100},          {"ZR", 0x200},           {"Plus", 0x400},      {"Minus", 0x800},
      {"D-pad up", 0x2000},   {"D-pad down", 0x8000},  {"D-pad left", 0x1000}, {"D-pad right", 0x4000},
      {"Left stick click", 0x10}, {"Right stick click", 0x20},
  };
  FakeHost host;
  host.live.pad.map[3] = 0x3;  // A and B together
  // This bit belongs to none of the listed choices, so the row has to show the custom label just
  // like the two-button mask in row 3.
  host.live.pad.map[5] = 0x40000;
  PageDriver d(host);
  open_tab(d, "Gamepad");
  d.frame();
  // The second argument picks the nth widget with this label, which here is the index into
  // pad.map.
  EXPECT_EQ(d.value("##remap", 3), "Custom (edit in controls.ini)");
  EXPECT_EQ(d.value("##remap", 5), "Custom (edit in controls.ini)");
  EXPECT_EQ(d.value("##remap", 0), "Default");
  // Row 1 takes every choice in turn: stored mask, then shown label.
  for (const auto& [label, mask] : choices) {
    SCOPED_TRACE(label);
    // Default comes first, while row 1 is still untouched, so there is nothing to choose and only
    // the label is checked.
    if (mask != -1) {
      d.choose("##remap", label, 1);
      ASSERT_TRUE(host.has_pending);
      EXPECT_EQ(host.pending.pad.map[1], mask);
    }
    d.frame();
    // Checks the way back: the stored mask must be shown under the same label that produced it.
    EXPECT_EQ(d.value("##remap", 1), label);
  }
  d.choose("##remap", "Y", 3);
  EXPECT_EQ(host.pending.pad.map[3], 0x8) << "a custom mask takes a choice like any other";
  d.click("Reset pad buttons");
  // The reset also covers row 5, whose mask could not be shown as any choice.
  for (const int64_t m : host.pending.pad.map) EXPECT_EQ(m, -1);
}

// The stored mask has no order, so the two combos take its set bits from the lowest up. Choosing
// in one combo replaces that button and keeps the other.
TEST(SettingsPageControls, TheQuitCombinationKeepsTwoButtons) {
  struct Case {
    uint32_t mask;
    const char* combo;
    const char* choice;
    uint32_t stored;
  };
  // In the first case 0x300 holds bits 8 and 9; replacing button 1 with bit 0 leaves 0x001 | 0x200
  // = 0x201. With bits 0, 1 and 2 set, changing button 2 to bit 3 keeps bit 0 and drops both 1 and
  // 2, which gives 0x009.
  const Case cases[] = {
      // View + Menu: bits 9 and 8, so button 1 is Menu (8), button 2 View (9).
      {(1u << 8) | (1u << 9), "Quit: button 1", "A / Cross (bottom)", (1u << 0) | (1u << 9)},
      {(1u << 8) | (1u << 9), "Quit: button 2", "none", 1u << 8},
      {(1u << 8) | (1u << 9), "Quit: button 1", "none", 1u << 9},
      {1u << 4, "Quit: button 2", "RB / R1", (1u << 4) | (1u << 5)},
      {0, "Quit: button 1", "LT / L2", 1u << 6},
      // Three buttons: either combo leaves exactly two.
      {(1u << 0) | (1u << 1) | (1u << 2), "Quit: button 2", "Y / Triangle (top)", (1u << 0) | (1u << 3)},
      {(1u << 0) | (1u << 1) | (1u << 2), "Quit: button 1", "Menu / Options", (1u << 8) | (1u << 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.combo << " " << c.choice << " from " << c.mask);
    // A new host and driver for this case, so a pending edit from the case before cannot satisfy
    // the checks.
    FakeHost host;
    host.live.quit_pad = c.mask;
    PageDriver d(host);
    open_tab(d, "Gamepad");
    d.choose(c.combo, c.choice);
    ASSERT_TRUE(host.has_pending);
    EXPECT_EQ(host.pending.quit_pad, c.stored);
  }
  FakeHost host;
  host.live.quit_pad = (1u << 8) | (1u << 9);
  PageDriver d(host);
  open_tab(d, "Gamepad");
  d.frame();
  EXPECT_EQ(d.value("Quit: button 1"), "Menu / Options");
  EXPECT_EQ(d.value("Quit: button 2"), "View / Create");
}

TEST(SettingsPageControls, AnOutputThatDoesNotParseKeepsTheStoredOneAndShowsTheError) {
  FakeHost host;
  PageDriver d(host);
  open_tab(d, "Switch layout");
  const char* action = act_info(Act::jump).name;
  // Copied before any typing, as the reference for "nothing was stored".
  const Output before = host.live.outputs[static_cast<size_t>(Act::jump)];
  // The error has to show while the text is still being edited; Enter is sent only further down.
  d.type(action, "A+NOPE", false);
  std::string want;
  Output ignored;
  // The expected message comes from parse_output itself, so this test stays valid if the wording
  // changes.
  ASSERT_FALSE(parse_output("A+NOPE", &ignored, &want));
  d.frame();
  EXPECT_EQ(d.page().output_error[static_cast<size_t>(Act::jump)], want);
  EXPECT_EQ(d.value("##output_error"), want);
  EXPECT_EQ(d.page().edit.outputs[static_cast<size_t>(Act::jump)], before);
  // Another tab and back: the stored text again, no error.
  d.key(PageDriver::kEnter);
  d.open_tab("Gamepad");
  d.open_tab("Switch layout");
  d.frame();
  EXPECT_EQ(std::string(d.page().output_text[static_cast<size_t>(Act::jump)]), output_text(before));
  EXPECT_FALSE(d.find("##output_error"));

  d.type(action, "B+ZR", true);
  ASSERT_TRUE(host.has_pending);
  Output want_out;
  ASSERT_TRUE(parse_output("B+ZR", &want_out, nullptr));
  EXPECT_EQ(host.pending.outputs[static_cast<size_t>(Act::jump)], want_out);
}

TEST(SettingsPageControls, ConflictsNeedTheSameContextInputAndTrigger) {
  const InputId w{InputId::key, 26}, e{InputId::key, 8};
  Page page;
  // The position in this list is the index used in the cases below, so a new binding belongs at
  // the end.
  page.edit.bindings = {
      {w, Ctx::play, Act::jump, Trig::press, 0},        // 0
      {w, Ctx::play, Act::primary, Trig::press, 0},     // 1: conflicts with 0 and 4
      {w, Ctx::menu, Act::btn_a, Trig::press, 0},       // 2: other context
      {w, Ctx::play, Act::target, Trig::hold, 0},       // 3: other trigger
      {w, Ctx::play, Act::none, Trig::press, 0},        // 4: action none counts
      {e, Ctx::play, Act::jump, Trig::press, 0},        // 5: other input
      {{}, Ctx::play, Act::jump, Trig::press, 0},       // 6: no input
      {{}, Ctx::play, Act::primary, Trig::press, 0},    // 7: no input
      {{InputId::mouse, 26}, Ctx::play, Act::jump, Trig::press, 0},  // 8: same code, other kind
  };
  // A binding is never listed as its own conflict, and conflicts run both ways: 0 names 1 and 4,
  // and 4 names 0 and 1. Index 42 lies past the nine bindings and gives an empty list.
  const std::pair<int, std::vector<int>> cases[] = {
      {0, {1, 4}}, {1, {0, 4}}, {2, {}}, {3, {}}, {4, {0, 1}}, {5, {}}, {6, {}}, {8, {}}, {42, {}},
  };
  for (const auto& [index, want] : cases) EXPECT_EQ(conflicts_of(page, index), want) << index;
}

TEST(SettingsPageControls, TheTableColoursAndNamesConflictsOfItsContextOnly) {
  const InputId w{InputId::key, 26};
  FakeHost host;
  host.live.bindings = {
      {w, Ctx::play, Act::jump, Trig::press, 0},    {w, Ctx::play, Act::primary, Trig::press, 0},
      {w, Ctx::menu, Act::btn_a, Trig::press, 0},   {w, Ctx::play, Act::target, Trig::hold, 0},
      {w, Ctx::all, Act::map, Trig::press, 0},
  };
  // The last binding, in Ctx::all, uses the same key and trigger but must not count as a conflict
  // with the play rows.
  PageDriver d(host);
  open_tab(d, "Keyboard and mouse buttons");
  d.frame();
  const std::string in = input_name(w) + "##in";
  const char* want[] = {"conflict", "conflict", ""};  // the play rows 0, 1 and 3
  // Rows are counted as shown, not by binding index: the menu binding is skipped, so shown row 2
  // is binding 3. That one is a hold and has no conflict.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.value(in, i), want[i]) << i;
  EXPECT_FALSE(d.find(in, 3)) << "rows of other contexts are not shown";
  EXPECT_EQ(d.value("##conflict_line"), input_name(w) + " is bound to jump and to primary");
  // The pair gets a single line, not one from each side.
  EXPECT_FALSE(d.find("##conflict_line", 1));
  d.move_to(in, 0);
  EXPECT_EQ(d.tooltip(), "Also bound here to: primary");
  d.click(in, 2);
  d.frame();
  // The label changes while the row waits for a key, so the widget has to be looked up under its
  // new name.
  EXPECT_EQ(d.value("press a key...##in"), "capturing");
}

TEST(SettingsPageControls, TheMsFieldOfPressAndToggleIsDisabledButKept) {
  FakeHost host;
  host.live.bindings = {{{InputId::key, 26}, Ctx::play, Act::jump, Trig::press, 120},
                        {{InputId::key, 8}, Ctx::play, Act::jump, Trig::hold, 300},
                        {{InputId::key, 9}, Ctx::play, Act::jump, Trig::toggle, 50}};
  PageDriver d(host);
  open_tab(d, "Keyboard and mouse buttons");
  d.frame();
  EXPECT_TRUE(d.must("##ms", 0).disabled);
  EXPECT_FALSE(d.must("##ms", 1).disabled);
  EXPECT_TRUE(d.must("##ms", 2).disabled);
  // The last argument selects the second row, the hold, which is the only one whose field is
  // enabled.
  d.type("##ms", "9000", true, 1);
  ASSERT_TRUE(host.has_pending);
  // 9000 is limited to 5000 instead of being refused.
  EXPECT_EQ(host.pending.bindings[1].ms, 5000);
  // Submitting the edit must carry along the times of the disabled rows, so 120 and 50 survive.
  EXPECT_EQ(host.pending.bindings[0].ms, 120);
  EXPECT_EQ(host.pending.bindings[2].ms, 50);
}

TEST(SettingsPageControls, SensitivityIsInUnitsOfTwentyTwoThousandthsOfADegree) {
  FakeHost host;
  // Both rates start equal at 2 units. One unit is 0.022 degrees in radians, 0.022 x pi / 180 =
  // 0.000383972.
  host.live.yaw = host.live.pitch = 2 * 0.00038397243543875244;
  PageDriver d(host);
  open_tab(d, "Mouse");
  // Dragging to the right end gives 20 units, about 0.00767945, and the left end used further down
  // gives 0.1 units.
  d.drag("Horizontal sensitivity", 0.5f, 1.0f);
  ASSERT_TRUE(host.has_pending);
  EXPECT_NEAR(host.pending.yaw, 20 * 0.00038397243543875244, 1e-9);
  EXPECT_EQ(host.pending.pitch, host.pending.yaw) << "vertical follows while linked";
  d.click("Link vertical to horizontal");
  d.drag("Horizontal sensitivity", 0.5f, 0.0f);
  EXPECT_NEAR(host.pending.yaw, 0.1 * 0.00038397243543875244, 1e-9);
  // Once the link is off, the pitch stays at the 20 units it had followed to while the yaw drops
  // to 0.1.
  EXPECT_NEAR(host.pending.pitch, 20 * 0.00038397243543875244, 1e-9);
}

TEST(SettingsPageControls, TheGamepadLinesOnBothTabs) {
  struct Case {
    const char* tab;
    uint32_t pads;
    const char* line;
    const char* features;
  };
  const Case cases[] = {
      {"Gamepad", 0, "No gamepad open.", "Gyro available: no    Rumble available: no"},
      {"Status", 0, "No gamepad open.", "Gyro: no    Rumble: no"},
      {"Gamepad", 2, "2 open: Pad One", "Gyro available: yes    Rumble available: no"},
      {"Status", 2, "2 open: Pad One", "Gyro: yes    Rumble: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    FakeHost host;
    host.live_status.gamepads = c.pads;
    // Name and gyro are filled in only when pads are open. Rumble is left at its default, so all
    // four lines say no for it.
    if (c.pads) {
      host.live_status.gamepad_name = "Pad One";
      host.live_status.gamepad_gyro = true;
    }
    PageDriver d(host);
    open_tab(d, c.tab);
    d.frame();
    EXPECT_EQ(d.value("##gamepad"), c.line);
    EXPECT_EQ(d.value("##gamepad_features"), c.features);
    // Looking at either tab must not apply any settings.
    EXPECT_EQ(host.applies, 0);
  }
}

}  // namespace
}  // namespace pagetest
