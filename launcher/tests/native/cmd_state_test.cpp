// The commands of launcher state, setup status, game files and play, through
// the dispatcher with a private tools folder, fake dialogs and a recorded
// play flow.
#include <gtest/gtest.h>

#include <mutex>

#include "base/child.h"
#include "base/game_settings.h"
#include "base/ini.h"
#include "base/runtime_files.h"
#include "fixtures/native/native_fixture.h"
#include "native/cmd_state.h"
#include "program/entry.h"
#include "setup/dumpcheck.h"
#include "setup/stages.h"

namespace launcher {
namespace {

using native_test::read_text;
using native_test::write_text;
using nlohmann::json;
using nlohmann::ordered_json;

// A dump candidate folder: the five code files and a RomFS with game data.
void make_candidate(const fs::path& folder) {
  for (const char* name : {"main", "sdk", "subsdk0", "rtld", "main.npdm"}) {
    write_text(folder / "exefs" / name, "code");
  }
  // The folder name comes from game_data_probe(), the same source the launcher code offers, so the
  // candidate follows a change of that name.
  write_text(folder / "romfs" / std::string(game_data_probe()) / "table.bin", "data");
}

// One start of the play flow as the fake saw it, copied so that a test can look at it after the
// command has ended.
struct PlayCall {
  fs::path game_dir;
  bool minimize = false;
  std::string brv_ini;  // as the play flow found it
};

// Stands in for the system dialogs: it stores each request and returns the preset answer, where an
// empty answer acts as a cancelled dialog. The bool kept with a request is true for a folder
// dialog and false for a file dialog.
class FakePickers final : public FilePickers {
 public:
  std::optional<std::string> pick_folder(const PickRequest& request) override { return record(true, request); }
  std::optional<std::string> pick_file(const PickRequest& request) override { return record(false, request); }

  std::optional<std::string> answer;
  std::vector<std::pair<bool, PickRequest>> requests;

 private:
  std::optional<std::string> record(bool folder, const PickRequest& request) {
    requests.emplace_back(folder, request);
    return answer;
  }
};

// Gives each test an app whose state commands use a private tools folder and a play flow that only
// records. The members are built in order, so f comes before tools, which lies inside its
// temporary folder.
class StateCommands : public ::testing::Test {
 protected:
  StateCommands() {
    fs::create_directories(tools);
    StateCommandsHost host;
    // The lambdas hold this and read the members when a command runs, so a test can change tools
    // or fake_play_refuses after construction.
    host.tools_root = [this] { return tools; };
    host.start_play = [this](AppHandle& app, const fs::path& game_dir, bool minimize) -> Status {
      // Switches to the launcher's own fallback, so its refusals can be tested through the play
      // command.
      if (fake_play_refuses) return start_play_unavailable(app, game_dir, minimize);
      // Reads brv.ini at the moment of the start, which proves that play wrote the file before it
      // handed over.
      plays.push_back({game_dir, minimize, read_text(game_dir / "brv.ini")});
      return {};
    };
    install_state_commands(f.app->dispatcher(), host);
  }
  // The pickers are set through a free function and not on the app, so they are cleared here to
  // keep one test's fake out of the next.
  ~StateCommands() override { set_file_pickers(nullptr); }

  // Replaces the whole launcher.json, so fields from an earlier call are gone. An empty argument
  // arrives as JSON null, which the assignment of game_dir turns into an object.
  void set_config(json fields) {
    fields["game_dir"] = f.game.string();
    write_text(f.settings / "launcher.json", fields.dump());
  }

  // Everything the readiness check asks of a game folder that has been set up.
  void make_ready_game_folder() {
    write_text(f.game / "brv", "game");
    write_text(f.game / std::string(runtime_library_name()), "runtime");
    ShaderMarker marker;
    marker.complete = true;
    marker.translator = kTranslatorRevision;
    fs::create_directories(f.game / "shader_cache");
    // A failed ASSERT leaves only this helper and not the calling test, and it needs a function
    // that returns void.
    ASSERT_TRUE(write_shader_marker(f.game, marker));
    // The marker alone is not the whole set: the translation results file is laid down too, and it
    // may be empty.
    write_text(f.game / "shader_cache" / "spirv" / "results.tsv", "");
  }

