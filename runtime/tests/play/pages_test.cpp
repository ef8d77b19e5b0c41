// The Audio, Game and About pages: the device list, the start-up shortcuts
// and the folders and files in use.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/sink.h"
#include "core/config.h"
#include "core/game.h"
#include "core/log.h"
#include "page_driver.h"

namespace pagetest {
namespace {

namespace fs = std::filesystem;

// Drives the settings page through a PageDriver and a FakeHost, then compares the labels and
// values drawn in the last frame with what each page should show. A test arranges the outside
// facts first, such as the device list, game ops, config, environment or files, then opens a tab
// by clicking it and reads the rows. g_devices feeds the replaced device source, so assigning it
// changes what the page finds at its next load. These facts belong to the whole process, so the
// fixtures set them in SetUp and put them back in TearDown.
std::vector<std::string> g_devices;

std::vector<zolt::audio::OutputDevice> fake_devices() {
  std::vector<zolt::audio::OutputDevice> out;
  for (const std::string& n : g_devices) {
    zolt::audio::OutputDevice d;
    d.name = n;
    out.push_back(d);
  }
  return out;
}

// The driver keeps the widgets of the last frame alone, so the closing frame() makes sure a test
// reads the rows of the Audio tab and not those drawn before the click.
void open_audio(PageDriver& d) {
  d.frame();
  d.open_tab("Audio");
  d.frame();
}

// SDL's dummy driver offers only its default output; the page lists
// exactly what the audio layer reports.
TEST(SettingsPageAudio, UnderSdlsDummyDriverTheListIsTheAudioLayers) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::vector<std::string> want;
  // The expected list comes from the same call with the empty names dropped, so the test holds for
  // whatever number of devices the driver reports.
  for (const zolt::audio::OutputDevice& dev : zolt::audio::list_output_devices())
    if (!dev.name.empty()) want.push_back(dev.name);
  FakeHost host;
  PageDriver d(host);
  open_audio(d);
  EXPECT_TRUE(d.page().audio_devices_loaded);
  EXPECT_EQ(d.page().audio_devices, want);
  EXPECT_EQ(d.value("##device_count"), std::to_string(want.size()) + " devices");
  EXPECT_EQ(d.value("Output device"), "System default");
  EXPECT_FALSE(d.find("##not_connected"));
}

class SettingsPageDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty name sits in the middle, so a page that stopped at it, rather than skipping it,
    // would lose "USB DAC".
    g_devices = {"Speakers", "", "USB DAC"};
    detail::PageFacts facts;
    // The page gets the function and not a copy of the list, so a later change to g_devices is
    // seen when the page asks again.
    facts.output_devices = fake_devices;
    detail::set_page_facts(facts);
  }
  void TearDown() override { detail::set_page_facts({}); }
};

TEST_F(SettingsPageDevices, TheStoredDeviceAgainstTheList) {
  struct Case {
    const char* stored;
    const char* preview;
    bool warned;
  };
  // An empty name and "default" both show as the system default without a warning. A name outside
  // the list is still shown as stored, with the warning beside it.
  const Case cases[] = {
      {"", "System default", false},
      {"default", "System default", false},
      {"USB DAC", "USB DAC", false},
      {"Headset", "Headset", true},
      {"usb dac", "usb dac", true},  // names match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    FakeHost host;
    host.live.audio_device = c.stored;
    PageDriver d(host);
    open_audio(d);
    EXPECT_EQ(d.page().audio_devices, (std::vector<std::string>{"Speakers", "USB DAC"})) << "empty names skipped";
    EXPECT_EQ(d.value("##device_count"), "2 devices");
    EXPECT_EQ(d.value("Output device"), c.preview);
    EXPECT_EQ(d.find("##not_connected").has_value(), c.warned);
    // value() records a failure when the widget is absent, so the warning's text is read only
    // where one is expected.
    if (c.warned) {
      EXPECT_EQ(d.value("##not_connected"), c.stored);
    }
  }
}

TEST_F(SettingsPageDevices, ChoosingStoresTheNameOrDefault) {
  // The second number is how often the page applies settings. Over "" the choice stores the word
  // "default", one apply; over "default" nothing changes, so there is none.
  const std::pair<const char*, int> defaults[] = {{"", 1}, {"default", 0}};
  for (const auto& [stored, applies] : defaults) {
    FakeHost host;
    host.live.audio_device = stored;
    PageDriver d(host);
    open_audio(d);
    d.choose("Output device", "System default");
    d.frame();
    EXPECT_EQ(host.applies, applies) << stored;
    EXPECT_EQ(host.settings().audio_device, "default");
  }
  FakeHost host;
  PageDriver d(host);
  open_audio(d);
  d.choose("Output device", "USB DAC");
  EXPECT_EQ(host.pending.audio_device, "USB DAC");
  // The device disappears while the page holds its old list. The pending choice counts as the
  // stored one, because FakeHost::settings() returns the pending copy before any boundary.
  g_devices = {"Speakers"};
  d.frame();
  EXPECT_FALSE(d.find("##not_connected")) << "the list is kept until a refresh";
  d.click("Refresh the device list");
  d.frame();
  EXPECT_EQ(d.value("##device_count"), "1 devices");
  EXPECT_EQ(d.value("##not_connected"), "USB DAC");
}

