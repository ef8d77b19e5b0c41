/*
 * Draws one frame of the settings panel and turns finished edits into an applied record. The tabs
 * work on page.edit, a copy of the host's settings, and set page.dirty. draw_page first refreshes
 * a clean, stale copy, then takes over any finished input capture, draws the buttons and tabs, and
 * at the end calls apply_now once no widget is held and no capture runs. apply_now brings values
 * into range before the host gets them. The globals hold replacements for the game's operations,
 * its flags and host facts, which the small accessors consult before the real source.
 */
#include "play/settings_page.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "audio/sink.h"
#include "core/hostdetect.h"
#include "gfx/extras_state.h"
#include "gfx/temporal_metalfx.h"
#include "play/game_tables.h"
#include "play/play.h"
#include "play/settings_page_impl.h"

namespace zolt::play {
namespace {

// Null unless a sink is set, so mark() then costs one load and a branch.
std::atomic<detail::ItemSink> g_item_sink{nullptr};
// A plain struct like g_facts, read without a lock while drawing, so both must be set when no page
// is being drawn.
detail::GameOps g_game_ops;
// Negative means no override. 0 is a real override that turns all flags off.
std::atomic<int64_t> g_flags_override{-1};
detail::PageFacts g_facts;

}  // namespace

namespace detail {
void set_game_ops(const GameOps& ops) { g_game_ops = ops; }
void set_game_flags_override(int64_t flags) { g_flags_override.store(flags); }
void set_page_facts(const PageFacts& facts) { g_facts = facts; }
void set_item_sink(ItemSink sink) { g_item_sink.store(sink); }
}  // namespace detail

namespace page {

// Call it directly after the widget it describes, before another item replaces that widget as
// ImGui's last item.
void mark(const char* label, const char* value) {
  if (const detail::ItemSink sink = g_item_sink.load(std::memory_order_relaxed)) sink(label, value);
}

// Asks about the last submitted item, so it belongs right after its widget; a mark() between them
// is fine because it submits nothing. The flag lets greyed-out widgets show their tip too.
void tip(const char* text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::SetTooltip("%s", text);
  mark("##tooltip", text);
}

void restart_marker() {
  ImGui::SameLine();
  ImGui::TextColored(kOrange, "restart");
  tip("Applies on restart: the game reads this once, when it starts.");
}

void section(const char* title) {
  ImGui::Spacing();
  ImGui::TextUnformatted(title);
  ImGui::Separator();
}

// True means the index really changed: picking the row already selected leaves *current alone. An
// index outside 0..count-1 shows an empty preview instead of reading outside names.
bool combo(const char* label, int* current, const char* const* names, int count) {
  const char* preview = *current >= 0 && *current < count ? names[*current] : "";
  if (!ImGui::BeginCombo(label, preview)) {
    // While closed, the combo itself is the last item and is reported with its preview; while
    // open, the rows are reported instead.
    mark(label, preview);
    return false;
  }
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    if (ImGui::Selectable(names[i], i == *current) && i != *current) {
      *current = i;
      changed = true;
    }
    mark(names[i]);
  }
  ImGui::EndCombo();
  return changed;
}

uint64_t game_flags() {
  const int64_t o = g_flags_override.load();
  if (o >= 0) return static_cast<uint64_t>(o);
  const game::GamePlay* table = game_play();
  return table ? table->flags : 0;
}

// One replaced operation hides the whole table: fields left null in the replacement stay null and
// do not fall back to the table's.
const detail::GameOps& game_ops() {
  if (g_game_ops.mouse_rows || g_game_ops.game_options || g_game_ops.quality_preset) return g_game_ops;
  // Static so that the returned reference outlives the call, and refilled on every call so that a
  // table appearing later is picked up.
  static detail::GameOps from_table;
  const game::GamePlay* table = game_play();
  from_table = table ? detail::GameOps{table->controls_ui, table->game_tab_ui, table->quality_preset} : detail::GameOps{};
  return from_table;
}
// Unlike game_ops(), this and the next three accessors fall back field by field.
bool steam_deck() { return g_facts.steam_deck ? g_facts.steam_deck() : host_is_steam_deck(); }
bool metalfx_available() {
  return g_facts.metalfx_available ? g_facts.metalfx_available() : gfx::temporal_metalfx_available();
}
const char* metalfx_why() { return g_facts.metalfx_why ? g_facts.metalfx_why() : gfx::temporal_metalfx_why(); }
std::vector<audio::OutputDevice> output_devices() {
  return g_facts.output_devices ? g_facts.output_devices() : audio::list_output_devices();
}

// Copies outputs into the text boxes, cut to 127 characters, and clears the errors, which belonged
// to the replaced text. Index 0 is skipped, as in the Switch layout table.
void refill_outputs(Page& page) {
  for (size_t a = 1; a < kActCount; ++a) {
    std::snprintf(page.output_text[a], sizeof page.output_text[a], "%s", output_text(page.edit.outputs[a]).c_str());
    page.output_error[a].clear();
  }
}

// The host's fps block wins over the page's because it can be applied on its own, as the hotkey
// capture does. Without this, handing over page.edit could put an older block back.
void refresh_fps_block(UiHost& host, Page& page) { page.edit.fps = host.settings().fps; }

// The host's capture is shared, so it is cancelled only when a binding row or the quit key owns
// it. A running frame rate hotkey capture goes on.
void cancel_binding_capture(UiHost& host, Page& page) {
  if ((page.capture_row >= 0 || page.capturing_quit_key) && host.capturing()) host.cancel_capture();
  page.capture_row = -1;
  page.capturing_quit_key = false;
}

}  // namespace page

