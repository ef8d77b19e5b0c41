// Where the launcher finds its folders, by where it lies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "test_util.h"

namespace launcher {
namespace {

using launcher_test::TempDir;
using launcher_test::write_text;

// Builds small folder trees in a temporary directory, fills HostFacts by hand and checks which
// folders the launcher derives from them. Each LayoutCase feeds one run of
// FollowWhereTheLauncherLies, which creates the files before asking, because a bundle counts only
// if its Info.plist is on disk. The later tests cover the fallbacks when little is known, the XDG
// variables, the game folder setting, path text and the overview record. HostFacts carries the
// platform as data, so macOS rules can be checked on another system.
struct LayoutCase {
  const char* name;
  std::vector<std::string> plists;  // Info.plist files to create, relative
  std::string exe;                  // relative, empty for none
  std::string appimage;             // relative, empty for none
  // Expected, relative to the tree ("@data" for the per-user data folder).
  std::string launcher_dir;
  std::string bundle;  // empty for none
  // Without a bundle this is the launcher's own folder, not the folder above it.
  std::string bundle_parent;
  // Contents/Resources/tools in a bundle, otherwise tools beside the launcher.
  std::string tools;
  // A bundled launcher puts the game in the per-user data folder; a loose one uses its own folder.
  std::string default_game;
  // The bundle folder if there is one, else the AppImage, else the executable.
  std::string self_path;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of LayoutCase.
// Failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class FolderRules : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FolderRules, FollowWhereTheLauncherLies) {
  const LayoutCase& c = GetParam();
  TempDir tree;
  for (const auto& plist : c.plists) write_text(tree / plist, "<plist/>");
  HostFacts facts;
  facts.platform = Platform::macos;
  facts.home = (tree / "home").string();
  if (!c.exe.empty()) {
    write_text(tree / c.exe, "#!/bin/sh\n");
    facts.exe_path = tree / c.exe;
  }
  if (!c.appimage.empty()) {
    write_text(tree / c.appimage, "");
    facts.appimage = (tree / c.appimage).string();
  }
  // Turns an expected value into a path in this run's tree. The "." case returns the root itself
  // because path equality compares element by element, and a trailing "." would count as one more
  // element.
  const auto expect = [&](const std::string& rel) {
    if (rel == "@data") return tree / "home" / "Library" / "Application Support" / "Korvane";
    if (rel == ".") return tree.path();
    return tree / rel;
  };

