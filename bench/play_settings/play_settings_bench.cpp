/*
 * Times two costs of the settings panel, each next to a plain equivalent: drawing the Display page
 * against an ImGui frame of as many buttons and text lines, and applying and saving settings
 * against writing the default settings' text through a temporary file. The page benchmark measures
 * its shape in untimed frames and leaves it in g_shape, so it has to run before the plain frame
 * that reads it. Host keeps applied settings in memory, where the save benchmark picks them up.
 */
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "play/controls.h"
#include "play/settings_page.h"

namespace {

using namespace zolt::play;

// Applied settings are parked in pending and live stays as it was. From the first apply on,
// settings() answers with pending, so the page sees its own changes.
class Host final : public UiHost {
 public:
  Settings live = default_settings();
  Settings pending;
  bool has_pending = false;
  Settings settings() override { return has_pending ? pending : live; }
  Settings factory() override { return default_settings(); }
  void apply(const Settings& s) override {
    pending = s;
    has_pending = true;
  }
  void status(LiveStatus* out) override {
    out->refresh_hz = 120;
    out->window_width = 1920;
    out->window_height = 1080;
  }
  std::string settings_path() override { return "controls.ini"; }
  void begin_capture() override {}
  bool capturing() override { return false; }
  bool capture_result(InputId*) override { return false; }
  void cancel_capture() override {}
  bool reserved_key(const InputId&) override { return false; }
  void request_quit_prompt() override {}
};

int g_widgets = 0;
void count(const char* label, const char*) {
  // ImGui shows no text for a label that starts with "##", and such items are left out: "Apply"
  // would count, "##row" would not.
  if (label[0] != '#' || label[1] != '#') ++g_widgets;
}

struct Imgui {
  Imgui() {
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1600, 4000);
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Called for its side effect: it builds the font atlas, which NewFrame needs and no renderer
    // backend provides here. The pixels are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~Imgui() { ImGui::DestroyContext(ctx); }
  ImGuiContext* ctx;
};

void begin() {
  ImGui::NewFrame();
  // Position and size apply to the next Begin, so both must be set before it.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("Settings");
}
void end() {
  ImGui::End();
  ImGui::Render();
}

// What one Display page frame draws: its widgets and its text lines.
struct Shape {
  int widgets = 0;
  int lines = 0;
};
Shape g_shape;

void BM_DisplayPageFrame(benchmark::State& state) {
  Imgui im;
  Host host;
  Page page;
  uint64_t seen = 0;
  detail::set_item_sink(count);
  // ImGui settles a window's layout over its first frames, so each pass overwrites the shape and
  // the third one stands.
  for (int i = 0; i < 3; ++i) {
    g_widgets = 0;
    begin();
    const float top = ImGui::GetCursorPosY();
    detail::draw_page(host, page, &seen);
    // Widgets take a frame's height each; the rest of the page is text.
    const float rest = ImGui::GetCursorPosY() - top - g_widgets * ImGui::GetFrameHeightWithSpacing();
    // For example, 1000 pixels of page with 30 widgets of 23 pixels leave 310, which at 17 pixels
    // a line truncates to 18 lines.
    const int lines = static_cast<int>(rest / ImGui::GetTextLineHeightWithSpacing());
    end();
    g_shape.widgets = g_widgets;
    // Widgets side by side are each charged a full row, so the remainder can fall below zero.
    g_shape.lines = std::max(0, lines);
  }
  // Takes the counter out before the timed frames, so they don't pay for it.
  detail::set_item_sink(nullptr);
  for (auto _ : state) {
    begin();
    detail::draw_page(host, page, &seen);
    end();
  }
  state.counters["widgets"] = g_shape.widgets;
  state.counters["lines"] = g_shape.lines;
}
BENCHMARK(BM_DisplayPageFrame);

void BM_PlainFrameOfTheSameShape(benchmark::State& state) {
  Imgui im;
  for (auto _ : state) {
    begin();
    for (int i = 0; i < g_shape.lines; ++i) ImGui::Text("Plain line %d of the page, about as long as a row", i);
    for (int i = 0; i < g_shape.widgets; ++i) {
      // The buttons share one label, so each needs its own ID to avoid a clash.
      ImGui::PushID(i);
      ImGui::Button("A button of the page");
      ImGui::PopID();
    }
    end();
  }
}
BENCHMARK(BM_PlainFrameOfTheSameShape);

std::string temp_path(const char* name) {
  // The process ID keeps runs at the same time from writing to each other's files.
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

// The panel's apply, and the save play mode makes at its next boundary.
void BM_ApplyAndSave(benchmark::State& state) {
  Host host;
  Page page;
  page.edit = host.live;
  const std::string path = temp_path("settings-bench.ini");
  std::string error;
  for (auto _ : state) {
    page.dirty = true;
    apply_now(host, page);
    // Saves pending rather than live, because that is where Host::apply puts the settings.
    if (!save_settings(path, host.pending, &error)) state.SkipWithError(error.c_str());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ApplyAndSave);

void BM_SameBytesThroughATemporaryFile(benchmark::State& state) {
  const std::string bytes = format_settings(default_settings());
  const std::string path = temp_path("settings-bench-raw.ini");
  const std::string tmp = path + ".tmp";
  for (auto _ : state) {
    {
      // The inner scope closes the stream, and so flushes it, before the rename moves the finished
      // file over the old one.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::rename(tmp.c_str(), path.c_str());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_SameBytesThroughATemporaryFile);

}  // namespace
