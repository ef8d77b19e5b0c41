// Command dispatch: the 70 names, argument decoding with the shell's texts,
// sync and spawned runs, and the answers the page receives.
#include <gtest/gtest.h>

#include "base/child.h"

#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "core/dispatch.h"
#include "core/events.h"
#include "handle_fixture.h"

namespace launcher {
namespace {

using launcher_test::AppFixture;
using launcher_test::FutureReply;
using nlohmann::json;
using nlohmann::ordered_json;

// The expected values are written out by hand, so adding a command means changing the total and
// the length counts here, and the spawned list too if it runs that way.
TEST(CommandTable, HoldsEveryNameOnceWithItsWayOfRunning) {
  const std::set<std::string_view> spawned = {
      "launcher_state", "pick_folder",   "pick_nup",      "pick_nsp",       "import_nup",
      "import_dlc",     "preflight",     "public_ip",     "backup_status",  "backup_list",
      "backup_now",     "backup_restore", "steam_status", "steam_add",      "steam_remove",
      "icloud_status",  "get_releases",  "list_builds",   "install_update", "install_version",
      "report_problem", "shader_storage", "compact_shaders", "expand_shaders", "fetch_dlss",
      // The opener's verdict takes a moment: the window is not held up for it.
      "open_setup_log", "open_backup_dir", "open_album_dir", "open_icloud_dir", "open_save_dir",
      "open_release_url", "open_game_file", "open_game_dir", "show_report"};
  std::set<std::string_view> names;
  std::map<std::size_t, int> by_length;
  for (const CommandEntry& entry : Dispatcher::commands()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " twice";
    // Checked in both directions for a name in the table: a listed one must be spawned, and an
    // unlisted one must not be.
    EXPECT_EQ(entry.runs == Runs::spawned, spawned.count(entry.name) == 1) << entry.name;
    // Compares addresses, not contents: find must hand back the entry in the table itself, so a
    // name that led to another entry or to a copy would fail here.
    EXPECT_EQ(Dispatcher::find(entry.name), &entry);
    ++by_length[entry.name.size()];
  }
  EXPECT_EQ(names.size(), 71u);
  // How many names have a given length, from 4 to 21 characters. The counts add up to the 71
  // above, so a renamed command shows up here when its length changes, even though the total stays
  // the same.
  const std::map<std::size_t, int> expected = {{4, 1},   {8, 2},  {9, 4},  {10, 8}, {11, 15},
                                               {12, 9},  {13, 9}, {14, 14}, {15, 5}, {16, 2},
                                               {19, 1},  {21, 1}};
  EXPECT_EQ(by_length, expected);
}

// The near misses cover different ways to fail: "Play" differs in case alone, "pla" is shorter
// than the shortest name (4), "not_a_command_at_all_x" has 22 characters against the longest
// name's 21, and "get_config\n" is a real name with one character too many.
TEST(CommandTable, NamesMatchExactly) {
  AppFixture f;
  for (const char* name : {"Play", "play ", "", "pla", "not_a_command_at_all_x", "get_config\n"}) {
    EXPECT_EQ(Dispatcher::find(name), nullptr) << name;
    // An unknown name gets no answer at all, which is different from a rejection. The text for the
    // page is made separately by command_not_found_text.
    EXPECT_FALSE(f.call(name).has_value()) << name;
  }
  EXPECT_EQ(command_not_found_text("Play"), "Command Play not found");
}

// One row of the decoding table: the arguments as the page would send them, and the exact
// rejection text expected back.
struct DecodeCase {
  const char* name;
  const char* command;
  json args;
  std::string error;  // empty: decoding passes (the command then answers)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// DecodeCase. A failing row is then printed by its name.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class ArgumentDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ArgumentDecoding, AnswersTheShellsRejectionTexts) {
  const DecodeCase& c = GetParam();
  AppFixture f;
  auto answer = f.call(c.command, c.args);
  ASSERT_TRUE(answer.has_value());
  if (c.error.empty()) {
    // A command whose arguments decode may still reject for a reason of its own, so a rejection
    // counts as decoded unless it starts with "invalid args". The resolved check has to come
    // first: a resolved value need not be a string, and get would throw on it.
    const bool decoded = answer->resolved || answer->value.get<std::string>().rfind("invalid args", 0) != 0;
    EXPECT_TRUE(decoded) << answer->value.dump();
  } else {
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value, c.error);
  }
}

// The texts are compared whole, so their wording is part of the contract. Arguments are checked in
// a fixed order and the first failure is reported: with tag missing and accepted wrong, tag is
// named; once tag and channel pass, accepted is. A fault inside a list or object is reported under
// the top-level key, such as `edits`. Ports must fit 16 bits, 0 to 65535, so 70000 and -1 are both
// refused as values, not as types.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecoding,
    ::testing::Values(
        DecodeCase{"missing text", "validate_dump", json::object(),
                   "invalid args `path` for command `validate_dump`: command validate_dump missing "
                   "required key path"},
        DecodeCase{"number for text", "validate_dump", {{"path", 5}},
                   "invalid args `path` for command `validate_dump`: invalid type: integer `5`, "
                   "expected a string"},
        DecodeCase{"null for required", "room_code_check", {{"code", nullptr}},
                   "invalid args `code` for command `room_code_check`: invalid type: null, "
                   "expected a string"},
        DecodeCase{"extra key ignored", "validate_dump", {{"path", "/x"}, {"Path", 1}}, ""},
        DecodeCase{"optional missing", "start_setup", json::object(), ""},
        DecodeCase{"optional null", "pick_nup", {{"start", nullptr}}, ""},
        DecodeCase{"optional wrong type", "start_setup", {{"gentle", "yes"}},
                   "invalid args `gentle` for command `start_setup`: invalid type: string "
                   "\"yes\", expected a boolean"},
        DecodeCase{"first failing key in order", "install_version", {{"accepted", 1}},
                   "invalid args `tag` for command `install_version`: command install_version "
                   "missing required key tag"},
        DecodeCase{"later key", "install_version", {{"tag", "v1"}, {"channel", "stable"}, {"accepted", 1}},
                   "invalid args `accepted` for command `install_version`: invalid type: integer "
                   "`1`, expected a boolean"},
        DecodeCase{"port out of range", "relay_start", {{"port", 70000}},
                   "invalid args `port` for command `relay_start`: invalid value: integer `70000`, "
                   "expected u16"},
        DecodeCase{"negative port", "relay_start", {{"port", -1}},
                   "invalid args `port` for command `relay_start`: invalid value: integer `-1`, "
                   "expected u16"},
        DecodeCase{"list of numbers", "repair_plan", {{"actions", {1}}},
                   "invalid args `actions` for command `repair_plan`: invalid type: integer `1`, "
                   "expected a string"},
        DecodeCase{"list not a list", "repair_apply", {{"actions", "all"}},
                   "invalid args `actions` for command `repair_apply`: invalid type: string "
                   "\"all\", expected a sequence"},
        DecodeCase{"edit without value", "write_settings",
                   {{"edits", {{{"file", "brv"}, {"section", "s"}, {"key", "k"}}}}},
                   "invalid args `edits` for command `write_settings`: missing field `value`"},
        DecodeCase{"config not an object", "save_config", {{"config", "x"}},
                   "invalid args `config` for command `save_config`: invalid type: string \"x\", "
                   "expected struct Config"},
        DecodeCase{"config field null", "save_config", {{"config", {{"minimize_on_play", nullptr}}}},
                   "invalid args `config` for command `save_config`: invalid type: null, expected "
                   "a boolean"},
        DecodeCase{"window without height", "save_config",
                   {{"config", {{"window", {{"x", 1}, {"y", 2}, {"width", 3}}}}}},
                   "invalid args `config` for command `save_config`: missing field `height`"},
        DecodeCase{"spawned missing key", "steam_add", json::object(),
                   "invalid args `target` for command `steam_add`: command steam_add missing "
                   "required key target"}),
    [](const auto& info) {
      // GoogleTest takes letters, digits and underscores in these names, so "number for text"
      // becomes "number_for_text". Two rows must not end up with the same name after this.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Goes by the table itself, so a command added there is called here without further work unless it
// is skipped below.
TEST(Invocation, EveryCommandAnswersOnceWithValidArguments) {
  AppFixture f;
  // The commands' bodies write in the game folder: keep it in the test's own folder.
  Config config;
  config.game_dir = (f.dir.path() / "game").string();
  ASSERT_TRUE(write_launcher_config(*f.app, config));
  // One acceptable value per argument type. The lookup below uses at, which throws for a type that
  // has no value here, so a new ArgType needs its own row.
  const std::map<ArgType, json> valid = {
      {ArgType::text, "x"},     {ArgType::flag, true},
      {ArgType::port, 7000},    {ArgType::texts, json::array({"a"})},
      {ArgType::config, json::object()},
      {ArgType::edits, json::array()}};
  // Nothing is handed to the system's file browser or web browser.
  launcher::set_system_opener([](std::string_view) { return launcher::Status(); });
  for (const CommandEntry& entry : Dispatcher::commands()) {
    if (entry.name == "save_config") continue;  // writes the real settings; covered below
    // These reach a router or the internet; launcher_relay_test covers them on loopback.
    if (entry.name == "relay_start" || entry.name == "public_ip") continue;
    // These reach the releases API; launcher_update_test covers them on loopback.
    if (entry.name == "get_releases" || entry.name == "list_builds" || entry.name == "install_update" ||
        entry.name == "install_version") {
      continue;
    }
    json args = json::object();
    // Optional arguments are filled in as well, since the loop makes no difference between them
    // and the required ones.
    for (const ArgEntry& arg : entry.args) args[std::string(arg.key)] = valid.at(arg.type);
    auto reply = f.start(std::string(entry.name), args);
    ASSERT_NE(reply, nullptr) << entry.name;
    auto answer = reply->wait();
    ASSERT_TRUE(answer.has_value()) << entry.name << " never answered";
    // Rejections are fine here, because "x" is no real path or code for most bodies. What must not
    // happen is that decoding refuses a valid value.
    if (!answer->resolved) {
      // rfind with position 0 is a prefix test: it gives 0 when the text starts with "invalid
      // args" and npos otherwise.
      EXPECT_EQ(answer->value.get<std::string>().rfind("invalid args", 0), std::string::npos)
          << entry.name << ": " << answer->value.dump();
    }
    // Waiting returns after the first answer, so a body that replied twice would go unnoticed
    // without this count.
    EXPECT_EQ(reply->answers(), 1) << entry.name;
  }
  // The opener belongs to the process and not to the fixture, so the stub would otherwise stay in
  // place for the tests that follow.
  launcher::set_system_opener(nullptr);
}

TEST(Invocation, LaterBodiesAnswerNotAvailableYet) {
  // Every command has its body in the launcher now; a dispatcher that was
  // given none still answers for each.
  AppFixture f;
  // Bodies belong to a dispatcher object while the names come from the shared table. This one
  // therefore knows dlss_status, so invoke returns true, but has nothing to run for it.
  Dispatcher bare;
  auto reply = std::make_shared<FutureReply>();
  ASSERT_TRUE(bare.invoke(*f.app, Call{"dlss_status", nlohmann::json::object(), reply}));
  auto answer = reply->wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->value, "The command dlss_status is not available in this build yet.");
}

TEST(Invocation, BytesPayloadIsRejectedForCommandsWithArguments) {
  AppFixture f;
  // One sync and one spawned command: decoding gives the same text whichever way the command runs.
  for (const char* name : {"validate_dump", "import_nup"}) {
    auto reply = std::make_shared<FutureReply>();
    ASSERT_TRUE(invoke_dispatcher(*f.app, Call{name, BytesPayload{"raw"}, reply}));
    auto answer = reply->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, "invalid args `path` for command `" + std::string(name) +
                                 "`: command " + name +
                                 " expected a value for key path but the IPC call used a bytes "
                                 "payload");
  }
  // get_config takes no arguments, so there is no key to look up and the raw bytes do no harm.
  auto reply = std::make_shared<FutureReply>();
  ASSERT_TRUE(invoke_dispatcher(*f.app, Call{"get_config", BytesPayload{"raw"}, reply}));
  auto answer = reply->wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->resolved) << "a command without arguments never reads the payload";
}

