// The settings panel end to end: play mode started with the real overlay on
// a lavapipe device under the validation layer, the game's frame-update
// site reached through a test-guest module, and host input events queued
// as the window layer queues them. F1 opens the panel, clicks set the
// frame limit, and at the next frame boundary the limiter runs at it and
// controls.ini on disk says so. Play mode starts once per process, so the
// case runs in a child.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/game.h"
#include "core/hooks.h"
#include "gfx/frame_limiter.h"
#include "gfx/renderer.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "play/controls.h"
#include "play/game_tables.h"
#include "play/play.h"
#include "play/settings_page.h"
#include "play/state.h"
#include "play_fakes.h"
#include "renderer_kit.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

constexpr uint64_t kFrameOffset = 0x2340;
constexpr int kWidth = 1280, kHeight = 720;

void need(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(10);
}

void lifted_frame_update(::Ctx* ctx) {
  if (nx_hook_entry(ctx, test::kMainBase + kFrameOffset)) return;
}
void on_frame(bool, double, play::GameFrame* frame) { frame->context = static_cast<uint8_t>(play::Ctx::play); }

game::GamePlay g_table{};
game::GameDescriptor g_game{};

struct Widget {
  std::string label;
  float x = 0, y = 0;
  bool shown = false;
};
std::vector<Widget> g_widgets;
void record(const char* label, const char*) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  Widget w{label, (a.x + b.x) / 2, (a.y + b.y) / 2, false};
  w.shown = ImGui::GetCurrentWindow()->ClipRect.Contains(ImVec2(w.x, w.y));
  g_widgets.push_back(w);
}
const Widget* widget(const std::string& label) {
  for (const Widget& w : g_widgets)
    if (w.label == label && w.shown) return &w;
  return nullptr;
}

// One game frame (the boundary), then one presented frame with the overlay.
void tick(gfx::Renderer& r) {
  ::Ctx ctx = test::make_ctx();
  test::call(ctx, test::kMainBase + kFrameOffset);
  g_widgets.clear();
  gfx::FrameInfo f;
  need(r.begin_frame(&f), "a frame to draw");
  const VkClearColorValue black{{0, 0, 0, 1}};
  rtest::clear_frame(f, black, black);
  r.end_frame(nullptr);
}

// Input either straight into play mode's queue, or as SDL events that
// the window layer pumps at the frame boundary.
bool g_sdl = false;

void push(const input::Event& e) {
  if (!g_sdl) {
    input::queue_push(e);
    return;
  }
  SDL_Event s{};
  switch (e.type) {
    case input::kKeyDown:
    case input::kKeyUp:
      s.type = e.type == input::kKeyDown ? SDL_KEYDOWN : SDL_KEYUP;
      s.key.keysym.scancode = static_cast<SDL_Scancode>(e.key.scancode);
      s.key.state = e.type == input::kKeyDown ? SDL_PRESSED : SDL_RELEASED;
      break;
    case input::kMouseMotion:
      s.type = SDL_MOUSEMOTION;
      s.motion.x = static_cast<int>(e.motion.x);
      s.motion.y = static_cast<int>(e.motion.y);
      break;
    default:
      s.type = e.type == input::kMouseDown ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
      s.button.button = SDL_BUTTON_LEFT;
      s.button.state = e.type == input::kMouseDown ? SDL_PRESSED : SDL_RELEASED;
      s.button.clicks = 1;
      s.button.x = static_cast<int>(e.button.x);
      s.button.y = static_cast<int>(e.button.y);
      break;
  }
  need(SDL_PushEvent(&s) == 1, "SDL takes the event");
}

void key(uint32_t scancode) {
  input::Event e{};
  e.type = input::kKeyDown;
  e.key.scancode = scancode;
  push(e);
  e.type = input::kKeyUp;
  push(e);
}

