// The game's descriptor: the neutral record before registration, the three
// layers, the title defaults through the service framework's profile, the
// controls defaults, the polling sleeps through the kernel's sleep call,
// the status joiner and the guest-call helper.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/abi.h"
#include "core/config.h"
#include "core/game.h"
#include "games/brv/descriptor.h"
#include "games/brv/guest_call.h"
#include "guest/fake_main.h"
#include "guest/guest_thread.h"
#include "kernel/svc.h"
#include "play/game_tables.h"
#include "play/vocab.h"
#include "services/profile.h"

namespace {

namespace brv = zolt::games::brv;
using zolt::test::run_child;

// Pins the values and addresses the game hands to the runtime, then drives several users of that
// record to see the values arrive. Registration and settings last for the whole process, so cases
// that change settings run in a child process and report through an exit code. This first case
// registers in the test process itself and has to find it still unregistered. The status and
// guest-call cases work on plain buffers and a fake main module and register nothing.
TEST(BrvDescriptor, NeutralBeforeRegistrationThenOneRecordHoweverOftenRegistered) {
  const zolt::game::GameDescriptor& neutral = zolt::game::info();
  EXPECT_FALSE(zolt::game::registered());
  EXPECT_STREQ(neutral.short_name, "");
  EXPECT_STREQ(neutral.title, "");
  EXPECT_STREQ(neutral.settings_file, "");
  EXPECT_EQ(neutral.guest_base, 0x7100000000ull);
  EXPECT_EQ(neutral.play, nullptr);
  EXPECT_EQ(neutral.poll_sleeps, nullptr);

  // The neutral values have to be read before this call, because registration is not undone. The
  // second call must leave info() at the same address, so a pointer kept from the first one still
  // names the current record.
  zolt_register_game_brv();
  const zolt::game::GameDescriptor* first = &zolt::game::info();
  zolt_register_game_brv();
  EXPECT_EQ(&zolt::game::info(), first);
  EXPECT_EQ(first, &brv::registered_info());
  EXPECT_STREQ(first->short_name, "brv");
  EXPECT_STREQ(first->title, "Tovanel Brenvia");
  EXPECT_EQ(first->title_id, 0x0100C0DE5EED0000ull);
  EXPECT_STREQ(first->product_folder, "Korvane");
  EXPECT_EQ(first->min_romfs_files, 36u);
  EXPECT_EQ(first->min_romfs_bytes, 7246052773ull);

  // The layers: identity without callbacks, core without the play table.
  const zolt::game::GameDescriptor& id = brv::data_info();
  // A null pointer is how a layer shows that it lacks a part. Of the four pointers checked on this
  // layer, defaults alone is set.
  EXPECT_EQ(id.title_defaults, nullptr);
  EXPECT_EQ(id.probes, nullptr);
  EXPECT_EQ(id.poll_sleeps, nullptr);
  EXPECT_NE(id.defaults, nullptr);
  const zolt::game::GameDescriptor& core = brv::core_info();
  EXPECT_NE(core.title_defaults, nullptr);
  EXPECT_NE(core.probes, nullptr);
  EXPECT_EQ(core.poll_sleep_count, 10u);
  EXPECT_EQ(core.play, nullptr);
  // The case ends here when the play table is missing, because the next line dereferences it.
  ASSERT_NE(first->play, nullptr);
  const zolt::game::GamePlay& play = *first->play;
  // The whole value is compared, so an extra flag bit fails just as a missing one does.
  EXPECT_EQ(play.flags, 0x10u) << "only the quality-preset list among the picture controls";
  EXPECT_EQ(play.frame_update_site, 0x1FDCDE4u);
  // The callbacks are compared by address and not called, so this case runs none of them.
  EXPECT_EQ(play.install, brv::install_all);
  EXPECT_EQ(play.remove, brv::remove_all);
  EXPECT_EQ(play.settings_changed, brv::settings_changed_all);
  EXPECT_EQ(play.frame, brv::frame_all);
  EXPECT_EQ(play.status_text, brv::status_all);
  EXPECT_EQ(play.pre_frame, nullptr);
  // Play mode must use this very object and not a copy, so the addresses are compared.
  EXPECT_EQ(zolt::play::game_play(), &play);
}

TEST(BrvDescriptor, PollSleepRows) {
  const zolt::game::GameDescriptor& d = brv::core_info();
  // Offsets from the start of the main module, in table order. With the base 0x7100000000 the
  // first one is the return address 0x71005AAE44.
  const uint64_t want[] = {0x5AAE44, 0x5ABC00, 0x5AC350, 0x5AC9FC, 0x5ACA6C,
                           0x5AD21C, 0x231580, 0x545328, 0x545408, 0x583384};
  // A wrong count has to end the case here, or the loop could index past the table.
  ASSERT_EQ(d.poll_sleep_count, 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(d.poll_sleeps[i].offset, want[i]) << i;
    // 1000000 ns is 1 ms.
    EXPECT_EQ(d.poll_sleeps[i].sleep_ns, 1000000u) << i;
  }
}

TEST(BrvDescriptor, TitleDefaultsThroughTheProfileWithOverrides) {
  const auto r = run_child([] {
    // The overrides go in before the profile is read. The 32 digits of the uid split into two
    // 64-bit halves, which gives uid[0] = 2 and uid[1] = 3.
    zolt::config_set("title", "name", "Renamed");
    zolt::config_set("system", "firmware", "21.0.0");
    zolt::config_set("account", "uid", "00000000000000020000000000000003");
    zolt_register_game_brv();
    const zolt::services::TitleProfile& p = zolt::services::profile();
    // The settings win for name, firmware and uid, and the other fields keep their defaults. Each
    // save size is 64 << 20 = 67108864 bytes, and 0x1FFFF sets the low 17 language bits.
    bool ok = p.program_id == 0x0100C0DE5EED0000ull && p.name == "Renamed" && p.display_version == "2.0.1" &&
              p.supported_languages == 0x1FFFF && p.account_save_size == (64 << 20) &&
              p.account_save_journal == (64 << 20) && p.device_save_size == (64 << 20) &&
              p.device_save_journal == (64 << 20) && p.main_thread_stack == (1u << 20) &&
              p.main_thread_priority == 44 && p.main_thread_core == 0 && p.firmware == "21.0.0" &&
              p.nickname == "Player" && p.account_nickname == "Player" && p.uid[0] == 2 && p.uid[1] == 3;
    // The values go to stderr because a failed comparison in the child is otherwise just exit code
    // 1; the parent prints this text as r.err.
    if (!ok) {
      std::fprintf(stderr, "profile: %s %s %x %s %s %llx %llx\n", p.name.c_str(), p.display_version.c_str(),
                   p.supported_languages, p.firmware.c_str(), p.nickname.c_str(),
                   static_cast<unsigned long long>(p.uid[0]), static_cast<unsigned long long>(p.uid[1]));
      std::exit(1);
    }
  });
  // The exited flag is checked along with the code so that a child that crashed cannot pass.
  EXPECT_TRUE(r.exited && r.code == 0) << r.err;

  // A second process, free of the three overrides, shows the default firmware, uid and name that
  // they replaced.
  const auto defaults = run_child([] {
    zolt_register_game_brv();
    const zolt::services::TitleProfile& p = zolt::services::profile();
    if (p.firmware != "20.5.0" || p.uid[0] != 1 || p.uid[1] != 0x7e3a91c45b20d6f8ull || p.name != "Tovanel Brenvia")
      std::exit(1);
  });
  EXPECT_TRUE(defaults.exited && defaults.code == 0) << defaults.err;

  // A title-defaults callback that leaves the language mask at 0 gets 2.
  const auto zero_mask = run_child([] {
    // A copy, so the registered record keeps its own callback. It is static because set_current
    // receives its address and the profile is read through it afterwards.
    static zolt::game::GameDescriptor d = brv::registered_info();
    // The game's own callback runs first and the mask is cleared after it. In the other order the
    // game's mask would overwrite the 0.
    d.title_defaults = [](zolt::services::TitleProfile& p) {
      brv::core_info().title_defaults(p);
      p.supported_languages = 0;
    };
    // Puts the altered copy in place without zolt_register_game_brv. This has to come before the
    // profile is read.
    zolt::game::set_current(&d);
    if (zolt::services::profile().supported_languages != 2) std::exit(1);
  });
  EXPECT_TRUE(zero_mask.exited && zero_mask.code == 0) << zero_mask.err;
}

TEST(BrvDescriptor, ControlsDefaultsAsStored) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"meta", {"defaults_rev = 5"}},
      {"display", {"render_scale = auto", "fps_limit = auto"}},
      {"bindings.all",
       {"W = move_forward",     "S = move_back",    "A = move_left",     "D = move_right",      "Up = look_up",
        "Down = look_down",     "Left = look_left", "Right = look_right", "E = btn_a",          "Return = btn_a",
        "Keypad Enter = btn_a", "Mouse1 = btn_zr",  "Mouse3 = btn_zl",   "Space = btn_r",       "Left Shift = btn_b",
        "Backspace = btn_b",    "Tab = btn_x",      "F = btn_y",         "Q = btn_l",           "Left Ctrl = btn_lstick",
        "V = btn_rstick",       "Escape = btn_plus", "C = btn_minus",    "1 = dpad_up",         "2 = dpad_down",
        "3 = dpad_left",        "4 = dpad_right"}},
      {"bindings.play", {"Mouse2 = mouse_mode"}},
      {"bindings.menu", {"Mouse3 = btn_b", "WheelUp = dpad_up", "WheelDown = dpad_down"}},
  };
  std::string want;
  // Each section opens with an empty line, the first one included, so the expected text starts
  // with a newline before [meta]. The comparison is exact, so section order, line order and
  // spacing all count.
  for (const auto& [name, lines] : sections) {
    want += "\n[" + name + "]\n";
    for (const std::string& l : lines) want += l + "\n";
  }
  const brv::ControlsDefaults& d = brv::controls_defaults();
  EXPECT_EQ(std::string(d.text), want);
  EXPECT_EQ(d.revision, 5u);

  // Every action the text binds is one play mode knows.
  for (const auto& [name, lines] : sections) {
    // With position 0, rfind is a prefix test. The meta and display sections are skipped because
    // their right-hand sides are values such as auto, not actions.
    if (name.rfind("bindings.", 0) != 0) continue;
    for (const std::string& l : lines) {
      zolt::play::Act act{};
      // The separator is three characters long. In W = move_forward it is found at 1, so the
      // action starts at 4. Searching for the whole separator keeps input names with a space, such
      // as Keypad Enter, in one piece.
      EXPECT_TRUE(zolt::play::parse_act(l.substr(l.find(" = ") + 3), &act)) << l;
    }
  }

  // The additions repeat bindings that the text above already holds: layer 1 goes with
  // bindings.play and layer 4 with bindings.menu. Their highest revision, 5, equals d.revision.
  ASSERT_EQ(d.addition_count, 4u);
  struct Add {
    uint32_t rev, layer;
    const char* input;
    zolt::play::Act act;
  };
  const Add adds[] = {{5, 1, "Mouse2", zolt::play::Act::mouse_mode},
                      {4, 4, "Mouse3", zolt::play::Act::btn_b},
                      {4, 4, "WheelUp", zolt::play::Act::dpad_up},
                      {4, 4, "WheelDown", zolt::play::Act::dpad_down}};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.additions[i].revision, adds[i].rev) << i;
    EXPECT_EQ(d.additions[i].layer, adds[i].layer) << i;
    EXPECT_STREQ(d.additions[i].input, adds[i].input) << i;
    // The row stores its action as a plain number, hence the cast of the enum value.
    EXPECT_EQ(d.additions[i].action, static_cast<uint32_t>(adds[i].act)) << i;
    zolt::play::InputId in;
    EXPECT_TRUE(zolt::play::parse_input(d.additions[i].input, &in)) << d.additions[i].input;
  }
  // The revisions 2 and 3 lie below the current 5, and the new render_scale value agrees with the
  // display section of the text.
  ASSERT_EQ(d.change_count, 2u);
  EXPECT_EQ(d.changes[0].revision, 2u);
  EXPECT_STREQ(d.changes[0].key, "render_scale");
  EXPECT_STREQ(d.changes[0].old_value, "100");
  EXPECT_STREQ(d.changes[0].new_value, "auto");
  EXPECT_EQ(d.changes[1].revision, 3u);
  EXPECT_STREQ(d.changes[1].section, "display");
  EXPECT_STREQ(d.changes[1].key, "fps_limit");
  EXPECT_STREQ(d.changes[1].old_value, "60");
}

