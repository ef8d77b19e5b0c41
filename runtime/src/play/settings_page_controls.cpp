// The Controls page and the input capture its rows and the frame-rate
// counter hotkey share.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "play/game_tables.h"
#include "play/settings_page_impl.h"

namespace zolt::play {

namespace {

using namespace page;

// Indexed by the numeric value of PromptStyle. controls_page casts in both directions, so the
// order must follow the enum.
const char* const kPromptLabels[] = {"Switch (the game's own)",
                                     "Xbox",
                                     "PlayStation",
                                     "Steam Controller",
                                     "Steam Deck",
                                     "Keyboard and mouse",
                                     "Auto (follows the last used device)"};
// Indexed by pad source number, which is both the index into pad.map and the bit position in
// quit_pad.
const char* const kPadSrcLabels[kPadSrcCount] = {"A / Cross (bottom)",
                                                 "B / Circle (right)",
                                                 "X / Square (left)",
                                                 "Y / Triangle (top)",
                                                 "LB / L1",
                                                 "RB / R1",
                                                 "LT / L2",
                                                 "RT / R2",
                                                 "Menu / Options",
                                                 "View / Create",
                                                 "Left stick click",
                                                 "Right stick click",
                                                 "D-pad up",
                                                 "D-pad down",
                                                 "D-pad left",
                                                 "D-pad right",
                                                 "Right grip R4 (upper)",
                                                 "Left grip L4 (upper)",
                                                 "Right grip R5 (lower)",
                                                 "Left grip L5 (lower)",
                                                 "Touchpad / left trackpad click",
                                                 "Right trackpad click"};
constexpr int kPadChoiceCount = 18;
// The two special choices come first, followed by the sixteen buttons in the order of
// kSwitchButtons. pad_choice_value relies on that offset of two, so both tables must be changed
// together.
const char* const kPadChoiceNames[kPadChoiceCount] = {
    "Default", "Nothing",  "A",        "B",          "X",          "Y",
    "L",       "R",        "ZL",       "ZR",         "Plus",       "Minus",
    "D-pad up", "D-pad down", "D-pad left", "D-pad right", "Left stick click", "Right stick click"};
// `bit` is the position in the console's button mask, used to build remap masks and to read the
// live output on the Status tab.
struct SwitchButton {
  const char* name;
  uint8_t bit;
};
// Listed in display order, not bit order: UP is bit 13 and comes before LEFT, which is bit 12. The
// Status tab draws these as two rows of eight.
constexpr SwitchButton kSwitchButtons[16] = {{"A", 0},      {"B", 1},     {"X", 2},      {"Y", 3},
                                             {"L", 6},      {"R", 7},     {"ZL", 8},     {"ZR", 9},
                                             {"PLUS", 10},  {"MINUS", 11}, {"UP", 13},    {"DOWN", 15},
                                             {"LEFT", 12},  {"RIGHT", 14}, {"LSTICK", 4}, {"RSTICK", 5}};
// 0.022 degrees per count in radians: slider value 1.
constexpr double kSensUnit = 0.00038397243543875244;
constexpr double kPi = 3.14159265358979323846;
constexpr const char* kNoAction = "none (input off)";

// Act::none has its own wording because binding an input to it switches that input off.
const char* action_name(Act a) { return a == Act::none ? kNoAction : act_info(a).name; }

// False unless both are keyboard keys, so an unset hotkey or quit key cannot match a captured
// mouse input or another unset id.
bool same_key(const InputId& a, const InputId& b) {
  return a.kind == InputId::key && b.kind == InputId::key && a.code == b.code;
}

}  // namespace

namespace page {

// -1 keeps the default mapping, 0 presses nothing, and other choices give a single bit. Choice 6
// is "L": entry 4 of kSwitchButtons has bit 6, so the mask is 64. k is not checked and must be
// 0..17.
int64_t pad_choice_value(int k) {
  if (k == 0) return -1;
  if (k == 1) return 0;
  return int64_t{1} << kSwitchButtons[k - 2].bit;
}

// The choice a stored mask shows, or -1 for a custom one.
int pad_choice_of(int64_t mask) {
  // Compares whole masks instead of decoding bits: 64 gives choice 6, while 3, which is A and B
  // together, matches nothing and ends as -1.
  for (int k = 0; k < kPadChoiceCount; ++k)
    if (pad_choice_value(k) == mask) return k;
  return -1;
}

// The host runs one capture, and the page's fields say who owns it: a binding row, the quit key or
// this hotkey. The previous owner is cancelled and cleared first, so that take_capture_result
// delivers the next input here.
void start_fps_key_capture(UiHost& host, Page& page) {
  if ((page.capture_row >= 0 || page.capturing_quit_key) && host.capturing()) host.cancel_capture();
  page.capture_row = -1;
  page.capturing_fps_key = true;
  page.capturing_quit_key = false;
  host.begin_capture();
}

namespace {

// `index` is the position in the full bindings list, not the row on screen. Moving from one row to
// another needs no cancel here: the new index takes over and the capture is begun again.
void start_binding_capture(UiHost& host, Page& page, int index) {
  if (page.capturing_fps_key && host.capturing()) host.cancel_capture();
  page.capturing_fps_key = false;
  page.capturing_quit_key = false;
  set_notice(page, "", false);
  page.capture_row = index;
  host.begin_capture();
}

void start_quit_key_capture(UiHost& host, Page& page) {
  // Ends a row's capture or an earlier quit key capture; the next line does the same for the
  // hotkey. It also clears capturing_quit_key, so that flag has to be set after it.
  cancel_binding_capture(host, page);
  if (page.capturing_fps_key && host.capturing()) host.cancel_capture();
  page.capturing_fps_key = false;
  set_notice(page, "", false);
  page.capturing_quit_key = true;
  host.begin_capture();
}

// The refused input has already ended the capture, so a new one is begun. The owner fields are
// left alone, and the next input goes to the same target.
void refuse(UiHost& host, Page& page, const std::string& text) {
  set_notice(page, text, true);
  host.begin_capture();
}

}  // namespace

// Hands a finished capture to its owner, testing the hotkey first, then the quit key, then the
// binding row. draw_page calls this before the widgets, so the rows of the same frame already show
// the new input.
void take_capture_result(UiHost& host, Page& page) {
  InputId id;
  if (!host.capture_result(&id)) {
    // An owner with neither a result nor a running capture means the capture was cancelled. While
    // one still runs, nothing happens here and the page waits.
    if ((page.capture_row >= 0 || page.capturing_fps_key || page.capturing_quit_key) && !host.capturing()) {
      page.capture_row = -1;
      page.capturing_fps_key = false;
      page.capturing_quit_key = false;
      set_notice(page, "Rebinding cancelled.", false);
    }
    return;
  }
  const std::string name = input_name(id);
  const bool reserved = host.reserved_key(id);
  if (page.capturing_fps_key) {
    // Tested while the owner flag is still set, because refuse() counts on it to route the next
    // input.
    if (reserved) {
      refuse(host, page, name + " opens this menu and cannot be the frame rate hotkey. Press another key, Escape cancels.");
      return;
    }
    page.capturing_fps_key = false;
    // A mouse input ends the capture and leaves the hotkey as it was.
    if (id.kind == InputId::key) {
      // Starts from the host's settings instead of page.edit, so that other edits not yet applied
      // are not handed over along with the hotkey. page.edit then gets the same key to stay in
      // step.
      Settings s = host.settings();
      s.fps.key = id;
      host.apply(s);
      page.edit.fps.key = id;
    }
    page.capture_row = -1;
    return;
  }
  if (page.capturing_quit_key) {
    const Settings s = host.settings();
    if (reserved) {
      refuse(host, page, name + " opens this menu" + " and cannot be the quit key. Press another key, Escape cancels.");
      return;
    }
    // Anything but a keyboard key ends the capture and keeps the current quit key.
    if (id.kind != InputId::key) {
      page.capturing_quit_key = false;
      page.capture_row = -1;
      return;
    }
    // Compared with the host's hotkey, since that one is applied directly and not through the
    // page's dirty flag.
    if (same_key(id, s.fps.key)) {
      refuse(host, page,
             name + " is the frame rate counter hotkey" + " and cannot be the quit key. Press another key, Escape cancels.");
      return;
    }
    page.capturing_quit_key = false;
    page.edit.quit_key = id;
    page.dirty = true;
    // Bindings that use this key stay in the list; the user is warned, and they can work again if
    // the quit key changes.
    const bool bound = std::any_of(page.edit.bindings.begin(), page.edit.bindings.end(),
                                   [&](const Binding& b) { return b.input == id; });
    if (bound) {
      set_notice(page, name + " is the quit key now; its bindings no longer reach the game.", true);
    } else {
      set_notice(page, name + " is the quit key.", false);
    }
    page.capture_row = -1;
    return;
  }
  const int r = page.capture_row;
  // Drops a result that no row is waiting for, or whose row is no longer in the list.
  if (r < 0 || r >= static_cast<int>(page.edit.bindings.size())) {
    page.capture_row = -1;
    return;
  }
  const Settings s = host.settings();
  // The quit key comes from page.edit, so one chosen but not yet applied already counts. The
  // reasons begin with a space because they are joined straight to the input's name.
  const char* why = reserved                          ? " opens this menu"
                    : same_key(id, s.fps.key)         ? " is the frame rate counter hotkey"
                    : same_key(id, page.edit.quit_key) ? " is the quit key"
                                                      : nullptr;
  if (why) {
    refuse(host, page, name + why + " and cannot be bound. Press another input, Escape cancels.");
    return;
  }
  // Replaces the input alone; context, action, trigger and duration stay as they were.
  page.edit.bindings[static_cast<size_t>(r)].input = id;
  page.dirty = true;
  // A conflict does not undo the binding. The notice names the first one found, and the table
  // marks all rows involved.
  const std::vector<int> c = conflicts_of(page, r);
  if (c.empty()) {
    set_notice(page, name + " bound.", false);
  } else {
    const Binding& j = page.edit.bindings[static_cast<size_t>(c.front())];
    set_notice(page,
               name + " is also bound to " + action_name(j.action) + " (" + ctx_name(j.context) +
                   "): both happen when it is pressed.",
               true);
  }
  page.capture_row = -1;
}

}  // namespace page

// The comparison is symmetric: if row 2 lists row 7, row 7 lists row 2, which keyboard_tab uses to
// print a pair once. Action and duration do not count, and the same input in another context is no
// conflict. An index out of range gives an empty list.
std::vector<int> conflicts_of(const Page& page, int index) {
  std::vector<int> out;
  const auto& list = page.edit.bindings;
  if (index < 0 || index >= static_cast<int>(list.size())) return out;
  const Binding& b = list[static_cast<size_t>(index)];
  // Without this, two new rows still waiting for an input would count as conflicting.
  if (b.input.kind == InputId::none) return out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (static_cast<int>(i) == index) continue;
    const Binding& o = list[i];
    if (o.context == b.context && o.input == b.input && o.trigger == b.trigger) out.push_back(static_cast<int>(i));
  }
  return out;
}