TEST(Invocation, SyncBodyRunsInsideTheCall) {
  AppFixture f;
  const auto caller = std::this_thread::get_id();
  // A plain variable is enough, because the body is expected to run on this same thread before
  // invoke_dispatcher returns.
  std::thread::id ran_on;
  f.app->dispatcher().set_body("game_status", [&](CommandContext&) -> CommandResult {
    ran_on = std::this_thread::get_id();
    return ordered_json("ok");
  });
  auto reply = std::make_shared<FutureReply>();
  ASSERT_TRUE(invoke_dispatcher(*f.app, Call{"game_status", json::object(), reply}));
  // A wait of zero does not give a late answer time to arrive, so it passes only if the reply was
  // filled in during the call.
  auto answer = reply->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(answer) << "answered before the dispatcher returned";
  EXPECT_EQ(answer->value, "ok");
  EXPECT_EQ(ran_on, caller);
}

TEST(Invocation, SpawnedProgressArrivesInOrderAndThrottled) {
  AppFixture f;
  constexpr std::uint64_t kTotal = 1'000'000;
  f.app->dispatcher().set_body("import_nup", [](CommandContext& ctx) -> CommandResult {
    // The lambda may capture by reference because blocking hands back its result before the body
    // goes on, so ctx is still alive while the job runs.
    auto done = ctx.blocking([&] {
      ProgressThrottle throttle;
      const auto report = [&](std::uint64_t d, std::string file) {
        if (throttle.admit(d, kTotal)) emit_event(ctx.app, kNupProgressEvent, to_json(NupProgress{d, kTotal, file}));
      };
      // Steps of 997 give 1,004 reports, from 0 to 999,991, so the loop stops short of the total
      // and the end has to be reported separately.
      for (std::uint64_t d = 0; d < kTotal; d += 997) report(d, "entry.bin");
      // Reaching the total gets past the throttle however little was added since the last event;
      // here that is at most 9 bytes beyond the last report. The page would otherwise be left just
      // short of the end.
      report(kTotal, "");
      return ctx.args.text("path");
    });
    // A failed job comes back as an error value, and the body has to turn it into a rejection
    // itself.
    if (!done) return fail(done.error());
    return ordered_json(*done);
  });
  auto reply = f.start("import_nup", {{"path", "/games/brv/nup_dump"}});
  ASSERT_NE(reply, nullptr);
  auto answer = reply->wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->value, "/games/brv/nup_dump");

  const auto events = f.sink->payloads(kNupProgressEvent);
  // A hundredth of the total is 10,000, and 997 first passes that after 11 steps, at 10,967.
  // Counted from one event to the next, that makes 91 events plus the final one, so the range
  // leaves some room around a hundred. This is an ASSERT because back() below needs a list that is
  // not empty.
  ASSERT_GE(events.size(), 90u);
  EXPECT_LE(events.size(), 102u);
  std::uint64_t last = 0;
  for (const auto& e : events) {
    const std::uint64_t done = e["done"].get<std::uint64_t>();
    EXPECT_GE(done, last);
    EXPECT_EQ(e["total"], kTotal);
    last = done;
  }
  EXPECT_EQ(events.back(), (ordered_json{{"done", kTotal}, {"total", kTotal}, {"file", ""}}));
}

