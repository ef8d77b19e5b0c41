// The real launcher under Xvfb, driven through its test hook: the page asks
// for a problem report; the zip lands on the fixture home's Desktop and the
// system opener (a recording stand-in on PATH) is handed the folder and the
// issue link. HTTPS goes to a closed loopback proxy, so nothing leaves the
// machine.
#include <fcntl.h>
#include <zip.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/build/world.h"
#include "fixtures/nup_writer.h"
#include "test_util.h"
#include "window_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using window_test::Clock;
using window_test::put_file;
using window_test::slurp;
using window_test::Xvfb;
using namespace std::chrono_literals;

// Each script follows the same contract. It returns at once unless it runs on the korvane: page
// and window.__asked is unset, so offering it again after it has started does nothing. Whatever
// happens inside the try, the answer still goes out through test_report: stage is 'done' or
// 'failed', and a failure carries the error text. A test therefore checks stage before it reads
// any other field.
constexpr const char* kAsk = R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__asked) return;
  window.__asked = true;
  const out = { stage: 'done' };
  try {
    out.report = await window.__BRV__.invoke('report_problem', {});
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";

// Sets the game up through the commands, plays it (the stand-in game ends
// at once with an error), then asks for the report.
constexpr const char* kPlayThenAsk = R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__asked) return;
  window.__asked = true;
  const out = { stage: 'done' };
  const call = (name, args) => window.__BRV__.invoke(name, args || {});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    const ended = new Promise((resolve) => window.__BRV__.listen('game-status', (p) => { if (p.state === 'exited') resolve(p); }));
    const config = await call('get_config');
    config.dump_dir = @DUMP@;
    await call('save_config', { config });
    await call('start_setup');
    for (let i = 0; ; i++) {
      const s = await call('setup_status');
      if (s.progress.state !== 'running') { out.setup = s.progress; break; }
      if (i > 1500) throw new Error('setup did not end');
      await sleep(100);
    }
    await call('play');
    out.game = await Promise.race([ended, sleep(60000).then(() => { throw new Error('the play did not end'); })]);
    out.report = await call('report_problem');
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
  }
  await call('test_report', { text: JSON.stringify(out) });
})();)js";

