// Drives the settings page headless: an ImGui context with a display size,
// a play-mode host that answers as told, and a driver that finds the
// page's widgets by their ImGui ids and feeds mouse and key input frame by
// frame.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <vector>

#include "play/controls.h"
#include "play/settings_page.h"

namespace pagetest {

using namespace zolt::play;

// Play mode as the page sees it. `boundary` stands for play mode taking
// the pending copy over at its next frame boundary.
class FakeHost : public UiHost {
 public:
  Settings live = default_settings();
  Settings pending;
  bool has_pending = false;
  int applies = 0;
  LiveStatus live_status;
  std::string path = "controls.ini";
  bool is_capturing = false;
  bool held = false;
  InputId held_id;
  int begins = 0;
  int cancels = 0;
  int32_t overlay_key = 58;  // F1
  int quit_prompts = 0;

  Settings settings() override { return has_pending ? pending : live; }
  Settings factory() override { return default_settings(); }
  void apply(const Settings& s) override {
    pending = s;
    has_pending = true;
    ++applies;
  }
  void status(LiveStatus* out) override { *out = live_status; }
  std::string settings_path() override { return path; }
  void begin_capture() override {
    held = false;
    is_capturing = true;
    ++begins;
  }
  bool capturing() override { return is_capturing; }
  bool capture_result(InputId* id) override {
    if (!held) return false;
    held = false;
    if (id) *id = held_id;
    return true;
  }
  void cancel_capture() override {
    is_capturing = false;
    ++cancels;
  }
  bool reserved_key(const InputId& id) override { return id.kind == InputId::key && id.code == overlay_key; }
  void request_quit_prompt() override { ++quit_prompts; }

  // The game thread's event handling while a capture runs.
  void press(InputId id) {
    if (!is_capturing) return;
    held_id = id;
    held = true;
    is_capturing = false;
  }
  void escape() { is_capturing = false; }
  void boundary() {
    if (has_pending) live = pending;
    has_pending = false;
  }
};

struct Item {
  std::string label;
  std::string value;
  ImGuiID id = 0;
  ImRect rect;
  bool visible = false;
  bool disabled = false;
  ImGuiID window = 0;
};

class PageDriver {
 public:
  explicit PageDriver(UiHost& host, Page* page = nullptr) : host_(host), page_(page ? page : &own_) {
    IMGUI_CHECKVERSION();
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1600, 4000);
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    io.KeyMap[ImGuiKey_Backspace] = kBackspace;
    io.KeyMap[ImGuiKey_A] = kA;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    current_ = this;
    detail::set_item_sink(&PageDriver::sink);
  }
  ~PageDriver() {
    detail::set_item_sink(nullptr);
    current_ = nullptr;
    ImGui::DestroyContext(ctx_);
  }
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  Page& page() { return *page_; }

  // One overlay frame with the page in its "Settings" window.
  void frame() {
    building_.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Settings", nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
    detail::draw_page(host_, *page_, &menu_edits_seen_);
    ImGui::End();
    ImGui::Render();
    items_ = building_;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }

  // The nth visible widget with this label in the last frame.
  std::optional<Item> find(const std::string& label, int nth = 0) const {
    for (const Item& i : items_) {
      if (i.label == label && nth-- == 0) return i.visible ? std::optional<Item>(i) : std::nullopt;
    }
    return std::nullopt;
  }
  Item must(const std::string& label, int nth = 0) const {
    const std::optional<Item> i = find(label, nth);
    if (!i) ADD_FAILURE() << "no widget '" << label << "' in the last frame";
    return i.value_or(Item{});
  }
  // The value a widget showed (a combo's preview, a row's text).
  std::string value(const std::string& label, int nth = 0) const { return must(label, nth).value; }
  std::string tooltip() const {
    const std::optional<Item> i = find("##tooltip");
    return i ? i->value : std::string();
  }

