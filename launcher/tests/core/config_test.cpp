// launcher.json: its file form, field-by-field fallback, and writers that
// never interleave.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/config.h"
#include "handle_fixture.h"

namespace launcher {
namespace {

using launcher_test::AppFixture;
using launcher_test::read_text;
using launcher_test::write_text;
using nlohmann::json;

// Checks the text form of launcher.json, how unreadable fields fall back, and the ways the file
// gets written. This helper supplies a Config with mostly non-default values, so that a field lost
// on the way shows up in a comparison. The command tests go through AppFixture's call, while the
// writer tests call the update and edit functions directly, some from several threads at once. The
// last test follows damaged text, which must survive both the start and a later write.
Config sample() {
  Config c;
  c.dump_dir = "/Users/me/dump";
  c.game_dir = "";
  c.gentle_build = true;
  c.window = WindowPlace{12.5, 40, 1040, 600};
  c.channel = "Testing";
  c.icloud_synced = {{"b", "2"}, {"a", "1"}};
  c.port_forward_off = true;
  return c;
}

TEST(ConfigFile, IsWrittenInFieldOrderWithTwoSpaceIndent) {
  // The map was filled with b before a but is written sorted by key. The window's numbers are
  // floating point, so 40 comes out as 40.0, and the text ends without a newline.
  EXPECT_EQ(config_file_text(sample()),
            "{\n"
            "  \"dump_dir\": \"/Users/me/dump\",\n"
            "  \"game_dir\": \"\",\n"
            "  \"minimize_on_play\": false,\n"
            "  \"gentle_build\": true,\n"
            "  \"loose_shaders\": false,\n"
            "  \"window\": {\n"
            "    \"x\": 12.5,\n"
            "    \"y\": 40.0,\n"
            "    \"width\": 1040.0,\n"
            "    \"height\": 600.0\n"
            "  },\n"
            "  \"channel\": \"Testing\",\n"
            "  \"icloud_sync\": false,\n"
            "  \"icloud_last_sync\": \"\",\n"
            "  \"icloud_synced\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"port_forward_off\": true\n"
            "}");
  const ConfigRead back = parse_launcher_config(config_file_text(sample()));
  EXPECT_EQ(back.config, sample());
  EXPECT_TRUE(back.defaulted.empty());
}

TEST(ConfigFile, ABadFieldFallsBackAloneAndTheOthersAreKept) {
  struct Case {
    const char* name;
    std::string text;
    // Names top-level fields only: a fault inside the window is listed as "window", and the whole
    // window falls back.
    std::vector<std::string> defaulted;
  };
  // A repeated key counts as unreadable, instead of the last value winning. 1e999 does not fit a
  // double, so it costs the whole window. An unknown key is skipped without being listed.
  const Case cases[] = {
      {"null boolean", R"({"dump_dir":"/d","minimize_on_play":null,"channel":"testing"})",
       {"minimize_on_play"}},
      {"window lacks height", R"({"dump_dir":"/d","window":{"x":1,"y":2,"width":900},"channel":"testing"})",
       {"window"}},
      {"wrong type", R"({"dump_dir":"/d","channel":7})", {"channel"}},
      {"repeated key", R"({"dump_dir":"/d","channel":"a","channel":"b"})", {"channel"}},
      {"repeated key inside window",
       R"({"dump_dir":"/d","window":{"x":1,"x":2,"y":2,"width":900,"height":500}})", {"window"}},
      {"number too large", R"({"dump_dir":"/d","window":{"x":1e999,"y":2,"width":900,"height":500}})",
       {"window"}},
      {"map with a number", R"({"dump_dir":"/d","icloud_synced":{"a":1}})", {"icloud_synced"}},
      {"unknown key", R"({"dump_dir":"/d","future_switch":true})", {}},
  };
  for (const Case& c : cases) {
    const ConfigRead read = parse_launcher_config(c.text);
    // Readable speaks of the file as a whole, so it stays true when single fields fall back.
    EXPECT_TRUE(read.readable) << c.name;
    EXPECT_EQ(read.config.dump_dir, "/d") << c.name;
    EXPECT_EQ(read.defaulted, c.defaulted) << c.name;
  }
  const ConfigRead kept = parse_launcher_config(cases[0].text);
  EXPECT_EQ(kept.config.channel, "testing");
  EXPECT_FALSE(kept.config.minimize_on_play);
}

TEST(ConfigFile, AnythingButAnObjectMeansAllDefaults) {
  // Text after a complete object also spoils the file, whereas the blank space around the object
  // further down does not.
  for (const char* text : {"", "[]", "null", "{\"dump_dir\":\"/d\"} trailing", "{\"dump_dir\":", "\"x\""}) {
    const ConfigRead read = parse_launcher_config(text);
    EXPECT_FALSE(read.readable) << text;
    EXPECT_EQ(read.config, Config{}) << text;
  }
  const ConfigRead spaced = parse_launcher_config(" \n{ \"window\" : { \"x\":1,\"y\":2,\"width\":3,\"height\":4 } }\n ");
  EXPECT_EQ(spaced.config.window, (WindowPlace{1, 2, 3, 4}));
}

TEST(ConfigCommands, RoundTripThroughGetAndSave) {
  AppFixture f;
  auto empty = f.call("get_config");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value.dump(), to_json(Config{}).dump());
  // Reading must not create the file; only a save does.
  EXPECT_FALSE(std::filesystem::exists(f.settings / "launcher.json"));