  native_test::NativeApp f;
  fs::path tools = f.dir / "tools";
  std::vector<PlayCall> plays;
  bool fake_play_refuses = false;
};

TEST_F(StateCommands, LauncherStateReportsReadinessFolderFactsAndTheUpdateFlagOnce) {
  // Both one-time values are set before the first launcher_state call, because that call is the
  // one expected to report them.
  updated_flag = true;
  set_settings_note("Your launcher settings could not be read.");
  auto first = f.ok("launcher_state");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"readiness", "game_dir", "default_game_dir", "exe_exists",
                                            "builds_exe", "dump", "version", "updated", "settings_note",
                                            "report_place"}));
  EXPECT_EQ(first["report_place"], nullptr) << "no place without the report's hook";
  EXPECT_EQ(first["settings_note"], "Your launcher settings could not be read.");
  EXPECT_EQ(f.ok("launcher_state")["settings_note"], nullptr) << "said once";
  // No configuration has been written yet, so there is no dump folder to judge and the answer asks
  // for game files.
  EXPECT_EQ(first["readiness"], ordered_json({{"kind", "no_files"}, {"detail", "Choose your game files first."}}));
  EXPECT_EQ(first["game_dir"], f.game.string());
  EXPECT_EQ(first["dump"], nullptr);
  EXPECT_EQ(first["version"], "1.0.0");
  EXPECT_TRUE(first["updated"].get<bool>());
  EXPECT_FALSE(f.ok("launcher_state")["updated"].get<bool>());

  // From here the three things readiness needs are put in place: a dump, a set-up game folder and
  // a configuration that points to the dump.
  make_candidate(f.dir / "dump");
  make_ready_game_folder();
  set_config({{"dump_dir", (f.dir / "dump").string()}});
  const auto ready = f.ok("launcher_state");
  EXPECT_EQ(ready["readiness"]["kind"], "ready");
  EXPECT_TRUE(ready["exe_exists"].get<bool>());
  EXPECT_FALSE(ready["builds_exe"].get<bool>());
  // A plain folder dump is reported with an empty version string, not with null; null is the
  // answer when there is no dump at all.
  EXPECT_EQ(ready["dump"], ordered_json({{"path", (f.dir / "dump").string()}, {"kind", "folder"}, {"version", ""}}));

  // get_overview must agree with launcher_state, so its two paths are compared with the earlier
  // answer and not with fixed text.
  const auto overview = f.ok("get_overview");
  EXPECT_EQ(overview, ordered_json({{"game_dir", ready["game_dir"]},
                                    {"default_game_dir", ready["default_game_dir"]},
                                    {"exe_exists", true},
                                    {"builds_exe", false}}));
}

TEST_F(StateCommands, SetupStatusCombinesProgressBuildAndShaderFacts) {
  auto status = f.ok("setup_status");
  EXPECT_EQ(status, ordered_json::parse(R"({"progress":{"state":"idle","phase":"","done":0,"total":0,
      "message":""},"complete":false,"started":false,"rebuild":false})"));

  // Without a build script the game folder's own brv counts as current.
  make_ready_game_folder();
  // Progress still says running while complete is true below: complete follows from the files in
  // the game folder, not from the progress state.
  f.app->setup()->progress.set({"running", "translate", 3, 9, "Translating shaders: 3 of 9"});
  status = f.ok("setup_status");
  EXPECT_EQ(status["progress"], ordered_json::parse(R"({"state":"running","phase":"translate","done":3,
      "total":9,"message":"Translating shaders: 3 of 9"})"));
  EXPECT_TRUE(status["complete"].get<bool>());

  // A build script and no build yet: not complete, nothing to rebuild.
  write_text(tools / "build" / "brv_build.py", "");
  fs::remove(f.game / "brv");
  status = f.ok("setup_status");
  EXPECT_FALSE(status["complete"].get<bool>());
  EXPECT_FALSE(status["rebuild"].get<bool>());

  // A build the tools cannot confirm is out of date.
  write_text(f.game / "brv", "game");
  // An empty JSON object records no usable build facts, so the existing brv counts as a build to
  // redo: complete is false and rebuild is true.
  write_text(f.game / "build" / "done.json", "{}");
  status = f.ok("setup_status");
  EXPECT_FALSE(status["complete"].get<bool>());
  EXPECT_TRUE(status["rebuild"].get<bool>());
  EXPECT_FALSE(status["started"].get<bool>());
  // A done.json alone left started false; it is state.json that turns it true.
  write_text(f.game / "build" / "state.json", "{}");
  EXPECT_TRUE(f.ok("setup_status")["started"].get<bool>());
}