namespace {

// ImGui edits a float, so the double is written back only after a change. Otherwise just drawing
// the row would turn 0.92 into about 0.92000002.
bool slider(const char* label, double* value, float lo, float hi, bool logarithmic = false) {
  float v = static_cast<float>(*value);
  const bool changed = ImGui::SliderFloat(label, &v, lo, hi, "%.2f", logarithmic ? ImGuiSliderFlags_Logarithmic : 0);
  mark(label);
  if (changed) *value = v;
  return changed;
}

void count_line(double rad) {
  if (rad > 0) {
    ImGui::TextDisabled("= %.6f rad per count, %.3f degrees per count, 360 degrees in %.0f counts", rad,
                        rad * 180 / kPi, 2 * kPi / rad);
  } else {
    ImGui::TextDisabled("= %.6f rad per count", rad);
  }
}

// `slot` says where in the mouse tab the game's own rows go: 0 below the sensitivities, 1 below
// the invert boxes, 2 at the end. A game without this operation draws nothing and reports no
// change.
bool mouse_rows(int slot, Settings& s) {
  const detail::GameOps& ops = game_ops();
  return ops.mouse_rows && ops.mouse_rows(slot, s);
}

void mouse_tab(Page& page) {
  Settings& e = page.edit;
  // The setting is in radians per count, while the slider shows multiples of kSensUnit, so the
  // default of 0.000767945 reads 2.00.
  float yaw = static_cast<float>(e.yaw / kSensUnit);
  if (ImGui::SliderFloat("Horizontal sensitivity", &yaw, 0.1f, 20, "%.2f", ImGuiSliderFlags_Logarithmic)) {
    e.yaw = yaw * kSensUnit;
    // The link works one way and only while this slider moves. The vertical slider stays usable
    // and can still be set apart.
    if (page.link_vertical) e.pitch = e.yaw;
    page.dirty = true;
  }
  mark("Horizontal sensitivity");
  count_line(e.yaw);
  // Read after the horizontal slider, so a linked change shows in the same frame.
  float pitch = static_cast<float>(e.pitch / kSensUnit);
  if (ImGui::SliderFloat("Vertical sensitivity", &pitch, 0.1f, 20, "%.2f", ImGuiSliderFlags_Logarithmic)) {
    e.pitch = pitch * kSensUnit;
    page.dirty = true;
  }
  mark("Vertical sensitivity");
  count_line(e.pitch);
  // Belongs to the page and not to the settings, so switching it does not mark the page dirty.
  ImGui::Checkbox("Link vertical to horizontal", &page.link_vertical);
  mark("Link vertical to horizontal");
  if (mouse_rows(0, e)) page.dirty = true;
  ImGui::Spacing();
  if (ImGui::Checkbox("Invert vertical", &e.invert_y)) page.dirty = true;
  mark("Invert vertical");
  if (ImGui::Checkbox("Invert horizontal", &e.invert_x)) page.dirty = true;
  mark("Invert horizontal");
  if (mouse_rows(1, e)) page.dirty = true;
  if (ImGui::Checkbox("Mouse pointer in menus (cursor, hover, click)", &e.menu_cursor)) page.dirty = true;
  mark("Mouse pointer in menus (cursor, hover, click)");
  if (mouse_rows(2, e)) page.dirty = true;
}

std::string conflict_names(const Page& page, const std::vector<int>& c) {
  std::string out;
  for (const int j : c) {
    if (!out.empty()) out += ", ";
    out += action_name(page.edit.bindings[static_cast<size_t>(j)].action);
  }
  return out;
}

// Draws the rows of the shown context but numbers them by their place in the full list. ImGui ids,
// capture_row and `remove` all use that number, so they stay right whichever context is shown.
void bindings_table(UiHost& host, Page& page) {
  Settings& e = page.edit;
  const float line = ImGui::GetTextLineHeight();
  // Noted here and carried out after the table ends: erasing inside the loop would shift the list
  // and leave the reference `b` invalid for the rest of the row.
  int remove = -1;
  constexpr ImGuiTableFlags kFlags =
      ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingStretchProp;
  if (!ImGui::BeginTable("bindings", 5, kFlags, ImVec2(0, 20 * line))) return;
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("Input", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch);
  // Fixed widths are given for 16-pixel text and scale with the font: 110 at 16, 220 at 32.
  ImGui::TableSetupColumn("Trigger", ImGuiTableColumnFlags_WidthFixed, 110.0f / 16 * line);
  ImGui::TableSetupColumn("ms", ImGuiTableColumnFlags_WidthFixed, 90.0f / 16 * line);
  ImGui::TableSetupColumn("##remove", ImGuiTableColumnFlags_WidthFixed, 32.0f / 16 * line);
  ImGui::TableHeadersRow();
  for (size_t i = 0; i < e.bindings.size(); ++i) {
    Binding& b = e.bindings[i];
    if (b.context != page.shown_context) continue;
    const int index = static_cast<int>(i);
    ImGui::PushID(index);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    std::string label;
    if (page.capture_row == index) {
      label = "press a key...";
    } else if (b.input.kind == InputId::none) {
      label = "<none>";
    } else {
      label = input_name(b.input);
      if (label.empty()) label = "?";
    }
    // ImGui does not display what follows "##". The pushed index keeps rows with the same input
    // apart.
    label += "##in";
    const std::vector<int> c = conflicts_of(page, index);
    // Kept in a variable so that the colour push and pop agree. The row being captured takes
    // precedence over a conflict in both colour and report.
    const bool coloured = page.capture_row == index || !c.empty();
    if (coloured) ImGui::PushStyleColor(ImGuiCol_Button, page.capture_row == index ? kPressed : kConflict);
    const bool clicked = ImGui::Button(label.c_str(), ImVec2(-1, 0));
    if (coloured) ImGui::PopStyleColor();
    mark(label.c_str(), page.capture_row == index ? "capturing" : coloured ? "conflict" : nullptr);
    if (page.capture_row != index && !c.empty() && ImGui::IsItemHovered()) {
      const std::string text = "Also bound here to: " + conflict_names(page, c);
      ImGui::SetTooltip("%s", text.c_str());
      mark("##tooltip", text.c_str());
    }
    if (clicked) start_binding_capture(host, page, index);

    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-1);
    if (ImGui::BeginCombo("##act", action_name(b.action))) {
      for (size_t a = 0; a < kActCount; ++a) {
        const Act act = static_cast<Act>(a);
        if (ImGui::Selectable(action_name(act), act == b.action) && act != b.action) {
          b.action = act;
          page.dirty = true;
        }
        mark(action_name(act));
      }
      ImGui::EndCombo();
    } else {
      mark("##act", action_name(b.action));
    }

    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-1);
    int trig = static_cast<int>(b.trigger);
    if (combo("##trig", &trig, kTrigNames, static_cast<int>(kTrigCount))) {
      b.trigger = static_cast<Trig>(trig);
      page.dirty = true;
    }

    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-1);
    // Press and toggle use no duration, so the field is greyed out for them. The stored number is
    // kept and shows again when the trigger changes back.
    ImGui::BeginDisabled(b.trigger == Trig::press || b.trigger == Trig::toggle);
    int ms = b.ms;
    if (ImGui::InputInt("##ms", &ms, 0, 0)) {
      b.ms = ms;
      page.dirty = true;
    }
    mark("##ms");
    // Values out of range are allowed while typing and are corrected when the field is left: 7000
    // becomes 5000 and -5 becomes 0, the trigger's default. The test refers to the last item, so
    // no widget may come between it and the input field.
    if (ImGui::IsItemDeactivated() && (b.ms < 0 || b.ms > 5000)) {
      b.ms = std::clamp(b.ms, 0, 5000);
      page.dirty = true;
    }
    ImGui::EndDisabled();

    ImGui::TableNextColumn();
    if (ImGui::SmallButton("x")) remove = index;
    mark("x");
    ImGui::PopID();
  }
  ImGui::EndTable();
  if (remove >= 0) {
    // Keeps capture_row on its own binding. With row 5 capturing, removing row 3 moves it to 4,
    // removing row 5 ends the capture, and removing row 8 changes nothing.
    if (remove == page.capture_row) {
      if (host.capturing()) host.cancel_capture();
      page.capture_row = -1;
      page.capturing_quit_key = false;
    } else if (remove < page.capture_row) {
      --page.capture_row;
    }
    e.bindings.erase(e.bindings.begin() + remove);
    page.dirty = true;
  }
}

