// The settings commands: the game's two ini files as flat maps for the page,
// and the page's edit records, checked before anything is written.
#include <gtest/gtest.h>

#include "fixtures/native/native_fixture.h"

namespace launcher {
namespace {

using native_test::NativeApp;
using native_test::read_text;
using native_test::write_text;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(SettingsCommands, ReadShowsBothFilesAsFlatMaps) {
  NativeApp f;
  ordered_json answer = f.ok("read_settings");
  EXPECT_EQ(answer["game_dir"], f.game.string());
  EXPECT_FALSE(answer["brv_exists"].get<bool>());
  EXPECT_FALSE(answer["controls_exists"].get<bool>());
  EXPECT_EQ(answer["controls"], ordered_json::object());

  write_text(f.game / "brv.ini", "top = 1\n[GFX]\nScale = 2 ; two\nscale = 3\n[fs]\nexefs = \" a \"\n");
  answer = f.ok("read_settings");
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a list because their order counts here, and ordered_json keeps the
  // order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"game_dir", "brv_exists", "controls_exists", "brv", "controls",
                                            "brv_problem", "controls_problem"}));
  EXPECT_TRUE(answer["brv_exists"].get<bool>());
  // The key before the first section is left out, names become lower case, the later scale wins
  // (2, then 3), and the quotes go while the spaces inside them stay.
  EXPECT_EQ(answer["brv"], ordered_json({{"gfx.scale", "3"}, {"fs.exefs", " a "}}));
}

TEST(SettingsCommands, WriteAppliesEditsAndKeepsTheRestOfTheFile) {
  NativeApp f;
  write_text(f.game / "brv.ini", "; keep me\n[gfx]\nscale = 2\n");
  write_text(f.game / "controls.ini", "[display]\nwidth = 1280\n");
  // An edit may be an object with named fields or an array in the order file, section, key, value;
  // one call may mix both.
  f.ok("write_settings",
       {{"edits",
         {{{"file", "brv"}, {"section", "gfx"}, {"key", "scale"}, {"value", "4"}},
          {"controls", "display", "width", "1920"},
          {{"file", "brv"}, {"section", "net"}, {"key", "port"}, {"value", "7000"}}}}});
  // The scale line changes in place, and the missing net section goes to the end after a blank
  // line.
  EXPECT_EQ(read_text(f.game / "brv.ini"), "; keep me\n[gfx]\nscale = 4\n\n[net]\nport = 7000\n");
  EXPECT_EQ(read_text(f.game / "controls.ini"), "[display]\nwidth = 1920\n");
}

TEST(SettingsCommands, ControlsIniIsNeverCreatedButBrvIniEditsBeforeItAreSaved) {
  NativeApp f;
  EXPECT_EQ(f.refused("write_settings",
                      {{"edits",
                        {{"brv", "gfx", "scale", "4"}, {"controls", "display", "width", "1920"}}}}),
            "controls.ini does not exist yet. Start the game once so it creates it.");
  EXPECT_EQ(read_text(f.game / "brv.ini"), "[gfx]\nscale = 4\n");
  EXPECT_FALSE(std::filesystem::exists(f.game / "controls.ini"));
}

TEST(SettingsCommands, EditsThatCouldReachOtherSettingsAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    json edit;
    std::string error;
  };
  // A name with one of these characters could end its line or header early and so set something
  // else, such as exefs under fs in the second case.
  const Case cases[] = {
      {"unknown file", {"launcher", "gfx", "scale", "1"}, "There is no settings file called 'launcher'."},
      {"line break in key", {"brv", "gfx", "scale\n[fs]\nexefs", "/x"},
       "The setting gfx.scale\n[fs]\nexefs cannot be saved: a section or key name cannot hold a line "
       "break, \"=\" or \"]\"."},
      {"= in key", {"brv", "gfx", "a=b", "1"},
       "The setting gfx.a=b cannot be saved: a section or key name cannot hold a line break, \"=\" or \"]\"."},
      {"] in key", {"brv", "gfx", "a]", "1"},
       "The setting gfx.a] cannot be saved: a section or key name cannot hold a line break, \"=\" or \"]\"."},
      {"= in section", {"brv", "g=x", "a", "1"},
       "The setting g=x.a cannot be saved: a section or key name cannot hold a line break, \"=\" or \"]\"."},
      {"] in section", {"brv", "fs]x", "a", "1"},
       "The setting fs]x.a cannot be saved: a section or key name cannot hold a line break, \"=\" or \"]\"."},
      {"carriage return in section", {"brv", "gfx\r", "a", "1"},
       "The setting gfx\r.a cannot be saved: a section or key name cannot hold a line break, \"=\" or \"]\"."},
      {"missing field", {{"file", "brv"}, {"section", "gfx"}, {"key", "a"}},
       "invalid args `edits` for command `write_settings`: missing field `value`"},
  };
  for (const Case& c : cases) {
    NativeApp f;
    write_text(f.game / "brv.ini", "[gfx]\nscale = 2\n");
    // A valid edit goes first, so an unchanged scale = 2 shows that the bad second edit held back
    // the first one too.
    const json edits = {{"brv", "gfx", "scale", "9"}, c.edit};
    EXPECT_EQ(f.refused("write_settings", {{"edits", edits}}), c.error) << c.name;
    EXPECT_EQ(read_text(f.game / "brv.ini"), "[gfx]\nscale = 2\n") << c.name;
  }
}

TEST(SettingsCommands, ValuesWithLineBreaksStayOnTheirOwnLine) {
  NativeApp f;
  write_text(f.game / "brv.ini", "[gfx]\nscale = 2\n");
  f.ok("write_settings", {{"edits", {{"brv", "gfx", "scale", "3\n[fs]\nexefs = /evil"}}}});
  // Line breaks are dropped from the value, so [fs] stays plain text behind the 3 and opens no
  // section.
  EXPECT_EQ(read_text(f.game / "brv.ini"), "[gfx]\nscale = 3[fs]exefs = /evil\n");
}

}  // namespace
}  // namespace launcher
