// Steam shortcuts under a fake HOME: the binary VDF list byte for byte, the
// launcher's entries added, replaced and removed, the artwork, the backup,
// the Steam folders found and the refusal while the client runs.
#include <gtest/gtest.h>

#include <cstdint>

#include "handle_fixture.h"
#include "steam/artwork.h"
#include "steam/shortcuts.h"
#include "steam/vdf.h"
#include "test_util.h"

namespace {

using namespace launcher;
using launcher_test::read_text;
using launcher_test::ScopedEnv;
using launcher_test::TempDir;
using launcher_test::write_text;

// The file format spelled out by hand.
std::string txt(const std::string& key, const std::string& value) {
  // The zeros are added as single characters; a "\0" literal would add nothing, as it reads as an
  // empty string. For example, txt("k", "v") gives the five bytes 01 6B 00 76 00.
  return std::string(1, '\x01') + key + '\0' + value + '\0';
}
std::string num(const std::string& key, std::uint32_t v) {
  std::string out = std::string(1, '\x02') + key + '\0';
  // The lowest byte comes first: 42 is written as 2A 00 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string lst(const std::string& key, const std::string& body) {
  // A list has no length: type 0, the key, a zero, then its entries up to the closing byte 8.
  return std::string(1, '\x00') + key + '\0' + body + '\x08';
}
// The outermost level is a list without a header of its own but with a closing byte, so a file
// ends in two bytes of 8.
std::string file(const std::string& shortcuts_body) { return lst("shortcuts", shortcuts_body) + '\x08'; }

// An entry of some other program, with fewer fields than the launcher writes and another Exe. The
// tests expect it to come through byte for byte.
std::string foreign(const std::string& key, const std::string& name) {
  return lst(key, num("appid", 42) + txt("AppName", name) + txt("Exe", "\"/opt/other\"") + lst("tags", txt("0", "x")));
}

// The usual CRC-32, worked out here bit by bit so that the expected ids do not rest on the code
// under test. The text "123456789" gives CBF43926.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0 minus the lowest bit is all ones when that bit is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Lays out a fake home with one real account, 12345678, and a launcher at the path APPIMAGE names.
// The tests write a shortcut list, call the add or remove function, then compare the whole file
// with one built by the helpers above.
class Steam : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(exe, "launcher");
    std::filesystem::create_directories(user / "config");
    // The folders "0" and "anonymous" stand beside the real account and must not be counted or
    // written to.
    std::filesystem::create_directories(root / "userdata/0/config");
    std::filesystem::create_directories(root / "userdata/anonymous/config");
    // Replaces the check for a running client, so a Steam open on the developer's own machine does
    // not make the tests fail. TearDown clears it again for whatever test comes next.
    set_steam_running_probe([] { return false; });
  }
  void TearDown() override { set_steam_running_probe(nullptr); }

  // Builds the exact entry the launcher is expected to write. The field order counts because the
  // files are compared as bytes, and `key` is the entry's place in the list as text.
  std::string our_entry(const std::string& key, const std::string& name, const std::string& options) const {
    const std::string quoted = "\"" + exe.string() + "\"";
    // The id hashes the path with its quotes and the name joined straight on, then sets the top
    // bit, so it is at least 0x80000000. The artwork files are named after the same number.
    const std::uint32_t id = crc32_of(quoted + name) | 0x80000000u;
    return lst(key, num("appid", id) + txt("AppName", name) + txt("Exe", quoted) +
                        txt("StartDir", "\"" + exe.parent_path().string() + "\"") +
                        txt("icon", (grid / (std::to_string(id) + "_icon.png")).string()) + txt("ShortcutPath", "") +
                        txt("LaunchOptions", options) + num("IsHidden", 0) + num("AllowDesktopConfig", 1) +
                        num("AllowOverlay", 1) + num("OpenVR", 0) + num("Devkit", 0) + txt("DevkitGameID", "") +
                        num("DevkitOverrideAppID", 0) + num("LastPlayTime", 0) + txt("FlatpakAppID", "") +
                        lst("tags", ""));
  }
  std::uint32_t game_id() const { return crc32_of("\"" + exe.string() + "\"Korvane") | 0x80000000u; }
  std::string list_text() const { return read_text(user / "config/shortcuts.vdf"); }

  // The order of these members matters: each path is built from the ones above it, and the two
  // environment variables are set last from finished paths. They also end first, before the
  // directory does.
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path exe = dir.path() / "apps/Korvane.AppImage";
  std::filesystem::path root = home / ".local/share/Steam";
  std::filesystem::path user = root / "userdata/12345678";
  std::filesystem::path grid = user / "config/grid";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv appimage_env{"APPIMAGE", exe.c_str()};
};

