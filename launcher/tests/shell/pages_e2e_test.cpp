// The real launcher under Xvfb with its real page on a game folder: the
// script works the Settings and Zaza Duze pages as a user would (choosing in
// the controls), and the files they leave are read back the way the game
// reads them.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "play/controls.h"
#include "runtime_ini_reader.h"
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

// Starts the launcher on a virtual display and steers its page through a script file.
// drive_launcher prepares a private home and environment, spawns the process, writes the script
// and polls a neighbouring .out file until it parses as a JSON object. Both scripts use
// window.__driven to run once per page and report stage 'done' or 'failed' with the error, so a
// failure in the page arrives as an answer and not as silence. A test checks the answer first,
// then the files or times, and calls close_launcher last, which needs the launcher still running.
constexpr const char* kDrive = R"js((async () => {
  if (location.protocol !== 'korvane:' || !document.body || window.__driven) return;
  window.__driven = true;
  const out = { stage: 'done' };
  const call = (name, args) => window.__BRV__.invoke(name, args || {});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, test) => {
    for (let i = 0; i < 300; i++) {
      const v = await test();
      if (v) return v;
      await sleep(100);
    }
    throw new Error('timed out waiting for ' + what + ': ' + (document.querySelector('#view') || document.body).innerText.slice(0, 400));
  };
  try {
    // Without game files the launcher first opens Setup; leave it from there.
    await until('the first page', () => document.querySelector('#view .page'));
    await sleep(1500);
    document.querySelector('.nav-item[data-page="settings"]').click();
    const fps = await until('the frame rate row', () => document.querySelector('#fps_limit'));
    fps.value = '30';
    fps.dispatchEvent(new Event('change', { bubbles: true }));
    await until('the saved frame rate', async () => (await call('read_settings')).controls['display.fps_limit'] === '30');

    document.querySelector('.nav-item[data-page="linkplay"]').click();
    const internet = await until('the Internet view', () => document.querySelector('input[name="lp-view"][value="internet"]'));
    internet.click();
    await until('the host role', () => document.querySelector('input[name="lp-role"][value="host"]:checked'));
    out.brv = (await until('the written connection', async () => {
      const s = await call('read_settings');
      return s.brv['net.internet'] === 'true' ? s.brv : null;
    }));
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
  }
  await call('test_report', { text: JSON.stringify(out) });
})();)js";

// The real launcher on a fresh home whose settings name `game`, driven by
// `script` through the eval file; what the script reported, and the
// launcher's output. The launcher is running when it returns (close_launcher
// ends it).
struct DrivenLauncher {
  // Not an object when no usable report came in time: null if there was no file, a discarded value
  // if it did not parse. Check is_object() before reading a member.
  json answer;
  std::string output;
  pid_t pid = -1;
  // Kept because close_launcher sends its closing command through the same file.
  fs::path eval;
};

// Also returns when the two minutes run out without an answer. The output is filled in then too,
// so that the caller can print why.
DrivenLauncher drive_launcher(const std::string& display, const fs::path& dir, const fs::path& game,
                              const char* script) {
  const fs::path home = dir / "home", runtime = dir / "xdg-runtime";
  DrivenLauncher run;
  run.eval = dir / "eval.js";
  fs::create_directories(runtime);
  // The XDG rules want this directory open to its owner alone, mode 0700.
  fs::permissions(runtime, fs::perms::owner_all);
  // Has to be in place before the process starts, so that the launcher finds its game folder on
  // its first read.
  launcher_test::write_text(home / ".config/com.korvane.launcher/launcher.json", json{{"game_dir", game.string()}}.dump());

  // GDK_BACKEND ties GTK to X11, so the window opens in Xvfb and not in a Wayland session of the
  // machine. The proxy variables, in both spellings, point at a local port, and the empty no_proxy
  // exempts no host, so clients that honour them stay off the network. TMPDIR puts temporary files
  // in the test's own folder.
  std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + run.eval.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + dir.string(),
                                  "https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
                                  "http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9", "no_proxy=", "NO_PROXY="};
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  const fs::path log = dir / "launcher.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  run.pid = window_test::spawn({BRV_LAUNCHER_EXE}, env, log_fd);
  ::close(log_fd);

  const fs::path out = run.eval.string() + ".out";
  for (const auto end = Clock::now() + 120s; Clock::now() < end;) {
    if (fs::exists(out)) {
      // Parsing without exceptions matters here: a report caught half written becomes a discarded
      // value, which is no object, and the loop reads it again 200 ms later.
      run.answer = json::parse(slurp(out), nullptr, false);
      if (run.answer.is_object()) break;
    }
    // Written again whenever the file is gone and no answer has come. A script that ran before the
    // page was ready returns at once and does nothing, so it needs another chance; in a page it
    // already drives, window.__driven ends the repeat.
    if (!fs::exists(run.eval)) put_file(run.eval, script);
    std::this_thread::sleep_for(200ms);
  }
  // Holds the log up to this moment. What the launcher prints later, while closing, is not in it.
  run.output = slurp(log);
  return run;
}

void close_launcher(const DrivenLauncher& run) {
  put_file(run.eval, "window.__BRV__.window.close()");
  // Comparing with an optional that holds 0 fails both for another exit code and for no exit code
  // at all.
  EXPECT_EQ(window_test::wait_exit(run.pid, 20s), std::optional<int>(0)) << run.output;
}

