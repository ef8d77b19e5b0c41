// An application's start-up through the applet manager, done by the test
// game's guest over real IPC in the shipped runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "entry_game.h"

namespace {

// Runs the test game in the shipped runtime and looks for fixed texts in the guest's output and
// the runtime's log. A game folder with a configured uid is made first, and the save folder is
// passed in the environment so that the created file can be found afterwards.
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(AmGame, GuestStartsAsAnApplicationThroughTheAppletManager) {
  const std::string root = entrytest::temp_dir("am-startup");
  const std::string game =
      entrytest::make_game_folder(root + "/game", "[account]\nuid = 0123456789abcdef-fedcba9876543210\n");
  const entrytest::GameRun r = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "am-startup"}, {"ZOLT_FS_SAVE_DIR", root + "/save"}}, game);
  // Attached to the checks, so a failure shows the exit code and both output streams.
  const std::string what = "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
  ASSERT_TRUE(r.exited) << what;
  EXPECT_EQ(r.code, 0) << what;
  for (const char* line :
       {"guest: applet message 15", "guest: focus state 1", "guest: preselected user 0123456789abcdef_fedcba9876543210",
        "guest: save data ensured", "guest: user selector chose that user", "guest: unknown applet ended at once"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << what;

  // Each uid word appears byte-reversed in the file name: 0123456789abcdef becomes
  // efcdab8967452301.
  EXPECT_TRUE(std::filesystem::exists(root + "/save/account/efcdab89674523011032547698badcfe.meta")) << what;
  const std::string log = entrytest::read_text(game + "/brv.log");
  EXPECT_TRUE(has(log, "CreateLibraryApplet(applet 0x10, mode 0)")) << log;
  EXPECT_TRUE(has(log, "library applet 0x1f started (not one Brenvia was seen to launch)")) << log;
}

}  // namespace