TEST_F(SettingsPageDevices, MasterVolumeIsAPercentage) {
  FakeHost host;
  host.live.volume = 0.5;
  PageDriver d(host);
  open_audio(d);
  // The drag ends on the slider's edge, where the value is exactly 1.0 or 0.0 and does not depend
  // on pixel rounding.
  d.drag("Master volume", 0.5f, 1.0f);
  ASSERT_TRUE(host.has_pending);
  EXPECT_DOUBLE_EQ(host.pending.volume, 1.0);
  d.drag("Master volume", 0.5f, 0.0f);
  EXPECT_DOUBLE_EQ(host.pending.volume, 0.0);
}

// Counts the calls of the game's option hook; at namespace scope the lambda can reach it without a
// capture.
int g_game_rows = 0;

TEST(SettingsPageGame, TheGameTabNeedsTheGamesOptionsAndShowsMenuSpeedOnlyWithFasterMenus) {
  {
    // The block destroys this driver before the next is built, because the item sink serves one
    // driver at a time.
    FakeHost host;
    PageDriver d(host);
    d.frames(2);
    EXPECT_FALSE(d.find("Game")) << "this game has no options of its own";
    // Finding About shows that the tab bar was drawn, so the absent Game tab is not just an empty
    // frame.
    EXPECT_TRUE(d.find("About"));
  }
  detail::GameOps ops;
  ops.game_options = [](Settings&) {
    ++g_game_rows;
    return false;
  };
  detail::set_game_ops(ops);
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.open_tab("Game");
  d.frame();
  EXPECT_GT(g_game_rows, 0);
  EXPECT_FALSE(d.find("Menu speed"));
  d.click("Faster menus");
  ASSERT_TRUE(host.has_pending);
  EXPECT_TRUE(host.pending.fastboot.fast_menus);
  d.frame();
  EXPECT_TRUE(d.find("Menu speed"));
  d.drag("Menu speed", 0.5f, 1.0f);
  EXPECT_EQ(host.pending.fastboot.menu_speed, 4);
  detail::set_game_ops({});
}

// Each case in a fresh folder of its own, with no settings and no game.
class SettingsPageAbout : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The process id and the test's name keep runs that happen side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("about-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    zolt::config_clear();
    unsetenv("BRV_EXEFS");
    zolt::game::set_current(nullptr);
  }
  void TearDown() override {
    // The tests register descriptors that live on their own stack, so the pointer must not outlast
    // the test.
    zolt::game::set_current(nullptr);
    zolt::config_clear();
    unsetenv("BRV_EXEFS");
    // Leaves the folder before deleting it, since it is the working folder until here.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x\n";
  }
  // Each call builds a new host and page, so a row reflects the files, variables and settings of
  // that moment. It uses find() and not must(), so an absent row gives "(absent)" without failing
  // the test.
  std::string row(const char* label, const std::string& path = "controls.ini") {
    FakeHost host;
    host.path = path;
    PageDriver d(host);
    d.frame();
    d.open_tab("About");
    d.frame();
    const std::optional<Item> i = d.find(label);
    return i ? i->value : "(absent)";
  }
  std::string in(const std::string& rel) const { return (dir_ / rel).lexically_normal().string(); }

  fs::path old_, dir_;
};

TEST_F(SettingsPageAbout, WithNoGameRegistered) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.open_tab("About");
  d.frame();
  EXPECT_EQ(d.value("##name"), "");
  EXPECT_EQ(d.value("##version"), "");
  EXPECT_FALSE(d.find("Game ini"));
  EXPECT_FALSE(d.find("Shader pack"));
  EXPECT_EQ(d.value("Working folder"), dir_.string());
  EXPECT_EQ(d.value("Settings (controls)"), in("controls.ini"));
  EXPECT_EQ(d.value("Pipeline cache"), in("pipeline_cache.bin"));
}