// Asks for a report as a user does (Settings, About, Report a problem),
// reads the notice, waits past a passing toast's life, presses Show the zip
// and Dismiss, and reports what the page showed at each step.
constexpr const char* kReportFromSettings = R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__asked) return;
  window.__asked = true;
  const out = { stage: 'done' };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, ms, fn) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  };
  try {
    // Home first: the start goes there once the launcher's state is in.
    await until('Home', 30000, () => { const p = document.getElementById('primary'); return p && p.textContent !== 'Loading' && p; });
    (await until('the Settings item', 30000, () => document.querySelector('.nav-item[data-page="settings"]'))).click();
    (await until('the About pill', 10000, () => document.querySelector('#settings-pills input[value="about"]'))).click();
    (await until('Report a problem', 10000, () => document.querySelector('button[data-act="report"]'))).click();
    const notice = await until('the notice', 60000, () => document.querySelector('.toast.notice'));
    out.text = notice.querySelector('p').textContent;
    out.buttons = [...notice.querySelectorAll('button span')].map((e) => e.textContent);
    await sleep(9000);
    out.stays = document.body.contains(notice);
    [...notice.querySelectorAll('button')].find((b) => b.textContent === 'Show the zip').click();
    out.shown = (await until('the answer of Show the zip', 30000, () => document.querySelector('.toast.error'))).textContent;
    [...notice.querySelectorAll('button')].find((b) => b.textContent === 'Dismiss').click();
    out.dismissed = !document.body.contains(notice);
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
    out.page = document.body.innerText.slice(0, 2000);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";

// Reads one entry of a finished report by its exact name. An archive that cannot be opened and an
// entry that is not there both give an empty string, so a comparison with expected text fails in
// either case instead of crashing the test.
std::string zip_entry(const fs::path& zip_path, const std::string& name) {
  int error = 0;
  zip_t* zip = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  if (!zip) return {};
  std::string text;
  zip_stat_t st;
  if (zip_stat(zip, name.c_str(), 0, &st) == 0) {
    if (zip_file_t* file = zip_fopen(zip, name.c_str(), 0)) {
      // st.size is the uncompressed size, so the buffer has to get that length before zip_fread
      // writes the inflated bytes into it.
      text.resize(static_cast<std::size_t>(st.size));
      zip_fread(file, text.data(), st.size);
      zip_fclose(file);
    }
  }
  // Reached also when the entry was missing or did not open, so the archive handle is released on
  // each path after a successful open.
  zip_close(zip);
  return text;
}

TEST(ReportE2E, ThePageAsksForAReportAndGetsItOnTheDesktop) {
  Xvfb xvfb;
  // An ASSERT leaves the test at once, so without a display no launcher is started.
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  launcher_test::TempDir dir;
  // The game folder lies below the home folder, so its path in the log must come out shortened to
  // ~/games/brv.
  const fs::path home = dir / "home", game = dir / "home/games/brv", bin = dir / "bin";
  const fs::path runtime = dir / "xdg-runtime", eval = dir / "eval.js", opened = dir / "opened.txt";
  // Without this folder the report would not be placed "on your Desktop", which the checks below
  // expect.
  fs::create_directories(home / "Desktop");
  fs::create_directories(runtime);
  // The XDG rules want the runtime folder open to its owner alone; owner_all sets the mode to
  // exactly 0700.
  fs::permissions(runtime, fs::perms::owner_all);
  launcher_test::write_text(home / ".config/com.korvane.launcher/launcher.json",
                            json{{"game_dir", game.string()}}.dump());
  // The nickname here makes Qix a private value; the log line written next contains it, and the
  // zip must not.
  launcher_test::write_text(game / "brv.ini", "[account]\nnickname = Qix\n");
  launcher_test::write_text(game / "brv.log", "[fs] save in " + game.string() + "/save for Qix\n");
  // Appends its first argument as one line per call, so two calls leave two lines in the order
  // they were made.
  launcher_test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$BRV_TEST_OPENED\"\n");
  // A file found on PATH must be executable to be run, and write_text writes an ordinary text
  // file.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + eval.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + dir.path().string(),
                                  "BRV_TEST_OPENED=" + opened.string(), "https_proxy=http://127.0.0.1:9",
                                  "HTTPS_PROXY=http://127.0.0.1:9", "no_proxy=", "NO_PROXY="};
  const char* path = std::getenv("PATH");
  // The test's folder comes first so that xdg-open resolves to the recording script before an
  // installed one; the rest of PATH stays available to the launcher.
  env.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const fs::path log = dir / "launcher.log";
  // The launcher's output goes to a file so that the assertions below can print it when something
  // fails.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = window_test::spawn({BRV_LAUNCHER_EXE}, env, log_fd);
  ::close(log_fd);

  // The hook runs whatever is there, also before the page has loaded; the
  // script then does nothing, so it is offered again until it answers.
  const fs::path out = eval.string() + ".out";
  // Starts as a JSON null, so is_object() stays false until a whole answer has been parsed.
  json answer;
  for (const auto end = Clock::now() + 90s; Clock::now() < end;) {
    if (fs::exists(out)) {
      // The last argument turns parse exceptions off. A half-written file then gives a discarded
      // value, which is no object, and the loop reads it again 200 ms later.
      answer = json::parse(slurp(out), nullptr, false);
      if (answer.is_object()) break;
    }
    // Written only while no file is there, so an offer that still waits to be picked up is not
    // overwritten.
    if (!fs::exists(eval)) put_file(eval, kAsk);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answer.is_object()) << "the page never answered; launcher output:\n" << slurp(log);
  ASSERT_EQ(answer["stage"], "done") << answer.dump(2);

  const json& report = answer["report"];
  EXPECT_EQ(report["place"], "on your Desktop");
  EXPECT_EQ(fs::path(report["path"].get<std::string>()).parent_path(), home / "Desktop");
  // The order counts as well. This game folder has no crash text, setup log or controls.ini, so
  // those entries are absent rather than empty.
  EXPECT_EQ(report["files"], json::array({"system.txt", "brv.log", "brv.ini", "launcher.json"}));
  EXPECT_EQ(report["issue"], true);
  // Both replacements meet in one line: the home part of the path becomes ~ and the nickname after
  // "for" becomes (removed).
  EXPECT_EQ(zip_entry(report["path"].get<std::string>(), "brv.log"), "[fs] save in ~/games/brv/save for (removed)\n");

  // The opener's child may still be writing: wait for both lines.
  std::vector<std::string> lines;
  for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    lines = launcher_test::lines_of(slurp(opened));
    // Ends the wait at two lines or more; a surplus third line is then caught by the exact count
    // below.
    if (lines.size() >= 2) break;
  }
  ASSERT_EQ(lines.size(), 2u) << slurp(opened);
  // The opener gets the folder that holds the zip, not the zip itself, and gets it before the
  // issue link.
  EXPECT_EQ(lines[0], (home / "Desktop").string());
  // Nothing was played, so the title ends after "Problem report" and &body follows directly. %20
  // is an encoded space and %0A the line end after the body's first line.
  EXPECT_NE(lines[1].find("/issues/new?title=Problem%20report&body=Korvane%20problem%20report%0A"), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find("Qix"), std::string::npos);

  // Closing goes through the same eval file. This text has no window.__asked guard, so it works
  // although the page has already answered.
  put_file(eval, "window.__BRV__.window.close()");
  EXPECT_EQ(window_test::wait_exit(pid, 20s), std::optional<int>(0)) << slurp(log);
}