TEST_F(StateCommands, OpenSetupLogOpensAnExistingLogOnly) {
  std::vector<std::string> opened;
  // The opener records the target and reports success, so no real program is opened. It refers to
  // the local list and must be replaced before that list goes away.
  set_system_opener([&](std::string_view target) -> Status {
    opened.emplace_back(target);
    return {};
  });
  EXPECT_EQ(f.refused("open_setup_log"), "There is no setup log yet: it is written when Set up starts.");
  fs::create_directories(f.game / "setup.log");  // a folder is no log
  EXPECT_EQ(f.refused("open_setup_log"), "There is no setup log yet: it is written when Set up starts.");
  fs::remove(f.game / "setup.log");
  write_text(f.game / "setup.log", "line\n");
  EXPECT_EQ(f.ok("open_setup_log"), nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{(f.game / "setup.log").string()});
  // A failing opener shows that its error text reaches the page unchanged.
  set_system_opener([](std::string_view t) -> Status { return fail("Could not open " + std::string(t) + ": no"); });
  EXPECT_EQ(f.refused("open_setup_log"), "Could not open " + (f.game / "setup.log").string() + ": no");
  // Puts the opener back, since it is set outside the app and would otherwise stay for later
  // tests.
  set_system_opener(nullptr);
}

TEST_F(StateCommands, PickersAskTheDialogsAndAnswerThePathOrNull) {
  EXPECT_EQ(f.ok("pick_folder", {{"title", "Game folder"}}), nullptr);  // no dialogs here

  auto pickers = std::make_shared<FakePickers>();
  set_file_pickers(pickers);
  write_text(f.dir / "a-file", "x");
  // The backslash checks that a chosen path is answered with forward slashes: /chosen\place
  // becomes /chosen/place.
  pickers->answer = "/chosen\\place";
  EXPECT_EQ(f.ok("pick_folder", {{"title", "Game folder"}, {"start", f.dir.path().string()}}), "/chosen/place");
  EXPECT_EQ(f.ok("pick_folder", {{"title", "T"}, {"start", (f.dir / "a-file").string()}}), "/chosen/place");
  EXPECT_EQ(f.ok("pick_folder", {{"title", "T"}, {"start", (f.dir / "missing").string()}}), "/chosen/place");
  pickers->answer.reset();
  EXPECT_EQ(f.ok("pick_nup", {{"start", f.dir.path().string()}}), nullptr);
  EXPECT_EQ(f.ok("pick_nsp"), nullptr);
  // The title is required for pick_folder, while pick_nup and pick_nsp bring their own titles and
  // can be called without arguments.
  EXPECT_EQ(f.refused("pick_folder"), "invalid args `title` for command `pick_folder`: command pick_folder "
                                      "missing required key title");

  // Five requests come from three folder picks, one nup and one nsp. The first pick ran before the
  // fake was set, and the refused one never reached a dialog.
  ASSERT_EQ(pickers->requests.size(), 5u);
  const auto& [folder, first] = pickers->requests[0];
  EXPECT_TRUE(folder);
  EXPECT_EQ(first.title, "Game folder");
  EXPECT_EQ(first.start, f.dir.path().string());
  EXPECT_TRUE(first.filters.empty());
  EXPECT_EQ(pickers->requests[1].second.start, std::nullopt);  // a file is no start folder
  // A start folder that does not exist is dropped too, and the dialog still opens without one.
  EXPECT_EQ(pickers->requests[2].second.start, std::nullopt);
  const PickRequest& nup = pickers->requests[3].second;
  EXPECT_FALSE(pickers->requests[3].first);
  EXPECT_EQ(nup.title, "Choose your Brenvia .nup package");
  EXPECT_EQ(nup.start, f.dir.path().string());
  EXPECT_EQ(nup.filters, (decltype(nup.filters){{"NUP package", {"*.nup"}}}));
  const PickRequest& nsp = pickers->requests[4].second;
  EXPECT_EQ(nsp.title, "Choose your Brenvia DLC .nsp");
  EXPECT_EQ(nsp.start, std::nullopt);
  EXPECT_EQ(nsp.filters, (decltype(nsp.filters){{"NSP package", {"*.nsp"}}}));
}