TEST_F(SettingsPageAbout, WithTheGamesDescriptor) {
  zolt::game::GameDescriptor g{};
  g.short_name = "brv";
  g.title = "Full Title";
  g.product_name = "Product";
  g.version = "1.0.2";
  g.settings_file = "brv.ini";
  g.shader_cache_file = "shaders.brvshc";
  zolt::game::set_current(&g);
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.open_tab("About");
  d.frame();
  EXPECT_EQ(d.value("##name"), "Product");
  EXPECT_EQ(d.value("##version"), "1.0.2");
  EXPECT_EQ(d.value("Game ini"), in("brv.ini"));
  EXPECT_EQ(d.value("Shader pack"), in("shaders.brvshc"));
  // The name falls back in steps: product name, title, then "zolt". An empty product name is
  // passed over just as the null title is below.
  g.product_name = "";
  // row() builds a second driver, which takes over the item sink and clears it at its end, so d
  // must be read before this point.
  EXPECT_EQ(row("##name"), "Full Title");
  g.title = nullptr;
  g.version = nullptr;
  EXPECT_EQ(row("##name"), "zolt");
  EXPECT_EQ(row("##version"), "?");
}

TEST_F(SettingsPageAbout, TheExeFsRules) {
  zolt::game::GameDescriptor g{};
  g.short_name = "brv";
  zolt::game::set_current(&g);
  // From here sources are added from weakest to strongest and the earlier ones stay in place, so
  // each check also proves which one wins.
  EXPECT_EQ(row("ExeFS"), in("game/exefs")) << "nothing there";
  touch(dir_ / "exefs/main");
  EXPECT_EQ(row("ExeFS"), in("exefs")) << "exefs/main beside";
  setenv("BRV_EXEFS", "", 1);
  EXPECT_EQ(row("ExeFS"), in("exefs")) << "an empty variable counts as unset";
  setenv("BRV_EXEFS", "from/env/../env", 1);
  EXPECT_EQ(row("ExeFS"), in("from/env")) << "the game's variable";
  zolt::config_set("fs", "exefs", "/set/exefs");
  EXPECT_EQ(row("ExeFS"), "/set/exefs") << "the setting wins";
}

TEST_F(SettingsPageAbout, TheShaderCacheRules) {
  EXPECT_EQ(row("Shader cache"), "not found");
  touch(dir_ / "shader_cache/spirv/other.tsv");
  EXPECT_EQ(row("Shader cache"), "not found") << "only the results table counts";
  // Beside the running executable.
  char exe[2048];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the length it returned.
  const fs::path beside = fs::path(std::string(exe, static_cast<size_t>(n))).parent_path() / "shader_cache";
  // This folder lies outside the test's own and is deleted below, so the test stops here rather
  // than remove a cache that was already there.
  ASSERT_FALSE(fs::exists(beside)) << "the test's build folder holds no shader cache";
  touch(beside / "spirv/results.tsv");
  EXPECT_EQ(row("Shader cache"), (beside / "spirv").string());
  touch(dir_ / "shader_cache/spirv/results.tsv");
  EXPECT_EQ(row("Shader cache"), in("shader_cache/spirv")) << "the working folder's comes first";
  fs::remove_all(beside);
  zolt::config_set("nvn", "shader_cache", "mine");
  EXPECT_EQ(row("Shader cache"), in("mine")) << "the setting wins";
}

TEST_F(SettingsPageAbout, TheLogRowShowsTheOpenLog) {
  // Needs a process in which no earlier test opened a log; the log_init below opens one.
  ASSERT_STREQ(zolt::log_path(), "") << "no log is open yet in this process";
  EXPECT_EQ(row("Log"), in("zolt.log"));
  zolt::config_set("log", "path", "named.log");
  EXPECT_EQ(row("Log"), in("named.log")) << "without an open log, the setting";
  zolt::config_clear();
  zolt::LogOptions options;
  options.path = "brv.log";
  options.echo_stderr = 0;
  zolt::log_init(options);
  // As under the launcher: --log names the file, the setting another.
  zolt::config_set("log", "path", "named.log");
  EXPECT_EQ(row("Log"), in("brv.log")) << "the file the runtime writes, not the setting";
}

TEST_F(SettingsPageAbout, LongPathsAreCutAndPathHelpersNeverThrow) {
  const std::string name(1500, 'p');
  const std::string shown = row("Settings (controls)", name);
  // The folder's path plus 1500 characters is cut to its first 1023, so the end of the name is
  // lost and not the folder.
  EXPECT_EQ(shown.size(), 1023u);
  EXPECT_EQ(shown, in(name).substr(0, 1023));
  EXPECT_EQ(absolute(""), "");
  EXPECT_EQ(absolute("a/./b/../c"), in("a/c"));
  EXPECT_FALSE(exists(""));
  EXPECT_FALSE(exists("missing"));
  // 5000 characters exceed the system's name limit, so the lookup fails with an error rather than
  // a plain "not found"; the helper must answer false for both.
  EXPECT_FALSE(exists(std::string(5000, 'x') + "/y"));
  touch(dir_ / "there");
  EXPECT_TRUE(exists("there"));
  EXPECT_TRUE(exists("."));
}

}  // namespace
}  // namespace pagetest
