// The real launcher under Xvfb, driven through its test hook: the page
// checks a fixture dump, a setup runs with the stand-in build tools and
// game, the launcher's events carry the page to "ready", and Home offers
// Play. The Setup and Home pages are kept as pictures.
#include <gtest/gtest.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/build/world.h"
#include "window_test_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using window_test::put_file;
using window_test::slurp;
using window_test::spawn;
using window_test::temp_dir;
using window_test::wait_exit;
using window_test::Xvfb;


// What the page does, as a user would: enter the dump's path, check it,
// start setup, follow it to the end, then go Home and wait there. It reports
// each stage through test_report and waits for the test (window.__next)
// after the stages that the test takes a picture of.
constexpr const char* kDrive = R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__driven) return;
  window.__driven = true;
  const out = { stage: 'started', headings: [], events: [] };
  const report = () => window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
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
  const heading = () => { const h = document.querySelector('#setup-panel h1'); return h ? h.textContent : ''; };
  // A heading can last less than a timer tick on a busy machine: watch the DOM.
  const note = () => { const h = heading(); if (h && out.headings[out.headings.length - 1] !== h) out.headings.push(h); };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  setInterval(note, 20);
  window.__BRV__.listen('setup-status', (p) => { if (out.events[out.events.length - 1] !== p.phase + ':' + p.state) out.events.push(p.phase + ':' + p.state); });
  try {
    await report();
    await until('the Setup page', 30000, () => heading() === 'Choose your game files');
    out.shell = document.body.dataset.shell;
    document.querySelector('[data-act="type"]').click();
    const field = await until('the path field', 5000, () => document.getElementById('setup-path-text'));
    field.value = @DUMP@;
    field.form.requestSubmit();
    await until('the checked game files', 30000, () => heading() === 'Set up the game');
    out.files = document.querySelector('.setup-files-kind').textContent;
    const start = await until('Set up', 10000, () => { const b = document.getElementById('setup-primary'); return b && !b.disabled && b; });
    out.startLabel = start.textContent;
    start.click();
    // This machine is no Mac: the launcher's own preflight says so, and the
    // run is then started as the page would start it past an agreed warning.
    // "Setting up" may come and go between two looks: ask the heading log.
    const dialog = await until('the preflight answer', 30000, () => document.querySelector('dialog[open]') || (out.headings.includes('Setting up') && 'running'));
    if (dialog !== 'running') {
      out.preflight = dialog.querySelector('h2').textContent;
      out.preflightChecks = [...dialog.querySelectorAll('.modal-list b')].map((b) => b.textContent);
      dialog.querySelector('[data-answer="ok"]').click();
      await until('the dialog to close', 5000, () => !document.querySelector('dialog[open]'));
      if (out.preflight === 'Set up cannot start yet') await window.__BRV__.invoke('start_setup', {});
    }
    await until('the end of setup', 150000, () => ['Setup finished', 'Ready to play', 'Setup stopped'].includes(heading()) && heading());
    out.end = heading();
    out.endMessage = (document.querySelector('pre.setup-error') || {}).textContent || '';
    out.config = await window.__BRV__.invoke('get_config', {});
    out.stage = 'setup';
    out.size = [innerWidth, innerHeight];
    await report();
    await until('the picture', 30000, () => window.__next === 1);
    document.querySelector('[data-act="home"]').click();
    const primary = await until('Home', 10000, () => document.getElementById('primary'));
    await until('Play', 10000, () => primary.textContent === 'Play' && !primary.disabled);
    out.home = { primary: primary.textContent, enabled: !primary.disabled, page: document.querySelector('.nav-item[aria-current="page"]').dataset.page };
    out.stage = 'home';
    await report();
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
    out.heading = heading();
    await report();
  }
})();)js";

struct Run {
  json report;
  std::string output;
};

// The fixture and the launcher talk through files: a script is put at eval_, and the page's report
// is read back from the same path with ".out" added. The report holds the whole state so far, so a
// later stage still carries the fields of the earlier ones.
class LauncherSetupE2E : public ::testing::Test {
 protected:
  // The order matters: the build tools and the dump come first, because the launcher is then
  // copied beside the tools folder. The settings must be on disk before the test starts the
  // launcher.
  void SetUp() override {
    world_.install_tools();
    world_.make_dump();
    fs::create_directories(world_.game);
    // The launcher finds its tools folder beside itself.
    exe_ = world_.tools.parent_path() / "brenvia-launcher";
    fs::copy_file(BRV_LAUNCHER_EXE, exe_, fs::copy_options::overwrite_existing);
    fs::permissions(exe_, fs::perms::owner_all);
    home_ = temp_dir() / "home";
    const fs::path settings = home_ / ".config" / "com.korvane.launcher";
    fs::create_directories(settings);
    // Only the game folder is set. The dump folder is left out on purpose of the later check: a
    // dump_dir in the page's config must then have come from the run itself.
    put_file(settings / "launcher.json", json{{"game_dir", world_.game.string()}}.dump());
    // This only fixes the name. No script exists until the test writes one.
    eval_ = temp_dir() / "eval.js";
  }

