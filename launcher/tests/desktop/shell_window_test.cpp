// The real window under Xvfb: the launcher opens its page from the embedded
// assets, the test hook runs a script in it that calls commands and reports
// back, and the screen is kept as a picture.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_test_util.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using window_test::slurp;
using window_test::spawn;
using window_test::temp_dir;
using window_test::wait_exit;
using window_test::Xvfb;

// The script the test hook runs: waits for the first page, probes the frame
// and reports.
constexpr const char* kProbe = R"js((async () => {
  // Written before the page loaded, or again while it ran: only one run reports.
  if (location.protocol !== 'korvane:' || window.__probed) return;
  window.__probed = true;
  const out = {};
  try {
    for (let i = 0; i < 150 && !document.querySelector('#view .page'); i++) await new Promise((r) => setTimeout(r, 100));
    out.title = document.title;
    out.nav = [...document.querySelectorAll('.nav-item[data-page]')].map((e) => e.getAttribute('aria-label'));
    out.winbtns = document.querySelectorAll('#winbtns .win-btn').length;
    out.page = document.querySelector('#view .page') !== null;
    try { await window.__BRV__.invoke('Play ', {}); } catch (e) { out.unknown = e; }
    try { await window.__BRV__.invoke('test_report', {}); } catch (e) { out.badArgs = e; }
    try { out.config = await window.__BRV__.invoke('get_config', {}); } catch (e) { out.config = 'failed: ' + e; }
    await document.fonts.ready;
    out.font = document.fonts.check('14px "Inter Variable"');
    out.art = getComputedStyle(document.querySelector('#bg .art-sharp')).backgroundImage.includes('/assets/');
    out.rules = document.styleSheets[0].cssRules.length > 100;
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    out.inlineScriptRan = window.__inline === 1;
    const d = document.createElement('div');
    d.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(d);
    out.inlineStyle = getComputedStyle(d).color;
    out.storedTheme = localStorage.getItem('theme');
    localStorage.setItem('theme', 'ombrel');
    out.theme = document.documentElement.dataset.theme;
    out.maximized = await window.__BRV__.window.isMaximized();
    out.size = [innerWidth, innerHeight];
  } catch (e) {
    out.error = String(e);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";

// Then the window is closed as a user closes it.
constexpr const char* kClose = "window.__BRV__.window.close()";

struct LaunchResult {
  json report;
  std::optional<int> exit_code;
  std::string output;
  bool socket_while_open = false;  // the settings folder's launcher.sock
};

LaunchResult run_launcher(const Xvfb& x, const fs::path& home, const std::string& shot) {
  const fs::path eval = temp_dir() / "eval.js";
  const fs::path out = eval.string() + ".out";
  fs::remove(out);
  fs::remove(eval);
  fs::create_directories(home);
  const fs::path runtime = temp_dir() / "xdg-runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path log = temp_dir() / "launcher.log";
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env = {"DISPLAY=" + x.display(), "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + eval.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + temp_dir().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const pid_t pid = spawn({BRV_SHELL_APP}, env, log_fd);
  close(log_fd);

  LaunchResult run;
  const auto end = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < end && !fs::exists(out)) {
    // The hook runs whatever is there, also before the page has loaded; the
    // script then does nothing, so it is written again until it reports.
    if (!fs::exists(eval)) std::ofstream(eval.string() + ".tmp") << kProbe, fs::rename(eval.string() + ".tmp", eval);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (fs::exists(out)) {
    run.socket_while_open = fs::exists(home / ".config/com.korvane.launcher/launcher.sock");
    run.report = json::parse(slurp(out), nullptr, false);
    const std::string artifacts = BRV_ARTIFACT_DIR;
    if (!shot.empty() && run.report.is_object() && run.report.contains("size")) {
      // The page finishes painting its art a moment after it reports.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(x.save_png(fs::path(artifacts) / shot, run.report["size"][0], run.report["size"][1]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a copy still pending has run
    std::ofstream(eval.string() + ".tmp") << kClose;
    fs::rename(eval.string() + ".tmp", eval);
  }
  run.exit_code = wait_exit(pid, std::chrono::seconds(15));
  run.output = slurp(log);
  return run;
}

TEST(LauncherWindow, OpensThePageRunsTheTestHookAndClosesCleanly) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  const fs::path home = temp_dir() / "home";
  // The page's calls reach the launcher's commands: get_config answers the
  // whole record of launcher.json, with the defaults for what it lacks.
  const fs::path settings = home / ".config" / "com.korvane.launcher";
  fs::create_directories(settings);
  std::ofstream(settings / "launcher.json") << R"({"dump_dir": "/games/<Brenvia> & co", "gentle_build": true})";
  const LaunchResult first = run_launcher(x, home, "launcher-window.png");
  ASSERT_TRUE(first.report.is_object()) << "no report from the page; launcher output:\n" << first.output;
  const json& r = first.report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["title"], "Korvane");
  EXPECT_EQ(r["nav"], json({"Home", "Zaza Duze", "What's New", "Settings"}));
  EXPECT_EQ(r["winbtns"], 3);
  EXPECT_EQ(r["page"], true) << "the first page opened";
  EXPECT_EQ(r["unknown"], "Command Play  not found");
  EXPECT_EQ(r["badArgs"],
            "invalid args `text` for command `test_report`: command test_report missing required key text");
  EXPECT_EQ(r["font"], true) << "the embedded Inter subsets load";
  EXPECT_EQ(r["art"], true);
  EXPECT_EQ(r["rules"], true) << "the stylesheet is taken";
  EXPECT_EQ(r["inlineScriptRan"], false) << "the page's policy stops inline scripts";
  EXPECT_EQ(r["inlineStyle"], "rgb(1, 2, 3)") << "and lets inline styles work";
  EXPECT_EQ(r["maximized"], false);
  EXPECT_EQ(r["size"], json({1040, 600}));
  EXPECT_EQ(r["storedTheme"], nullptr);
  EXPECT_EQ(r["config"].dump(),
            R"({"dump_dir":"/games/<Brenvia> & co","game_dir":"","minimize_on_play":false,"gentle_build":true,)"
            R"("loose_shaders":false,"window":null,"channel":"","icloud_sync":false,"icloud_last_sync":"",)"
            R"("icloud_synced":{},"port_forward_off":false})");
  EXPECT_EQ(first.exit_code, std::optional<int>(0)) << "closing the last window ends the loop\n" << first.output;
  EXPECT_TRUE(first.socket_while_open) << "the launcher did not listen in its settings folder";
  EXPECT_FALSE(fs::exists(settings / "launcher.sock")) << "a clean quit left its socket behind";

  // Local storage outlives the process.
  const LaunchResult second = run_launcher(x, home, "");
  ASSERT_TRUE(second.report.is_object()) << second.output;
  EXPECT_EQ(second.report["storedTheme"], "ombrel");
  EXPECT_EQ(second.report["theme"], "ombrel");
  EXPECT_EQ(second.exit_code, std::optional<int>(0));
}

// Started from a desktop icon nobody reads standard error: a settings
// folder that cannot be written is said in a native message box too, and the
// launcher ends as before once the box is closed.
TEST(LauncherWindow, AnUnwritableSettingsFolderIsSaidInANativeMessageBox) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  const fs::path home = temp_dir() / "unwritable-home";
  fs::create_directories(home);
  std::ofstream(home / "a file") << "not a folder";
  const fs::path runtime = temp_dir() / "xdg-runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path log = temp_dir() / "unwritable.log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = spawn({BRV_SHELL_APP},
                          {"DISPLAY=" + x.display(), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "a file").string(),
                           "XDG_RUNTIME_DIR=" + runtime.string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                           "TMPDIR=" + temp_dir().string()},
                          fd);
  close(fd);
  window_test::XDisplay dpy(x.display());
  ASSERT_TRUE(dpy.open());
  std::optional<Window> box;
  std::optional<window_test::Picture> picture;
  for (const auto end = Clock::now() + 30s; !picture && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    // Named as the window is, the one name the launcher goes by.
    if (!box) box = dpy.find("Korvane");
    // Drawn: the sentence's letters make many colours where an empty box has few.
    if (box) {
      const auto p = dpy.picture(*box);
      if (p && p->width > 0 && p->unlike(p->pixels.front(), 40) > 500) picture = p;
    }
  }
  EXPECT_TRUE(box) << "no message box\n" << slurp(log);
  EXPECT_TRUE(picture) << "the message box was never drawn";
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the launcher ended before its box was closed";
  if (box) {
    EXPECT_TRUE(dpy.close(*box));
  }
  EXPECT_EQ(wait_exit(pid, 20s), std::optional<int>(1));
  const std::string said = slurp(log);
  EXPECT_EQ(said.rfind("Korvane Launcher cannot start: its settings folder ", 0), 0u) << said;
  EXPECT_NE(said.find("a file/com.korvane.launcher cannot be written (Not a directory). Make the folder writable, "
                      "or set XDG_CONFIG_HOME to a folder that is.\n"),
            std::string::npos)
      << said;
}

TEST(LauncherWindow, WithoutADisplayItSaysSoInOneLine) {
  const fs::path log = temp_dir() / "nodisplay.log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = spawn({BRV_SHELL_APP}, {"HOME=" + temp_dir().string()}, fd);
  close(fd);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(20)), std::optional<int>(101));
  EXPECT_EQ(slurp(log), "error while running the launcher: no display to open the window on (DISPLAY is not set)\n");
}

}  // namespace