// A desktop with no browser and no file manager: the real xdg-open finds no
// program for the folder or the issue page, and the notice says what was
// done and what was not, offers the zip and stays until dismissed.
TEST(ReportE2E, WithoutABrowserOrFileManagerTheNoticeSaysSoAndStays) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  launcher_test::TempDir dir;
  const fs::path home = dir / "home", game = dir / "game", empty = dir / "no-desktop-files";
  const fs::path runtime = dir / "xdg-runtime", eval = dir / "eval.js", config = dir / "config";
  // Home gets neither Desktop nor Downloads, which leaves the game folder as the place for the
  // zip; the notice is checked for those words.
  fs::create_directories(home);
  // One empty folder serves as data home, data dirs and config dirs below, so no handler can be
  // found in any of them.
  fs::create_directories(empty);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // Game files chosen, so the launcher opens on Home with its menu.
  fixtures::nup::Package base;
  base.exefs = std::vector<fixtures::nup::File>{{"main", fixtures::bytes_of("code")}};
  base.romfs = std::vector<fixtures::nup::File>{{"Data/readme.txt", fixtures::bytes_of("data")}};
  const fixtures::Bytes package = fixtures::nup::make({base});
  // Built from a begin and end pair, so zero bytes inside the package do not cut the string short.
  launcher_test::write_text(dir / "game.nup", std::string(package.begin(), package.end()));
  // Here the settings lie under config, because the environment sets XDG_CONFIG_HOME to it instead
  // of relying on ~/.config.
  launcher_test::write_text(config / "com.korvane.launcher/launcher.json",
                            json{{"game_dir", game.string()}, {"dump_dir", (dir / "game.nup").string()}}.dump());
  launcher_test::write_text(game / "brv.log", "[boot] brv dev\n");

  // No handler anywhere: no desktop files, no mime database, and BROWSER
  // names no program, so xdg-open tries none of the browsers it knows.
  const std::vector<std::string> env = {
      "DISPLAY=" + xvfb.display(), "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
      "XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_HOME=" + empty.string(), "XDG_DATA_DIRS=" + empty.string(),
      "XDG_CONFIG_DIRS=" + empty.string(), "BROWSER=no-browser-here", "PATH=/usr/bin:/bin",
      "BRV_LAUNCHER_EVAL_FILE=" + eval.string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
      "TMPDIR=" + dir.path().string(), "https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
      "no_proxy=", "NO_PROXY="};
  const fs::path log = dir / "launcher.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = window_test::spawn({BRV_LAUNCHER_EXE}, env, log_fd);
  ::close(log_fd);

  const fs::path out = eval.string() + ".out";
  json answer;
  // The script's own nine-second sleep and its waits for page elements count against these 120
  // seconds.
  for (const auto end = Clock::now() + 120s; Clock::now() < end;) {
    if (fs::exists(out)) {
      answer = json::parse(slurp(out), nullptr, false);
      if (answer.is_object()) break;
    }
    // This script clicks through the page instead of calling report_problem itself, so the button,
    // the notice and its texts are tested too.
    if (!fs::exists(eval)) put_file(eval, kReportFromSettings);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answer.is_object()) << "the page never answered; launcher output:\n" << slurp(log);
  // When a step times out, the script adds the first 2000 characters of the visible page to its
  // answer, so this dump shows where it got stuck.
  ASSERT_EQ(answer["stage"], "done") << answer.dump(2) << "\n" << slurp(log);
  const std::string text = answer["text"];
  // rfind with position 0 looks at the start alone, which makes it a prefix test; the time in the
  // file name changes from run to run and is left out.
  EXPECT_EQ(text.rfind("Saved Korvane-report-", 0), 0u) << text;
  EXPECT_NE(text.find(".zip in the game folder. The issue page could not be opened in a browser: open "),
            std::string::npos) << text;
  EXPECT_NE(text.find(" and attach the zip to a new issue."), std::string::npos) << text;
  // The wording for an issue page that did open must not slip into this notice.
  EXPECT_EQ(text.find("just opened"), std::string::npos) << text;
  EXPECT_EQ(answer["buttons"], json::array({"Show the zip", "Dismiss"}));
  // The script looked for the notice again nine seconds after it appeared, before pressing a
  // button.
  EXPECT_EQ(answer["stays"], true);
  // Show the zip tries to open the game folder, not the zip file. The text in brackets is the real
  // xdg-open's own message, so this line depends on its wording.
  EXPECT_EQ(answer["shown"], "Could not open " + game.string() + ": no program on this desktop opens it (xdg-open: "
                             "no method available for opening '" + game.string() + "').");
  EXPECT_EQ(answer["dismissed"], true);

  put_file(eval, "window.__BRV__.window.close()");
  EXPECT_EQ(window_test::wait_exit(pid, 20s), std::optional<int>(0)) << slurp(log);
}