TEST(BrvDescriptor, ConfigKeysAreThirtyFourDistinctKeys) {
  size_t n = 0;
  const brv::ConfigKey* keys = brv::config_keys(&n);
  EXPECT_EQ(n, 34u);
  std::set<std::string> names;
  // The set folds duplicates together, so one key listed twice would leave 33 names against n =
  // 34.
  for (size_t i = 0; i < n; ++i) names.insert(keys[i].key);
  EXPECT_EQ(names.size(), n);
  EXPECT_TRUE(names.count("jump_momentum_strength"));
  EXPECT_TRUE(names.count("menu_key_guides"));
}

// The polling sleeps through the kernel's sleep call: x30 at a row's site
// cuts a long sleep to 1 ms; another x30, or [sched] poll_sleeps = 0, does not.
TEST(BrvDescriptor, PollSleepsThroughTheKernelsSleepCall) {
  struct Row {
    const char* what;
    uint64_t site;
    bool setting_on;
    bool shortened;
  };
  // The third row lies four bytes, one instruction, past the first row's site. Being near a site
  // is not enough: the return address has to match exactly.
  const Row rows[] = {
      {"the first row's site", 0x5AAE44, true, true},
      {"the last row's site", 0x583384, true, true},
      {"another return address", 0x5AAE48, true, false},
      {"poll_sleeps = 0", 0x5AAE44, false, false},
  };
  // One child for each row, since registration and the poll_sleeps setting would otherwise carry
  // over to the next.
  for (const Row& r : rows) {
    const auto child = run_child([&r] {
      zolt::test::LogCapture log;
      if (!r.setting_on) zolt::config_set("sched", "poll_sleeps", "0");
      zolt_register_game_brv();
      zolt::svc_init();
      double ms = 0;
      // The guest thread writes ms and this thread reads it after a successful join, so the two
      // need no lock.
      zolt::test::GuestThread t([&ms, &r](Ctx& c) {
        c.x[0] = 200000000;  // 200 ms
        c.x[30] = 0x7100000000ull + r.site;
        const auto t0 = std::chrono::steady_clock::now();
        // The call takes its nanoseconds in x0. x30 is the link register, so its value tells the
        // kernel side where the call came from.
        guest_svc(&c, 0x0B);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      });
      // The exit codes tell the causes apart: 3 for a thread that did not end within 5 s, 1 for a
      // wrong duration, 2 for a wrong number of log lines.
      if (!t.join(5000)) std::exit(3);
      const size_t lines = log.count("[sched] poll_sleeps: 10 sleeps in the game's polling loops are shortened");
      // The limit of 100 ms leaves room on both sides: a cut sleep takes about 1 ms, a full one
      // 200 ms.
      if (r.shortened != (ms < 100)) std::exit(1);
      // The log line follows the setting and not the site, so the row with another return address
      // still expects it once.
      if (lines != (r.setting_on ? 1u : 0u)) std::exit(2);
    });
    EXPECT_TRUE(child.exited && child.code == 0) << r.what << ": code " << child.code << " " << child.err;
  }
}