  auto saved = f.call("save_config", {{"config", json::parse(config_file_text(sample()))}});
  ASSERT_TRUE(saved);
  // The first check says that the call gave an answer, this one that the command succeeded.
  EXPECT_TRUE(saved->resolved);
  EXPECT_EQ(read_text(f.settings / "launcher.json"), config_file_text(sample()));
  auto back = f.call("get_config");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value.dump(), to_json(sample()).dump());

  // A save replaces the whole config and does not merge: the folder, channel and window from the
  // sample return to their defaults because they are absent here. The unknown key is dropped.
  ASSERT_TRUE(f.call("save_config", {{"config", {{"dump_dir", "/x"}, {"unknown", 1}}}}));
  Config expected;
  expected.dump_dir = "/x";
  EXPECT_EQ(read_text(f.settings / "launcher.json"), config_file_text(expected));
}

TEST(ConfigCommands, UnwritableSettingsFolderFailsSavesAndReadsDefaults) {
  AppFixture f;
  write_text(f.dir / "blocker", "a file where the folder should be");
  // A folder cannot be made below a regular file, so creating this one fails whatever the rights
  // of the user running the test.
  f.settings = f.dir / "blocker" / "settings";
  auto saved = f.call("save_config", {{"config", json::object()}});
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->resolved);
  // A failed command carries its message as the value. Only the start is compared, since the
  // system's reason follows.
  EXPECT_EQ(saved->value.get<std::string>().rfind("cannot create " + f.settings.string() + ": ", 0),
            0u)
      << saved->value.dump();
  auto read = f.call("get_config");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value.dump(), to_json(Config{}).dump());
}

TEST(ConfigWriters, UpdateKeepsStoredValuesItCouldNotReadUnlessChanged) {
  AppFixture f;
  std::filesystem::create_directories(f.settings);
  // "yes" is not a boolean, so this field reads as its default, while the stored text must outlast
  // a change to another field.
  write_text(f.settings / "launcher.json",
             R"({"dump_dir":"/d","minimize_on_play":"yes","channel":"testing","extra":1})");
  ASSERT_TRUE(update_launcher_config(*f.app, [](Config& c) {
    c.window = WindowPlace{10, 20, 1040, 600};
    return true;
  }));
  const json stored = json::parse(read_text(f.settings / "launcher.json"));
  EXPECT_EQ(stored["minimize_on_play"], "yes") << "written over with its default";
  EXPECT_EQ(stored["channel"], "testing");
  EXPECT_EQ(stored["window"]["width"], 1040.0);
  // Keeping the stored value applies to known fields only; a key that Config does not have is gone
  // after the write.
  EXPECT_FALSE(stored.contains("extra"));

  // Once the change sets the field itself, the new value takes the place of the stored "yes".
  ASSERT_TRUE(update_launcher_config(*f.app, [](Config& c) {
    c.minimize_on_play = true;
    return true;
  }));
  EXPECT_EQ(json::parse(read_text(f.settings / "launcher.json"))["minimize_on_play"], true);

  const std::string before = read_text(f.settings / "launcher.json");
  // A callback that returns false asks for no write, which still counts as success.
  ASSERT_TRUE(update_launcher_config(*f.app, [](Config&) { return false; }));
  EXPECT_EQ(read_text(f.settings / "launcher.json"), before);
}

