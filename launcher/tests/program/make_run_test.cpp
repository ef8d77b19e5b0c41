// `make run` as a developer meets it: the start script makes its profile and
// starts the real launcher, which opens on Home ready to play the test game.
// Home is kept as a picture among the build's artifacts.
#include <gtest/gtest.h>
#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// Waits on Home for an enabled Play and reports what the page shows.
constexpr const char* kWatchHome = R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__watched) return;
  window.__watched = true;
  const out = { stage: 'started' };
  const report = () => window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    await report();
    const end = Date.now() + 60000;
    let primary = null;
    while (!(primary && primary.textContent === 'Play' && !primary.disabled)) {
      if (Date.now() > end) throw new Error('Home never offered Play');
      await sleep(100);
      primary = document.getElementById('primary');
    }
    // Painted, not only laid out: fonts and images in, two frames drawn.
    await document.fonts.ready;
    await Promise.all([...document.images].map((i) => i.decode().catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const current = document.querySelector('.nav-item[aria-current="page"]');
    out.page = current ? current.dataset.page : '';
    out.shell = document.body.dataset.shell;
    out.config = await window.__BRV__.invoke('get_config', {});
    out.size = [innerWidth, innerHeight];
    out.stage = 'home';
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
    out.text = document.body.innerText.slice(0, 2000);
  }
  await report();
})();)js";

// How many colours a PNG holds, up to `enough`.
int colours(const fs::path& png, int enough) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  std::vector<std::uint32_t> seen;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* px = cairo_image_surface_get_data(s);
    for (int y = 0; y < h && int(seen.size()) < enough; y += 7) {
      for (int x = 0; x < w && int(seen.size()) < enough; x += 7) {
        const std::uint32_t c = *reinterpret_cast<const std::uint32_t*>(px + y * stride + 4 * x) & 0xFFFFFF;
        if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
      }
    }
  }
  cairo_surface_destroy(s);
  return int(seen.size());
}

int run_quiet(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args, {"PATH=/usr/bin:/bin"});
  return wait_exit(pid, 30s).value_or(-1);
}

TEST(LauncherMakeRun, TheStartScriptOpensHomeReadyToPlayTheTestGame) {
  const fs::path build = BRV_BUILD_DIR;
  const fs::path profile = temp_dir() / "profile";
  const fs::path tool = build / "launcher/dev/brv-dev-profile";
  const fs::path game = build / "runtime/tests/game/brv";
  const fs::path runtime = build / "runtime/libbrv_rt.so";

  // A profile the developer changed keeps its launcher.json on the next run.
  ASSERT_EQ(run_quiet({tool.string(), profile.string(), game.string(), runtime.string()}), 0);
  const fs::path config = profile / "config/com.korvane.launcher/launcher.json";
  const json made = json::parse(slurp(config));
  EXPECT_EQ(made["game_dir"], (profile / "game").string());
  EXPECT_EQ(made["dump_dir"], (profile / "files/test-game.nup").string());
  EXPECT_EQ(fs::read_symlink(profile / "game/brv"), game);
  json edited = made;
  edited["minimize_on_play"] = true;
  put_file(config, edited.dump(2));
  ASSERT_EQ(run_quiet({tool.string(), profile.string(), game.string(), runtime.string()}), 0);
  EXPECT_EQ(json::parse(slurp(config)), edited);
  put_file(config, made.dump(2));

  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  const fs::path home = temp_dir() / "home";
  const fs::path xdg_runtime = temp_dir() / "xdg-runtime";
  fs::create_directories(home);
  fs::create_directories(xdg_runtime);
  fs::permissions(xdg_runtime, fs::perms::owner_all);
  const fs::path eval = temp_dir() / "eval.js";
  const fs::path log = temp_dir() / "launcher.log";
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + xdg_runtime.string(), "BRV_DEV_PROFILE=" + profile.string(),
                                  "BRV_LAUNCHER_EVAL_FILE=" + eval.string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                  "TMPDIR=" + temp_dir().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const pid_t pid = spawn({"/bin/sh", BRV_RUN_SCRIPT, build.string()}, env, log_fd);
  close(log_fd);

  // The hook runs whatever is there, also before the page has loaded, so the
  // script is offered until it reports.
  const fs::path out = eval.string() + ".out";
  json report;
  for (const auto end = Clock::now() + 90s; Clock::now() < end;) {
    if (!fs::exists(eval) && !fs::exists(out)) put_file(eval, kWatchHome);
    if (fs::exists(out)) {
      report = json::parse(slurp(out), nullptr, false);
      if (report.is_object() && report["stage"] != "started") break;
      fs::remove(out);
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(report.is_object()) << "the page never reported; launcher output:\n" << slurp(log);
  ASSERT_EQ(report["stage"], "home") << report.dump(2) << "\nlauncher output:\n" << slurp(log);
  EXPECT_EQ(report["page"], "home");
  EXPECT_EQ(report["config"]["game_dir"], (profile / "game").string());
  EXPECT_FALSE(fs::exists(home / ".config/com.korvane.launcher")) << "the developer's own profile was written";

  // The compositor shows the painted page a moment after the page has drawn it.
  const fs::path picture = fs::path(BRV_ARTIFACT_DIR) / "launcher-make-run-home.png";
  bool shown = false;
  for (const auto end = Clock::now() + 15s; !shown && Clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    shown = xvfb.save_png(picture, report["size"][0], report["size"][1]) && colours(picture, 50) >= 50;
  }
  EXPECT_TRUE(shown) << "Home never appeared on the screen: " << picture;
  put_file(eval, "window.__BRV__.window.close()");
  EXPECT_EQ(wait_exit(pid, 20s), std::optional<int>(0)) << slurp(log);
}

}  // namespace