// Writes like snprintf: truncated and terminated.
void put(char* buffer, size_t size, const char* text) { std::snprintf(buffer, size, "%s", text); }

TEST(BrvDescriptor, StatusJoinerCutsAtTheBuffer) {
  // Static because its address stays set until the reset below. The second and third parts bring
  // their own leading blank; the last has none, so the joiner has to add it.
  static const brv::detail::StatusParts parts = {
      [](char* b, size_t n) { put(b, n, "PPPPPPPPPP"); },
      [](char* b, size_t n) { put(b, n, " MMM"); },
      [](char* b, size_t n) { put(b, n, " QQQ"); },
      [](char* b, size_t n) { put(b, n, "TTT"); },
  };
  brv::detail::set_status_parts(&parts);
  struct Row {
    size_t size;
    const char* want;
  };
  // The first three parts fill 10 + 4 + 4 = 18 characters. The last one needs a blank, at least
  // one character and the terminator, so it starts at 18 + 3 = 21 bytes. At 20 a blank alone would
  // fit, but the text must not end in one.
  const Row rows[] = {
      {6, "PPPPP"},                        // the play part alone, cut
      {11, "PPPPPPPPPP"},                  // exactly the play part: nothing appended
      {12, "PPPPPPPPPP "},                 // one spare byte: the menu part starts
      {19, "PPPPPPPPPP MMM QQQ"},          // play, menu and quality, 0 spare bytes
      {20, "PPPPPPPPPP MMM QQQ"},          // 1 spare byte: no blank
      {21, "PPPPPPPPPP MMM QQQ T"},        // 2 spare bytes: blank and a cut part
      {64, "PPPPPPPPPP MMM QQQ TTT"},
  };
  for (const Row& r : rows) {
    std::vector<char> buf(r.size + 8, '#');  // bytes past the size stay untouched
    brv::status_all(buf.data(), r.size);
    EXPECT_STREQ(buf.data(), r.want) << r.size;
    for (size_t i = r.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << r.size;
  }
  brv::detail::set_status_parts(nullptr);
  char real[512];
  brv::status_all(real, sizeof real);
  EXPECT_EQ(std::string(real).rfind(" render=0x0 res_hooks=0", 0), 0u) << real;
}

// A lifted function that adds x0 and x1, leaves 0x5EED at the stack room
// and scribbles on other registers.
void lifted_callee(Ctx* ctx) {
  *reinterpret_cast<uint64_t*>(ctx->sp) = 0x5EED;
  // The sum is left in x0, so guest_call has to take it from there before it puts the registers
  // back.
  ctx->x[0] = ctx->x[0] + ctx->x[1];
  ctx->x[5] = 99;
  ctx->x[30] = 1;
  // With sp and x30 overwritten too, the caller's values have to come back from a saved copy.
  ctx->sp = 0;
}

TEST(BrvGuestCall, RunsTheGuestFunctionAndRestoresTheContext) {
  zolt::test::FakeMain m;
  ASSERT_TRUE(m.ok());
  m.function(0x4000, lifted_callee);
  // Backs offsets 0x3F00000 to 0x3F10000 with memory for the stack. sp starts near the middle,
  // which leaves room below it for the call.
  m.commit(m.base() + 0x3F00000, 0x10000);
  Ctx c = zolt::test::make_ctx();
  // Each register gets a different value, so two swapped on restore would show in the comparison.
  for (int i = 0; i < 31; ++i) c.x[i] = 0x1000 + i;
  c.sp = m.base() + 0x3F08008;
  c.cur_fn = 0x7100001234;
  const Ctx before = c;
  uint64_t room = 0;
  // 40 and 2 arrive in x0 and x1. The sum comes back as the return value alone: c.x[0] must be
  // 0x1000 again afterwards.
  EXPECT_EQ(brv::guest_call(&c, m.base() + 0x4000, {40, 2}, 24, &room), 42u);
  // The room lies below the caller's sp: 0x3F08008 - 24 = 0x3F07FF0, a multiple of 16 as AArch64
  // wants for sp.
  EXPECT_EQ(room, (m.base() + 0x3F08008 - 24) & ~15ull);
  // The callee wrote through its own sp, so finding the value here shows that it ran with sp at
  // the reported room.
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(room), 0x5EEDu);
  EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << "every register as it was";
}

}  // namespace