void keyboard_tab(UiHost& host, Page& page) {
  Settings& e = page.edit;
  if (ImGui::BeginCombo("Context", ctx_name(page.shown_context))) {
    for (size_t c = 0; c < kCtxCount; ++c) {
      const Ctx ctx = static_cast<Ctx>(c);
      if (ImGui::Selectable(ctx_name(ctx), ctx == page.shown_context) && ctx != page.shown_context) {
        // The waiting row would vanish from view with its context, so its capture ends first. The
        // shown context is view state and does not mark the page dirty.
        cancel_binding_capture(host, page);
        page.shown_context = ctx;
      }
      mark(ctx_name(ctx));
    }
    ImGui::EndCombo();
  } else {
    mark("Context", ctx_name(page.shown_context));
  }
  bindings_table(host, page);
  // The new row has no input until the capture delivers one. draw_page does not apply while a
  // capture runs, which keeps apply_now from erasing the row too early; after a cancel it is
  // dropped there.
  if (ImGui::Button("Add binding")) {
    Binding b;
    b.context = page.shown_context;
    b.action = Act::primary;
    e.bindings.push_back(b);
    page.dirty = true;
    start_binding_capture(host, page, static_cast<int>(e.bindings.size()) - 1);
  }
  mark("Add binding");
  int lines = 0;
  // At most six lines are drawn. The limit is tested in the inner loop too, since one binding can
  // conflict with several others.
  for (size_t i = 0; i < e.bindings.size() && lines < 6; ++i) {
    const Binding& b = e.bindings[i];
    if (b.context != page.shown_context) continue;
    for (const int j : conflicts_of(page, static_cast<int>(i))) {
      // Skips the mirrored half of the pairs. Three bindings 0, 1 and 2 on the same input give
      // three lines: 0 with 1, 0 with 2, and 1 with 2.
      if (j <= static_cast<int>(i) || lines >= 6) continue;
      char line[256];
      std::snprintf(line, sizeof line, "%s is bound to %s and to %s", input_name(b.input).c_str(),
                    action_name(b.action), action_name(e.bindings[static_cast<size_t>(j)].action));
      ImGui::TextColored(kOrange, "%s", line);
      mark("##conflict_line", line);
      ++lines;
    }
  }
  ImGui::TextWrapped("Click an input and press the key or mouse button (or turn the wheel) to bind it, Escape cancels. "
                     "Bindings of a context win over the 'all' layer for the same input. Action 'none' switches an "
                     "input off in that context.");
  section("Quit shortcut");
  ImGui::Text("Quit key: %s", e.quit_key.kind == InputId::key ? input_name(e.quit_key).c_str() : "none");
  ImGui::SameLine();
  if (ImGui::Button("Change##quit_key")) start_quit_key_capture(host, page);
  mark("Change##quit_key");
  ImGui::SameLine();
  ImGui::BeginDisabled(e.quit_key.kind == InputId::none);
  if (ImGui::Button("Clear##quit_key")) {
    // Ends a running quit key capture as well; otherwise the next key pressed would fill the field
    // just cleared.
    if (page.capturing_quit_key) {
      if (host.capturing()) host.cancel_capture();
      page.capture_row = -1;
      page.capturing_quit_key = false;
    }
    e.quit_key = InputId{};
    page.dirty = true;
  }
  mark("Clear##quit_key");
  ImGui::EndDisabled();
  if (page.capturing_quit_key) {
    ImGui::SameLine();
    ImGui::TextDisabled("press a keyboard key...");
  }
  // Attaches to the last item, which is the prompt text during a capture and the Clear button
  // otherwise.
  tip("A keyboard key that asks \"Close the game?\". The key never reaches the game. The gamepad's combination is on "
      "the Gamepad tab.");
}

