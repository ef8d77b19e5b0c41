// A game's display, vsync, clock and GPU address-space set-up, asked by the
// test game's guest over real IPC in the shipped runtime, and the display
// library's vsync call answered by the core with the display state's handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>

#include "entry_game.h"

namespace {

constexpr const char* kAttach =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The guest's sdk image, exporting the attach call where its lifted code lies.
void write_sdk(const std::string& game) {
  fixtures::elf::Module m;
  m.text = fixtures::Bytes(0x1000, 0);
  m.symbols = {{kAttach, 0x100}};
  const fixtures::Bytes nso = fixtures::nso::write(fixtures::nso::from_module(m));
  std::ofstream f(game + "/exefs/sdk", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(nso.data()), static_cast<std::streamsize>(nso.size()));
}

int64_t number_after(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + prefix.size(), nullptr, 0);
}

TEST(DisplayGame, GuestOpensALayerWaitsOnVsyncReadsTheTimeAndReservesGpuSpace) {
  const std::string root = entrytest::temp_dir("display-game");
  const std::string game = entrytest::make_game_folder(root + "/game", "[am]\noperation_mode = handheld\n");
  write_sdk(game);
  const int64_t host_before = std::time(nullptr);
  const entrytest::GameRun r = entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "display"}}, game);
  const int64_t host_after = std::time(nullptr);
  const std::string log = entrytest::read_text(game + "/brv.log");
  const std::string what =
      "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err + "\nlog:\n" + log;
  ASSERT_TRUE(r.exited) << what;
  EXPECT_EQ(r.code, 0) << what;

  for (const char* line : {"guest: display 0, layer window of 60 bytes, binder 1 of \"dispdrv\"",
                           "guest: vsync waited 3 beats", "guest: GPU address space reserved at 0x400000000"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << what;

  const int64_t user = number_after(r.out, "guest: user time ");
  EXPECT_GE(user, host_before) << what;
  EXPECT_LE(user, host_after) << what;
  const int64_t snapshot = number_after(r.out, "guest: snapshot ");
  EXPECT_GE(snapshot, user) << what;
  EXPECT_LE(snapshot, host_after) << what;
  const std::time_t now = static_cast<std::time_t>(snapshot);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_TRUE(has(r.out, ", year " + std::to_string(utc.tm_year + 1900) + ", zone UTC")) << what;

  // The core's answer to the display library names the handle it attached.
  std::smatch handle;
  ASSERT_TRUE(std::regex_search(r.out, handle, std::regex("guest: display library vsync handle ([0-9a-f]+) waited")))
      << what;
  EXPECT_TRUE(has(log, "nn::vi::GetDisplayVsyncEvent -> host 60 Hz vsync (handle " + handle[1].str() + ")")) << what;
  EXPECT_FALSE(has(log, "GetDisplayVsyncEvent: no event")) << what;
  EXPECT_TRUE(has(log, "display vsync: 60 Hz event started")) << what;
}

}  // namespace