  // Waits until the page reports `stage` (or fails); the last report.
  json wait_for(const std::string& stage, std::chrono::seconds limit, bool keep_offering = false) {
    // Polls until the deadline and does not fail by itself. On a timeout the caller gets whatever
    // was read last: null if no report came, or the report of an earlier stage. A "failed" report
    // ends the wait at once, whichever stage was asked for, so callers must check the stage.
    const auto end = Clock::now() + limit;
    const fs::path out = eval_.string() + ".out";
    json last;
    std::string script = kDrive;
    // The 6 is the length of the placeholder. Dumping the path as JSON gives a quoted and escaped
    // JavaScript string, so /tmp/a"b becomes "/tmp/a\"b" and cannot break the script.
    script.replace(script.find("@DUMP@"), 6, json(world_.dump.string()).dump());
    while (Clock::now() < end) {
      // The hook runs whatever is there, also before the page has loaded; the
      // script then does nothing, so it is offered again until it reports.
      if (keep_offering && !fs::exists(eval_) && !fs::exists(out)) put_file(eval_, script);
      if (fs::exists(out)) {
        // With exceptions off, a half-written report parses to a discarded value. That is not an
        // object, so the loop just looks again 200 ms later, and the key lookup below is never
        // tried on it.
        last = json::parse(slurp(out), nullptr, false);
        if (last.is_object() && (last["stage"] == stage || last["stage"] == "failed")) return last;
      }
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }

  // The report must hold "size", which the script sets just before it reports "setup". Looking up
  // a missing key in a const json is undefined, so the caller has to assert the stage first.
  void picture(const std::string& name, const json& report) {
    // The page finishes painting a moment after it reports.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(xvfb_.save_png(fs::path(BRV_ARTIFACT_DIR) / name, report["size"][0], report["size"][1]));
  }

  Xvfb xvfb_;
  build_fixtures::World world_;
  fs::path exe_, home_, eval_;
};

TEST_F(LauncherSetupE2E, TheSetupPageTakesAFixtureDumpToReadyAndHomeOffersPlay) {
  ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
  const fs::path runtime = temp_dir() / "xdg-runtime";
  fs::create_directories(runtime);
  // The XDG rules want the runtime directory open to its owner alone, and owner_all gives exactly
  // mode 0700.
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path log = temp_dir() / "launcher.log";
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env = {"DISPLAY=" + xvfb_.display(), "HOME=" + home_.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + eval_.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + temp_dir().string()};
  // A missing PATH is left out, as building a string from a null pointer is undefined.
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const pid_t pid = spawn({exe_.string()}, env, log_fd);
  close(log_fd);

  // The script may be offered twice, once more after the first copy was picked up but before its
  // report appeared. Its window.__driven flag makes the second run return at once.
  const json started = wait_for("started", 40s, true);
  ASSERT_TRUE(started.is_object()) << "the page never ran the script; launcher output:\n" << slurp(log);

  // The script allows 150 s for the end of setup alone, so 170 s leaves about 20 s for the steps
  // before it. The "started" report may still be in the file and is passed over.
  const json setup = wait_for("setup", 170s);
  // This has to be an ASSERT: a failed or late report lacks some of the keys that are read below.
  ASSERT_EQ(setup["stage"], "setup") << setup.dump(2) << "\nlauncher output:\n" << slurp(log)
                                     << "\nsetup.log:\n" << slurp(world_.game / "setup.log");
  EXPECT_EQ(setup["shell"], "full") << "a first run shows Setup alone";
  EXPECT_EQ(setup["files"], "Game files");
  EXPECT_EQ(setup["startLabel"], "Set up");
  EXPECT_EQ(setup["end"], "Setup finished") << setup["endMessage"] << "\nsetup.log:\n" << slurp(world_.game / "setup.log");
  // SetUp wrote no dump_dir, so this value shows that checking the path in the page stored it.
  EXPECT_EQ(setup["config"]["dump_dir"], world_.dump.string()) << "the checked folder was saved";
  const std::vector<std::string> headings = setup["headings"];
  EXPECT_EQ(headings.front(), "Choose your game files");
  EXPECT_NE(std::find(headings.begin(), headings.end(), "Setting up"), headings.end()) << setup.dump(2);
  // The script drops an event equal to the one before it, so the list holds changes of phase and
  // state, written as "phase:state".
  const std::vector<std::string> events = setup["events"];
  ASSERT_FALSE(events.empty()) << "no setup-status event reached the page";
  EXPECT_EQ(events.back(), "finish:done") << setup.dump(2);
  picture("launcher-e2e-setup.png", setup);

  // The page has been holding still on the Setup page for up to 30 s, which is why the picture is
  // taken before this line. Setting the flag lets it go Home.
  put_file(eval_, "window.__next = 1");
  const json home = wait_for("home", 30s);
  ASSERT_EQ(home["stage"], "home") << home.dump(2);
  // The whole object is compared, so an extra or missing key fails as well.
  EXPECT_EQ(home["home"], json({{"primary", "Play"}, {"enabled", true}, {"page", "home"}}));
  // The size comes from the setup report because the script measures the window once, at that
  // stage.
  picture("launcher-e2e-home.png", setup);

  std::this_thread::sleep_for(400ms);
  put_file(eval_, "window.__BRV__.window.close()");
  // The process must end by itself with status 0 after the page closes its window; an empty
  // optional fails the comparison too.
  EXPECT_EQ(wait_exit(pid, 20s), std::optional<int>(0)) << slurp(log);
}

}  // namespace