TEST(ReportE2E, AfterAPlayTheReportCarriesItsLastRun) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  build_fixtures::World world;
  world.install_tools();
  world.make_dump();
  fs::create_directories(world.game);
  // The launcher finds its tools folder beside itself.
  const fs::path exe = world.tools.parent_path() / "brenvia-launcher";
  // The copy has to stand next to the fixture's tools folder; run from its build location, the
  // launcher would look beside itself there and miss them.
  fs::copy_file(BRV_LAUNCHER_EXE, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  launcher_test::TempDir dir;
  const fs::path home = dir / "home", bin = dir / "bin", runtime = dir / "xdg-runtime";
  const fs::path eval = dir / "eval.js", opened = dir / "opened.txt";
  fs::create_directories(home / "Desktop");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  launcher_test::write_text(home / ".config/com.korvane.launcher/launcher.json",
                            json{{"game_dir", world.game.string()}}.dump());
  launcher_test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$BRV_TEST_OPENED\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + eval.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + dir.path().string(),
                                  "BRV_TEST_OPENED=" + opened.string(), "https_proxy=http://127.0.0.1:9",
                                  "HTTPS_PROXY=http://127.0.0.1:9", "no_proxy=", "NO_PROXY="};
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const fs::path log = dir / "launcher.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Starts the copy made above, not BRV_LAUNCHER_EXE.
  const pid_t pid = window_test::spawn({exe.string()}, env, log_fd);
  ::close(log_fd);

  std::string script = kPlayThenAsk;
  // Six is the length of @DUMP@. The marker has no quotes in the script, because dump() supplies
  // them and escapes the path: /tmp/a/dump becomes "/tmp/a/dump", a valid JavaScript string.
  script.replace(script.find("@DUMP@"), 6, json(world.dump.string()).dump());
  const fs::path out = eval.string() + ".out";
  json answer;
  // The script gives up on setup after about 1500 polls of 100 ms (150 s) and on the play after 60
  // s, but the whole exchange must also end within these 170 seconds.
  for (const auto end = Clock::now() + 170s; Clock::now() < end;) {
    if (fs::exists(out)) {
      answer = json::parse(slurp(out), nullptr, false);
      if (answer.is_object()) break;
    }
    if (!fs::exists(eval)) put_file(eval, script);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answer.is_object()) << "the page never answered; launcher output:\n" << slurp(log);
  // A failure during setup is explained best by the game's setup.log, so that is printed here
  // rather than the launcher's output.
  ASSERT_EQ(answer["stage"], "done") << answer.dump(2) << "\nsetup.log:\n" << slurp(world.game / "setup.log");
  // This is the message of the 'exited' event that the page received. It is reused below, so the
  // test proves that page and report tell the same story without fixing the full wording.
  const std::string message = answer["game"]["message"].get<std::string>();
  EXPECT_EQ(message.rfind("brv ", 0), 0u) << answer.dump(2);

  const json& report = answer["report"];
  EXPECT_EQ(report["place"], "on your Desktop");
  EXPECT_EQ(fs::path(report["path"].get<std::string>()).parent_path(), home / "Desktop");
  const std::string system = zip_entry(report["path"].get<std::string>(), "system.txt");
  // The match spans the lines from "Game built: yes" to the end of the last run, so their order
  // and the blank line between them are checked too.
  EXPECT_NE(system.find("\nGame built: yes\n\nLast run: " + message + "\n"), std::string::npos) << system;

  std::vector<std::string> lines;
  for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    lines = launcher_test::lines_of(slurp(opened));
    if (lines.size() >= 2) break;
  }
  ASSERT_EQ(lines.size(), 2u) << slurp(opened);
  EXPECT_EQ(lines[0], (home / "Desktop").string());
  // With a last run the title goes on after the fixed words: %3A%20 is the encoded ": " in front
  // of the message.
  EXPECT_NE(lines[1].find("/issues/new?title=Problem%20report%3A%20"), std::string::npos) << lines[1];

  put_file(eval, "window.__BRV__.window.close()");
  EXPECT_EQ(window_test::wait_exit(pid, 20s), std::optional<int>(0)) << slurp(log);
}

}  // namespace
