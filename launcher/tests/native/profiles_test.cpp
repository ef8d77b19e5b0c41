// Player profiles through the page's commands: the store in profiles.json,
// the brv.ini identity keys that follow the active profile, and the refusals.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/ini.h"
#include "fixtures/native/native_fixture.h"
#include "native/profiles.h"

namespace launcher {
namespace {

using native_test::NativeApp;
using native_test::read_text;
using native_test::write_text;
using nlohmann::json;
using nlohmann::ordered_json;

// Sends the page's profile commands to an app with a temporary game folder, then compares three
// views of the same data: the JSON store in the answer, profiles.json on disk and the identity
// keys in brv.ini. Reading works without a store file and derives a default profile from brv.ini;
// the first successful change writes the store. Refusal tests look for files that should not have
// appeared. The small helpers turn a missing file, key or profile into a visible value, so that a
// check can tell them apart.
std::string ini_value(const fs::path& file, const char* section, const char* key) {
  auto doc = read_ini_file(file);
  if (!doc) return "<no file>";
  return ini_get(*doc, section, key).value_or("<absent>");
}

// The pointer leads into the given store and is valid only as long as that store lives. It is null
// when no profile has the name, so callers use it only for names they expect.
const ordered_json* profile_named(const ordered_json& store, const std::string& name) {
  for (const auto& p : store["profiles"]) {
    if (p["name"] == name) return &p;
  }
  return nullptr;
}

TEST(ProfileStore, WithoutAFileTheDefaultProfileComesFromBrvIniAndNothingIsWritten) {
  NativeApp f;
  // Thirty characters lie between the two limits: the profile name is cut to 24, while the
  // nickname may have 32 bytes and stays whole.
  const std::string nick30 = "abcdefghijklmnopqrstuvwxyz0123";
  struct Case {
    const char* name;
    std::string ini;
    std::string want_name;
    std::string want_nick;
  };
  // A missing nickname and one of spaces alone both lead to the name Player.
  const Case cases[] = {
      {"nickname", "[account]\nnickname = Ash\nuid = 0123\n[net]\nuid = 99\n", "Ash", "Ash"},
      {"no nickname", "[account]\nuid = 0123\n", "Player", "Player"},
      {"blank nickname", "[account]\nnickname =   \n", "Player", "Player"},
      {"long nickname", "[account]\nnickname = " + nick30 + "\n", nick30.substr(0, 24), nick30},
  };
  for (const Case& c : cases) {
    write_text(f.game / "brv.ini", c.ini);
    const ordered_json store = f.ok("profiles_list");
    ASSERT_EQ(store["profiles"].size(), 1u) << c.name;
    const auto& p = store["profiles"][0];
    EXPECT_EQ(store["active"], "default") << c.name;
    EXPECT_EQ(p["id"], "default") << c.name;
    EXPECT_EQ(p["name"], c.want_name) << c.name;
    EXPECT_EQ(p["nickname"], c.want_nick) << c.name;
    // Reading must not create the store or touch brv.ini, so both are checked after each case.
    EXPECT_FALSE(fs::exists(f.game / "profiles.json")) << c.name;
    EXPECT_EQ(read_text(f.game / "brv.ini"), c.ini) << c.name;
  }
  // The loop left the last case's text in the file, so the first one, which has both uids, is
  // written again.
  write_text(f.game / "brv.ini", cases[0].ini);
  const auto p = f.ok("profiles_list")["profiles"][0];
  EXPECT_EQ(p["uid"], "0123");
  EXPECT_EQ(p["net_uid"], "99");
}

TEST(ProfileStore, AddRenameSelectRemoveKeepTheFileAndBrvIniInStep) {
  NativeApp f;
  const std::string brv = f.game / "brv.ini";
  write_text(brv, "; my settings\n[account]\nnickname = Ash\nuid = 00000000000000017e3a91c45b20d6f8\n"
                  "[gfx]\nscale = 2\n");
  const std::string before = read_text(brv);

  // Add: the store is written, brv.ini is not touched and "default" stays active.
  ordered_json store = f.ok("profile_add", {{"name", "  Bob  "}});
  ASSERT_EQ(store["profiles"].size(), 2u);
  EXPECT_EQ(store["active"], "default");
  // A copy, because store is assigned anew below and a reference into it would no longer be valid.
  const ordered_json bob = store["profiles"][1];
  EXPECT_EQ(bob["name"], "Bob");
  EXPECT_EQ(bob["nickname"], "Bob");
  EXPECT_TRUE(std::regex_match(bob["uid"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(bob["net_uid"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(bob["uid"], bob["net_uid"]);
  // The id is the letter p and the first 8 hex digits of the uid, so it can be worked out from the
  // answer.
  EXPECT_EQ(bob["id"], "p" + bob["uid"].get<std::string>().substr(0, 8));
  EXPECT_EQ(read_text(brv), before);
  // Both sides are parsed into the sorted json type, so only content counts and not the order of
  // keys.
  EXPECT_EQ(json::parse(read_text(f.game / "profiles.json")), json::parse(store.dump()));
  // The store ends without a line break.
  EXPECT_NE(read_text(f.game / "profiles.json").back(), '\n');

  // Select: the identity of Bob reaches brv.ini, its comment and other keys stay.
  const std::string bob_id = bob["id"];
  store = f.ok("profile_select", {{"id", bob_id}});
  EXPECT_EQ(store["active"], bob_id);
  EXPECT_EQ(ini_value(brv, "account", "uid"), bob["uid"]);
  EXPECT_EQ(ini_value(brv, "account", "nickname"), "Bob");
  EXPECT_EQ(ini_value(brv, "net", "uid"), bob["net_uid"]);
  EXPECT_EQ(ini_value(brv, "gfx", "scale"), "2");
  // rfind with position 0 tests whether the text starts with the comment.
  EXPECT_EQ(read_text(brv).rfind("; my settings", 0), 0u);

  // Rename of the active profile: its nickname followed its name, so both change.
  store = f.ok("profile_rename", {{"id", bob_id}, {"name", "Robert"}});
  EXPECT_EQ(profile_named(store, "Robert")->at("nickname"), "Robert");
  EXPECT_EQ(ini_value(brv, "account", "nickname"), "Robert");

  // Remove of the active profile: "default" is active again, with its identity.
  store = f.ok("profile_remove", {{"id", bob_id}});
  EXPECT_EQ(store["active"], "default");
  ASSERT_EQ(store["profiles"].size(), 1u);
  // Select had overwritten this uid in brv.ini. It can return because the add stored the old
  // identity as the default profile in profiles.json.
  EXPECT_EQ(ini_value(brv, "account", "uid"), "00000000000000017e3a91c45b20d6f8");
  EXPECT_EQ(ini_value(brv, "account", "nickname"), "Ash");
  EXPECT_EQ(json::parse(read_text(f.game / "profiles.json")), json::parse(f.ok("profiles_list").dump()));
}

TEST(ProfileStore, EmptyNetUidIsNotWrittenAsAnEmptyKey) {
  NativeApp f;
  write_text(f.game / "brv.ini", "[account]\nnickname = Ash\n");
  // Both uids of the active profile are empty, and brv.ini has neither key.
  write_text(f.game / "profiles.json",
             R"({"active":"default","profiles":[{"id":"default","name":"Ash","uid":"","nickname":"Ash","net_uid":""}]})");
  ASSERT_TRUE(apply_active_profile(f.game));
  // The unchanged text shows that an empty identity value adds no uid line and no net section.
  EXPECT_EQ(read_text(f.game / "brv.ini"), "[account]\nnickname = Ash\n");
}

TEST(ProfileStore, NamesAreCheckedTrimmedAndComparedWithoutLetterCase) {
  NativeApp f;
  f.ok("profile_add", {{"name", "bob"}});
  struct Case {
    const char* what;
    std::string name;
    std::string error;
  };
  // The limits count characters, not bytes, and the C1 case is one character of two bytes. The
  // literals are split before b because it would otherwise be read as a further hex digit. The
  // taken names are quoted trimmed but in the letter case typed.
  const Case cases[] = {
      {"blank", " \t ", "Type a name for the profile."},
      {"25 characters", std::string(25, 'x'), "The name can have at most 24 characters."},
      {"control character", "a\x01" "b", "The name cannot have control characters."},
      {"C1 control", "a\xc2\x85" "b", "The name cannot have control characters."},
      {"taken in other case", "Bob", "There is already a profile called Bob."},
      {"taken with spaces", " BOB ", "There is already a profile called BOB."},
  };
  const std::string stored = read_text(f.game / "profiles.json");
  for (const Case& c : cases) {
    EXPECT_EQ(f.refused("profile_add", {{"name", c.name}}), c.error) << c.what;
  }
  EXPECT_EQ(read_text(f.game / "profiles.json"), stored);

  // 24 two-byte characters fit the name; the nickname keeps 32 bytes of them.
  std::string wide;
  // Each turn adds one character of two bytes, 48 bytes in all. The name passes with 24
  // characters, and the nickname keeps 32 bytes, which is 16 whole characters.
  for (int i = 0; i < 24; ++i) wide += "\xc3\xa9";
  const ordered_json store = f.ok("profile_add", {{"name", wide}});
  EXPECT_EQ(profile_named(store, wide)->at("nickname"), wide.substr(0, 32));

  // The profile itself does not take its own name.
  const std::string bob_id = store["profiles"][1]["id"];
  // Only the letter case differs from the stored name, so a duplicate check that included the
  // profile itself would refuse this.
  EXPECT_EQ(profile_named(f.ok("profile_rename", {{"id", bob_id}, {"name", "BOB"}}), "BOB")
                ->at("nickname"),
            "BOB");
}

TEST(ProfileStore, RenameKeepsANicknameSetApartFromTheName) {
  NativeApp f;
  // The two profiles show both sides of the rule: p1 has a nickname unlike its name, p2 has an
  // empty one.
  write_text(f.game / "profiles.json", R"({"active":"default","profiles":[
    {"id":"default","name":"Ash","uid":"","nickname":"Ash","net_uid":""},
    {"id":"p1","name":"Cat","uid":"11","nickname":"Kitty","net_uid":"12"},
    {"id":"p2","name":"Dan","uid":"21","nickname":"","net_uid":"22"}]})");
  ordered_json store = f.ok("profile_rename", {{"id", "p1"}, {"name", "Cathy"}});
  // Kitty differed from Cat before the rename, so it counts as the player's own choice and stays.
  EXPECT_EQ(profile_named(store, "Cathy")->at("nickname"), "Kitty");
  store = f.ok("profile_rename", {{"id", "p2"}, {"name", "Daniel"}});
  // An empty nickname is not a choice to keep, so it takes the new name.
  EXPECT_EQ(profile_named(store, "Daniel")->at("nickname"), "Daniel");
}

TEST(ProfileStore, RefusalsNameTheProblemAndWriteNothing) {
  NativeApp f;
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Ids are compared exactly, so Default is unknown, although profile names ignore letter case.
  // The refusals cover ids, the protected default profile and a missing argument.
  const Case cases[] = {
      {"profile_select", {{"id", "nobody"}}, "That profile does not exist."},
      {"profile_remove", {{"id", "nobody"}}, "That profile does not exist."},
      {"profile_rename", {{"id", "nobody"}, {"name", "X"}}, "That profile does not exist."},
      {"profile_remove", {{"id", "default"}},
       "The first profile holds the existing save and cannot be removed."},
      {"profile_select", {{"id", "Default"}}, "That profile does not exist."},
      {"profile_add", json::object(), "invalid args `name` for command `profile_add`: command "
                                      "profile_add missing required key name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.refused(c.command, c.args), c.error) << c.command << " " << c.args.dump();
    // A new app has neither file, so their absence after each case shows that the refusal came
    // before any save.
    EXPECT_FALSE(fs::exists(f.game / "profiles.json")) << c.command;
    EXPECT_FALSE(fs::exists(f.game / "brv.ini")) << c.command;
  }
}

TEST(ProfileStore, ChangesAreRefusedWhileTheGameRunsOrAnUpdateInstalls) {
  NativeApp f;
  const std::string running = "The game is running. Close it first, then change profiles.";
  struct Call {
    const char* command;
    json args;
  };
  // Some calls would be refused or change nothing anyway, such as removing the unknown x or
  // selecting the active default. They must still report the running game, so that check comes
  // first.
  const Call calls[] = {{"profile_add", {{"name", "Eve"}}},
                        {"profile_rename", {{"id", "default"}, {"name", "Eve"}}},
                        {"profile_remove", {{"id", "x"}}},
                        {"profile_select", {{"id", "default"}}}};
  f.set_game_running();
  for (const Call& c : calls) EXPECT_EQ(f.refused(c.command, c.args), running) << c.command;
  // Changes the state in place under the status's own access function; exited no longer counts as
  // running, which leaves the update as the only obstacle.
  f.app->play().status.with([](GameStatus& s) { s.state = "exited"; });
  f.app->update()->installing = true;
  for (const Call& c : calls) {
    EXPECT_EQ(f.refused(c.command, c.args), "An update is being installed. Wait for it to finish.")
        << c.command;
  }
  f.app->update()->installing = false;
  EXPECT_EQ(f.ok("profiles_list")["profiles"].size(), 1u);  // reading is never refused
  EXPECT_FALSE(fs::exists(f.game / "profiles.json"));
}

TEST(ProfileStore, AProcessNamedBrvStartedElsewhereCountsAsTheRunningGame) {
  NativeApp f;
  // A real process named brv would make other tests running in parallel see
  // a running game, so the process list answers through the probe.
  set_game_process_probe([] { return true; });
  EXPECT_EQ(f.refused("profile_add", {{"name", "Eve"}}),
            "The game is running. Close it first, then change profiles.");
  // Repair asks the same probe but ends its message with its own action.
  EXPECT_EQ(f.refused("repair_undo"), "The game is running. Close it first, then repair.");
  EXPECT_FALSE(fs::exists(f.game / "profiles.json"));
}

TEST(ProfileStore, ADamagedFileIsShownAsTheDefaultAndKeptAsideOnTheNextSave) {
  // Four kinds of damage: an empty profile list, text that is no JSON, a profile without its
  // fields, and a valid store followed by extra text.
  const char* damaged[] = {R"({"active":"default","profiles":[]})", "{not json",
                           R"({"active":"default","profiles":[{"id":"default"}]})",
                           (R"({"active":"default","profiles":[{"id":"default","name":"A","uid":"",)"
                            R"("nickname":"A","net_uid":""}]} trailing)")};
  for (const char* text : damaged) {
    NativeApp f;
    write_text(f.game / "brv.ini", "[account]\nnickname = Ash\n");
    write_text(f.game / "profiles.json", text);
    const ordered_json shown = f.ok("profiles_list");
    // The name Ash comes from brv.ini, not from the damaged text, so the fallback is the same as
    // with no store at all.
    EXPECT_EQ(shown["profiles"][0]["name"], "Ash") << text;
    // This save would replace the damaged file, so its old content has to be moved or copied aside
    // first.
    f.ok("profile_add", {{"name", "Bob"}});
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(f.game)) {
      if (e.path().filename().string().rfind("profiles.json.damaged-", 0) == 0) copies.push_back(e.path());
    }
    ASSERT_EQ(copies.size(), 1u) << text;
    // The suffix is eight digits, a hyphen and six digits.
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                 std::regex(R"(profiles\.json\.damaged-\d{8}-\d{6})")));
    // The kept file must hold the damaged text byte for byte, so that nothing the player had is
    // lost.
    EXPECT_EQ(read_text(copies[0]), text);
    EXPECT_EQ(f.ok("profiles_list")["profiles"].size(), 2u) << text;
  }
}

TEST(ProfileStore, AddedProfilesGetDistinctIdentities) {
  NativeApp f;
  // Account and net uids go into one set, so a value shared between the two kinds also fails, not
  // only a repeat within one kind.
  std::set<std::string> ids, uids;
  for (int i = 0; i < 12; ++i) {
    const ordered_json store = f.ok("profile_add", {{"name", "P" + std::to_string(i)}});
    const auto& p = store["profiles"].back();
    // insert reports false in second when the value is already there.
    EXPECT_TRUE(ids.insert(p["id"]).second);
    EXPECT_TRUE(uids.insert(p["uid"]).second);
    EXPECT_TRUE(uids.insert(p["net_uid"]).second);
    EXPECT_NE(p["uid"], std::string(kDefaultAccountUid));
  }
  // Twelve added profiles and the default one.
  EXPECT_EQ(f.ok("profiles_list")["profiles"].size(), 13u);
}

TEST(ProfileStore, TheActiveProfileNamesItsOwnSaveFolder) {
  NativeApp f;
  EXPECT_EQ(profile_save_user_dir(f.game), std::nullopt);  // no profiles.json
  write_text(f.game / "profiles.json", R"({"active":"p0123","profiles":[
    {"id":"default","name":"Ash","uid":"","nickname":"Ash","net_uid":""},
    {"id":"p0123","name":"Bob","uid":" 0123456789ABCDEF0011223344556677 ","nickname":"Bob","net_uid":""}]})");
  // The uid is trimmed, put in lower case and split into two halves of 8 bytes, each written in
  // reverse byte order: 0123456789abcdef becomes efcdab8967452301, and 0011223344556677 becomes
  // 7766554433221100.
  EXPECT_EQ(profile_save_user_dir(f.game), "efcdab89674523017766554433221100");
  f.ok("profile_select", {{"id", "default"}});
  // The default profile here has an empty uid, so it names no folder of its own.
  EXPECT_EQ(profile_save_user_dir(f.game), std::nullopt);