// Lowest set bit of bits 0..21 at or above `from`, or -1.
int next_bit(uint32_t mask, int from) {
  // For a mask with bits 2 and 6 set, starting at 0 gives 2, at 3 gives 6 and at 7 gives -1. A
  // start beyond the last source gives -1 as well.
  for (int b = from; b < static_cast<int>(kPadSrcCount); ++b)
    if (mask & (1u << b)) return b;
  return -1;
}

// Draws one half of the quit combination. A choice rebuilds the mask from the new button and the
// partner's bit, so other bits are dropped: choosing 3 beside partner 5 gives 8 + 32 = 40.
// Choosing the partner's own button leaves a single bit.
bool quit_combo(const char* label, int self, int other, uint32_t* mask) {
  bool changed = false;
  const char* preview = self >= 0 ? kPadSrcLabels[self] : "none";
  // Without a partner this is 0, and "none" then clears the whole mask.
  const uint32_t keep = other >= 0 ? 1u << other : 0;
  if (ImGui::BeginCombo(label, preview)) {
    if (ImGui::Selectable("none", self < 0) && self >= 0) {
      *mask = keep;
      changed = true;
    }
    mark("none");
    for (int k = 0; k < static_cast<int>(kPadSrcCount); ++k) {
      if (ImGui::Selectable(kPadSrcLabels[k], k == self) && k != self) {
        *mask = keep | (1u << k);
        changed = true;
      }
      mark(kPadSrcLabels[k]);
    }
    ImGui::EndCombo();
  } else {
    mark(label, preview);
  }
  return changed;
}