// Needs two spawned commands in flight at once. If they shared a single worker, backup_status
// would queue behind the waiting backup_list and its answer would not come.
TEST(Invocation, SpawnedCommandsRunOffTheCallersThreadAndMayAnswerOutOfOrder) {
  AppFixture f;
  std::latch second_ran(1);
  const auto caller = std::this_thread::get_id();
  // Atomic because the worker thread may write it while this thread owns the test.
  std::atomic<bool> off_caller{true};
  f.app->dispatcher().set_body("backup_list", [&](CommandContext&) -> CommandResult {
    if (std::this_thread::get_id() == caller) off_caller = false;
    second_ran.wait();  // the first call waits until the second has answered
    return ordered_json("first");
  });
  f.app->dispatcher().set_body("backup_status", [&](CommandContext&) -> CommandResult {
    return ordered_json("second");
  });
  auto first = f.start("backup_list");
  auto second = f.start("backup_status");
  auto second_answer = second->wait();
  ASSERT_TRUE(second_answer);
  // Polls without waiting: the first body is still held at the latch, so an answer here would mean
  // that it had not waited.
  EXPECT_FALSE(first->wait(std::chrono::milliseconds(0)).has_value());
  // Releases the first body. It has to come after the second answer is in, or the order would
  // prove nothing.
  second_ran.count_down();
  auto first_answer = first->wait();
  ASSERT_TRUE(first_answer);
  EXPECT_EQ(first_answer->value, "first");
  EXPECT_EQ(second_answer->value, "second");
  EXPECT_TRUE(off_caller);
}