TEST(Vdf, ReadsAndWritesEveryKindInOrder) {
  const std::string bytes = file(foreign("0", "A") + num("7", 0xFFFFFFFFu) + txt("k", "")) + "trailing";
  std::size_t pos = 0;
  auto list = parse_vdf_list(bytes, pos, 0);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  // The largest value has to survive unsigned; a signed step on the way would turn it into -1.
  EXPECT_EQ((*list)[0].list.at(1).integer, 0xFFFFFFFFu);
  // The subtracted 8 is the length of "trailing".
  EXPECT_EQ(write_vdf_list(*list), bytes.substr(0, bytes.size() - 8));  // what follows the list is dropped
}

TEST(Vdf, RefusesWhatItCannotReadWhole) {
  // Each pass wraps the text in one more list, and the last byte closes the outermost level. Eight
  // wraps plus that level make nine, which must still read; nine wraps make ten, which must not.
  std::string nine, ten;
  for (int i = 0; i < 8; ++i) nine = lst("n", nine);
  nine += '\x08';
  for (int i = 0; i < 9; ++i) ten = lst("n", ten);
  ten += '\x08';
  struct Case {
    std::string bytes;
    const char* error;  // null: reads
  };
  // The lengths are given because the texts contain zero bytes, where a plain C string would end.
  // The fifth case has a complete text entry and lacks only the byte that closes the list.
  const Case cases[] = {
      {std::string("\x03k\0", 3) + "\x08", "unknown entry type 3 in the file"},
      {std::string("\x01ke", 3), "a text in the file is not finished"},
      {std::string("\x01k\0va", 5), "a text in the file is not finished"},
      {std::string("\x02k\0\x01\x02", 5), "the file ends inside a number"},
      {std::string("\x01k\0v\0", 5), "the file ends inside a list"},
      {ten, "the file nests too deep"},
      {nine, nullptr},
  };
  for (const Case& c : cases) {
    std::size_t pos = 0;
    auto list = parse_vdf_list(c.bytes, pos, 0);
    if (!c.error) {
      EXPECT_TRUE(list) << list.error();
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), c.error);
    }
  }
}

TEST_F(Steam, AddWritesTheEntryAndArtworkIntoAnEmptyList) {
  // A list file of zero bytes counts as an empty list, not as a broken one.
  write_text(user / "config/shortcuts.vdf", "");
  auto added = steam_add(SteamTarget::game, false);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, "Added \"Korvane\" to Steam for 1 account. Start Steam again to see it, with its artwork.");
  // The first entry in an empty list gets the key "0".
  EXPECT_EQ(list_text(), file(our_entry("0", "Korvane", "--play")));
  // There was nothing in the old file to lose, so no backup is made.
  EXPECT_FALSE(std::filesystem::exists(user / "config/shortcuts.vdf.korvane-backup"));
  EXPECT_FALSE(std::filesystem::exists(root / "userdata/0/config/shortcuts.vdf"));
  EXPECT_FALSE(std::filesystem::exists(root / "userdata/anonymous/config/shortcuts.vdf"));

  const std::pair<const char*, std::pair<int, int>> art[] = {{".png", {920, 430}},
                                                              {"p.png", {600, 900}},
                                                              {"_hero.png", {1920, 620}},
                                                              {"_logo.png", {1280, 486}},
                                                              {"_icon.png", {256, 256}}};
  for (const auto& [suffix, size] : art) {
    const std::string png = read_text(grid / (std::to_string(game_id()) + suffix));
    // A PNG starts with an 8-byte signature, then the length and type of its first chunk, 4 bytes
    // each. The width follows at byte 16 and the height at 20, so 24 bytes are needed to read
    // both.
    ASSERT_GT(png.size(), 24u) << suffix;
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
      // The cast to an unsigned byte comes first because char may be signed, and a byte from 0x80
      // up would otherwise fill the upper bits with ones. A width of 920 is stored as 00 00 03 98.
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), std::uint32_t(size.first)) << suffix;
    EXPECT_EQ(be32(20), std::uint32_t(size.second)) << suffix;
  }
  EXPECT_NE(artwork_png(ArtworkKind::icon, true), artwork_png(ArtworkKind::icon, false));
}

