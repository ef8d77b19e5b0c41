// Every controls.ini key the launcher edits, changed in the factory file
// through the launcher's line-preserving editor, reads back here with the
// value the launcher meant; and what its quoting does to this reader.
#include <fstream>
#include <functional>
#include <sstream>

#include "base/game_settings.h"
#include "base/ini.h"
#include "controls_fixture.h"

namespace play = zolt::play;
using play::Settings;

namespace {

// Keeps the line ends as they are in the file, so the editor works on the real bytes. A file that
// cannot be opened gives an empty string, which LauncherEditsReadBack rules out before its loop.
std::string factory_text() {
  std::ifstream in(BRV_UI_FACTORY_FILE, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST_F(ControlsTest, LauncherEditsReadBack) {
  const struct Row {
    const char* section;
    const char* key;
    const char* value;
    // A check on the parsed record, because the meant value is often not the written text: "auto"
    // means 0 for render_scale but -1 for fps_limit, and the quality "performance" means 3.
    // Decimals are compared with ==, so "0.001" must read as the same double as the literal in the
    // row.
    std::function<bool(const Settings&)> holds;
  } rows[] = {
      {"display", "window_mode", "borderless", [](const Settings& s) { return s.display.window_mode == "borderless"; }},
      {"display", "width", "1920", [](const Settings& s) { return s.display.width == 1920; }},
      {"display", "height", "1080", [](const Settings& s) { return s.display.height == 1080; }},
      {"display", "render_scale", "150", [](const Settings& s) { return s.display.render_scale == 150; }},
      {"display", "render_scale", "auto", [](const Settings& s) { return s.display.render_scale == 0; }},
      {"display", "keep_aspect", "0", [](const Settings& s) { return !s.display.keep_aspect; }},
      {"display", "fps_limit", "120", [](const Settings& s) { return s.display.fps_limit == 120; }},
      {"display", "fps_limit", "auto", [](const Settings& s) { return s.display.fps_limit == -1; }},
      {"display", "vsync", "0", [](const Settings& s) { return !s.display.vsync; }},
      {"display", "quality_preset", "ultra", [](const Settings& s) { return s.display.quality_preset == "ultra"; }},
      {"display", "lod_bias", "-0.5", [](const Settings& s) { return s.display.lod_bias == -0.5; }},
      {"display", "anisotropy", "16", [](const Settings& s) { return s.display.anisotropy == 16; }},
      {"fps", "show", "1", [](const Settings& s) { return s.fps.show; }},
      {"upscale", "mode", "fsr1", [](const Settings& s) { return s.upscale.mode == 1; }},
      {"upscale", "quality", "performance", [](const Settings& s) { return s.upscale.quality == 3; }},
      {"audio", "volume", "0.25", [](const Settings& s) { return s.volume == 0.25; }},
      {"audio", "mute_unfocused", "1", [](const Settings& s) { return s.mute_unfocused; }},
      {"mouse", "yaw", "0.001", [](const Settings& s) { return s.yaw == 0.001; }},
      {"mouse", "pitch", "0.002", [](const Settings& s) { return s.pitch == 0.002; }},
      {"mouse", "invert_x", "1", [](const Settings& s) { return s.invert_x; }},
      {"mouse", "invert_y", "1", [](const Settings& s) { return s.invert_y; }},
      {"prompts", "style", "playstation",
       [](const Settings& s) { return s.prompt_style == play::PromptStyle::playstation; }},
  };
  const std::string base = factory_text();
  ASSERT_FALSE(base.empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section) + "." + row.key + " = " + row.value);
    // The document is parsed afresh for each row, so an edit is tested alone. Otherwise the second
    // render_scale row would start from the first one's 150 and not from the factory value.
    launcher::IniDoc doc = launcher::ini_parse(base);
    ASSERT_TRUE(launcher::ini_set(doc, row.section, row.key, row.value));
    const std::string edited = launcher::ini_to_string(doc);
    const Parsed p = parse(edited);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    EXPECT_TRUE(row.holds(p.s));
    // An edit of one key must not disturb the rest of the file; the bindings, which no row
    // touches, are compared as a sample of it.
    EXPECT_EQ(p.s.bindings, play::default_settings().bindings);
  }
}

TEST_F(ControlsTest, LauncherQuotesAreKeptAsText) {
  // The editor quotes a value the reader would cut; this reader takes the
  // quotes as part of the text, so such a value does not come back as meant.
  launcher::IniDoc doc = launcher::ini_parse(factory_text());
  // The blank at the front is what calls for quotes, since it would be lost without them. The
  // reader then returns 11 characters: the blank, the eight letters and the two quotes.
  ASSERT_TRUE(launcher::ini_set(doc, "audio", "device", " Speakers"));
  const Parsed p = parse(launcher::ini_to_string(doc));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.s.audio_device, "\" Speakers\"");
}

// The launcher tells a controls.ini this reader stops at, with the line it
// stops at, and passes one it reads, warnings and lenient sections included.
TEST_F(ControlsTest, TheLauncherStopsWhereThisReaderStops) {
  const std::string factory = factory_text();
  // A case lists no expected outcome: the game's own parse of the text decides it. A change in
  // what the reader accepts therefore also changes what the launcher has to report. The cut
  // header, for example, leaves a text that ends in "[hd".
  const struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"the factory file", factory},
      {"cut in a header", factory.substr(0, factory.find("[hdr]") + 3)},
      {"a stray word in a section", factory + "[display]\nwidth\n"},
      {"junk before any section", "garbage\n" + factory},
      {"a key before any section", "width = 5\n" + factory},
      {"junk in an unknown section", factory + "[no such section]\njunk here\n"},
      {"an inline comment after a header", factory + "[display] ; the screen\nwidth = 800\n"},
      {"a comment line", "# a note\n; another\n" + factory},
      {"a binding line with a hash key", factory + "[bindings.menu]\n# = confirm\n"},
      {"crlf line ends", "[display]\r\nwidth = 1280\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.text);
    const std::optional<std::string> problem = launcher::controls_ini_problem(c.text, std::nullopt);
    // The two must agree in both directions: a problem for a text the reader accepts fails here
    // just as silence about one it refuses does.
    EXPECT_EQ(problem.has_value(), !p.ok) << (problem ? *problem : p.error);
    // If the two disagree, the check above has already failed, and one side has no message to
    // compare. Testing both also keeps an empty optional from being dereferenced.
    if (problem && !p.ok) {
      // The launcher may add words of its own, but it must carry the reader's message in
      // parentheses. As that message names the line, this also compares where the two stopped.
      EXPECT_NE(problem->find("(" + p.error + ")"), std::string::npos) << *problem << " / " << p.error;
    }
  }
}