// An exception takes two routes to the same text: in a spawned body, blocking turns it into an
// error that the body passes on; in a sync body, it leaves the body and is caught around the call.
TEST(Invocation, FailedBlockingJobRejectsTheCallAndTheLauncherGoesOn) {
  AppFixture f;
  f.app->dispatcher().set_body("report_problem", [](CommandContext& ctx) -> CommandResult {
    // The return type is spelled out because a lambda that just throws would be deduced as void,
    // and *r below needs a value.
    auto r = ctx.blocking([]() -> int { throw std::runtime_error("zip writer broke"); });
    if (!r) return fail(r.error());
    return ordered_json(*r);
  });
  f.app->dispatcher().set_body("dlss_status", [](CommandContext&) -> CommandResult {
    throw std::logic_error("sync body broke");
  });
  auto spawned = f.call("report_problem");
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->value, "task report_problem panicked: zip writer broke");
  auto sync = f.call("dlss_status");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->value, "task dlss_status panicked: sync body broke");
  // A normal command still resolves after both failures, so neither took the dispatcher down.
  auto after = f.call("get_config");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->resolved);
}

TEST(TestReport, WritesBesideTheEvalFileOnlyInATestRun) {
  AppFixture f;
  {
    launcher_test::ScopedEnv unset("BRV_LAUNCHER_EVAL_FILE", nullptr);
    auto answer = f.call("test_report", {{"text", "x"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, "not a test run");
  }
  const auto eval = f.dir / "eval.js";
  // The old text has 31 characters and the new one 11. Writing over it without truncating would
  // leave 20 old characters at the end, which the comparison below would catch.
  launcher_test::write_text(f.dir / "eval.js.out", "an older and much longer report");
  launcher_test::ScopedEnv set("BRV_LAUNCHER_EVAL_FILE", eval.c_str());
  auto answer = f.call("test_report", {{"text", "{\"ok\":true}"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->resolved);
  // Success carries no value: the page gets null.
  EXPECT_EQ(answer->value, nullptr);
  EXPECT_EQ(launcher_test::read_text(f.dir / "eval.js.out"), "{\"ok\":true}");
  // The folder "no" does not exist, so the report file cannot be created and the system's own
  // error text must reach the page. Just the end of the message is compared.
  launcher_test::ScopedEnv missing("BRV_LAUNCHER_EVAL_FILE", (f.dir / "no" / "eval.js").c_str());
  auto failed = f.call("test_report", {{"text", "x"}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->resolved);
  EXPECT_TRUE(failed->value.get<std::string>().ends_with(": No such file or directory")) << failed->value;
}

}  // namespace
}  // namespace launcher