using namespace page;

void set_notice(Page& page, const std::string& text, bool warning) {
  page.notice = text;
  page.notice_warning = warning;
}

int window_mode_index(const std::string& mode) {
  if (mode == "borderless") return 1;
  if (mode == "exclusive") return 2;
  return 0;
}

void apply_now(UiHost& host, Page& page) {
  // Must come before the erase below: capture_row is an index into the bindings and would point at
  // another row afterwards.
  cancel_binding_capture(host, page);
  refresh_fps_block(host, page);
  Settings& e = page.edit;
  // Drops rows that were added but got no input, for example when the capture was cancelled.
  std::erase_if(e.bindings, [](const Binding& b) { return b.input.kind == InputId::none; });
  for (Binding& b : e.bindings) b.ms = std::clamp(b.ms, 0, 5000);
  DisplaySettings& d = e.display;
  d.width = std::clamp(d.width, 320, 16384);
  d.height = std::clamp(d.height, 320, 16384);
  // 0 or less means not set and becomes 0, while 1..319 rises to 320.
  d.render_width = d.render_width <= 0 ? 0 : std::clamp(d.render_width, 320, 16384);
  d.render_height = d.render_height <= 0 ? 0 : std::clamp(d.render_height, 320, 16384);
  // NaN fails every comparison: taken as auto, never handed on.
  e.peak_nits = !(e.peak_nits > 0) ? 0 : std::clamp(e.peak_nits, 200.0, 10000.0);
  // 0 and negative values become 0, 50 becomes 80 and 900 becomes 500.
  e.paper_white_nits = !(e.paper_white_nits > 0) ? 0 : std::clamp(e.paper_white_nits, 80.0, 500.0);
  // std::clamp returns NaN unchanged, so NaN is replaced before clamping here and in the similar
  // lines below.
  e.highlight_boost = std::isnan(e.highlight_boost) ? 1.0 : std::clamp(e.highlight_boost, 0.0, 2.0);
  e.upscale.sharpness = std::isnan(e.upscale.sharpness) ? 0.8 : std::clamp(e.upscale.sharpness, 0.0, 1.0);
  e.picture = gfx::picture_clamped(e.picture);
  e.volume = std::isnan(e.volume) ? 1.0 : std::clamp(e.volume, 0.0, 1.0);
  d.monitor = std::clamp(d.monitor, 0, 32);
  if (e.audio_device.empty()) e.audio_device = "default";
  host.apply(e);
  page.dirty = false;
}

