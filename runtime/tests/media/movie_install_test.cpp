// Installation of the movie-library replacement, each case in a fresh
// child process where nothing was installed before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "core/config.h"
#include "core/game.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "kernel/loader.h"
#include "media/movie_avf/common.h"
#include "media/movie_avf/install.h"
#include "media/movies.h"
#include "movie_kit.h"

namespace {

namespace mv = zolt::media::movie;

// Failures recorded in the child are not seen by the parent's test run, so they are turned into
// exit code 1, and the parent reports them with the child's error output.
void in_child(const std::function<void()>& body) {
  const zolt::test::ChildResult r = zolt::test::run_child([&] {
    body();
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
}

// Only the exact lower-case "off" keeps the replacement out; "OFF" and "Off" install it. For a
// newer-console title the flag wins over any setting in the table. Each row also names a log line
// that must appear exactly once although the install is called twice.
TEST(MovieInstall, TheFlagAndTheSettingDecideWhatIsRouted) {
  struct Case {
    const char* name;
    bool newer;
    const char* movie;  // null: not set
    bool player;
    bool installed;
    const char* line;
  };
  const Case cases[] = {
      {"newer-console title", true, nullptr, true, false, "Switch 2: movie:: stays in subsdk0"},
      {"newer-console title whatever the setting says", true, "mf", true, false, "[media] movie is ignored"},
      {"off", false, "off", true, false, "[media] movie = off: the lifted subsdk0 library handles movie::"},
      {"OFF in capitals installs", false, "OFF", true, true, "movie:: on AVFoundation: 41 imports routed to the host"},
      {"Off installs", false, "Off", true, true, "41 imports routed"},
      {"default, no player on this platform", false, nullptr, false, true,
       "movie:: 41 imports routed to the host, but there is no movie player on this platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&] {
      zolt::test::LogCapture log;
      static zolt::game::GameDescriptor d{};
      d.short_name = "mvt";
      d.title = "";
      d.guest_base = zolt::test::kMainBase;
      d.newer_console = c.newer ? 1 : 0;
      zolt::game::set_current(&d);
      if (c.movie) zolt::config_set("media", "movie", c.movie);
      zolt::config_set("media", "movie_log", "true");
      zolt::config_set("media", "movie_preroll", "false");
      std::unique_ptr<mtest::FakePlayer> player;
      // The fake player registers itself as the backend when constructed, so it has to exist
      // before the install call, which checks for a player and registers VP9 with it.
      if (c.player) player = std::make_unique<mtest::FakePlayer>(mtest::Script{});
      EXPECT_EQ(zolt::media::install_movie_hle(), c.installed);
      EXPECT_EQ(zolt::media::install_movie_hle(), c.installed) << "a second call only answers";
      EXPECT_EQ(log.count(c.line), 1u);
      EXPECT_EQ(log.count("on AVFoundation"), c.installed && c.player ? 1u : 0u) << "only a player is reported";
      for (const mv::Route& r : mv::routing_table()) {
        // The two tables must agree: a routed name has a host function and also overrides the
        // module's symbol, and without an install neither holds.
        EXPECT_EQ(zolt::hle_lookup(r.name) != nullptr, c.installed) << r.name;
        EXPECT_EQ(zolt::module_symbol_overridden(r.name), c.installed) << r.name;
      }
      if (player) {
        EXPECT_EQ(player->vp9_registered.load(), c.installed);
      }
      // The settings above ask for logging on and preroll off, the reverse of the switches'
      // initial values. A refused install therefore leaves logging off and preroll on.
      EXPECT_EQ(mv::switches().log.load(), c.installed) << "switches are read only when installing";
      EXPECT_EQ(mv::switches().preroll.load(), !c.installed);
      const zolt::media::MovieStats s = zolt::media::movie_stats();
      const uint64_t* f = &s.extractors_created;
      for (int i = 0; i < 9; ++i) EXPECT_EQ(f[i], 0u) << "counter " << i;
    });
  }
}

// No title is set here, so the install has to answer false and leave the routes alone. It needs a
// child because an install made elsewhere in the process would stay in force.
TEST(MovieInstall, NothingIsRoutedBeforeATitleIsRegistered) {
  in_child([] {
    EXPECT_FALSE(zolt::media::install_movie_hle());
    for (const mv::Route& r : mv::routing_table()) EXPECT_EQ(zolt::hle_lookup(r.name), nullptr) << r.name;
  });
}

// The set drops duplicates, so 41 in both the set and the table means that no import name is
// listed twice.
TEST(MovieInstall, TheTableRoutesFortyOneDistinctImports) {
  std::set<std::string> names;
  for (const mv::Route& r : mv::routing_table()) {
    names.insert(r.name);
    EXPECT_NE(r.fn, nullptr);
  }
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(mv::routing_table().size(), 41u);
  // Takes the tag apart byte by byte, lowest first, and each of its eight bytes must be a capital
  // letter.
  for (int b = 0; b < 8; ++b) {
    const auto ch = static_cast<unsigned char>(mv::kHandleTag >> (8 * b));
    EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << "eight letters";
  }
}

}  // namespace