  // A frame first: the last one may have changed the layout (a popup or a
  // tab bar lays out in its first frame and shows in the next).
  void move_to(const std::string& label, int nth = 0) {
    frame();
    reveal(label, nth);
    const Item i = must(label, nth);
    ImGui::GetIO().MousePos = ImVec2((i.rect.Min.x + i.rect.Max.x) / 2, (i.rect.Min.y + i.rect.Max.y) / 2);
    frame();
  }
  // Hover, press, release: three frames.
  void click(const std::string& label, int nth = 0) {
    move_to(label, nth);
    ImGui::GetIO().MouseDown[0] = true;
    frame();
    ImGui::GetIO().MouseDown[0] = false;
    frame();
  }
  // Opens a combo and takes one of its entries.
  void choose(const std::string& combo, const std::string& entry, int nth = 0) {
    click(combo, nth);
    click(entry);
  }
  // Presses on a slider at `from` of its width, drags to `to` over frames;
  // released only when `release`.
  void drag(const std::string& label, float from, float to, bool release = true) {
    if (!find(label)) frame();
    const Item i = must(label);
    const float y = (i.rect.Min.y + i.rect.Max.y) / 2;
    auto at = [&](float f) { return ImVec2(i.rect.Min.x + f * (i.rect.Max.x - i.rect.Min.x), y); };
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at(from);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MousePos = at(to);
    frame();
    if (release) {
      io.MouseDown[0] = false;
      frame();
    }
  }
  void release_mouse() {
    ImGui::GetIO().MouseDown[0] = false;
    frame();
  }
  // Clicks into a text field, selects all, types the text; Enter only when asked.
  void type(const std::string& label, const std::string& text, bool enter, int nth = 0) {
    if (!find(label, nth)) frame();
    click(label, nth);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown[kA] = true;
    frame();
    io.KeysDown[kA] = false;
    io.KeyCtrl = false;
    frame();
    for (const char c : text) io.AddInputCharacter(static_cast<unsigned>(c));
    frame();
    if (enter) key(kEnter);
  }
  void key(int k) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[k] = true;
    frame();
    io.KeysDown[k] = false;
    frame();
  }
  void open_tab(const std::string& name) { click(name); }

  static constexpr int kEnter = 1, kBackspace = 2, kA = 3;

 private:
  // Scrolls a list (a combo's popup) with the wheel until the widget shows.
  void reveal(const std::string& label, int nth) {
    if (!find(label, nth)) frame();
    for (int tries = 0; tries < 60 && !find(label, nth); ++tries) {
      int target = -1, seen = 0;
      for (size_t k = 0; k < items_.size(); ++k)
        if (items_[k].label == label && seen++ == nth) target = static_cast<int>(k);
      if (target < 0) return;
      int anchor = target;
      const ImGuiID window = items_[static_cast<size_t>(target)].window;
      while (anchor >= 0 && (!items_[static_cast<size_t>(anchor)].visible ||
                             items_[static_cast<size_t>(anchor)].window != window))
        --anchor;
      if (anchor < 0) return;
      const ImRect& r = items_[static_cast<size_t>(anchor)].rect;
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = ImVec2((r.Min.x + r.Max.x) / 2, (r.Min.y + r.Max.y) / 2);
      io.MouseWheel = -1;
      frame();
      io.MouseWheel = 0;
      frame();
    }
  }

 private:
  static void sink(const char* label, const char* value) {
    if (!current_) return;
    Item i;
    i.label = label;
    i.value = value ? value : "";
    i.id = ImGui::GetItemID();
    i.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Clickable: its centre lies inside what its window shows.
    i.visible = std::string(label) == "##tooltip" || ImGui::GetCurrentWindow()->ClipRect.Contains(i.rect.GetCenter());
    i.disabled = (GImGui->LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
    i.window = ImGui::GetCurrentWindow()->ID;
    current_->building_.push_back(i);
  }

  static inline PageDriver* current_ = nullptr;
  UiHost& host_;
  Page own_;
  Page* page_;
  uint64_t menu_edits_seen_ = 0;
  ImGuiContext* ctx_ = nullptr;
  std::vector<Item> items_, building_;
};

}  // namespace pagetest