  EXPECT_EQ(launcher_dir(facts), expect(c.launcher_dir));
  const auto bundle = enclosing_app_bundle(launcher_dir(facts));
  if (c.bundle.empty()) {
    // The streamed message is evaluated only when the check fails, which is when bundle holds a
    // value, so the dereference never meets an empty optional.
    EXPECT_FALSE(bundle.has_value()) << *bundle;
  } else {
    EXPECT_EQ(bundle, expect(c.bundle));
  }
  EXPECT_EQ(bundle_parent_dir(facts), expect(c.bundle_parent));
  EXPECT_EQ(tools_dir(facts), expect(c.tools));
  EXPECT_EQ(default_game_dir(facts), expect(c.default_game));
  // The test itself never makes the per-user data folder, so for the "@data" cases this holds only
  // if the calls above created it.
  EXPECT_TRUE(std::filesystem::is_directory(expect(c.default_game)));
  EXPECT_EQ(launcher_self_path(facts), expect(c.self_path));
}

// The values fill LayoutCase by position, and most are strings, so two swapped entries would still
// compile. A bundle needs both the exact suffix .app and Contents/Info.plist. In "nested, inner
// not a bundle" the search passes Inner.app, which has no Info.plist, and settles on Outer.app,
// whose parent is the tree root. In the last case the AppImage path wins over the executable, so
// the folders follow apps and not mnt/usr/bin.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FolderRules,
    ::testing::Values(
        LayoutCase{"bundle", {"Applications/X.app/Contents/Info.plist"},
                   "Applications/X.app/Contents/MacOS/launcher", "",
                   "Applications/X.app/Contents/MacOS", "Applications/X.app", "Applications",
                   "Applications/X.app/Contents/Resources/tools", "@data", "Applications/X.app"},
        LayoutCase{"bundle without Info.plist", {}, "Applications/X.app/Contents/MacOS/launcher", "",
                   "Applications/X.app/Contents/MacOS", "", "Applications/X.app/Contents/MacOS",
                   "Applications/X.app/Contents/MacOS/tools", "Applications/X.app/Contents/MacOS",
                   "Applications/X.app/Contents/MacOS/launcher"},
        LayoutCase{"bundle named .App", {"Applications/X.App/Contents/Info.plist"},
                   "Applications/X.App/Contents/MacOS/launcher", "",
                   "Applications/X.App/Contents/MacOS", "", "Applications/X.App/Contents/MacOS",
                   "Applications/X.App/Contents/MacOS/tools", "Applications/X.App/Contents/MacOS",
                   "Applications/X.App/Contents/MacOS/launcher"},
        LayoutCase{"nested bundles, nearest wins",
                   {"Outer.app/Contents/Info.plist", "Outer.app/Inner.app/Contents/Info.plist"},
                   "Outer.app/Inner.app/Contents/MacOS/launcher", "",
                   "Outer.app/Inner.app/Contents/MacOS", "Outer.app/Inner.app", "Outer.app",
                   "Outer.app/Inner.app/Contents/Resources/tools", "@data", "Outer.app/Inner.app"},
        LayoutCase{"nested, inner not a bundle", {"Outer.app/Contents/Info.plist"},
                   "Outer.app/Inner.app/Contents/MacOS/launcher", "",
                   "Outer.app/Inner.app/Contents/MacOS", "Outer.app", ".",
                   "Outer.app/Contents/Resources/tools", "@data", "Outer.app"},
        LayoutCase{"loose executable", {}, "Korvane/launcher", "", "Korvane", "", "Korvane",
                   "Korvane/tools", "Korvane", "Korvane/launcher"},
        LayoutCase{"APPIMAGE names the launcher", {}, "mnt/usr/bin/launcher", "apps/Korvane.AppImage",
                   "apps", "", "apps", "apps/tools", "apps", "apps/Korvane.AppImage"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        // GoogleTest accepts only letters, digits and underscores here, and the names must stay
        // distinct after the change: "bundle named .App" becomes bundle_named__App. The cast is
        // needed because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(FolderRulesFallbacks, NothingKnownMeansTheWorkingFolder) {
  HostFacts facts;
  facts.platform = Platform::macos;
  EXPECT_EQ(launcher_dir(facts), std::filesystem::path("."));
  EXPECT_FALSE(launcher_self_path(facts).has_value());
  // With no home set, the data folder falls to the one at the root of the disk.
  EXPECT_EQ(data_dir(facts), std::filesystem::path("/Library/Application Support/Korvane"));
}

TEST(FolderRulesFallbacks, SettingsFolderUsesTheHomeOrTheUserDatabase) {
  HostFacts facts;
  facts.platform = Platform::macos;
  facts.home = "/home/someone";
  EXPECT_EQ(settings_dir(facts),
            std::filesystem::path("/home/someone/Library/Application Support/com.korvane.launcher"));
  facts.home = "";
  ASSERT_TRUE(settings_dir(facts).has_value());
  // The fallback depends on the account that runs the test, so only its form can be checked, not
  // its text.
  EXPECT_TRUE(settings_dir(facts)->is_absolute());
}

// On Linux the launcher's folders follow the XDG base directories, with
// their standard defaults; relative values are ignored, as the standard says.
TEST(FolderRulesLinux, FollowTheXdgBaseDirectories) {
  struct Case {
    const char* name;
    // Unset, empty and relative values lead to the same default; only an absolute path is taken. A
    // leading "@" stands for the tree's root.
    std::optional<std::string> config, data, cache;
    const char* settings;  // relative to the tree
    const char* data_dir;
    const char* cache_dir;
  };
  const Case cases[] = {
      {"defaults", {}, {}, {}, "home/.config/com.korvane.launcher", "home/.local/share/Korvane", "home/.cache/Korvane"},
      {"set", "@/cfg", "@/dat", "@/cch", "cfg/com.korvane.launcher", "dat/Korvane", "cch/Korvane"},
      {"empty means default", "", "", "", "home/.config/com.korvane.launcher", "home/.local/share/Korvane",
       "home/.cache/Korvane"},
      {"relative is ignored", "rel/cfg", "rel/dat", "rel/cch", "home/.config/com.korvane.launcher",
       "home/.local/share/Korvane", "home/.cache/Korvane"},
  };
  for (const Case& c : cases) {
    TempDir tree;
    const auto at = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      // The root is known only at run time, so "@/cfg" becomes the root's text plus "/cfg". The
      // parts are joined as strings because appending the absolute path "/cfg" with the path
      // operator would replace the root.
      if (v && v->starts_with("@")) return (tree.path().string() + v->substr(1));
      return v;
    };
    HostFacts facts;
    facts.platform = Platform::gnu_linux;
    facts.home = (tree / "home").string();
    // The executable lies in a folder of its own, so a default game folder taken from its place
    // would fail the checks below.
    facts.exe_path = tree / "build" / "launcher" / "brenvia-launcher";
    facts.xdg_config = at(c.config);
    facts.xdg_data = at(c.data);
    facts.xdg_cache = at(c.cache);
    EXPECT_EQ(settings_dir(facts), tree / c.settings) << c.name;
    EXPECT_EQ(data_dir(facts), tree / c.data_dir) << c.name;
    EXPECT_EQ(cache_dir(facts), tree / c.cache_dir) << c.name;
    // The game's 14 GB go to the data folder, never into the build tree.
    EXPECT_EQ(default_game_dir(facts), tree / c.data_dir) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(tree / c.data_dir)) << c.name;
    EXPECT_EQ(game_dir_from_config("  ", facts), tree / c.data_dir) << c.name;
    EXPECT_EQ(folder_overview("", facts).default_game_dir, (tree / c.data_dir).string()) << c.name;
    // The whole path is searched, so this also relies on the temporary folder's own path not
    // containing that word.
    for (const auto& dir : {*settings_dir(facts), data_dir(facts), cache_dir(facts)})
      EXPECT_EQ(dir.string().find("Library"), std::string::npos) << c.name << ": " << dir;
  }
}

TEST(FolderRulesLinux, TheHostPlatformIsThisMachines) {
#if defined(__linux__)
  EXPECT_EQ(kHostPlatform, Platform::gnu_linux);
  EXPECT_EQ(host_facts().platform, Platform::gnu_linux);
#endif
}

TEST(GameFolder, BlankConfigMeansTheDefaultAndSpacesAreTrimmed) {
  TempDir tree;
  HostFacts facts;
  facts.platform = Platform::macos;
  // Nothing is written at this path: the default folder follows from the path's text alone.
  facts.exe_path = tree / "Korvane" / "launcher";
  EXPECT_EQ(game_dir_from_config("   ", facts), tree / "Korvane");
  EXPECT_EQ(game_dir_from_config("", facts), tree / "Korvane");
  EXPECT_EQ(game_dir_from_config("  /games/brv \t", facts), std::filesystem::path("/games/brv"));
  // A relative setting is passed on as it stands, not joined to the launcher's folder.
  EXPECT_EQ(game_dir_from_config("relative/dir", facts), std::filesystem::path("relative/dir"));
}

TEST(SlashPathText, ReplacesInvalidBytesAndBackslashes) {
  struct Case {
    std::string path, text;
  };
  // A cut sequence gives one replacement character, not one per byte: E2 82 becomes a single EF BF
  // BD. The complete sequence E2 82 AC is valid and stays.
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"C:\\games\\brv", "C:/games/brv"},
      {"/bad\xFFname", "/bad\xEF\xBF\xBDname"},
      {"/cut\xE2\x82", "/cut\xEF\xBF\xBD"},
      {"/ok\xE2\x82\xAC", "/ok\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(slash_path_text(c.path), c.text) << c.path;
}

TEST(FolderOverviewRecord, ReportsTheGameAndBuildScript) {
  TempDir tree;
  HostFacts facts;
  facts.platform = Platform::macos;
  facts.exe_path = tree / "Korvane" / "launcher";
  write_text(tree / "game" / "brv", "");
  std::filesystem::create_directories(tree / "game2" / "brv");  // a folder is not the game
  // The loose launcher's tools folder lies beside it, and the script found there is what makes
  // builds_exe true.
  write_text(tree / "Korvane" / "tools" / "build" / "brv_build.py", "");

  const auto overview = folder_overview((tree / "game").string(), facts);
  // Comparing the dumped text of an ordered_json also fixes the order of the keys, which comparing
  // plain json objects would not.
  EXPECT_EQ(to_json(overview).dump(),
            nlohmann::ordered_json({{"game_dir", (tree / "game").string()},
                                    {"default_game_dir", (tree / "Korvane").string()},
                                    {"exe_exists", true},
                                    {"builds_exe", true}})
                .dump());
  EXPECT_FALSE(folder_overview((tree / "game2").string(), facts).exe_exists);
}

}  // namespace
}  // namespace launcher
