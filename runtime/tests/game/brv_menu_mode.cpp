// Topic "menu" of mode "brv": a menu of the game's UI in guest memory (a UI
// manager whose pool lists a list layout with two entries and a cursor,
// and the key-guide layout whose button stands for Minus) while frames are
// presented on a window. The menu layer scans it every frame; a left click
// that the window gets on the key guide presses Minus, which the guest
// reads from its controller. It prints the play status each time the menu
// part of it changes, and:
//   guest: menu click pressed 0x<buttons>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/game.h"
#include "game/brv_topics.h"
#include "game/present_mode.h"
#include "games/brv_menu_ui.h"
#include "guest/world.h"
#include "play/game_tables.h"
#include "services/hid/input_source.h"

namespace testgame {
namespace {

constexpr uint64_t kMinus = 1u << 11;
// About 40 s at 60 frames a second: bounded, with room for a loaded machine.
constexpr int kMaxFrames = 2400;
constexpr uint64_t kStandInMain = 0x7400000000ull;

std::string menu_part() {
  char status[512] = {};
  if (const zolt::game::GamePlay* play = zolt::game::info().play; play && play->status_text)
    play->status_text(status, sizeof status);
  const std::string text = status;
  const size_t at = text.find(" menu_layouts=");
  return at == std::string::npos ? std::string() : text.substr(at + 1, text.find(" cam_commits=", at) - at - 1);
}

uint64_t buttons() {
  const auto source = zolt::hid::input_source();
  if (!source) return 0;
  zolt::hid::InputSnapshot snap;
  source->poll(snap);
  return snap.pads[0].buttons;
}

}  // namespace

void brv_menu_topic(Ctx* ctx) {
  NvnScreen screen;
  if (!screen.open(ctx, 64, 36, [](int, int, uint8_t* p) {
        p[0] = 30, p[1] = 60, p[2] = 90, p[3] = 255;
      }))
    return;
  // The UI world files its manager in a stand-in main image; the game's
  // own slot in the loaded main module is written here.
  zolt::test::GuestWorld stand_in(kStandInMain, zolt::games::brv::kUiManagerSlot + 0x1000);
  brvtest::UiWorld ui(stand_in);
  std::memcpy(reinterpret_cast<void*>(zolt::test::kMainBase + zolt::games::brv::kUiManagerSlot), &ui.ui, 8);
  const auto list = ui.layout({{"bg_list", 100, 150, 700, 450},
                               {"btn_item_00", 200, 200, 600, 260},
                               {"btn_item_01", 200, 300, 600, 360},
                               {"cursor_00", 180, 205, 230, 255}});
  const auto guide = ui.layout({{"btn_guide", 1600, 980, 1800, 1040}});
  ui.pool_b({{list.placeable, 100, 0}, {guide.placeable, 881468973, 0}});

  std::string last;
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    screen.present();
    brv_game_frame(ctx);
    const std::string part = menu_part();
    if (part != last) {
      std::printf("guest: menu status %s\n", part.c_str());
      std::fflush(stdout);
      last = part;
    }
    if (const uint64_t b = buttons(); b & kMinus) {
      std::printf("guest: menu click pressed 0x%" PRIx64 "\n", b);
      break;
    }
  }
  screen.finish();
}

}  // namespace testgame
