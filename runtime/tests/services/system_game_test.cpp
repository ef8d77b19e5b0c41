// A game's start-up questions to the settings, power, font and keyboard
// services, asked by the test game's guest over real IPC in the shipped
// runtime, with the answers its brv.ini chooses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "entry_game.h"

namespace {

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Builds a game folder with its own font and brv.ini, runs the runtime on it as a separate
// process, and looks for the guest's answers in the standard output.
TEST(SystemServicesGame, GuestReadsItsSettingsPowerFontsAndAKeyboardAnswer) {
  const std::string root = entrytest::temp_dir("system-services");
  std::filesystem::create_directories(root + "/fonts");
  std::filesystem::copy_file(BRV_DEJAVU_SANS, root + "/fonts/DejaVuSans.ttf");
  // Each value here shows up in an expected line below: region europe as 2, handheld as
  // performance mode 0, and the keyboard text as the answer.
  const std::string game = entrytest::make_game_folder(root + "/game",
                                                       "[system]\nfirmware = 20.5.0\nregion = europe\n"
                                                       "[am]\noperation_mode = handheld\n"
                                                       "[pl]\nfont_dir = " +
                                                           root +
                                                           "/fonts\n"
                                                           "[applet]\nswkbd_text = Korvane\n");
  const entrytest::GameRun r =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "system-services"}}, game);
  // Attached to each check, so a failure shows the exit code and both output streams of the child
  // process.
  const std::string what = "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
  // The exit code is worth comparing only if the process exited, so this check ends the test
  // first.
  ASSERT_TRUE(r.exited) << what;
  EXPECT_EQ(r.code, 0) << what;
  // Taken from the font file itself, so the expected line holds for whichever copy the build
  // supplies.
  const std::string font_size = std::to_string(std::filesystem::file_size(BRV_DEJAVU_SANS));
  for (const std::string& line :
       {std::string("guest: language en-US"), std::string("guest: region 2"),
        std::string("guest: firmware 20.5.0 \"20.5.0\""), std::string("guest: performance mode 0"),
        "guest: font 0: " + font_size + " bytes at 0x8, header checked, TrueType",
        std::string("guest: keyboard answered \"Korvane\"")})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << what;
}

}  // namespace