TEST_F(StateCommands, PlayWritesGamePathsAndTheActiveProfileThenStartsThePlayFlow) {
  make_candidate(f.dir / "dump");
  make_ready_game_folder();
  set_config({{"dump_dir", (f.dir / "dump").string()}, {"minimize_on_play", true}});
  // The active profile is p1 and not the first in the list, so a mix-up with the default profile
  // would show in the uid and nickname below.
  write_text(f.game / "profiles.json", R"({"active":"p1","profiles":[
    {"id":"default","name":"Ash","uid":"","nickname":"Ash","net_uid":""},
    {"id":"p1","name":"Bob","uid":"0123456789abcdef0011223344556677","nickname":"Bobby","net_uid":"ff"}]})");

  EXPECT_EQ(f.ok("play"), nullptr);
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].game_dir, f.game);
  EXPECT_TRUE(plays[0].minimize);
  // Parses the text caught at the start of the play flow, not the file as it is now.
  const IniDoc doc = ini_parse(plays[0].brv_ini);
  // This dump lies outside the game folder, so its paths are written in full.
  EXPECT_EQ(ini_get(doc, "fs", "exefs"), (f.dir / "dump" / "exefs").string());
  EXPECT_EQ(ini_get(doc, "fs", "romfs"), (f.dir / "dump" / "romfs").string());
  EXPECT_EQ(ini_get(doc, "account", "uid"), "0123456789abcdef0011223344556677");
  EXPECT_EQ(ini_get(doc, "account", "nickname"), "Bobby");
  EXPECT_EQ(ini_get(doc, "net", "uid"), "ff");
}

TEST_F(StateCommands, PlayRefusesBeforeWritingAnything) {
  make_ready_game_folder();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // The last three cases have no dump configured either, yet they name the running work: those
  // checks come before the one for game files.
  const Case cases[] = {
      {"no game files", [] {}, "Choose your game files first."},
      {"unusable game files", [&] { set_config({{"dump_dir", (f.dir / "nothing").string()}}); },
       "The game files at " + (f.dir / "nothing").string() +
           " are not usable: That folder does not exist or cannot be read."},
      {"update installing", [&] { f.app->update()->installing = true; },
       "An update is being installed. Wait for it to finish."},
      {"shader files busy", [&] { f.app->storage()->busy = true; },
       "The shader files are being repacked. Wait for it to finish, or stop it in Settings."},
      {"setup running", [&] { f.set_setup_running(); }, "Setup is running. Pause it first, then play."},
  };
  for (const Case& c : cases) {
    // Resets the configuration first, so the dump_dir of the second case does not carry over into
    // the later ones.
    set_config({});
    make_candidate(f.dir / "dump");
    c.arrange();
    EXPECT_EQ(f.refused("play"), c.error) << c.name;
    // A refused play must leave no brv.ini behind, and since no case creates one, its mere
    // existence would be a failure.
    EXPECT_FALSE(fs::exists(f.game / "brv.ini")) << c.name;
    // The busy flags live in the shared app, so each is lowered again or it would decide the next
    // case's answer.
    f.app->update()->installing = false;
    f.app->storage()->busy = false;
    f.app->setup()->progress.set({});
  }
  EXPECT_TRUE(plays.empty());
}

TEST_F(StateCommands, WithoutAPlayFlowPlayEndsWithAClearAnswer) {
  fake_play_refuses = true;
  make_candidate(f.dir / "dump");
  make_ready_game_folder();
  set_config({{"dump_dir", (f.dir / "dump").string()}});
  // The game folder does hold a brv here, so neither a missing file nor a running game explains
  // the refusal and the general answer is given.
  EXPECT_EQ(f.refused("play"), "The command play is not available in this build yet.");
  f.set_game_running();
  EXPECT_EQ(f.refused("play"), "The game is already running.");
  // The folder has no brv, but the running game is named first, which pins the order of the two
  // checks.
  EXPECT_EQ(start_play_unavailable(*f.app, f.dir / "elsewhere", false).error(),
            "The game is already running.");
  // A default status counts as no running game, so the same call now gets as far as the missing
  // brv.
  f.app->play().status.set({});
  EXPECT_EQ(start_play_unavailable(*f.app, f.dir / "elsewhere", false).error(),
            "brv was not found in " + (f.dir / "elsewhere").string() +
                ". Put the launcher next to brv or set the game folder in Settings.");
}

