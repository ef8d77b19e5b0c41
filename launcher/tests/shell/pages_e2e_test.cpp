// The real launcher under Xvfb with its real page on a game folder: the
// script works the Settings and Zaza Duze pages as a user would (choosing in
// the controls), and the files they leave are read back the way the game
// reads them.
#include <fcntl.h>

#include <chrono>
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

TEST(PagesE2E, SettingsAndZazaDuzeLeaveTheFilesAsTheGameReadsThem) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  launcher_test::TempDir dir;
  const fs::path home = dir / "home", game = dir / "home/games/brv", runtime = dir / "xdg-runtime";
  const fs::path eval = dir / "eval.js";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  launcher_test::write_text(home / ".config/com.korvane.launcher/launcher.json", json{{"game_dir", game.string()}}.dump());
  launcher_test::write_text(game / "brv.ini", "[net]\nmode = off\n");
  // The game writes controls.ini at its first start; here its own writer does.
  launcher_test::write_text(game / "controls.ini", zolt::play::format_settings(zolt::play::default_settings()));

  std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + eval.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + dir.path().string(),
                                  "https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
                                  "http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9", "no_proxy=", "NO_PROXY="};
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  const fs::path log = dir / "launcher.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = window_test::spawn({BRV_LAUNCHER_EXE}, env, log_fd);
  ::close(log_fd);

  const fs::path out = eval.string() + ".out";
  json answer;
  for (const auto end = Clock::now() + 120s; Clock::now() < end;) {
    if (fs::exists(out)) {
      answer = json::parse(slurp(out), nullptr, false);
      if (answer.is_object()) break;
    }
    if (!fs::exists(eval)) put_file(eval, kDrive);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answer.is_object()) << "the page never answered; launcher output:\n" << slurp(log);
  ASSERT_EQ(answer["stage"], "done") << answer.dump(2) << "\n" << slurp(log);

  zolt::play::Settings settings;
  std::string error;
  std::vector<std::string> problems;
  ASSERT_TRUE(zolt::play::load_settings((game / "controls.ini").string(), &settings, &error, &problems)) << error;
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(settings.display.fps_limit, 30);

  const auto brv = launcher_test::runtime_read_ini(slurp(game / "brv.ini"));
  const auto value = [&](const char* key) {
    const auto it = brv.find(std::string("net\x1f") + key);
    return it == brv.end() ? std::string("(absent)") : it->second;
  };
  EXPECT_EQ(launcher_test::rt_lower(value("mode")), "auto");
  EXPECT_EQ(value("internet"), "true");
  EXPECT_EQ(value("protocol"), "native");
  EXPECT_EQ(value("relay"), "");
  EXPECT_FALSE(value("room_code").empty()) << "a host over the internet gets a room code";

  put_file(eval, "window.__BRV__.window.close()");
  EXPECT_EQ(window_test::wait_exit(pid, 20s), std::optional<int>(0)) << slurp(log);
}

}  // namespace