// A mask that fits no single choice, such as two buttons at once, is shown as custom and kept
// until another choice is picked.
void pad_map_row(Page& page, int src) {
  int64_t& mask = page.edit.pad.map[static_cast<size_t>(src)];
  const int current = pad_choice_of(mask);
  constexpr const char* kCustom = "Custom (edit in controls.ini)";
  ImGui::SetNextItemWidth(-1);
  const char* preview = current < 0 ? kCustom : kPadChoiceNames[current];
  if (ImGui::BeginCombo("##remap", preview)) {
    if (current < 0) {
      // Disabled because it only shows the current state; there is no single value that choosing
      // it could store.
      ImGui::BeginDisabled();
      ImGui::Selectable(kCustom, true);
      ImGui::EndDisabled();
    }
    for (int k = 0; k < kPadChoiceCount; ++k) {
      if (ImGui::Selectable(kPadChoiceNames[k], k == current) && k != current) {
        mask = pad_choice_value(k);
        page.dirty = true;
      }
      mark(kPadChoiceNames[k]);
    }
    ImGui::EndCombo();
  } else {
    mark("##remap", preview);
  }
}

// `available`: the Gamepad tab's wording, else the Status tab's.
void gamepad_lines(const LiveStatus& status, bool available) {
  // The text is built first so that the sink receives exactly the line that is drawn. A long
  // gamepad name is cut to fit.
  char line[160];
  if (status.gamepads == 0) {
    std::snprintf(line, sizeof line, "%s", "No gamepad open.");
  } else {
    std::snprintf(line, sizeof line, "%d open: %s", static_cast<int>(status.gamepads), status.gamepad_name.c_str());
  }
  ImGui::TextUnformatted(line);
  mark("##gamepad", line);
  const char* gyro = status.gamepad_gyro ? "yes" : "no";
  const char* rumble = status.gamepad_rumble ? "yes" : "no";
  if (available) {
    std::snprintf(line, sizeof line, "Gyro available: %s    Rumble available: %s", gyro, rumble);
  } else {
    std::snprintf(line, sizeof line, "Gyro: %s    Rumble: %s", gyro, rumble);
  }
  ImGui::TextUnformatted(line);
  mark("##gamepad_features", line);
}

