// The title profile from a game descriptor and brv.ini, the console's
// languages, and the host folders the file system serves from. The profile
// is built once per process, so each case builds it in a child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/game.h"
#include "guest/kit.h"
#include "services/profile.h"

namespace {

namespace fs = std::filesystem;
namespace services = zolt::services;
using services::Language;
using services::TitleProfile;

using Settings = std::vector<std::pair<std::string, std::string>>;  // "section.key", value

// Installed as the descriptor's title_defaults hook; the cases below compare against these exact
// values. save_owner_id is left alone here, and the first case expects it to come out equal to
// program_id.
void test_title_defaults(TitleProfile& p) {
  // The add-on case depends on this id too: its base id 0x0100ABCD00001000 is this value plus
  // 0x1000, so a change here means renaming the folders made there.
  p.program_id = 0x0100ABCD00000000ull;
  p.name = "Test Title";
  p.display_version = "1.2.0";
  // Bit n stands for language n, so bits 1, 2 and 3 give 0xE, the mask the cases expect whenever
  // the ini gives no usable one. Japanese, bit 0, is left out and serves as the unsupported
  // language.
  p.supported_languages = (1u << 1) | (1u << 2) | (1u << 3);  // en-US, fr, de
  // Size and journal start equal; the ini case overrides the size alone, which shows that each
  // field is overridden by itself.
  p.account_save_size = 67108864;
  p.account_save_journal = 67108864;
  p.firmware = "20.5.0";
  p.uid[0] = 1;
  p.uid[1] = 0x7e3a91c45b20d6f8ull;
}

// Copies the descriptor that info() gives on the first call and replaces two fields of it. The
// copy is static because set_current takes a pointer, so the object has to outlive the call that
// passes it.
zolt::game::GameDescriptor& test_descriptor() {
  static zolt::game::GameDescriptor d = [] {
    zolt::game::GameDescriptor g = zolt::game::info();
    g.title_defaults = test_title_defaults;
    g.product_folder = "Test Product";
    return g;
  }();
  return d;
}

// An empty TMPDIR counts as unset; otherwise the paths built from it, such as tmp() +
// "/controls.ini", would land in the root folder.
std::string tmp() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

void apply(const Settings& settings) {
  for (const auto& [where, value] : settings) {
    // "title.program_id" has its dot at 5 and splits into "title" and "program_id". Each name
    // needs a dot: without one, find gives npos, npos + 1 wraps to 0, and section and key would
    // both be the whole name.
    const size_t dot = where.find('.');
    // config_set copies nothing of the pointers it is given beyond the call.
    zolt::config_set(where.substr(0, dot).c_str(), where.substr(dot + 1).c_str(), value.c_str());
  }
}

// Builds the profile in a child with `settings` and, when `game`, the test
// descriptor; `check` reports what is wrong, empty when all is right.
std::string profile_in_child(const Settings& settings, bool game,
                             const std::function<std::string(const TitleProfile&)>& check) {
  // The order inside the child matters: the descriptor and the settings must be in place before
  // the first profile() call, because what is set afterwards no longer reaches a profile already
  // built.
  const zolt::test::ChildResult r = zolt::test::run_child([&] {
    if (game) zolt::game::set_current(&test_descriptor());
    apply(settings);
    const std::string wrong = check(services::profile());
    // The child cannot hand a string back, so the reason travels through stderr and exit code 1
    // marks the failure. stderr is unbuffered, so the text is out before _Exit, which ends the
    // process without running exit handlers or static destructors.
    if (!wrong.empty()) {
      std::fprintf(stderr, "%s", wrong.c_str());
      std::_Exit(1);
    }
  });
  // A timeout is reported first, then a child that did not exit normally or gave a non-zero code.
  // The result is text rather than a bool so that EXPECT_EQ(..., "") prints the reason itself.
  if (r.timed_out) return "timed out";
  if (!r.exited || r.code != 0) return r.err.empty() ? "child failed" : r.err;
  return {};
}

// Prints without leading zeros; the longest result, "0x" with 16 digits and the terminator, takes
// 19 of the 32 bytes.
std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Builds three profiles, each in its own child: descriptor defaults alone, the same descriptor
// under ini settings, and ini settings with no descriptor.
TEST(TitleProfile, DescriptorDefaultsUnderIniOverrides) {
  EXPECT_EQ(profile_in_child({}, true,
                             [](const TitleProfile& p) -> std::string {
                               if (p.program_id != 0x0100ABCD00000000ull) return "program id " + hex(p.program_id);
                               if (p.name != "Test Title" || p.display_version != "1.2.0") return "name " + p.name;
                               if (p.supported_languages != 0xE) return "languages " + hex(p.supported_languages);
                               // The hook never set an owner, so this value is derived from the
                               // program id.
                               if (p.save_owner_id != p.program_id) return "owner " + hex(p.save_owner_id);
                               if (p.account_save_size != 67108864) return "save size";
                               if (p.firmware != "20.5.0" || p.nickname != "zolt") return "firmware " + p.firmware;
                               if (p.uid[1] != 0x7e3a91c45b20d6f8ull) return "uid";
                               // Neither the descriptor nor the ini says anything about these two,
                               // so this pins the built-in defaults: region 1 and docked.
                               if (p.region != 1 || !p.docked) return "region or mode";
                               return {};
                             }),
            "");
  // display_version and account_save_journal are missing from this list on purpose of the check:
  // they must keep the descriptor's "1.2.0" and 67108864 while their neighbours change.
  const Settings ini = {{"title.program_id", "0x0100000000001000"},
                        {"title.name", "Renamed"},
                        {"title.account_save_size", "4096"},
                        {"title.main_thread_priority", "28"},
                        {"system.firmware", "18.0.0"},
                        {"system.nickname", "desk"},
                        {"account.nickname", "Ann"},
                        {"am.operation_mode", "handheld"}};
  EXPECT_EQ(profile_in_child(ini, true,
                             [](const TitleProfile& p) -> std::string {
                               if (p.program_id != 0x0100000000001000ull) return "program id " + hex(p.program_id);
                               // The owner has to be derived after the ini is applied. Taken from
                               // the descriptor's id beforehand, it would still be
                               // 0x0100ABCD00000000 here.
                               if (p.save_owner_id != p.program_id) return "owner follows the program id";
                               if (p.name != "Renamed" || p.display_version != "1.2.0") return "name " + p.name;
                               if (p.account_save_size != 4096 || p.account_save_journal != 67108864) return "sizes";
                               if (p.main_thread_priority != 28) return "priority";
                               // system.nickname and account.nickname fill two separate fields;
                               // the different values "desk" and "Ann" would reveal a mix-up.
                               if (p.firmware != "18.0.0" || p.nickname != "desk") return "system texts";
                               if (p.account_nickname != "Ann") return "account nickname";
                               if (p.docked) return "handheld mode";
                               return {};
                             }),
            "");
  // With both id keys present, process.program_id wins over title.program_id. Without a descriptor
  // the language mask is 2, which is bit 1 alone: American English.
  EXPECT_EQ(profile_in_child({{"process.program_id", "0x42"}, {"title.program_id", "0x77"}}, false,
                             [](const TitleProfile& p) -> std::string {
                               if (p.program_id != 0x42) return "process key wins: " + hex(p.program_id);
                               if (p.supported_languages != 2) return "no descriptor: mask 2";
                               return {};
                             }),
            "");
}

// Each step adds a stronger source on top of the last: the descriptor's id, then title.program_id,
// then process.program_id. The answers change within one process, so program_id_now cannot be
// reading a profile that is built once.
TEST(TitleProfile, ProgramIdNowNeedsNoProfile) {
  zolt::game::set_current(&test_descriptor());
  EXPECT_EQ(services::program_id_now(), 0x0100ABCD00000000ull);
  zolt::config_set("title", "program_id", "0x10");
  EXPECT_EQ(services::program_id_now(), 0x10u);
  zolt::config_set("process", "program_id", "0x42");
  EXPECT_EQ(services::program_id_now(), 0x42u);
  // Both ini keys are still set at this point, so the 0 shows that default_program_id looks past
  // them and has no descriptor left to ask.
  zolt::game::set_current(nullptr);
  EXPECT_EQ(services::default_program_id(), 0u);
}

// The setting takes a hexadecimal or decimal mask, or a comma list of names and codes. " french,
// ja, xx " gives bit 2 and bit 0, so 5, with the unknown word skipped. A list with no known word,
// or an empty text, keeps the descriptor's 0xE, while an explicit "0" is honoured as an empty
// mask.
TEST(TitleProfile, SupportedLanguagesSetting) {
  const struct {
    const char* text;
    uint32_t mask;
  } cases[] = {
      {"0x3", 3}, {"7", 7}, {"0", 0}, {" french, ja, xx ", (1u << 2) | 1u}, {"xx", 0xE}, {"", 0xE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_in_child({{"title.supported_languages", c.text}}, true,
                               [&](const TitleProfile& p) -> std::string {
                                 return p.supported_languages == c.mask ? "" : hex(p.supported_languages);
                               }),
              "")
        << "'" << c.text << "'";
  }
}

// Covers where the wanted language comes from (the setting, the controls file or the host) and how
// it is then fitted to the languages the title supports.
TEST(TitleProfile, LanguageChoice) {
  const std::string controls = tmp() + "/controls.ini";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a child reads it.
  std::ofstream(controls) << "[tweaks]\nlanguage = de\n";
  // No case creates this file. Naming it as the controls file takes that source away and leaves
  // the host's language to decide.
  const std::string no_controls = tmp() + "/missing.ini";
  // Read as play mode reads controls.ini: the later line wins and the
  // inline comment is cut, where the classic profile reader took "fr".
  const std::string repeated = tmp() + "/repeated.ini";
  std::ofstream(repeated) << "[tweaks]\nlanguage = fr\nlanguage = de ; German\n";
  const std::string quoted = tmp() + "/quoted.ini";
  // With the quotes kept, the value is no language name and the German host decides. Were they
  // stripped, the answer would be French, which the test title supports.
  std::ofstream(quoted) << "[tweaks]\nlanguage = \"fr\"\n";
  // The rows without the test title have mask 2, American English alone. A British host then gets
  // its American sister, and a Korean host, which has no sister, gets American English as well.
  // Japanese is outside the test title's 0xE and falls back the same way, and so does French when
  // the mask is 0.
  const struct {
    const char* name;
    Settings settings;
    const char* host;  // LANGUAGE of the child
    bool game;         // the test title: en-US, fr, de
    Language want;
  } cases[] = {
      {"named setting", {{"system.language", "French"}}, "en_US", true, Language::French},
      {"code with blanks", {{"system.language", " FR-ca "}}, "en_US", true, Language::French},
      {"auto reads the controls file", {{"system.language", "auto"}, {"play.controls", controls}}, "en_US", true,
       Language::German},
      {"unknown name asks the host", {{"system.language", "xx"}, {"play.controls", no_controls}}, "de_DE", true,
       Language::German},
      {"the controls file's last line, its comment cut", {{"play.controls", repeated}}, "en_US", true,
       Language::German},
      {"the controls file's quotes stay in the value", {{"play.controls", quoted}}, "de_DE", true, Language::German},
      {"British host, American title", {{"play.controls", no_controls}}, "en_GB", false, Language::AmericanEnglish},
      {"Korean host, no sister", {{"play.controls", no_controls}}, "ko_KR", false, Language::AmericanEnglish},
      {"unsupported Japanese", {{"system.language", "ja"}}, "en_US", true, Language::AmericanEnglish},
      {"no language supported", {{"system.language", "fr"}, {"title.supported_languages", "0"}}, "en_US", true,
       Language::AmericanEnglish},
  };
  for (const auto& c : cases) {
    const zolt::test::ChildResult r = zolt::test::run_child([&] {
      // Set inside the child, so the test process keeps its own LANGUAGE and each row starts from
      // the same environment.
      setenv("LANGUAGE", c.host, 1);
      // Must exist before the first profile() call, since the lines checked below are logged while
      // the profile is being built.
      zolt::test::LogCapture log;
      if (c.game) zolt::game::set_current(&test_descriptor());
      apply(c.settings);
      if (services::profile().language != c.want) {
        std::fprintf(stderr, "language %u", static_cast<unsigned>(services::profile().language));
        std::_Exit(1);
      }
      // These two log checks are picked by the row's name, so renaming a row without changing the
      // text here would silently drop its check. Exit codes 1, 2 and 3 tell a wrong language from
      // a missing log line.
      if (std::string(c.name) == "auto reads the controls file" &&
          log.count("language de (from controls.ini [tweaks] language)") != 1) {
        std::_Exit(2);
      }
      if (std::string(c.name) == "unknown name asks the host" &&
          log.count("language 'xx' is not a language name; using Windows") != 1) {
        std::_Exit(3);
      }
    });
    EXPECT_TRUE(r.exited && r.code == 0) << c.name << ": code " << r.code << " " << r.err;
  }
}

// A uid is 32 hexadecimal digits of either case, optionally with a dash after the first 16; the
// first half goes to uid[0]. With 31 digits or a leading 0x it is refused and the default uid,
// whose first word is 1, stays. Reading past the 0x would have given 0xab instead. An unknown
// region likewise keeps the default 1.
TEST(TitleProfile, RegionModeAndUid) {
  const struct {
    const char* name;
    Settings settings;
    std::function<bool(const TitleProfile&)> ok;
  } cases[] = {
      {"region US", {{"system.region", "US"}}, [](const TitleProfile& p) { return p.region == 1; }},
      {"region number", {{"system.region", "2"}}, [](const TitleProfile& p) { return p.region == 2; }},
      {"region word", {{"system.region", "Korea"}}, [](const TitleProfile& p) { return p.region == 4; }},
      {"region unknown", {{"system.region", "mars"}}, [](const TitleProfile& p) { return p.region == 1; }},
      {"docked", {{"am.operation_mode", "docked"}}, [](const TitleProfile& p) { return p.docked; }},
      {"uid with a dash",
       {{"account.uid", "00000000000000AB-00000000000000cd"}},
       [](const TitleProfile& p) { return p.uid[0] == 0xAB && p.uid[1] == 0xCD; }},
      {"uid of 31 digits",
       {{"account.uid", "0000000000000ab000000000000000c"}},
       [](const TitleProfile& p) { return p.uid[0] == 1 && p.uid[1] == 0x7a6f6c7475736572ull; }},
      {"uid with 0x",
       {{"account.uid", "0x00000000000000ab00000000000000cd"}},
       [](const TitleProfile& p) { return p.uid[0] == 1; }},
      {"owner id setting",
       {{"title.save_owner_id", "0x99"}},
       [](const TitleProfile& p) { return p.save_owner_id == 0x99; }},
  };
  for (const auto& c : cases) {
    // Runs without the descriptor, so what a row does not set comes from the built-in defaults.
    EXPECT_EQ(profile_in_child(c.settings, false, [&](const TitleProfile& p) { return c.ok(p) ? "" : "wrong"; }), "")
        << c.name;
  }
}

TEST(Languages, NamesCodesAndPacking) {
  Language l = Language::Japanese;
  // Names and codes are both accepted, in either case and with blanks or tabs around them.
  const struct {
    const char* text;
    Language want;
  } parsed[] = {{"japanese", Language::Japanese},
                {"JA", Language::Japanese},
                {"pt-br", Language::BrazilianPortuguese},
                {"  en-gb \t", Language::BritishEnglish},
                {"es-419", Language::LatinAmericanSpanish},
                {"TraditionalChinese", Language::TraditionalChinese}};
  for (const auto& c : parsed) {
    EXPECT_TRUE(services::parse_language(c.text, l)) << c.text;
    EXPECT_EQ(l, c.want) << c.text;
  }
  // A value none of the failing texts stands for, so a parse that wrote to its output before
  // failing would show.
  l = Language::Korean;
  EXPECT_FALSE(services::parse_language("klingon", l));
  EXPECT_FALSE(services::parse_language("", l));
  EXPECT_EQ(l, Language::Korean) << "a failed parse leaves the output";

  EXPECT_STREQ(services::language_code(Language::SimplifiedChinese), "zh-Hans");
  // Values that name no language, 18 here and 99 below, are answered as American English instead
  // of indexing past a table.
  EXPECT_STREQ(services::language_code(static_cast<Language>(18)), "en-US");
  // The code's characters are packed from the lowest byte up: 'e' 0x65, 'n' 0x6e, '-' 0x2d, 'U'
  // 0x55, 'S' 0x53. "ja" gives 0x616a in the same way, with the unused upper bytes zero.
  EXPECT_EQ(services::language_code_u64(Language::AmericanEnglish), 0x53552d6e65ull);
  EXPECT_EQ(services::language_code_u64(Language::Japanese), 0x616aull);
  EXPECT_EQ(services::language_code_u64(static_cast<Language>(99)),
            services::language_code_u64(Language::AmericanEnglish));
}

// The steps build on one another, and save_dir() follows each change of environment or descriptor,
// so its answer is not kept from the first call.
TEST(HostFolders, SaveRootAndRomfsLayers) {
  zolt::test::LogCapture log;
  // With no home folder the path starts at ".", and with no descriptor the product folder is
  // "zolt".
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  // Never a macOS folder on Linux: the XDG data folder there.
  EXPECT_EQ(services::save_dir(), "./.local/share/zolt/save");
  setenv("HOME", "/home/p", 1);
  zolt::game::set_current(&test_descriptor());
  EXPECT_EQ(services::save_dir(), "/home/p/.local/share/Test Product/save");
  // The XDG rules accept absolute paths only, so a relative value is ignored and the path under
  // HOME stays.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(services::save_dir(), "/home/p/.local/share/Test Product/save");
  // An absolute value takes the place of all of $HOME/.local/share; the product folder and "save"
  // are still added after it.
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(services::save_dir(), "/data/Test Product/save");
  unsetenv("XDG_DATA_HOME");
  // This one is used exactly as given, with neither the product folder nor "save" added.
  setenv("ZOLT_FS_SAVE_DIR", "/saves", 1);
  EXPECT_EQ(services::save_dir(), "/saves");
  zolt::game::set_current(nullptr);

  EXPECT_EQ(services::romfs_dir(), "game/romfs");
  EXPECT_EQ(services::romfs_mod_dir(), "");
  zolt::config_set("fs", "romfs_mod", "mods/romfs");
  EXPECT_EQ(services::romfs_mod_dir(), "mods/romfs");
}

// An add-on's index is its id minus the base id, so 0x0100ABCD00001002 is number 2. Folders are
// accepted by name and must hold a romfs folder.
TEST(HostFolders, AddOnContentsOfThisTitleOnly) {
  zolt::test::LogCapture log;
  zolt::game::set_current(&test_descriptor());
  const fs::path aoc = fs::path(tmp()) / "aoc";
  // Base id 0x0100ABCD00001000.
  for (const char* name : {"0100ABCD00001002", "0100abcd00001001", "0100ABCD00001000", "0100ABCD00002001",
                           "0100ABCD00001003"}) {
    // Of these five, 1001, 1002 and 1003 belong to the title. 1000 is the base id itself, index 0,
    // and 2001 lies 0x1001 above the base, so both are refused. The names are out of order and one
    // is in lower case, which tests the sorting and the parsing.
    fs::create_directories(aoc / name / "romfs");
  }
  fs::create_directories(aoc / "0100ABCD00001004");  // no romfs folder
  fs::create_directories(aoc / "notanaddon" / "romfs");
  // Has to come before the first add_on_contents() call, because the list is built then and kept.
  zolt::config_set("fs", "aoc_dir", aoc.c_str());
  const auto& list = services::add_on_contents();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 0x0100ABCD00001001ull);
  EXPECT_EQ(list[0].index, 1u);
  // The path keeps the folder's own lower-case spelling; one rebuilt from the id in upper case
  // would not open on a case-sensitive file system.
  EXPECT_EQ(list[0].path, (aoc / "0100abcd00001001" / "romfs").string());
  EXPECT_EQ(list[2].index, 3u);
  // Two lines, for 1000 and 2001. The folder without romfs and the one whose name is no id are
  // left out without this message.
  EXPECT_EQ(log.count("is not an add-on of this title (base id 0x0100ABCD00001000): ignored"), 2u);
  EXPECT_EQ(log.count("add-on content 2 (0x0100ABCD00001002) installed from"), 1u);
  EXPECT_EQ(&services::add_on_contents(), &list) << "built once";
}

// The folder is never created. Failing to read it must give an empty list and one log line, not an
// exception.
TEST(HostFolders, UnreadableAddOnFolderIsLoggedAndEmpty) {
  zolt::test::LogCapture log;
  zolt::config_set("fs", "aoc_dir", (tmp() + "/no-such-aoc").c_str());
  EXPECT_TRUE(services::add_on_contents().empty());
  EXPECT_EQ(log.count("cannot be read"), 1u);
}

}  // namespace