TEST_F(Steam, AddKeepsOtherEntriesAndReplacesItsOwnInPlace) {
  // The keys have a gap and one is not a number. The new entry takes the highest number plus one,
  // here 6, and neither fills the gap nor trips over "x".
  const std::string before = file(foreign("0", "A") + foreign("1", "B") + foreign("5", "C") + foreign("x", "D"));
  write_text(user / "config/shortcuts.vdf", before);
  ASSERT_TRUE(steam_add(SteamTarget::game, false));
  const std::string once = file(foreign("0", "A") + foreign("1", "B") + foreign("5", "C") + foreign("x", "D") +
                                our_entry("6", "Korvane", "--play"));
  EXPECT_EQ(list_text(), once);
  EXPECT_EQ(read_text(user / "config/shortcuts.vdf.korvane-backup"), before);

  // Adding again finds the entry by what it wrote before and replaces it at the same key, so the
  // file does not grow.
  ASSERT_TRUE(steam_add(SteamTarget::game, false));
  EXPECT_EQ(list_text(), once);
  EXPECT_EQ(read_text(user / "config/shortcuts.vdf.korvane-backup"), before);  // the first backup stays

  // Names only: another install's shortcut of the same name is not ours.
  write_text(user / "config/shortcuts.vdf", file(foreign("a", "Korvane Launcher") + foreign("b", "E")));
  ASSERT_TRUE(steam_add(SteamTarget::launcher, false));
  // Neither "a" nor "b" is a number, so counting starts at "0". The foreign entry shares the name
  // but has another Exe, and therefore stays.
  EXPECT_EQ(list_text(), file(foreign("a", "Korvane Launcher") + foreign("b", "E") +
                              our_entry("0", "Korvane Launcher", "")));
}

TEST_F(Steam, RemoveDropsOnlyOurEntryAndUnchangedArtwork) {
  // This add is only there to put the artwork in the grid folder; the list it wrote is replaced
  // two lines on.
  ASSERT_TRUE(steam_add(SteamTarget::game, true));
  const std::string ours = our_entry("1", "Korvane (Testing)", "--play");
  // Our entry stands between two foreign ones, and the last has the same name with another Exe, so
  // a removal that went by name alone would take it too.
  write_text(user / "config/shortcuts.vdf", file(foreign("0", "A") + ours + foreign("2", "Korvane (Testing)")));
  const std::string id = std::to_string(crc32_of("\"" + exe.string() + "\"Korvane (Testing)") | 0x80000000u);
  // One of the five pictures no longer matches what the launcher wrote, so it now belongs to the
  // user and must outlast the removal.
  write_text(grid / (id + "_hero.png"), "the user's own picture");

  auto removed = steam_remove(SteamTarget::game, true);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, "Removed \"Korvane (Testing)\" from Steam. Start Steam again.");
  // The remaining entries keep their keys "0" and "2"; the list is not renumbered.
  EXPECT_EQ(list_text(), file(foreign("0", "A") + foreign("2", "Korvane (Testing)")));
  EXPECT_EQ(read_text(grid / (id + "_hero.png")), "the user's own picture");
  for (const char* gone : {".png", "p.png", "_logo.png", "_icon.png"}) {
    EXPECT_FALSE(std::filesystem::exists(grid / (id + gone))) << gone;
  }
  // Removing what is not there is a success with its own message, not an error.
  auto again = steam_remove(SteamTarget::game, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "It was not in Steam.");
}

