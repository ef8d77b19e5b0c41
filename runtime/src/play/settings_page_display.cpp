// The Display and Graphics pages of the settings panel.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"
#include "gfx/low_latency.h"
#include "play/settings_page_impl.h"
#include "play/sizing.h"
#include "window/platform.h"

namespace zolt::play::page {
namespace {

// Draws two pages of settings rows with Dear ImGui, so the code runs once per frame and keeps no
// widget state of its own. Most rows edit the pending record in page.edit and set page.dirty when
// something changed. The frame rate counter instead goes straight to the host, and the colour rows
// reach the renderer at once as well as marking the page dirty. LiveStatus and the gfx getters
// supply what is running now, which can differ from the pending edit shown beside it. ImGui's item
// queries refer to the widget submitted last, so the order of calls inside a row matters.
const char* const kWindowModeNames[] = {"Windowed", "Borderless fullscreen", "Exclusive fullscreen"};
// Runs parallel to kWindowModeNames: the combo index picks the label from one table and the stored
// string from the other. Entry 0 has to stay windowed, because window_rows tests for index 0.
const char* const kWindowModeValues[] = {"windowed", "borderless", "exclusive"};
// A negative entry means the display's refresh rate and 0 means no limit; fps_label and
// preset_tooltip read the stored limit the same way.
constexpr int kFpsChoices[] = {-1, 0, 30, 40, 45, 60, 72, 90, 120, 144, 165, 240, 360};
const char* const kCornerNames[] = {"Top left", "Top right", "Bottom left", "Bottom right"};
const char* const kFpsDetailNames[] = {"Frame rate", "Frame rate and frame time", "Plus 1% low and worst frame"};
// The position in this table is the number stored in upscale.mode, so entries cannot be reordered
// without changing what saved settings mean. Modes that upscaler_combo does not offer still need
// their names here to label a stored value.
const char* const kUpscaleNames[] = {"Off",  "FSR 1 (spatial)", "FSR 3", "DLSS", "XeSS", "NIS (spatial)",
                                     "DLAA", "Nearest (sharp pixels)", "MetalFX (temporal)", "MetalFX AA (native)"};
// The position is the stored quality number. The last entry, 5, is also the ceiling that
// upscaling_rows clamps to.
const char* const kUpscaleQualityNames[] = {"Native (AA only)", "Quality",           "Balanced",
                                            "Performance",      "Ultra performance", "Custom (scene resolution)"};
const char* const kLatencyModeNames[] = {"Off", "Auto", "On", "Boost"};
const char* const kHdrModeNames[] = {"Off", "Auto", "On", "Native"};
const char* const kHdrFormatNames[] = {"Auto", "HDR10", "scRGB"};
// Entries 1 to 4 belong to kAspects[0] to kAspects[3], so aspect_rows shifts by one between the
// tables. Entry 0 is stored as an aspect of 0, and entry 5 covers other ratios.
const char* const kAspectNames[] = {"Auto", "16:9", "16:10", "21:9", "32:9", "Custom"};
const char* const kAnisoNames[] = {"Game default", "2x", "4x", "8x", "16x"};
// Stored values in the order of kAnisoNames: picking "8x" at index 3 stores 8, and index 0 stores
// 0 for the game's own filtering.
constexpr int kAnisoValues[] = {0, 2, 4, 8, 16};
const char* const kAstcNames[] = {"Fast", "High (sharper, built in the background)",
                                  "Uncompressed (lots of video memory)"};
// Stored strings in the order of kAstcNames; gpu_rows maps them back by hand, so a new entry needs
// a change there too.
const char* const kAstcValues[] = {"fast", "high", "uncompressed"};
constexpr double kAspects[] = {16.0 / 9.0, 1.6, 7.0 / 3.0, 32.0 / 9.0};
constexpr int kWindowSizes[][2] = {{1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
constexpr const char* kNoMetalFx = "This Mac's GPU has no MetalFX temporal scaler.";

// A double edited through a float slider; true when it changed.
bool slider_double(const char* label, double* value, float lo, float hi, const char* format, int flags = 0) {
  // The slider works on a float copy, and the double is written back only on a change. Writing it
  // every frame would round an untouched value such as 0.1 to the nearest float and alter the
  // setting just by showing the page.
  float v = static_cast<float>(*value);
  const bool changed = ImGui::SliderFloat(label, &v, lo, hi, format, flags);
  mark(label);
  if (changed) *value = v;
  return changed;
}

// An integer field clamped once it lets go; true when the value changed.
bool int_field(const char* label, int32_t* value, int step, int fast, int lo, int hi, bool zero_means_auto = false) {
  // Each edit is stored unclamped, because typing 1920 passes through 1, 19 and 192. Clamping
  // those to a minimum of 320 while the field is active would make the number impossible to type,
  // so callers can briefly see out-of-range values.
  int v = *value;
  bool changed = ImGui::InputInt(label, &v, step, fast);
  mark(label);
  if (changed) *value = v;
  // This asks about the last submitted item, so no other widget may come between the field and
  // this test.
  if (ImGui::IsItemDeactivated()) {
    // With zero_means_auto and limits of 320 to 16384, -5 becomes 0, 100 becomes 320 and 20000
    // becomes 16384. Without the flag, 0 becomes 320 as well.
    const int32_t clamped = zero_means_auto && *value <= 0 ? 0 : std::clamp(*value, lo, hi);
    if (clamped != *value) {
      *value = clamped;
      // The correction can happen in a frame without an edit, so it has to be reported too or the
      // caller would not mark the page dirty.
      changed = true;
    }
  }
  return changed;
}

void monitor_row(Page& page) {
  // Taken each frame: the game thread already lists displays at most every
  // 2 s, and an empty first look fills in at its next pump.
  page.monitors = display_list();
  // The setting counts displays from 1, so 2 means page.monitors[1]; 0 or less means automatic.
  int32_t& monitor = page.edit.display.monitor;
  char preview[224];
  // Values of 0 or less must be caught first: the cast to size_t below would turn -1 into a huge
  // number and report it as a display that is not connected.
  if (monitor <= 0) {
    std::snprintf(preview, sizeof preview, "%s", "Automatic (where the window is)");
  } else if (static_cast<size_t>(monitor) > page.monitors.size()) {
    // A number beyond the list is shown but not reset, so the choice survives while that display
    // is unplugged.
    std::snprintf(preview, sizeof preview, "%d: not connected", monitor);
  } else {
    std::snprintf(preview, sizeof preview, "%s", page.monitors[static_cast<size_t>(monitor) - 1].c_str());
  }
  if (ImGui::BeginCombo("Monitor", preview)) {
    // The entry is highlighted for negative values too, yet the test is against 0, so picking it
    // turns a stored -1 into a plain 0.
    if (ImGui::Selectable("Automatic (where the window is)", monitor <= 0) && monitor != 0) {
      monitor = 0;
      page.dirty = true;
    }
    mark("Automatic (where the window is)");
    for (size_t i = 0; i < page.monitors.size(); ++i) {
      const int value = static_cast<int>(i) + 1;
      // Two displays can carry the same name, and ImGui derives an entry's ID from its label. The
      // pushed number keeps such entries apart.
      ImGui::PushID(value);
      if (ImGui::Selectable(page.monitors[i].c_str(), monitor == value) && monitor != value) {
        monitor = value;
        page.dirty = true;
      }
      mark(page.monitors[i].c_str());
      ImGui::PopID();
    }
    ImGui::EndCombo();
  } else {
    mark("Monitor", preview);
    tip("The display the window moves to. Fullscreen modes use this display.");
  }
}

void window_rows(const LiveStatus& status, Page& page) {
  DisplaySettings& d = page.edit.display;
  section("Window");
  int mode = window_mode_index(d.window_mode);
  if (combo("Window mode", &mode, kWindowModeNames, 3)) {
    d.window_mode = kWindowModeValues[mode];
    page.dirty = true;
  }
  tip("Borderless fullscreen keeps the desktop resolution and switches instantly. Exclusive fullscreen takes over the "
      "display. Alt+Enter flips between windowed and fullscreen in the game.");
  monitor_row(page);

  // Worked out again after the combo, so a mode picked in this frame enables or greys out the size
  // rows at once.
  const bool windowed = window_mode_index(d.window_mode) == 0;
  ImGui::BeginDisabled(!windowed);
  // Stays -1 when the stored size matches no table entry: 1920 x 1080 gives 2, while 1900 x 1080
  // gives -1 and is previewed with "(custom)".
  int current = -1;
  for (int i = 0; i < 5; ++i)
    if (d.width == kWindowSizes[i][0] && d.height == kWindowSizes[i][1]) current = i;
  char preview[64];
  std::snprintf(preview, sizeof preview, "%d x %d%s", d.width, d.height, current < 0 ? " (custom)" : "");
  if (ImGui::BeginCombo("Windowed size", preview)) {
    for (int i = 0; i < 5; ++i) {
      char item[32];
      std::snprintf(item, sizeof item, "%d x %d", kWindowSizes[i][0], kWindowSizes[i][1]);
      if (ImGui::Selectable(item, i == current) && i != current) {
        d.width = kWindowSizes[i][0];
        d.height = kWindowSizes[i][1];
        page.dirty = true;
      }
      mark(item);
    }
    ImGui::EndCombo();
  } else {
    mark("Windowed size", preview);
    tip(windowed ? "The size of the game window in windowed mode. It is not the size the game renders at: see "
                   "Resolution below."
                 : "Only used in windowed mode: the size the window returns to. Fullscreen shows the display's size; "
                   "the size the game renders at is under Resolution below.");
  }
  // The text after ## is part of the widget's ID but is not displayed. A width or height out of
  // range is pulled into 320 to 16384 once the field is left.
  if (int_field("Width##win_w", &d.width, 1, 100, 320, 16384)) page.dirty = true;
  if (int_field("Height##win_h", &d.height, 1, 100, 320, 16384)) page.dirty = true;
  // A window width below 1 counts as unknown and hides the button. It also stays hidden when the
  // stored size already equals the window's, or in a fullscreen mode, whose size should not
  // replace the windowed one.
  if (windowed && status.window_width >= 1 && (status.window_width != d.width || status.window_height != d.height)) {
    if (ImGui::Button("Use the current window size")) {
      d.width = status.window_width;
      d.height = status.window_height;
      page.dirty = true;
    }
    mark("Use the current window size");
    ImGui::SameLine();
    ImGui::TextDisabled("now %d x %d", status.window_width, status.window_height);
  }
  // Closes the block opened for the windowed-only rows; the letterbox checkbox stays outside it
  // and can be changed in every mode.
  ImGui::EndDisabled();
  if (ImGui::Checkbox("Keep the 16:9 picture, letterbox the rest", &d.keep_aspect)) page.dirty = true;
  mark("Keep the 16:9 picture, letterbox the rest");
}

// Shared by the preview and the list entries so both read alike: -1 gives "Refresh rate", 0 gives
// "Unlimited" and 60 gives "60 fps". A stored limit that is not in kFpsChoices, such as 116, still
// gets a proper preview.
void fps_label(int value, char* out, size_t size) {
  if (value < 0) {
    std::snprintf(out, size, "%s", "Refresh rate");
  } else if (value == 0) {
    std::snprintf(out, size, "%s", "Unlimited");
  } else {
    std::snprintf(out, size, "%d fps", value);
  }
}

void frame_rate_rows(const LiveStatus& status, Page& page) {
  DisplaySettings& d = page.edit.display;
  section("Frame rate");
  if (ImGui::Checkbox("Vsync", &d.vsync)) page.dirty = true;
  mark("Vsync");
  tip("Off: no forced vsync, lowest latency, works well with G-Sync / FreeSync together with a frame limit. On: the "
      "display paces the game.");

  char preview[32];
  fps_label(d.fps_limit, preview, sizeof preview);
  if (ImGui::BeginCombo("Frame limit", preview)) {
    for (const int v : kFpsChoices) {
      char item[32];
      fps_label(v, item, sizeof item);
      // Picking the entry already in force does nothing. Without the second test it would report
      // an edit to the quality preset and mark the page dirty for no change.
      if (ImGui::Selectable(item, v == d.fps_limit) && v != d.fps_limit) {
        d.fps_limit = v;
        quality_preset_edited(d, QualityField::frame_limit);
        page.dirty = true;
      }
      mark(item);
    }
    ImGui::EndCombo();
  } else {
    mark("Frame limit", preview);
    tip("Refresh rate follows the display. With vsync on, a limit only counts when it is below the refresh rate.");
  }

  const bool deck = steam_deck();
  // The setting has three states held in a string: "true" is on, "auto" is on only when
  // steam_deck() says so, and anything else is off.
  bool snap = d.fps_snap == "true" || (d.fps_snap == "auto" && deck);
  ImGui::PushStyleColor(ImGuiCol_Text, kSteamDeck);
  const bool snap_changed = ImGui::Checkbox("Cap FPS to 30 for Steam Deck", &snap);
  ImGui::PopStyleColor();
  mark("Cap FPS to 30 for Steam Deck");
  tip("The Steam Deck's screen refreshes at a fixed 90 Hz (OLED) or 60 Hz (LCD) and cannot follow the game. At 40 fps, "
      "frames stay on screen for uneven times, which feels like stutter; at 30 every frame stays for the same time. "
      "Needs vsync on. With a higher limit it takes the next even step instead (60 becomes 45 at 90 Hz). Off: your "
      "frame limit stays exactly as set.");
  // Stored only on a click, so "auto" survives as long as nobody touches the box. A click replaces
  // it with a fixed "true" or "false", and this row offers no way back to "auto".
  if (snap_changed) {
    d.fps_snap = snap ? "true" : "false";
    page.dirty = true;
  }
  ImGui::TextColored(kSteamDeck, "THIS ACTUALLY MAKES THE GAME SMOOTHER on a Steam Deck.");
  ImGui::TextDisabled("%s", deck ? "On by default on this Steam Deck. Untick it to keep your frame limit exactly as set."
                                 : "Off by default here: this is not a Steam Deck. Tick it only on a screen without "
                                   "G-Sync / FreeSync.");
  if (snap && !d.vsync) ImGui::TextColored(kOrange, "Turn vsync on for this to work.");
  // The limit comes from the pending edit while the cap and refresh rate come from the running
  // game, so right after an edit the line can pair a new limit with the earlier cap.
  if (status.snap_k >= 2 && d.fps_limit >= 1) {
    ImGui::TextDisabled("%d (runs at %g on this %g Hz screen%s)", d.fps_limit, status.snapped_cap,
                        static_cast<double>(status.refresh_hz),
                        d.fps_limit == 40 ? "; set 80 Hz in Steam's Performance menu for 40"
                                          : "; pick a refresh rate that is a multiple of it");
  }

  const double hz = status.refresh_hz;
  // Written as a negated test so that a NaN disables the button just as 0 or a negative rate does.
  ImGui::BeginDisabled(!(hz > 0));
  if (ImGui::Button("Just under the refresh rate (G-Sync / FreeSync)")) {
    const double cap = suggest_vrr_cap(hz);
    // The limit is a whole number. Below 100 Hz a suggested 59.94 rounds to 60, where flooring
    // would lose a frame; from 100 Hz up a suggested 138.9 floors to 138, so the limit does not
    // rise above the suggestion.
    d.fps_limit = static_cast<int32_t>(hz < 100 ? std::lround(cap) : std::floor(cap));
    quality_preset_edited(d, QualityField::frame_limit);
    page.dirty = true;
  }
  mark("Just under the refresh rate (G-Sync / FreeSync)");
  tip("For G-Sync / FreeSync screens: sets the limit a few fps under the refresh rate (116 at 120 Hz, 138 at 144 Hz) "
      "so the screen keeps following the game instead of tearing or stuttering at the top. Below 100 Hz it sets the "
      "refresh rate itself (60, 90): a lower limit there only makes the game less smooth. On a screen without "
      "G-Sync / FreeSync, use vsync instead.");
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (hz > 0) {
    ImGui::TextDisabled("display %.2f Hz", hz);
  } else {
    ImGui::TextDisabled("display refresh rate unknown");
  }
}

// These rows work on the live record: the counter's hotkey toggles it in
// the game, so a copy in the page would go stale.
void counter_rows(UiHost& host, Page& page) {
  section("Frame rate counter");
  // A copy of the host's record: edits below change nothing until host.apply sends it back.
  Settings live = host.settings();
  FpsSettings& f = live.fps;
  bool changed = false;
  // The |= operator does not short-circuit, so the widget is drawn every frame. Using || here
  // would make later checkboxes vanish in the frame an earlier one changes.
  changed |= ImGui::Checkbox("Show frame rate counter", &f.show);
  mark("Show frame rate counter");
  int corner = static_cast<int>(f.corner);
  if (combo("Corner##fps_corner", &corner, kCornerNames, 4)) {
    f.corner = static_cast<Corner>(corner);
    changed = true;
  }
  // Keeps the index inside the three names when the stored detail is out of range; the stored
  // value itself changes only if another entry is picked.
  int detail = std::clamp(f.detail, 0, 2);
  if (combo("Detail##fps_detail", &detail, kFpsDetailNames, 3)) {
    f.detail = detail;
    changed = true;
  }
  changed |= ImGui::Checkbox("Also draw it in screenshots", &f.in_screenshots);
  mark("Also draw it in screenshots");
  ImGui::Text("Hotkey: %s", input_name(f.key).c_str());
  ImGui::SameLine();
  if (ImGui::Button("Change##fps_key")) start_fps_key_capture(host, page);
  mark("Change##fps_key");
  // Both tests are needed: the page flag says the capture was started for this key, and the host
  // says one is still running.
  if (page.capturing_fps_key && host.capturing()) {
    ImGui::SameLine();
    ImGui::TextDisabled("press a keyboard key...");
  }
  if (changed) {
    // Takes effect without the Apply step, so dirty is not set. The page's copy is then refreshed,
    // as it would otherwise still hold the old counter settings.
    host.apply(live);
    page.edit.fps = live.fps;
  }
}

void resolution_rows(Page& page) {
  DisplaySettings& d = page.edit.display;
  section("Resolution");
  const gfx::Tuning* t = gfx::tuning();
  // Each value is read once into a local, so the checks and the text below work from the same
  // numbers even if the renderer updates them meanwhile.
  const int rw = t->scene_width.load(), rh = t->scene_height.load();
  const int ow = t->output_width.load(), oh = t->output_height.load();
  const int mode = page.edit.upscale.mode;
  // Any size below 1 means no frame has set it yet. This test comes first so that the comparisons
  // below run on real sizes.
  if (rw < 1 || rh < 1 || ow < 1 || oh < 1) {
    ImGui::TextDisabled("Rendering: not known yet (no frame presented)");
  } else if (rw == ow && rh == oh) {
    ImGui::Text("Rendering %d x %d, shown at that size (no upscaling)", rw, rh);
  } else {
    // Shrinking is tested before the mode: 2560 x 1440 to 1920 x 1080 reads "scaled down" even
    // with FSR 1 chosen, while 1920 x 1080 to 3840 x 2160 reads "upscaled with FSR 1" for mode 1
    // and "stretched" for mode 0.
    const char* word = rw > ow || rh > oh ? "scaled down"
                       : mode == 1        ? "upscaled with FSR 1"
                       : mode == 5        ? "upscaled with NIS"
                                          : "stretched";
    ImGui::Text("Rendering %d x %d -> %s to %d x %d", rw, rh, word, ow, oh);
  }
  tip("The game's picture size right now (its targets times the render scale) and the size it is shown at (the window "
      "or the display).");
  if (rw >= 1 && rh >= 1 && ow >= 1 && oh >= 1 && rw < ow && rh <= oh && mode != 1 && mode != 5)
    ImGui::TextDisabled("Below the output size: FSR 1 or NIS (Graphics page) upscale it sharper than the plain stretch.");

  bool automatic = d.render_scale <= 0;
  if (ImGui::Checkbox("Automatic render scale", &automatic)) {
    // Automatic is stored as 0. Unticking needs a positive value to start from, since 0 would tick
    // the box again in the next frame; 100 is the game's own size.
    d.render_scale = automatic ? 0 : 100;
    quality_preset_edited(d, QualityField::render_scale);
    page.dirty = true;
  }
  mark("Automatic render scale");
  tip("Auto renders at the size of the window (never below the game's own 1080p). Turn it off to pick a percentage.");
  restart_marker();
  // Uses the local flag the checkbox has just updated, so the slider appears or disappears in the
  // same frame as the click.
  if (!automatic) {
    if (ImGui::SliderInt("Render scale", &d.render_scale, 25, 400, "%d%%")) {
      quality_preset_edited(d, QualityField::render_scale);
      page.dirty = true;
    }
    mark("Render scale");
    tip("The game's internal resolution as a percentage of its own size (100% = 1920 x 1080). Above 100% renders more "
        "pixels than the console did.");
    restart_marker();
  }
}

void upscaler_combo(Page& page) {
  uint8_t& mode = page.edit.upscale.mode;
  const bool metalfx = metalfx_available();
  const char* why = metalfx_why();
  // The reason may be null or empty; the fixed text stands in so that the tooltip and the fallback
  // message below have something to print.
  if (!why || !*why) why = kNoMetalFx;
  // The mode as it was at the start of the row, used for the preview and the highlight; a pick in
  // the list writes through the reference instead.
  const int m = mode;
  // The range test guards the table: a stored 12 would read past its end, so it gets an empty name
  // and ends up as just "(not available)".
  std::string preview = m >= 0 && m < 10 ? kUpscaleNames[m] : "";
  // Decides whether the preview says the stored mode cannot be used. A saved 3 reads "DLSS (not
  // available)", and 8 or 9 does the same without MetalFX.
  const bool runs = m == 0 || m == 1 || m == 7 || ((m == 8 || m == 9) && metalfx);
  if (!runs) preview += " (not available)";
  // Menu order, not numeric order. Each number is both the index into kUpscaleNames and the value
  // that gets stored.
  constexpr int kOffered[] = {0, 8, 9, 1, 7};
  if (ImGui::BeginCombo("Upscaler##upscale_mode", preview.c_str())) {
    for (const int choice : kOffered) {
      const bool is_metalfx = choice == 8 || choice == 9;
      ImGui::BeginDisabled(is_metalfx && !metalfx);
      if (ImGui::Selectable(kUpscaleNames[choice], choice == m) && choice != m) {
        mode = static_cast<uint8_t>(choice);
        page.dirty = true;
      }
      mark(kUpscaleNames[choice]);
      if (is_metalfx && !metalfx) tip(why);
      ImGui::EndDisabled();
    }
    ImGui::EndCombo();
  } else {
    mark("Upscaler##upscale_mode", preview.c_str());
    tip("How the game's 3D scene is anti-aliased and enlarged. MetalFX (Apple): temporal anti-aliasing and upscaling "
        "from the quality preset's scene size, the sharpest and steadiest picture. MetalFX AA: the same at the full "
        "scene size, anti-aliasing only. FSR 1 (AMD): filtered and sharpened, no anti-aliasing. Off: smooth "
        "(bilinear). Nearest: every pixel kept as a hard block, no blur.");
  }
  if (mode == 3 || mode == 6) restart_marker();
  // Reads the reference, so a mode just picked counts here; the fallback flag, however, describes
  // what the renderer is doing now.
  if ((mode == 8 || mode == 9) && gfx::upscale_fell_back())
    ImGui::TextDisabled("MetalFX is not running (%s); FSR 1 upscales instead.", why);
}

void upscaling_rows(Page& page) {
  gfx::UpscaleSettings& u = page.edit.upscale;
  section("Upscaling");
  upscaler_combo(page);
  // These modes take their scene size from a quality preset. MetalFX AA, mode 9, runs at the full
  // scene size, so it gets no quality row.
  if (u.mode == 2 || u.mode == 3 || u.mode == 8) {
    int q = std::min<int>(u.quality, 5);
    if (combo("Quality##upscale_quality", &q, kUpscaleQualityNames, 6)) {
      u.quality = static_cast<uint8_t>(q);
      page.dirty = true;
    }
    tip("The scene's render size per side: Native 100%, Quality 67%, Balanced 59%, Performance 50%, Ultra performance "
        "33%, Custom the scene resolution below. Takes effect where the game renders its scene below the output size; "
        "otherwise the upscaler runs as native anti-aliasing.");
  }
  if (slider_double("Sharpness", &u.sharpness, 0, 1, "%.2f")) page.dirty = true;
  tip("How much FSR 1, NIS or FSR 3 sharpens the upscaled picture; 1 is the sharpest (DLSS has no sharpening).");
  if (ImGui::SliderInt("Scene resolution##upscale_scene", &u.scene_scale, 25, 100, "%d%%")) page.dirty = true;
  mark("Scene resolution##upscale_scene");
  tip("Renders the 3D scene at this percent of the output size per side; the game scales it up and keeps the HUD and "
      "the post effects at full size. 100 turns it off. FSR 3, DLSS and MetalFX use their quality preset's percent "
      "instead, unless it is Custom. Applies live.");

  // From here on the row reports the renderer's current state, not the pending edit. The fractions
  // start at 1, which means the scene is not being drawn smaller.
  const int scale = gfx::upscale_scene_scale();
  float fx = 1, fy = 1;
  gfx::scene_fraction(&fx, &fy);
  if (scale >= 100) {
    ImGui::TextDisabled("Scene: full size%s",
                        gfx::upscale_temporal() ? " (the temporal upscaler runs as anti-aliasing)" : "");
  } else if (fx >= 1 && fy >= 1) {
    ImGui::TextDisabled(
        "Scene: %d%% per side, stretched by the game (dynamic resolution or split screen on, or not in the game yet)",
        scale);
  } else {
    const char* how;
    // The cases use the numbering of kUpscaleNames. A mode without a case, including 0, is
    // described as the game's own stretch.
    switch (static_cast<int>(gfx::upscale_mode())) {
      case 1: how = "upscaled with FSR 1"; break;
      case 2: how = "upscaled with FSR 3"; break;
      case 3: how = "upscaled with DLSS"; break;
      case 5: how = "upscaled with NIS"; break;
      case 7: how = "enlarged with nearest neighbour"; break;
      case 8: how = "upscaled with MetalFX"; break;
      default: how = "stretched by the game (pick an upscaler to make it sharper)"; break;
    }
    ImGui::TextDisabled("Scene: %d%% per side, %s", scale, how);
  }
  ImGui::TextDisabled("Or render everything below the window size with the render scale above; the upscaler then "
                      "fills the rest.");
}

void latency_rows(Page& page) {
  Settings& e = page.edit;
  section("Low latency");
  // A stored number above 3 is shown as the last entry, which keeps the index inside the name
  // table; it is rewritten only when another mode is picked.
  int mode = std::min<int>(e.latency_mode, 3);
  if (combo("Mode##latency_mode", &mode, kLatencyModeNames, 4)) {
    e.latency_mode = static_cast<uint8_t>(mode);
    page.dirty = true;
  }
  tip("Lowers the delay from input to picture with NVIDIA Reflex or AMD Anti-Lag 2, whichever the GPU has; Boost asks "
      "Reflex for its boost mode.");
  restart_marker();
  // -1 stands for no limit. A negative value swaps the number format for plain words, so the
  // slider shows "no limit" instead of -1.
  if (ImGui::SliderInt("Frames ahead##latency_ahead", &e.frames_ahead, -1, 3, e.frames_ahead < 0 ? "no limit" : "%d"))
    page.dirty = true;
  mark("Frames ahead##latency_ahead");
  tip("With the mode on, the game starts simulating a frame only when at most this many earlier frames are still on "
      "their way to the screen. 1 keeps the game's frame queue short; 0 is the shortest delay and costs frame rate.");
  restart_marker();
  if (ImGui::Checkbox("Log timings##latency_log", &e.log_timings)) page.dirty = true;
  mark("Log timings##latency_log");
  tip("Writes one line of latency timings to the log every second.");
  restart_marker();
  // The pointer is null while no low-latency backend exists, so it is tested before use. One stats
  // result feeds all three timings, which keeps them from the same reading.
  if (gfx::LowLatency* l = gfx::lowlat()) {
    const gfx::LowLatency::Stats s = l->stats();
    ImGui::Text("%s: enabled %s, input to present %.2f ms, driver input to GPU end %.2f ms, sleep %.2f ms",
                l->backend_name(), l->active ? "yes" : "no", s.input_to_present_ms, s.input_to_gpu_end_ms, s.sleep_ms);
  } else {
    ImGui::TextDisabled("Not running: the renderer has not started its low-latency part yet, or the mode is off.");
  }
}

// The tooltip of one preset row, from what the game's operation writes.
std::string preset_tooltip(const QualityPreset& row, const DisplaySettings& display) {
  // The description may be null, and building a std::string from a null pointer is undefined
  // behaviour.
  std::string text = row.description ? row.description : "";
  const detail::GameOps& ops = game_ops();
  // The preset is tried out on a copy, so the tooltip lists the values the preset would really
  // write while hovering changes no setting. If the operation is absent or refuses the preset, the
  // description alone is returned.
  DisplaySettings copy = display;
  if (!ops.quality_preset || !ops.quality_preset(row.id, copy)) return text;
  char buf[128];
  text += "\n";
  if (row.device) {
    const int s = copy.render_scale;
    if (s > 0) {
      // Multiplying before dividing keeps the integer maths useful: 67% gives 1286 x 723 with the
      // fractions dropped, whereas 67 / 100 first would give 0.
      std::snprintf(buf, sizeof buf, "Render scale: %d%% (%d x %d). ", s, 1920 * s / 100, 1080 * s / 100);
      text += buf;
    } else {
      text += "Render scale: automatic (the window's size). ";
    }
    if (copy.fps_limit > 0) {
      std::snprintf(buf, sizeof buf, "Frame limit: %d fps. ", copy.fps_limit);
      text += buf;
    } else {
      text += copy.fps_limit < 0 ? "Frame limit: the display's refresh rate. " : "Frame limit: none. ";
    }
  }
  if (copy.anisotropy >= 1) {
    std::snprintf(buf, sizeof buf, "Texture filtering: %dx. ", copy.anisotropy);
    text += buf;
  } else {
    text += "Texture filtering: the game's. ";
  }
  text += copy.lod_bias > 0   ? "Textures: softer."
          : copy.lod_bias < 0 ? "Textures: sharper."
                              : "Textures: the game's sharpness.";
  if (row.device) text += "\nThe render scale applies on restart.";
  return text;
}

void quality_preset_row(Page& page) {
  DisplaySettings& d = page.edit.display;
  int count = 0;
  const QualityPreset* rows = quality_presets(&count);
  if (!rows || count < 1) return;
  // The last row is the fallback for an id that matches nothing. It can be shown as the current
  // preset but is left out of the list below, so it cannot be picked.
  int current = count - 1;
  for (int i = 0; i < count; ++i)
    if (d.quality_preset == rows[i].id) current = i;
  if (ImGui::BeginCombo("Quality preset", rows[current].label)) {
    for (int i = 0; i < count - 1; ++i) {
      if (ImGui::Selectable(rows[i].label, i == current) && i != current) {
        const detail::GameOps& ops = game_ops();
        // The game's operation writes the preset straight into the pending settings; dirty is set
        // only when it reports success.
        if (ops.quality_preset && ops.quality_preset(rows[i].id, d)) page.dirty = true;
      }
      mark(rows[i].label);
      // The text is built only while the pointer is on the entry, because each build runs the
      // preset operation.
      if (ImGui::IsItemHovered()) {
        const std::string text = preset_tooltip(rows[i], d);
        // Passed through "%s" because the text contains percent signs, as in "Render scale: 67%",
        // which would otherwise be read as format codes.
        ImGui::SetTooltip("%s", text.c_str());
        mark("##tooltip", text.c_str());
      }
    }
    ImGui::EndCombo();
  } else {
    mark("Quality preset", rows[current].label);
    tip("Sets several picture settings together. Switch 2 is the console's picture; High and Ultra are sharper and "
        "reach farther. The device presets also pick a render scale and a frame limit for that kind of PC. Changing "
        "one of those settings afterwards makes it Custom.");
  }
}

void aspect_rows(Page& page) {
  double& aspect = page.edit.display.aspect;
  int current = 5;
  if (aspect <= 0) {
    // An aspect of 0 or less is Auto whatever the flag says. The flag keeps "Custom" selected when
    // the custom ratio happens to equal a listed one; without it, dragging the slider onto 1.6
    // would jump to 16:10 and hide the slider.
    current = 0;
  } else if (!page.aspect_custom) {
    for (int i = 0; i < 4; ++i)
      if (std::fabs(aspect - kAspects[i]) <= 1e-6) current = i + 1;
  }
  int choice = current;
  if (combo("Aspect ratio", &choice, kAspectNames, 6)) {
    if (choice == 0) {
      aspect = 0;
      page.aspect_custom = false;
    } else if (choice <= 4) {
      aspect = kAspects[choice - 1];
      page.aspect_custom = false;
    } else {
      page.aspect_custom = true;
      // Coming from Auto the ratio is 0, which would read as Auto again in the next frame, so
      // Custom starts from 16:9. A ratio already set is kept as the starting point.
      if (aspect <= 0) aspect = 16.0 / 9.0;
    }
    page.dirty = true;
  }
  restart_marker();
  if (choice == 5 && slider_double("Custom aspect ratio", &aspect, 1, 5, "%.2f")) page.dirty = true;
}

void render_size_row(Page& page) {
  DisplaySettings& d = page.edit.display;
  ImGui::TextUnformatted("Fixed render size (0 = follow the window)");
  tip("Renders at exactly this size instead of the window size times the render scale (Display page).");
  const float w = 7.5f * ImGui::GetTextLineHeight();
  ImGui::SetNextItemWidth(w);
  // A step of 0 leaves out the plus and minus buttons. The last argument lets 0 through as "follow
  // the window", while other positive values are raised to at least 320.
  if (int_field("##render_w", &d.render_width, 0, 0, 320, 16384, true)) page.dirty = true;
  tip("Renders at exactly this size instead of the window size times the render scale (Display page).");
  ImGui::SameLine();
  ImGui::TextUnformatted("x");
  ImGui::SameLine();
  // SetNextItemWidth affects one item only, so the second field needs its own call.
  ImGui::SetNextItemWidth(w);
  if (int_field("##render_h", &d.render_height, 0, 0, 320, 16384, true)) page.dirty = true;
  tip("Renders at exactly this size instead of the window size times the render scale (Display page).");
  restart_marker();
}

// An integer slider over a stored double of nits; "auto" below 1.
bool nits_slider(const char* label, double* value, int hi, int lo_clamp) {
  // The slider shows whole nits, but the stored value changes only on an edit, so a stored 203.5
  // keeps its fraction while it is displayed as 204.
  int v = static_cast<int>(std::lround(*value));
  bool changed = ImGui::SliderInt(label, &v, 0, hi, v < 1 ? "auto" : "%d nits");
  mark(label);
  if (changed) *value = v;
  // Clamped after release, so a drag can pass through the gap between auto and the lowest allowed
  // value. With a minimum of 200, 120 becomes 200 on release, while 0 is exempt and stays auto.
  if (ImGui::IsItemDeactivated() && *value > 0) {
    const double clamped = std::clamp(*value, static_cast<double>(lo_clamp), static_cast<double>(hi));
    if (clamped != *value) {
      *value = clamped;
      changed = true;
    }
  }
  // A typed number can fall below the slider's range; a negative one becomes 0, so auto has a
  // single stored form after editing.
  if (ImGui::IsItemDeactivated() && *value < 0) {
    *value = 0;
    changed = true;
  }
  return changed;
}

void colour_rows(Page& page) {
  gfx::PictureSettings& p = page.edit.picture;
  section("Colour");
  bool changed = false;
  // The preset writes all its values into the pending picture, and its return value decides
  // whether that counts as a change. The sliders below then show the new values in the same frame.
  if (ImGui::Button("Neutral##pic_neutral")) changed |= gfx::picture_preset("neutral", &p);
  mark("Neutral##pic_neutral");
  tip("The game's own picture, untouched.");
  ImGui::SameLine();
  if (ImGui::Button("Vivid##pic_vivid")) changed |= gfx::picture_preset("vivid", &p);
  mark("Vivid##pic_vivid");
  tip("A modest boost: contrast 1.10, saturation 1.15, black level -0.03.");
  changed |= slider_double("Contrast##pic_contrast", &p.contrast, 0.5f, 1.5f, "%.2f");
  tip("Spreads the tones away from mid grey; 1 is the game's own.");
  changed |= slider_double("Saturation##pic_saturation", &p.saturation, 0, 2, "%.2f");
  tip("Colour intensity; 0 is grey, 1 is the game's own.");
  changed |= slider_double("Black level##pic_black", &p.black, -0.5f, 0.25f, "%.3f");
  tip("Below 0 pulls the darkest tones down to black (against a hazy, washed-out look); above 0 lifts them. White "
      "stays. 0 is the game's own.");
  changed |= slider_double("Gamma##pic_gamma", &p.gamma, 0.5f, 2, "%.2f");
  tip("Mid-tone brightness: above 1 brightens, below 1 darkens. Black and white stay. 1 is the game's own.");
  if (changed) {
    // Sent after all buttons and sliders, so one call carries the complete picture. Dirty is still
    // needed, because the live update does not save anything.
    gfx::set_picture_live(p);
    page.dirty = true;
  }
  // Exact comparison works here because 1.0 and 0.0 pass through the float sliders unchanged.
  const bool neutral = p.contrast == 1.0 && p.saturation == 1.0 && p.gamma == 1.0 && p.black == 0.0;
  ImGui::TextDisabled("%s", neutral ? "Neutral: the picture is presented as the game drew it."
                                    : "Applies live; Apply and save keeps it.");
}

void gpu_rows(Page& page) {
  DisplaySettings& d = page.edit.display;
  section("GPU and shaders");
  // Any string other than the two tested shows as High, including one that is not recognised. The
  // stored string stays as it is until an entry is picked.
  int astc = d.astc_quality == "fast" ? 0 : d.astc_quality == "uncompressed" ? 2 : 1;
  if (combo("Texture compression quality", &astc, kAstcNames, 3)) {
    d.astc_quality = kAstcValues[astc];
    page.dirty = true;
  }
  tip("The game's textures are ASTC, which this GPU cannot sample, so they are converted. Fast: the quick BC7 "
      "conversion. High: the same at first, then a background thread re-encodes each texture slowly into the texture "
      "cache, so later runs are sharper (more disk space, no frame cost). Uncompressed: RGBA8, sharpest, 4 times the "
      "video memory of BC7. [gfx] astc_quality in the ini wins over this.");
  restart_marker();
  if (ImGui::Checkbox("Fewer GPU pipeline waits", &d.fewer_gpu_waits)) page.dirty = true;
  mark("Fewer GPU pipeline waits");
  tip("No full barrier after render passes that only wrote their own targets. [nvn] pass_barriers in the ini wins over "
      "this.");
  restart_marker();
  if (ImGui::Checkbox("Prepare shaders ahead (pipeline prewarm)", &d.shader_prewarm)) page.dirty = true;
  mark("Prepare shaders ahead (pipeline prewarm)");
  tip("Builds the pipelines that earlier runs recorded when the game loads a program, on background threads, so draws "
      "do not stall on a first compile. [nvn] prewarm in the ini wins over this.");
  restart_marker();
  const int backlog = gfx::shader_backlog();
  if (backlog >= 1) {
    ImGui::TextDisabled("Preparing shaders: %d left", backlog);
  } else {
    ImGui::TextDisabled("No shaders waiting to be prepared");
  }
}

}  // namespace

// Sets the order of the rows. The closing "Live" section only prints the status it was given and
// edits nothing.
void display_page(UiHost& host, const LiveStatus& status, Page& page) {
  window_rows(status, page);
  frame_rate_rows(status, page);
  counter_rows(host, page);
  resolution_rows(page);
  upscaling_rows(page);
  latency_rows(page);
  section("Live");
  ImGui::Text("Window: %s, present mode: %s", status.window_mode.c_str(), status.present_mode.c_str());
  ImGui::Text("Display %.2f Hz, window %d x %d, %.1f fps", static_cast<double>(status.refresh_hz), status.window_width,
              status.window_height, status.presents_per_second);
}

void graphics_page(Page& page) {
  Settings& e = page.edit;
  DisplaySettings& d = e.display;
  // Each bit switches on rows the running game supports: 1 field of view, 2 aspect ratio, 4 bloom,
  // 8 chromatic aberration, 16 quality presets. A value of 19, which is 16 + 2 + 1, shows the
  // first two and the presets but neither effect checkbox. Settings behind a hidden row keep their
  // stored values.
  const uint64_t flags = game_flags();
  section("HDR output");
  int hdr_mode = std::min<int>(e.hdr_mode, 3);
  if (combo("Mode##hdr_mode", &hdr_mode, kHdrModeNames, 4)) {
    e.hdr_mode = static_cast<uint8_t>(hdr_mode);
    page.dirty = true;
  }
  tip("Off keeps the SDR picture, Auto uses HDR when the display and Windows offer it, On runs the HDR pipeline even "
      "without an HDR display. Native is On with the levels the game declares for an HDR TV on Switch 2.");
  restart_marker();
  int hdr_format = std::min<int>(e.hdr_format, 2);
  if (combo("Format##hdr_format", &hdr_format, kHdrFormatNames, 3)) {
    e.hdr_format = static_cast<uint8_t>(hdr_format);
    page.dirty = true;
  }
  tip("The signal sent to the display: HDR10, or scRGB; Auto picks HDR10 when the display offers it and scRGB "
      "otherwise.");
  restart_marker();
  // 0 is auto; a set peak ends up between 200 and 10000 nits, and paper white below between 80 and
  // 500.
  if (nits_slider("Peak brightness##hdr_peak", &e.peak_nits, 10000, 200)) page.dirty = true;
  tip("How bright the brightest highlights get, in nits; auto reads the peak brightness the display reports.");
  if (nits_slider("Paper white##hdr_paper", &e.paper_white_nits, 500, 80)) page.dirty = true;
  tip("The brightness of ordinary white in the game, in nits; auto follows Windows' SDR content brightness when HDR is "
      "on there, else 203.");
  if (slider_double("Highlight boost", &e.highlight_boost, 0, 2, "%.2f")) page.dirty = true;
  tip("0 keeps the game's SDR look up to its own white, 1 lets highlights reach the display's peak, 2 pushes them "
      "further.");
  // The state is fetched once so that every figure in the line comes from the same snapshot. It
  // shows the HDR output as it runs now, not the choices pending above.
  const gfx::HdrState h = gfx::hdr_state();
  ImGui::Text(
      "HDR scene: %s, swapchain: %s, paper white %.0f nits, peak %.0f nits, peak ratio %.2f, display reports HDR: %s",
      h.active ? "on" : "off", gfx::output_kind_name(static_cast<gfx::OutputKind>(h.kind)),
      static_cast<double>(h.paper_white_nits), static_cast<double>(h.peak_nits), static_cast<double>(h.peak_ratio),
      h.display_hdr ? "yes" : "no");

  section("Picture");
  if (flags & 2) aspect_rows(page);
  render_size_row(page);
  // The flag is tested first, so without it the slider is not drawn at all. The tooltip has its
  // own test because it is needed in frames where the slider did not change.
  if ((flags & 1) && slider_double("Field of view offset (degrees)", &d.fov_offset, -30, 40, "%.1f")) page.dirty = true;
  if (flags & 1) tip("Degrees added to the vertical field of view of every game camera. 0 is the game's own.");
  if (ImGui::Checkbox("Dynamic resolution", &d.dynamic_resolution)) page.dirty = true;
  mark("Dynamic resolution");
  tip("The game's own dynamic resolution: it lowers the render size when the GPU is late. Off keeps the full size.");
  if (flags & 16) quality_preset_row(page);
  // A stored value missing from the table, such as 3, leaves the index at 0 and shows "Game
  // default" without being overwritten.
  int aniso = 0;
  for (int i = 0; i < 5; ++i)
    if (d.anisotropy == kAnisoValues[i]) aniso = i;
  if (combo("Texture anisotropy", &aniso, kAnisoNames, 5)) {
    d.anisotropy = kAnisoValues[aniso];
    // Games without presets skip this call. Where they exist, the edit has to be reported so that
    // the preset row stops naming a preset that no longer matches.
    if (flags & 16) quality_preset_edited(d, QualityField::anisotropy);
    page.dirty = true;
  }
  tip("Sharper textures at a slant. Game default keeps what the game asks for; the other entries are a minimum on "
      "every filtering sampler.");
  if (slider_double("Texture LOD bias", &d.lod_bias, -2, 2, "%.2f")) {
    if (flags & 16) quality_preset_edited(d, QualityField::lod_bias);
    page.dirty = true;
  }
  tip("Negative values pick sharper texture levels, positive values softer ones.");
  if (flags & 4) {
    if (ImGui::Checkbox("Bloom", &d.bloom)) page.dirty = true;
    mark("Bloom");
  }
  if (flags & 8) {
    if (ImGui::Checkbox("Chromatic aberration", &d.chromatic_aberration)) page.dirty = true;
    mark("Chromatic aberration");
  }
  colour_rows(page);
  gpu_rows(page);
}

}  // namespace zolt::play::page
