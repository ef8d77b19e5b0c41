// The menu layer end to end through the test game under this game's
// descriptor, on a window of an X server of the test's own: the layer scans
// the UI the guest keeps in memory every frame, the cursor picks the
// selected entry, the pointer moved on the window hovers another entry of
// its list, and a left click on the key guide presses the button the guide
// stands for, which the guest reads from its controller.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "entry_game.h"
#include "guest/gpu_kit.h"
#include "guest/time_scale.h"
#include "x_client.h"

namespace {

// The window is half the game's 1920 by 1080 UI (960 by 540); a third in a
// slow build, where lavapipe emulated takes 6 s over a frame of 960 by 540
// (the output pass's upscale costs by the pixel; 320 is the least height).
constexpr int kUiPerPixel = zolt::test::kTimeScale > 1 ? 3 : 2;
constexpr int kWindowW = 1920 / kUiPerPixel, kWindowH = 1080 / kUiPerPixel;
// The window pixel over a point of the UI.
constexpr int px(int ui) { return ui / kUiPerPixel; }

void write_main(const std::string& game) {
  fixtures::elf::Module m;
  m.text = fixtures::Bytes(0x1000, 0);
  m.bss = 0x3800000 - 0x21000;  // the UI manager's slot lies near the end
  const fixtures::Bytes nso = fixtures::nso::write(fixtures::nso::from_module(m));
  std::ofstream f(game + "/exefs/main", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(nso.data()), static_cast<std::streamsize>(nso.size()));
}

// The last "guest: menu status" line.
std::string last_status(const std::string& out) {
  const size_t at = out.rfind("guest: menu status ");
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

TEST(MenuGame, TheCursorSelectsThePointerHoversAndAClickOnTheKeyGuidePressesItsButton) {
  const std::string display = zolt::gputest::XServer::get().display();
  ASSERT_FALSE(display.empty());
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("menu_game"),
                                                       "[gfx]\nvalidation = 1\n[log]\npath = brv.log\n");
  write_main(game);
  entrytest::write_text(game + "/controls.ini", "[display]\nwidth = " + std::to_string(kWindowW) + "\nheight = " +
                                                    std::to_string(kWindowH) + "\n[mouse]\nmenu_cursor = 1\n");
  const entrytest::Env env = {{"BRV_TEST_MODE", "brv"},
                              {"BRV_TEST_BRV_TOPIC", "menu"},
                              {"VK_DRIVER_FILES", zolt::gputest::kLavapipeManifest},
                              {"LP_NUM_THREADS", "2"},
                              {"DISPLAY", display},
                              {"SDL_VIDEODRIVER", "x11"}};
  entrytest::Child child({"--game", game}, env, game);
  overlaytest::XClient x(display);
  ASSERT_TRUE(x.ok());
  uint64_t window = 0;
  for (int i = 0; i < 200 * zolt::test::kTimeScale && window == 0; ++i) {
    window = x.game_window();
    if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(window, 0u) << entrytest::read_text(game + "/brv.log").substr(0, 8000);
  // What the game said, once it is ended, for a step that failed.
  auto what = [&] {
    const entrytest::GameRun r = child.wait(zolt::test::scaled_ms(3000));
    return "stdout:\n" + r.out + "\nlog:\n" + entrytest::read_text(game + "/brv.log").substr(0, 12000);
  };

  // Focused, the pointer away from every pane: the cursor decides.
  ASSERT_TRUE(x.point(window, px(80), px(80), false));
  ASSERT_TRUE(child.wait_for_output("selected='btn_item_00'", zolt::test::scaled_ms(20000))) << what();
  // Over the other entry of the selected one's list (UI 400, 330), then a
  // click on the key guide (UI 1700, 1010).
  ASSERT_TRUE(x.point(window, px(400), px(330), false));
  ASSERT_TRUE(child.wait_for_output("hover='btn_item_01' selected='btn_item_00'", zolt::test::scaled_ms(10000)))
      << what();
  ASSERT_TRUE(x.point(window, px(1700), px(1010), true));
  const bool pressed = child.wait_for_output("guest: menu click pressed 0x", zolt::test::scaled_ms(10000));
  const entrytest::GameRun r = child.wait(zolt::test::scaled_ms(20000));
  const std::string log = entrytest::read_text(game + "/brv.log");
  ASSERT_TRUE(pressed) << r.out << "\n" << log.substr(0, 12000);
  EXPECT_EQ(r.code, 0) << r.out;

  // Minus (bit 11) and nothing else.
  EXPECT_NE(r.out.find("guest: menu click pressed 0x800\n"), std::string::npos) << r.out;
  const std::string status = last_status(r.out);
  // The guide is not of the selected entry's list: it is clicked, not hovered.
  EXPECT_NE(status.find("menu_layouts=2 menu_panes=5 menu_entries=3 hover='' selected='btn_item_00' clicks=1"),
            std::string::npos)
      << r.out;
  EXPECT_NE(log.find("menu: click on key guide 'btn_guide' (layout 881468973/0) -> btn_minus"), std::string::npos)
      << log.substr(0, 12000);
  // The validation layer was on and reported no error.
  EXPECT_NE(log.find("validation on"), std::string::npos);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("] vulkan: ");
    if (at != std::string::npos && line.find(" E t") < at) ADD_FAILURE() << line;
  }
}

}  // namespace