void click(gfx::Renderer& r, const std::string& label) {
  const Widget* w = nullptr;
  for (int i = 0; i < 4 && !(w = widget(label)); ++i) tick(r);
  need(w != nullptr, "the panel shows '" + label + "'");
  const float x = w->x, y = w->y;
  input::Event e{};
  e.type = input::kMouseMotion;
  e.motion.x = x, e.motion.y = y;
  push(e);
  tick(r);
  e = {};
  e.type = input::kMouseDown;
  e.button.button = 1, e.button.x = x, e.button.y = y;
  push(e);
  tick(r);
  e.type = input::kMouseUp;
  push(e);
  tick(r);
}

void run(bool sdl) {
  g_sdl = sdl;
  const fs::path dir = fs::temp_directory_path() / ("settings_e2e_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "controls.ini").string();
  const test::ChildResult res = test::run_child(
      [&] {
        playtest::FakeWindow window;
        window.width = kWidth, window.height = kHeight, window.refresh = 60;
        if (g_sdl) {
          need(platform::init({}), "SDL starts");
          platform::WindowDesc w;
          w.title = "settings";
          w.width = kWidth;
          w.height = kHeight;
          w.resizable = false;
          need(platform::create_window(w), "a window");
        } else {
          platform::detail::set_backend(&window);
        }
        config_set("play", "controls", file.c_str());
        g_table.frame_update_site = kFrameOffset;
        g_table.frame = on_frame;
        g_game.short_name = "test";
        g_game.guest_base = test::kMainBase;
        g_game.play = &g_table;
        game::set_current(&g_game);
        test::ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
        main.function(kFrameOffset, lifted_frame_update);
        need(test::register_module(main.build()), "the test module");

        gfx::Device& dev = gputest::device();
        const uint64_t errors_before = dev.validation_stats().errors;
        gfx::RendererDesc desc;
        desc.width = kWidth;
        desc.height = kHeight;
        std::string error;
        std::unique_ptr<gfx::Renderer> r = gfx::Renderer::create(dev, desc, &error);
        need(r != nullptr, "a renderer: " + error);

        play::StartOptions options;
        options.window = true;
        options.overlay = true;
        options.device = &dev;
        options.renderer = r.get();
        need(play::start(options), "play mode starts");
        need(play::G().overlay != nullptr, "the overlay is there");
        need(play::limiter()->target_fps() != 30, "the limit is not 30 yet");
        play::detail::set_item_sink(record);

        tick(*r);
        need(!widget("Frame limit"), "the panel is closed at first");
        key(58);  // F1
        tick(*r);
        need(play::G().overlay->visible(), "F1 opens the overlay");
        click(*r, "Frame limit");
        click(*r, "30 fps");
        // The panel applied in that frame; play mode takes it at its next boundary.
        ::Ctx ctx = test::make_ctx();
        test::call(ctx, test::kMainBase + kFrameOffset);
        need(play::limiter()->target_fps() == 30, "the limiter runs at 30");

        play::Settings on_disk;
        std::vector<std::string> problems;
        need(play::load_settings(file, &on_disk, &error, &problems), "controls.ini reads back: " + error);
        need(on_disk.display.fps_limit == 30, "controls.ini holds the limit");
        play::detail::set_item_sink(nullptr);
        dev.wait_idle();
        need(dev.validation_stats().errors == errors_before, "no validation error");
        std::fflush(stderr);
        _exit(0);
      },
      120000);
  EXPECT_FALSE(res.timed_out) << res.err;
  EXPECT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.code, 0) << res.err;
  // Read as text too: the file says it in its own words.
  std::string text;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  EXPECT_NE(text.find("fps_limit = 30"), std::string::npos) << text;
  fs::remove_all(dir);
}

TEST(SettingsPageEndToEnd, F1AndClicksSetTheFrameLimitThatPlayModeAppliesAndSaves) { run(false); }

// The same through SDL's event queue and a window on an X server of the
// test's own.
TEST(SettingsPageEndToEnd, UnderAnXServerThroughSdlsEvents) {
  ASSERT_FALSE(gputest::XServer::get().display().empty());
  setenv("SDL_VIDEODRIVER", "x11", 1);
  run(true);
}

}  // namespace