void gamepad_tab(const LiveStatus& status, Page& page) {
  PadSettings& p = page.edit.pad;
  // The two radio buttons show one flag. Each also tests the current state, so clicking the active
  // one does not mark the page dirty.
  if (ImGui::RadioButton("Switch layout (right = A, bottom = B)", !p.label_abxy) && p.label_abxy) {
    p.label_abxy = false;
    page.dirty = true;
  }
  mark("Switch layout (right = A, bottom = B)");
  tip("Face buttons by position, as on a Switch pad: the right button confirms (Switch A), the bottom one goes back "
      "(Switch B).");
  if (ImGui::RadioButton("Xbox layout (A = A, B = B)", p.label_abxy) && !p.label_abxy) {
    p.label_abxy = true;
    page.dirty = true;
  }
  mark("Xbox layout (A = A, B = B)");
  tip("Face buttons by the letter printed on them: the pad's A is Switch A wherever it sits (on an Xbox pad, the "
      "bottom button confirms).");
  section("Sticks and triggers");
  bool changed = false;
  changed |= slider("Left stick dead zone", &p.deadzone, 0, 0.5f);
  tip("The stick must move this far from the centre before it counts (a fraction of its travel). Applies before the "
      "game's own dead zone.");
  changed |= slider("Right stick dead zone", &p.right_deadzone, 0, 0.5f);
  tip("The same for the right stick (looking).");
  changed |= slider("Left stick max", &p.stick_max, 0.5f, 1);
  tip("How far the left stick must be pushed to count as fully pushed (a fraction of its travel). Lower it if your "
      "stick never reaches full speed (for example it tops out around 0.95). 1.00 turns it off.");
  changed |= slider("Right stick max", &p.right_stick_max, 0.5f, 1);
  tip("The same for the right stick (looking): lower it if the camera never turns at full speed.");
  changed |= ImGui::Checkbox("Invert look (right stick up looks down)", &p.invert_y);
  mark("Invert look (right stick up looks down)");
  tip("Applies in play only; adds to the game's own invert option.");
  // On the logarithmic scale the neutral 1.0 lies about 56% along the range 0.25 to 3; on a linear
  // one it would lie at about 27%.
  changed |= slider("Look sensitivity", &p.look_sens, 0.25f, 3, true);
  tip("Multiplies the right stick while playing. Below 1 the top turning speed is lower; above 1 you reach it with "
      "less stick.");
  changed |= slider("Trigger threshold", &p.trigger_threshold, 0.05f, 1);
  changed |= ImGui::Checkbox("Gyro (six-axis sensor)", &p.gyro);
  mark("Gyro (six-axis sensor)");
  changed |= slider("Gyro scale", &p.gyro_scale, 0.1f, 4, true);
  changed |= ImGui::Checkbox("Rumble", &p.rumble);
  mark("Rumble");
  changed |= slider("Rumble scale", &p.rumble_scale, 0, 2);
  if (changed) page.dirty = true;

  section("Pad buttons");
  ImGui::TextWrapped("What each controller button presses on the Switch pad. Default keeps the built-in layout.");
  if (ImGui::BeginTable("pad_buttons", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders)) {
    ImGui::TableSetupColumn("Controller button");
    ImGui::TableSetupColumn("Presses on the Switch pad");
    ImGui::TableHeadersRow();
    for (int src = 0; src < static_cast<int>(kPadSrcCount); ++src) {
      // Each row's combo has the same "##remap" label, so the source number has to tell them
      // apart.
      ImGui::PushID(src);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(kPadSrcLabels[src]);
      ImGui::TableNextColumn();
      pad_map_row(page, src);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (ImGui::Button("Reset pad buttons")) {
    for (int64_t& m : p.map) {
      // Writes just the entries that differ, so resetting a map already at its defaults does not
      // cause an apply.
      if (m != -1) {
        m = -1;
        page.dirty = true;
      }
    }
  }
  mark("Reset pad buttons");

  section("Quit shortcut");
  uint32_t& quit = page.edit.quit_pad;
  // The mask has no order, so button 1 is simply the lowest bit and button 2 the next one. With 8
  // and 9 set, changing button 1 to 12 leaves 9 and 12, and the next frame shows 9 as button 1.
  const int b1 = next_bit(quit, 0);
  const int b2 = b1 >= 0 ? next_bit(quit, b1 + 1) : -1;
  if (quit_combo("Quit: button 1", b1, b2, &quit)) page.dirty = true;
  if (quit_combo("Quit: button 2", b2, b1, &quit)) page.dirty = true;
  tip("Holding these controller buttons together asks \"Close the game?\" (A quits, B cancels). They are the physical "
      "buttons, whatever they press on the Switch pad. Both none turns the shortcut off.");
  // Counts bits 0 to 21 and ignores higher ones, which stand for no pad source here.
  const int set = std::popcount(quit & ((1u << kPadSrcCount) - 1));
  if (set > 2)
    ImGui::TextColored(kOrange, "controls.ini names %d buttons (%s); changing one here keeps only the two shown.", set,
                       pad_combo_text(quit).c_str());
  section("Gamepad");
  gamepad_lines(status, true);
}

// The boxes edit page.output_text, not the outputs themselves, so an unfinished combination can
// stay on screen while the setting keeps its last valid value.
void switch_tab(Page& page) {
  Settings& e = page.edit;
  // controls_page clears the flag when it draws with another tab open. Coming back then refills
  // the boxes from the settings and discards text that did not parse.
  if (!page.switch_texts_ready) {
    refill_outputs(page);
    page.switch_texts_ready = true;
  }
  const std::string help =
      std::string("What each action presses on the Switch pad: buttons A B X Y L R ZL ZR PLUS MINUS UP DOWN LEFT RIGHT "
                  "LSTICK RSTICK and stick directions LS_UP LS_DOWN LS_LEFT LS_RIGHT RS_UP RS_DOWN RS_LEFT RS_RIGHT, "
                  "joined by +. ") +
      act_info(Act::set_a_next).name + " and " + act_info(Act::set_a_prev).name + " have no fixed output (they pick " +
      act_info(Act::set_a_1).name + " to " + act_info(Act::set_a_4).name + ").";
  ImGui::TextWrapped("%s", help.c_str());
  const float line = ImGui::GetTextLineHeight();
  if (ImGui::BeginTable("switch_out", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders)) {
    ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, 150.0f / 16 * line);
    ImGui::TableSetupColumn("Output", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    for (size_t a = 1; a < kActCount; ++a) {
      ImGui::PushID(static_cast<int>(a));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(act_info(static_cast<Act>(a)).name);
      ImGui::TableNextColumn();
      // Read before the input box and kept, because an edit below can set or clear the error while
      // the style pushes and pops must still match.
      const bool bad = !page.output_error[a].empty();
      if (bad) {
        ImGui::PushStyleColor(ImGuiCol_Border, kRed);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
      }
      ImGui::SetNextItemWidth(-1);
      const bool edited = ImGui::InputText("##out", page.output_text[a], sizeof page.output_text[a]);
      if (bad) {
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
      }
      // Comes before the error text below, which would otherwise be the last item.
      mark(act_info(static_cast<Act>(a)).name);
      if (edited) {
        Output out;
        std::string error;
        // Runs on each edit of the text, not just when the box is left. A failed parse stores the
        // message and leaves both the output and the dirty flag as they were.
        if (parse_output(page.output_text[a], &out, &error)) {
          e.outputs[a] = out;
          page.output_error[a].clear();
          page.dirty = true;
        } else {
          page.output_error[a] = error;
        }
      }
      if (!page.output_error[a].empty()) {
        ImGui::TextColored(kRed, "%s", page.output_error[a].c_str());
        mark("##output_error", page.output_error[a].c_str());
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (ImGui::Button("Reset this table to the defaults")) {
    for (size_t a = 1; a < kActCount; ++a) {
      Output out;
      // The default texts go through the same parser as typed ones. One that does not parse leaves
      // that action's output unchanged.
      if (parse_output(act_info(static_cast<Act>(a)).output, &out, nullptr)) e.outputs[a] = out;
    }
    // Needed after the outputs change: the boxes show their own text, and old error messages have
    // to go.
    refill_outputs(page);
    page.dirty = true;
  }
  mark("Reset this table to the defaults");
}

// Shows the live state and changes no settings, so it takes no Page.
void status_tab(const LiveStatus& s) {
  ImGui::Text("Context: %s", ctx_name(s.context));
  ImGui::Text("Aim: %s", s.aim.c_str());
  ImGui::Text("Mouse captured: %s", s.captured ? "yes" : "no");
  ImGui::Text("Pitch: %.1f degrees", s.aim_pitch_deg);
  if (s.process_input == 0) {
    ImGui::TextDisabled("ProcessInput calls: 0 (the game has not reached gameplay yet)");
  } else {
    ImGui::Text("ProcessInput calls: %llu", static_cast<unsigned long long>(s.process_input));
  }
  section("Switch pad output");
  const float w = 56.0f / 16 * ImGui::GetTextLineHeight();
  for (int i = 0; i < 16; ++i) {
    const bool on = (s.output.buttons >> kSwitchButtons[i].bit) & 1;
    ImGui::PushStyleColor(ImGuiCol_Button, on ? kPressed : kReleased);
    // Used as a coloured lamp; the click result is ignored.
    ImGui::Button(kSwitchButtons[i].name, ImVec2(w, 0));
    ImGui::PopStyleColor();
    // Breaks the line after buttons 7 and 15, which gives two rows of eight and starts the stick
    // line on a new one.
    if (i % 8 != 7) ImGui::SameLine();
  }
  ImGui::Text("LS (%5.2f, %5.2f)   RS (%5.2f, %5.2f)", static_cast<double>(s.output.left_x),
              static_cast<double>(s.output.left_y), static_cast<double>(s.output.right_x),
              static_cast<double>(s.output.right_y));
  section("Gamepad");
  gamepad_lines(s, false);
}

}  // namespace

void controls_page(UiHost& host, const LiveStatus& status, Page& page) {
  int style = static_cast<int>(page.edit.prompt_style);
  // The count must match kPromptLabels, whose last entry is the automatic choice.
  if (combo("Button prompts", &style, kPromptLabels, 7)) {
    page.edit.prompt_style = static_cast<PromptStyle>(style);
    page.dirty = true;
  }
  tip("The button icons in the game's prompts: the game's own Switch icons, Xbox, PlayStation, Steam Controller, Steam "
      "Deck, keyboard and mouse, or Auto to follow the device you used last.");
  // Reads the edited style, so the note appears in the frame the choice is made, while the text
  // itself comes from the live status.
  if (page.edit.prompt_style == PromptStyle::auto_) {
    ImGui::SameLine();
    ImGui::TextDisabled("showing %s", status.prompt_style.c_str());
  }
  ImGui::Spacing();
  // Tells the line after the tab bar whether the Switch layout boxes were on screen in this frame.
  bool switch_drawn = false;
  if (ImGui::BeginTabBar("controls_tabs")) {
    const char* const kTabs[] = {"Mouse", "Keyboard and mouse buttons", "Gamepad", "Switch layout", "Status"};
    for (int t = 0; t < 5; ++t) {
      const bool open = ImGui::BeginTabItem(kTabs[t]);
      mark(kTabs[t]);
      if (!open) continue;
      switch (t) {
        case 0: mouse_tab(page); break;
        case 1: keyboard_tab(host, page); break;
        case 2: gamepad_tab(status, page); break;
        case 3:
          switch_tab(page);
          switch_drawn = true;
          break;
        default: status_tab(status); break;
      }
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  if (!switch_drawn) page.switch_texts_ready = false;
}

}  // namespace zolt::play