  struct Case {
    const char* uid;
    std::optional<std::string> dir;
  };
  // The first uid starts with 15 zeros and a 1, which turns into 01 and 14 zeros. The others have
  // 31 digits, 33 digits and a letter outside hex, and give no name.
  const Case cases[] = {{"00000000000000017e3a91c45b20d6f8", "0100000000000000f8d6205bc4913a7e"},
                        {"0123456789abcdef001122334455667", std::nullopt},
                        {"0123456789abcdef00112233445566778", std::nullopt},
                        {"0123456789abcdeg0011223344556677", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(uid_user_dir_name(c.uid), c.dir) << c.uid;
}

TEST(ProfileHelpers, ClipsToWholeCharactersOfAtMost32Bytes) {
  struct Case {
    std::string text;
    std::string clipped;
  };
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  std::string ten_euros;
  for (int i = 0; i < 10; ++i) ten_euros += euro;
  // The fourth case reaches the limit exactly: 2 bytes and ten signs of 3 bytes make 32, and the
  // eleventh sign is dropped whole.
  const Case cases[] = {{"short", "short"},
                        {std::string(40, 'a'), std::string(32, 'a')},
                        {ten_euros + ten_euros, ten_euros},  // 30 bytes; the next one would pass 32
                        {"ab" + ten_euros + euro, "ab" + ten_euros},
                        {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(clip_bytes_32(c.text), c.clipped) << c.text;
}

}  // namespace
}  // namespace launcher