TEST(ConfigWriters, ConcurrentChangesAreAllKept) {
  AppFixture f;
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Reading, changing and writing must happen as one step. If two threads read the same old
        // map, the later write would drop the other's entry. The keys differ by thread and round,
        // so 8 threads of 10 rounds must leave 80 entries.
        ASSERT_TRUE(update_launcher_config(*f.app, [&](Config& c) {
          c.icloud_synced["t" + std::to_string(t) + "-" + std::to_string(i)] = "ok";
          return true;
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_launcher_config(*f.app).icloud_synced.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ConfigWriters, ConcurrentSaveConfigCallsLeaveOneWholeFile) {
  AppFixture f;
  Config a = sample();
  Config b;
  // The long value makes the two texts very different in length, so a mixture of both could not
  // equal either.
  b.dump_dir = std::string(5000, 'b');
  // Plain json sorts its keys, so the saved file matches config_file_text only if the command
  // writes the fields in their own order again.
  const json ja = json::parse(config_file_text(a)), jb = json::parse(config_file_text(b));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Odd threads save a and even threads save b, so the two kinds of write overlap.
        auto answer = f.call("save_config", {{"config", t % 2 ? ja : jb}});
        ASSERT_TRUE(answer && answer->resolved);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read_text(f.settings / "launcher.json");
  EXPECT_TRUE(text == config_file_text(a) || text == config_file_text(b));
  // The single entry is launcher.json itself: no temporary file may remain after 80 saves.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.settings), {}), 1);
}

TEST(ConfigWriters, JsonEditorsShareTheLockAndKeepOtherKeys) {
  AppFixture f;
  ASSERT_TRUE(write_launcher_config(*f.app, sample()));
  // This editor works on the JSON object instead of a Config, and the keys it does not touch must
  // come through unchanged.
  ASSERT_TRUE(edit_launcher_config_json(*f.app, [](nlohmann::ordered_json& root) {
    root["icloud_last_sync"] = "2025-01-31T23:59:59Z";
    return true;
  }));
  const Config after = read_launcher_config(*f.app);
  EXPECT_EQ(after.icloud_last_sync, "2025-01-31T23:59:59Z");
  EXPECT_EQ(after.dump_dir, sample().dump_dir);
  EXPECT_EQ(after.window, sample().window);
}

// A damaged launcher.json is the user's folders and settings: it is moved
// aside at the start, and any writer that meets one keeps a copy first.
TEST(DamagedConfig, IsKeptAsideAndNeverWrittenOver) {
  AppFixture f;
  // Cut off in the middle of a string, as by an interrupted write, so the text is not valid JSON.
  const std::string damaged = "{\"dump_dir\": \"/Users/me/dump\", \"game_dir\": \"/Volu";
  write_text(f.settings / "launcher.json", damaged);
  // Lists the copies anew at each call. The order of a directory listing is unspecified, which
  // does no harm below because both copies hold the same text.
  const auto kept = [&] {
    std::vector<std::filesystem::path> copies;
    for (const auto& e : std::filesystem::directory_iterator(f.settings)) {
      if (e.path().filename().string().rfind("launcher.json.damaged-", 0) == 0) copies.push_back(e.path());
    }
    return copies;
  };

  // The file is moved, not copied, so launcher.json is gone afterwards and the next read gives
  // defaults.
  const std::optional<std::string> note = keep_damaged_launcher_config(f.settings);
  ASSERT_TRUE(note);
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(read_text(kept()[0]), damaged);
  EXPECT_FALSE(std::filesystem::exists(f.settings / "launcher.json"));
  EXPECT_EQ(*note, "Your launcher settings could not be read, so the launcher starts with its defaults. The "
                   "damaged file is kept as " + kept()[0].string() + ".");
  EXPECT_FALSE(keep_damaged_launcher_config(f.settings)) << "nothing there: nothing to say";
  ASSERT_TRUE(write_launcher_config(*f.app, sample()));
  EXPECT_FALSE(keep_damaged_launcher_config(f.settings)) << "a good file stays";

  // Damaged while the launcher runs: the window's placement is saved, the damaged text is kept.
  write_text(f.settings / "launcher.json", damaged);
  // The update finds damaged text, keeps a copy and then saves. The copy needs a name of its own,
  // or it would replace the one kept at the start and the count would stay at 1.
  ASSERT_TRUE(update_launcher_config(*f.app, [](Config& c) {
    c.window = WindowPlace{0, 0, 1040, 600};
    return true;
  }));
  ASSERT_EQ(kept().size(), 2u);
  EXPECT_EQ(read_text(kept()[0]), damaged);
  EXPECT_EQ(read_text(kept()[1]), damaged);
  EXPECT_EQ(read_launcher_config(*f.app).window, (WindowPlace{0, 0, 1040, 600}));
}

}  // namespace
}  // namespace launcher