TEST_F(StateCommands, GameStatusIsIdleBeforeAnyPlay) {
  EXPECT_EQ(f.ok("game_status"),
            ordered_json::parse(R"({"state":"idle","code":null,"crashed":false,"files":[],"message":""})"));
  // Code is a number only after an exit and null before it; the command passes the stored status
  // through as it is.
  f.app->play().status.set({"exited", 3, true, {{"brv.log", true}}, "brv exited with code 3 (0x00000003)."});
  EXPECT_EQ(f.ok("game_status"),
            ordered_json::parse(R"({"state":"exited","code":3,"crashed":true,
              "files":[{"name":"brv.log","fresh":true}],"message":"brv exited with code 3 (0x00000003)."})"));
}

TEST_F(StateCommands, GamePathsFollowANewerUpdateOfTheSameGameFiles) {
  const fs::path dump = f.dir / "dump";
  // The configured dump is the parent folder of a base and its updates, so the launcher has to
  // choose a candidate itself.
  make_candidate(dump / "updates" / "9");
  make_candidate(dump / "base");
  make_ready_game_folder();
  set_config({{"dump_dir", dump.string()}});
  f.ok("play");
  EXPECT_EQ(ini_get(ini_parse(plays.back().brv_ini), "fs", "exefs"), (dump / "updates/9/exefs").string());

  // A newer update joins the same dump: the runtime must read the files built from.
  make_candidate(dump / "updates" / "10");
  f.ok("play");
  // Update 10 must win over 9. Compared as text, \"10\" would sort before \"9\" and the old files
  // would stay in use.
  IniDoc doc = ini_parse(plays.back().brv_ini);
  EXPECT_EQ(ini_get(doc, "fs", "exefs"), (dump / "updates/10/exefs").string());
  EXPECT_EQ(ini_get(doc, "fs", "romfs"), (dump / "updates/10/romfs").string());
}

TEST(GamePaths, ACandidateChangeRewritesAllThreePathsButHandPickedFoldersStay) {
  launcher_test::TempDir dir;
  const fs::path game = dir / "game";
  // The dump lies inside the game folder, which is why the expected paths below are relative, such
  // as nup_dump/updates/9/exefs.
  const fs::path dump = game / "nup_dump";
  for (const char* c : {"base", "updates/9", "updates/10"}) {
    fs::create_directories(dump / c / "exefs");
    fs::create_directories(dump / c / "romfs");
  }
  fs::create_directories(dir / "mine" / "romfs");

  // The launcher's own earlier choice: the base alone.
  ASSERT_TRUE(write_game_paths(game, dump / "base/exefs", dump / "base/romfs", "", ""));
  // Now update 9 over the base.
  ASSERT_TRUE(write_game_paths(game, dump / "updates/9/exefs", dump / "updates/9/romfs", dump / "base/romfs", ""));
  IniDoc doc = *read_ini_file(game / "brv.ini");
  EXPECT_EQ(ini_get(doc, "fs", "exefs"), "nup_dump/updates/9/exefs");
  EXPECT_EQ(ini_get(doc, "fs", "romfs"), "nup_dump/updates/9/romfs");
  // The base path is a key of its own, written when the update needs the RomFS of the base beneath
  // its own.
  EXPECT_EQ(ini_get(doc, "fs", "romfs_base"), "nup_dump/base/romfs");
  // Update 10 that needs no base: the base path goes too.
  ASSERT_TRUE(write_game_paths(game, dump / "updates/10/exefs", dump / "updates/10/romfs", "", ""));
  doc = *read_ini_file(game / "brv.ini");
  EXPECT_EQ(ini_get(doc, "fs", "exefs"), "nup_dump/updates/10/exefs");
  // The key remains with an empty value: ini_get gives an optional, and a missing key would not
  // compare equal to an empty string.
  EXPECT_EQ(ini_get(doc, "fs", "romfs_base"), "");

  // A RomFS the user picked by hand outside the game files is left alone.
  ini_set(doc, "fs", "romfs", (dir / "mine" / "romfs").string());
  write_text(game / "brv.ini", ini_to_string(doc));
  const std::string before = read_text(game / "brv.ini");
  ASSERT_TRUE(write_game_paths(game, dump / "updates/10/exefs", dump / "updates/10/romfs", "", ""));
  // The whole text is compared, so the call may neither replace the path nor rewrite any other
  // line.
  EXPECT_EQ(read_text(game / "brv.ini"), before);
}

}  // namespace
}  // namespace launcher