TEST(PagesE2E, SettingsAndZazaDuzeLeaveTheFilesAsTheGameReadsThem) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  launcher_test::TempDir dir;
  const fs::path home = dir / "home", game = dir / "home/games/brv";
  // Starts as off, so the auto expected below can only have been written during the run.
  launcher_test::write_text(game / "brv.ini", "[net]\nmode = off\n");
  // The game writes controls.ini at its first start; here its own writer does.
  launcher_test::write_text(game / "controls.ini", zolt::play::format_settings(zolt::play::default_settings()));

  const DrivenLauncher run = drive_launcher(xvfb.display(), dir.path(), game, kDrive);
  const json& answer = run.answer;
  ASSERT_TRUE(answer.is_object()) << "the page never answered; launcher output:\n" << run.output;
  ASSERT_EQ(answer["stage"], "done") << answer.dump(2) << "\n" << run.output;

  zolt::play::Settings settings;
  std::string error;
  std::vector<std::string> problems;
  ASSERT_TRUE(zolt::play::load_settings((game / "controls.ini").string(), &settings, &error, &problems)) << error;
  // The streamed text is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(settings.display.fps_limit, 30);

  const auto brv = launcher_test::runtime_read_ini(slurp(game / "brv.ini"));
  const auto value = [&](const char* key) {
    // Section and key are joined by the unit separator \x1f to form the map key.
    const auto it = brv.find(std::string("net\x1f") + key);
    // The marker text tells a key that is not there from one with an empty value: relay passes
    // below only if it was written and left empty.
    return it == brv.end() ? std::string("(absent)") : it->second;
  };
  // Only mode is compared without regard to case; internet and protocol must match exactly.
  EXPECT_EQ(launcher_test::rt_lower(value("mode")), "auto");
  EXPECT_EQ(value("internet"), "true");
  EXPECT_EQ(value("protocol"), "native");
  EXPECT_EQ(value("relay"), "");
  EXPECT_FALSE(value("room_code").empty()) << "a host over the internet gets a room code";

  close_launcher(run);
}

// Each page change in the real window, timed from the click that asks for
// the page to the frame after the first one that holds it; every page is
// visited three times. Setup opens from Home's "Choose game files".
// The bound is on the median visit, so one visit slowed by the machine does
// not fail it; it is a paint time, so it holds with the case's three
// processors to itself (ctest's PROCESSORS), not with several cases a core.
constexpr const char* kTimePageChanges = R"js((async () => {
  if (location.protocol !== 'korvane:' || !document.body || window.__driven) return;
  window.__driven = true;
  const out = { stage: 'done', times: {} };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const CLASS = { home: 'home', linkplay: 'linkplay', news: 'news-page', settings: 'settings', setup: 'setup-page' };
  const change = (selector, id) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(id + ' did not show within 10 s')), 10000);
    const view = document.getElementById('view');
    const target = document.querySelector(selector);
    let start = 0;
    const seen = new MutationObserver(() => {
      if (!view.querySelector(':scope > .page-host > .page.' + CLASS[id])) return;
      seen.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve(Math.round(performance.now() - start));
      }));
    });
    seen.observe(view, { childList: true });
    target.addEventListener('click', (ev) => { start = ev.timeStamp; }, { once: true, capture: true });
    target.click();
  });
  const note = (id, ms) => (out.times[id] = out.times[id] || []).push(ms);
  try {
    for (let i = 0; i < 150 && !document.querySelector('#view .page'); i++) await sleep(100);
    await sleep(1500);
    for (let round = 0; round < 3; round++) {
      for (const id of ['settings', 'linkplay', 'news', 'home']) {
        note(id, await change('.nav-item[data-page="' + id + '"]', id));
        await sleep(400);
      }
      note('setup', await change('#primary', 'setup'));
      await sleep(400);
    }
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";

// In the script, ev.timeStamp and performance.now() count from the same origin, so their
// difference is the duration. The listener is added in the capture phase, and the observer is in
// place before the click, so a page that changes at once is still seen. The pause of 400 ms
// between changes keeps one from running into the next.
TEST(PagesE2E, EveryPageChangePaintsWithin300Milliseconds) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  launcher_test::TempDir dir;
  const fs::path game = dir / "home/games/brv";
  launcher_test::write_text(game / "brv.ini", "[net]\nmode = off\n");
  launcher_test::write_text(game / "controls.ini", zolt::play::format_settings(zolt::play::default_settings()));

  const DrivenLauncher run = drive_launcher(xvfb.display(), dir.path(), game, kTimePageChanges);
  ASSERT_TRUE(run.answer.is_object()) << "the page never answered; launcher output:\n" << run.output;
  ASSERT_EQ(run.answer["stage"], "done") << run.answer.dump(2) << "\n" << run.output;
  const json& times = run.answer["times"];
  // Printed before any bound is checked, so a passing run shows its times too.
  std::printf("page change times in ms: %s\n", times.dump().c_str());
  ::testing::Test::RecordProperty("page_change_ms", times.dump());
  for (const char* id : {"settings", "linkplay", "news", "home", "setup"}) {
    // A page without times gives an empty list, so the size check fails with the page's id instead
    // of an exception.
    std::vector<int> ms = times.value(id, std::vector<int>{});
    ASSERT_EQ(ms.size(), 3u) << id;
    std::sort(ms.begin(), ms.end());
    // After sorting three values, ms[1] is the median: 120, 140 and 900 pass with 140, while 120,
    // 310 and 320 fail. The message prints the times in the order of the visits.
    EXPECT_LT(ms[1], 300) << id << ": " << times[id].dump();
  }
  close_launcher(run);
}

}  // namespace
