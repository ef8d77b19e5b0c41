/*
 * Feeds good and bad JSON to the strict parser and to the backup list reader built around the same
 * error texts, then drives the backup commands through the app fixture. The two reader tests are
 * tables in which a null or empty error means the input must be accepted. The command test takes
 * one game folder from no save to a saved, an unchanged and a half-written state, so its steps
 * depend on their order.
 */
#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "handle_fixture.h"
#include "native/repair.h"
#include "saves/backups.h"
#include "save_fixture.h"

namespace launcher {
namespace {

using launcher_test::write_text;

TEST(StrictJson, RepeatedKeysAndTrailingTextAreErrors) {
  struct Case {
    const char* text;
    const char* error;  // none: it parses
  } cases[] = {
      {R"({"a":1,"b":{"c":2}})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"c":1,"c":1}})", "duplicate field `c`"},
      {R"([{"c":1},{"c":1}])", nullptr},
      {R"({"a":1} x)", "syntax error"},
      {"", "syntax error"},
  };
  for (const Case& c : cases) {
    auto v = strict_json::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(v.ok()) << c.text << ": " << v.error();
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_NE(v.error().find(c.error), std::string::npos) << c.text << ": " << v.error();
    // Exceptions of nlohmann::json start their text with this prefix; a message meant for the user
    // must not carry it.
    EXPECT_EQ(v.error().find("[json.exception"), std::string::npos) << v.error();
  }
  const auto obj = *strict_json::parse(R"({"s":"x","n":3,"neg":-1})");
  // The last argument says whether the field must be there: with false an absent text reads as
  // empty, with true it is an error.
  EXPECT_EQ(strict_json::text_field(obj, "missing", false).value(), "");
  EXPECT_EQ(strict_json::text_field(obj, "missing", true).error(), "missing field `missing`");
  EXPECT_EQ(strict_json::u64_field(obj, "n", true).value(), 3u);
  // A negative number is refused with its value named, not wrapped round to a huge unsigned one.
  EXPECT_EQ(strict_json::u64_field(obj, "neg", true).error(), "invalid type: integer `-1`, expected u64");
  EXPECT_EQ(strict_json::text_field(obj, "n", true).error(), "invalid type: integer `3`, expected a string");
}

TEST(RepairBackupList, MissingDamagedAndGood) {
  launcher_test::TempDir dir;
  auto missing = read_reset_manifest(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The backup list is missing: No such file or directory");
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::size_t entries = 0;
  } cases[] = {
      {"{}", "The backup list is damaged: missing field `entries`"},
      {R"({"entries":[]})", ""},
      {R"({"entries":[{"root":"game","rel":"brv.ini"}],"note":1})", "", 1},
      {R"({"entries":[],"entries":[]})", "The backup list is damaged: duplicate field `entries`"},
      {R"({"entries":[{"root":"game","root":"config","rel":"a"}]})", "The backup list is damaged: duplicate field `root`"},
      {R"({"entries":[{"root":"game"}]})", "The backup list is damaged: missing field `rel`"},
      {R"({"entries":{}})", "The backup list is damaged: invalid type: map, expected a sequence"},
      {R"({"entries":[]} [])", "The backup list is damaged: "},
      {"\xff", "The backup list is missing: "},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same manifest.json, so a row sees nothing of the one before.
    write_text(dir / "manifest.json", c.text);
    auto read = read_reset_manifest(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      EXPECT_EQ(read->entries.size(), c.entries);
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test. It lets a row
    // leave the rest of the sentence open, as the one with trailing text after the object does.
    EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << c.text << ": " << read.error();
  }
}

TEST(BackupCommands, MakeListAndSummariseTheConfiguredGamesBackups) {
  launcher_test::AppFixture app;
  launcher_test::SaveFixture f;
  write_text(app.settings / "launcher.json", nlohmann::json{{"game_dir", f.game.string()}}.dump());
  f.brv_ini("[backup]\ninterval_minutes=5\nkeep=20\non_exit=no\n");
  // The game folder exists but holds no save yet; that is an ordinary result, not an error.
  EXPECT_EQ(app.call("backup_now")->value, (nlohmann::ordered_json{{"result", "no_save"}}));
  f.lay_save();
  const auto made = app.call("backup_now");
  ASSERT_TRUE(made && made->resolved) << made->value;
  EXPECT_EQ(made->value["result"], "made");
  EXPECT_EQ(made->value["entry"]["kind"], "manual");
  // Nothing was written to the save since the first backup, so no second copy is made and the list
  // below still has one entry.
  EXPECT_EQ(app.call("backup_now")->value, (nlohmann::ordered_json{{"result", "unchanged"}}));
  const auto list = app.call("backup_list")->value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], made->value["entry"]);
  const auto status = app.call("backup_status")->value;
  EXPECT_EQ(status["settings"], (nlohmann::ordered_json{{"minutes", 5}, {"keep", 20}, {"on_exit", false}}));
  EXPECT_EQ(status["count"], 1);
  EXPECT_EQ(status["bytes"], made->value["entry"]["bytes"]);
  EXPECT_EQ(status["last"], made->value["entry"]);

  // An empty marker file is enough: its presence, not its content, tells that the runtime is
  // committing. The command then fails with a sentence where the earlier calls gave a result
  // object.
  write_text(f.account() / (f.user + ".commit"), "");
  const auto busy = app.call("backup_now");
  EXPECT_FALSE(busy->resolved);
  EXPECT_EQ(busy->value, "The save was being written. Nothing was copied; try again in a moment.");
}

}  // namespace
}  // namespace launcher