TEST_F(Steam, AListItCannotReadIsLeftAsItWas) {
  // The 16 bytes are a well-formed list around one entry of type 3. The length is needed because
  // the text starts with a zero byte.
  const std::string broken = std::string("\x00shortcuts\0\x03k\0\x08\x08", 16);
  write_text(user / "config/shortcuts.vdf", broken);
  auto added = steam_add(SteamTarget::game, false);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            "Steam's shortcut list could not be read (unknown entry type 3 in the file). Nothing was changed.");
  EXPECT_EQ(list_text(), broken);
  EXPECT_FALSE(std::filesystem::exists(user / "config/shortcuts.vdf.korvane-backup"));
}

TEST_F(Steam, FindsEachSteamFolderOnceAndRefusesWhileSteamRuns) {
  std::filesystem::create_directories(home / ".steam");
  // The link reaches the same folder by a second path. Counting it twice would give three roots
  // and would process the account twice.
  std::filesystem::create_directory_symlink(root, home / ".steam/steam");
  const std::filesystem::path flatpak = home / ".var/app/com.valvesoftware.Steam/.local/share/Steam/userdata/777";
  // This account has no config folder yet; the launcher_added count of 2 below shows that adding
  // works there as well.
  std::filesystem::create_directories(flatpak);
  EXPECT_EQ(steam_roots().size(), 2u);
  EXPECT_EQ(steam_user_folders(), (std::vector<std::filesystem::path>{user, flatpak}));

  auto added = steam_add(SteamTarget::launcher, false);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added,
            "Added \"Korvane Launcher\" to Steam for 2 accounts. Start Steam again to see it, with its artwork.");
  const auto status = steam_status(false);
  EXPECT_EQ(status, nlohmann::ordered_json({{"found", true},
                                            {"running", false},
                                            {"accounts", 2},
                                            {"game_added", 0},
                                            {"launcher_added", 2},
                                            {"game_name", "Korvane"},
                                            {"launcher_name", "Korvane Launcher"}}));

  // From here on the client counts as running. Both calls must refuse before they touch the list,
  // which is compared with the copy taken on the next line.
  set_steam_running_probe([] { return true; });
  const std::string list = list_text();
  auto refused_add = steam_add(SteamTarget::game, false);
  ASSERT_FALSE(refused_add);
  EXPECT_EQ(refused_add.error(),
            "Close Steam first (Steam, Exit), then press the button again. Steam only saves its shortcut list when "
            "it closes.");
  auto refused_remove = steam_remove(SteamTarget::launcher, false);
  ASSERT_FALSE(refused_remove);
  EXPECT_EQ(refused_remove.error(), "Close Steam first (Steam, Exit), then press the button again.");
  EXPECT_EQ(list_text(), list);
  EXPECT_EQ(steam_status(false)["running"], true);
}

TEST_F(Steam, WithoutSteamThereIsNothingToChange) {
  // With the whole home gone, adding is an error that tells the user what to do, while removing
  // succeeds because its goal is already met.
  std::filesystem::remove_all(home);
  auto added = steam_add(SteamTarget::game, false);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            "Steam was not found on this PC, or nobody has signed in to it yet. Start Steam once, sign in, close "
            "it, and try again.");
  auto removed = steam_remove(SteamTarget::game, false);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "It was not in Steam.");
  EXPECT_EQ(steam_status(false)["found"], false);
}

TEST_F(Steam, CommandsTakeTheChannelFromTheSettingsAndCheckTheTarget) {
  launcher_test::AppFixture f;
  Config config;
  // The commands take no channel argument, so the "(Testing)" name at the end can only come from
  // this stored setting.
  config.channel = "testing";
  ASSERT_TRUE(write_launcher_config(*f.app, config));
  // Target names are matched by exact case: "Game" is refused and "game" is accepted. The refusal
  // is an answered call that did not resolve, hence the two separate checks.
  auto unknown = f.call("steam_add", {{"target", "Game"}});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->resolved);
  EXPECT_EQ(unknown->value, "unknown Steam target \"Game\"");
  auto added = f.call("steam_add", {{"target", "game"}});
  ASSERT_TRUE(added && added->resolved) << added->value.dump();
  auto status = f.call("steam_status");
  ASSERT_TRUE(status && status->resolved);
  EXPECT_EQ(status->value["game_added"], 1);
  EXPECT_EQ(status->value["game_name"], "Korvane (Testing)");
}

}  // namespace