namespace {

uint64_t menu_edits() { return g_facts.menu_edits ? g_facts.menu_edits() : game_menu_edits(); }

void reload(UiHost& host, Page& page, Settings fresh) {
  page.edit = std::move(fresh);
  refresh_fps_block(host, page);
  refill_outputs(page);
}

void buttons(UiHost& host, Page& page) {
  if (ImGui::Button("Apply and save")) apply_now(host, page);
  mark("Apply and save");
  tip("Changes apply and save on their own as you make them; this does it now. Items marked 'restart' take effect at "
      "the next start.");
  ImGui::SameLine();
  const bool revert = ImGui::Button("Revert");
  mark("Revert");
  tip("Drops the changes made since the last Apply and save.");
  ImGui::SameLine();
  const bool factory = ImGui::Button("Factory defaults");
  mark("Factory defaults");
  tip("Puts every setting back to the factory default (applied and saved at once).");
  ImGui::SameLine();
  if (ImGui::Button("Quit game")) host.request_quit_prompt();
  mark("Quit game");
  tip("Asks before closing the game. Unsaved settings changes are lost; the game's own save is not touched - save in "
      "the game first.");
  // Both replace page.edit, so the capture goes first: its row index refers to the old binding
  // list.
  if (revert || factory) {
    cancel_binding_capture(host, page);
    reload(host, page, revert ? host.settings() : host.factory());
    // A revert leaves the page clean, so no apply_now follows to hand the picture over; this
    // passes the reloaded block on directly.
    gfx::set_picture_live(page.edit.picture);
    page.dirty = factory;
  }
}

}  // namespace

namespace detail {

void draw_page(UiHost& host, Page& page, uint64_t* menu_edits_seen) {
  // 1. A game-menu edit reloads only a clean page; a dirty one waits.
  const uint64_t edits = menu_edits();
  // The count is stored only when the reload is taken. With 4 seen and 5 reported, a dirty page
  // keeps 4, so the difference is still there once apply_now has cleared the flag.
  if (edits != *menu_edits_seen && !page.dirty) {
    *menu_edits_seen = edits;
    page.loaded = false;
  }
  if (!page.loaded) {
    reload(host, page, host.settings());
    page.loaded = true;
  }
  // 2.
  take_capture_result(host, page);
  // 3.
  LiveStatus status;
  host.status(&status);
  // 4.
  if (host.capturing()) {
    ImGui::TextColored(kYellow, "Press the key or mouse button for the binding, Escape cancels");
  } else if (!page.notice.empty()) {
    ImGui::TextColored(page.notice_warning ? kOrange : kInfo, "%s", page.notice.c_str());
  }
  // 5.
  const std::string path = host.settings_path();
  ImGui::TextDisabled("Settings file: %s", path.c_str());
  if (page.dirty) {
    ImGui::SameLine();
    ImGui::TextColored(kOrange, "unsaved changes");
  }
  // 6, 7.
  buttons(host, page);
  ImGui::TextDisabled("Controller: D-pad or left stick move, A choose, B back, + close.");
  ImGui::Separator();
  // 8.
  const float width = std::max(0.42f * ImGui::GetContentRegionAvail().x, 12.5f * ImGui::GetTextLineHeight());
  // With 16-pixel text, 1000 pixels of free width give 420, while 400 would give 168 and so rises
  // to the minimum of 200.
  ImGui::PushItemWidth(width);
  // 9.
  if (ImGui::BeginTabBar("settings_pages")) {
    struct Tab {
      const char* name;
      int which;
    };
    static constexpr Tab kTabs[] = {{"Display", 0}, {"Graphics", 1}, {"Controls", 2},
                                    {"Audio", 3},   {"Game", 4},     {"About", 5}};
    for (const Tab& t : kTabs) {
      // Without game_options the tab is left out, and the start-up options that game_page draws go
      // with it.
      if (t.which == 4 && !game_ops().game_options) continue;
      const bool open = ImGui::BeginTabItem(t.name);
      // Reported before the open test so that tabs which are not selected can be found too.
      mark(t.name);
      if (!open) continue;
      switch (t.which) {
        case 0: display_page(host, status, page); break;
        case 1: graphics_page(page); break;
        case 2: controls_page(host, status, page); break;
        case 3: audio_page(page); break;
        case 4: game_page(page); break;
        default: draw_about_page(path); break;
      }
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  ImGui::PopItemWidth();
  // 10. Every change is applied in the frame its widget lets go.
  if (page.dirty && !host.capturing() && !ImGui::IsAnyItemActive()) apply_now(host, page);
}

}  // namespace detail

// The statics carry the page and the seen count from frame to frame. The page starts unloaded, so
// the first frame fills it from the host.
void draw_settings_page(UiHost& host) {
  static Page page;
  static uint64_t menu_edits_seen = 0;
  detail::draw_page(host, page, &menu_edits_seen);
}

}  // namespace zolt::play
