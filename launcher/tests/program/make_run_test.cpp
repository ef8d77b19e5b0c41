// `make run` as a developer meets it: the start script makes its profile and
// starts the real launcher, which opens on Home ready to play the test game;
// Play starts the test game in its window through the launcher's own play
// flow, and Home shows how it ended. Home and the game are kept as pictures
// among the build's artifacts.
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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/nso_writer.h"
#include "fixtures/nup_writer.h"
#include "window_test_util.h"
#include "x_display.h"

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

// Presses Play on Home as a user would, twice: the first play is ended by
// the test closing the game's window, the second by the game itself. After
// each it reports what Home shows.
constexpr const char* kPlayTwice = R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__played) return;
  window.__played = true;
  const out = { stage: 'started', plays: [] };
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
  let last = null;
  window.__BRV__.listen('game-status', (s) => { last = s; });
  const play = async (n) => {
    const primary = await until('Play', 90000, () => {
      const p = document.getElementById('primary');
      return p && p.textContent === 'Play' && !p.disabled && p;
    });
    last = null;
    primary.click();
    await until('the start', 30000, () => last);
    out.stage = 'playing' + n;
    await report();
    const end = await until('the end of play ' + n, 150000, () => last && last.state === 'exited' && last);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const p = document.getElementById('primary');
    const card = document.querySelector('#notices [role="alert"]');
    out.plays.push({
      status: end, primary: p ? p.textContent : '', enabled: Boolean(p && !p.disabled),
      card: card ? { heading: card.querySelector('h2').textContent, text: card.querySelector('p').textContent,
                     buttons: [...card.querySelectorAll('button span')].map((e) => e.textContent) } : null,
    });
    out.stage = 'ended' + n;
    await report();
  };
  try {
    await report();
    await play(1);
    await until('the second play', 120000, () => window.__next === 1);
    await play(2);
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
    out.text = document.body.innerText.slice(0, 2000);
    await report();
  }
})();)js";

// The test game's picture in mode "play-screen", filling its 16:9 window.
constexpr window_test::Rgb kGamePicture{200, 120, 40};
constexpr const char* kGameTitle = "Brenvia Test Game";

// The launcher started by the start script on its own X server, driven by
// the script the test hook runs.
class MakeRun {
 public:
  MakeRun() {
    fs::create_directories(home_);
    fs::create_directories(xdg_runtime_);
    fs::permissions(xdg_runtime_, fs::perms::owner_all);
  }
  ~MakeRun() {
    if (pid_ > 0) wait_exit(pid_, 1s);
  }

  bool start(const std::string& driver) {
    driver_ = driver;
    if (xvfb_.display().empty()) return false;
    const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env = {"DISPLAY=" + xvfb_.display(), "HOME=" + home_.string(),
                                    "XDG_RUNTIME_DIR=" + xdg_runtime_.string(), "BRV_DEV_PROFILE=" + profile_.string(),
                                    "BRV_LAUNCHER_EVAL_FILE=" + eval_.string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                    "TMPDIR=" + temp_dir().string(),
                                    // The game draws on lavapipe, as every graphics test here does.
                                    "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "LP_NUM_THREADS=2",
                                    "SDL_VIDEODRIVER=x11"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    const fs::path build = BRV_BUILD_DIR;
    pid_ = spawn({"/bin/sh", BRV_RUN_SCRIPT, build.string()}, env, log_fd);
    close(log_fd);
    return pid_ > 0;
  }

  // The page's report of `stage` (or of its failure); the hook runs whatever
  // is there, also before the page has loaded, so the driver is offered
  // until it reports.
  // Puts the driver where the hook finds it until the page has reported.
  void offer() {
    if (!reported_ && !fs::exists(eval_) && !fs::exists(eval_.string() + ".out")) put_file(eval_, driver_);
  }

  json report_of(const std::string& stage, std::chrono::seconds limit) {
    const fs::path out = eval_.string() + ".out";
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      offer();
      if (fs::exists(out)) {
        json report = json::parse(slurp(out), nullptr, false);
        if (report.is_object()) reported_ = true;
        if (report.is_object() && (report["stage"] == stage || report["stage"] == "failed")) return report;
      }
      std::this_thread::sleep_for(200ms);
    }
    return json::parse(fs::exists(out) ? slurp(out) : std::string("null"), nullptr, false);
  }

  // A new driver, offered until the page reports again: a page loaded anew
  // (or not yet loaded) drops what the hook ran before.
  void drive(const std::string& driver) {
    driver_ = driver;
    reported_ = false;
    fs::remove(eval_.string() + ".out");
  }

  pid_t pid() const { return pid_; }

  std::optional<int> wait_end(std::chrono::seconds limit) {
    const std::optional<int> code = wait_exit(pid_, limit);
    pid_ = -1;
    return code;
  }

  void eval(const std::string& script) {
    for (const auto end = Clock::now() + 10s; fs::exists(eval_) && Clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
    }
    put_file(eval_, script);
  }

  std::optional<int> close_launcher() {
    eval("window.__BRV__.window.close()");
    const std::optional<int> code = wait_exit(pid_, 20s);
    pid_ = -1;
    return code;
  }

  const Xvfb& xvfb() const { return xvfb_; }
  const fs::path& profile() const { return profile_; }
  std::string output() const { return slurp(log_); }

 private:
  Xvfb xvfb_;
  fs::path profile_ = temp_dir() / "profile";
  fs::path home_ = temp_dir() / "home";
  fs::path xdg_runtime_ = temp_dir() / "xdg-runtime";
  fs::path eval_ = temp_dir() / "eval.js";
  fs::path log_ = temp_dir() / "launcher.log";
  std::string driver_;
  bool reported_ = false;
  pid_t pid_ = -1;
};

// The game window's first whole frame: the first picture with no black left.
std::optional<window_test::Picture> first_frame(window_test::XDisplay& x, Window* window) {
  for (const auto end = Clock::now() + 90s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (!*window) {
      if (const auto found = x.find(kGameTitle)) *window = *found;
      continue;
    }
    const auto picture = x.picture(*window);
    if (picture && !picture->pixels.empty() && picture->unlike({0, 0, 0}, 8) == long(picture->pixels.size())) {
      return picture;
    }
  }
  return std::nullopt;
}

void save_picture(const window_test::Picture& p, const fs::path& target) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
  unsigned char* px = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const window_test::Rgb& c = p.pixels[std::size_t(y) * std::size_t(p.width) + std::size_t(x)];
      *reinterpret_cast<std::uint32_t*>(px + y * stride + 4 * x) = std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | std::uint32_t(c.b);
    }
  }
  cairo_surface_mark_dirty(s);
  fs::create_directories(target.parent_path());
  cairo_surface_write_to_png(s, target.c_str());
  cairo_surface_destroy(s);
}

// The game package with its code modules taken out, as a copy that lost them.
void remove_game_code(const fs::path& package) {
  fixtures::nup::Package base;
  base.exefs = std::vector<fixtures::nup::File>{};
  base.romfs = std::vector<fixtures::nup::File>{{"Data/readme.txt", fixtures::bytes_of("test game data\n")}};
  const fixtures::Bytes bytes = fixtures::nup::make({base});
  put_file(package, std::string(bytes.begin(), bytes.end()));
}

TEST(LauncherMakeRun, PlayStartsTheTestGameAndHomeShowsHowItEnded) {
  MakeRun run;
  ASSERT_TRUE(run.start(kPlayTwice)) << "Xvfb or the start script did not start";
  window_test::XDisplay x(run.xvfb().display());
  ASSERT_TRUE(x.open());

  // 1. Play: the game's window shows its first frame, and closing it ends the play.
  json report = run.report_of("playing1", 120s);
  ASSERT_EQ(report["stage"], "playing1") << report.dump(2) << "\nlauncher output:\n" << run.output();
  Window game = 0;
  const std::optional<window_test::Picture> frame = first_frame(x, &game);
  ASSERT_TRUE(frame) << "the game's window never showed a whole frame\n" << run.output();
  save_picture(*frame, fs::path(BRV_ARTIFACT_DIR) / "launcher-make-run-game.png");
  EXPECT_EQ(frame->unlike(kGamePicture, 3), 0) << frame->width << "x" << frame->height;
  ASSERT_TRUE(x.close(game));
  report = run.report_of("ended1", 60s);
  ASSERT_EQ(report["stage"], "ended1") << report.dump(2) << "\nlauncher output:\n" << run.output();
  const json& ended = report["plays"][0];
  EXPECT_EQ(ended["status"]["state"], "exited");
  EXPECT_EQ(ended["status"]["code"], 0);
  EXPECT_EQ(ended["status"]["crashed"], false);
  EXPECT_EQ(ended["status"]["message"], "brv exited normally.");
  EXPECT_EQ(ended["primary"], "Play");
  EXPECT_TRUE(ended["enabled"]);
  EXPECT_TRUE(ended["card"].is_null()) << ended.dump(2);

  // 2. Without its code the game cannot start; the card says what the game said.
  const fs::path package = run.profile() / "files/test-game.nup";
  remove_game_code(package);
  run.eval("window.__next = 1");
  report = run.report_of("ended2", 150s);
  ASSERT_EQ(report["stage"], "ended2") << report.dump(2) << "\nlauncher output:\n" << run.output();
  const json& failed = report["plays"][1];
  EXPECT_EQ(failed["status"]["code"], 1);
  EXPECT_EQ(failed["status"]["crashed"], true);
  EXPECT_EQ(failed["status"]["message"], "brv exited with code 1 (0x00000001). The game package " + package.string() +
                                             " has no exefs/rtld.");
  ASSERT_TRUE(failed["card"].is_object()) << failed.dump(2);
  EXPECT_EQ(failed["card"]["heading"], "The game stopped unexpectedly");
  EXPECT_EQ(failed["card"]["text"], failed["status"]["message"]);
  EXPECT_EQ(failed["card"]["buttons"], json::array({"Game log", "Report a problem"}));
  EXPECT_FALSE(x.find(kGameTitle)) << "a game window opened although the game could not start";
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// The built page's store module, by its file name.
std::string store_module() {
  for (const auto& entry : fs::directory_iterator(fs::path(BRV_BUILD_DIR) / "launcher/ui/dist/assets")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("store-") && name.ends_with(".js")) return name;
  }
  return "store.js";
}

// Waits on Home for `want` on the primary button, reports what Home says,
// and, with `press`, has the store press Play as the button would (it is
// not offered while the game runs): the launcher's refusal shows as a notice.
std::string watch_outside_game(const std::string& stage, const std::string& want, bool press) {
  return R"js((async () => {
  const stage = ')js" + stage + R"js(';
  if (location.protocol !== 'korvane:' || window['__watched ' + stage]) return;
  window['__watched ' + stage] = true;
  const out = { stage };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, ms, fn) => {
    for (const end = Date.now() + ms; ; await sleep(50)) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    }
  };
  try {
    const primary = await until('the primary button', 60000, () => document.getElementById('primary'));
    await until(')js" + want + R"js(', 60000, () => primary.textContent === ')js" + want + R"js(');
    out.primary = primary.textContent;
    out.enabled = !primary.disabled;
    const detail = document.getElementById('detail');
    out.detail = detail.hidden ? '' : detail.textContent;
    if ()js" + (press ? "true" : "false") + R"js() {
      const { store } = await import('/assets/)js" + store_module() + R"js(');
      await store.play();
      const notice = await until('the notice', 10000, () => document.querySelector('#toast .toast.notice p'));
      out.notice = notice.textContent;
      out.card = document.querySelector('#notices .home-card') !== null;
      await sleep(800);  // drawn, for the picture
    }
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
    out.text = document.body.innerText.slice(0, 2000);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";
}

// The profile's game started from a terminal before `make run`: the profile
// step leaves out what the running game holds and says so, the window
// opens with Home showing the game running, Play is refused with why, and
// once the game's window is closed Home offers Play again.
TEST(LauncherMakeRun, AGameRunningFromTheProfileIsShownAndThePlayRefused) {
  const fs::path build = BRV_BUILD_DIR;
  MakeRun run;
  ASSERT_EQ(run_quiet({(build / "launcher/dev/brv-dev-profile").string(), run.profile().string(),
                       (build / "runtime/tests/game/brv").string(), (build / "runtime/libbrv_rt.so").string()}),
            0);
  const fs::path game_dir = run.profile() / "game";
  const pid_t outside = spawn({"/bin/sh", "-c", "cd '" + game_dir.string() + "' && exec ./brv --log outside.log"},
                              {"DISPLAY=" + run.xvfb().display(), "HOME=" + (temp_dir() / "home").string(),
                               "XDG_RUNTIME_DIR=" + (temp_dir() / "xdg-runtime").string(), "PATH=/usr/bin:/bin",
                               "BRV_TEST_MODE=play-screen", "BRV_TEST_FRAMES=0", "SDL_VIDEODRIVER=x11",
                               "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "LP_NUM_THREADS=2"});
  ASSERT_GT(outside, 0);
  window_test::XDisplay x(run.xvfb().display());
  ASSERT_TRUE(x.open());
  Window game = 0;
  ASSERT_TRUE(first_frame(x, &game)) << "the game started outside never showed\n" << slurp(game_dir / "outside.log");

  ASSERT_TRUE(run.start(watch_outside_game("running", "Running", true)));
  json report = run.report_of("running", 120s);
  ASSERT_EQ(report["stage"], "running") << report.dump(2) << "\nlauncher output:\n" << run.output();
  if (const auto launcher = x.find("Korvane")) {
    if (const auto shown = x.picture(*launcher)) save_picture(*shown, fs::path(BRV_ARTIFACT_DIR) / "launcher-running-outside.png");
  }
  EXPECT_NE(run.output().find("the warm-up and the pipeline preparation were skipped"), std::string::npos)
      << run.output();
  EXPECT_FALSE(report["enabled"]);
  EXPECT_EQ(report["detail"], "The game is running from this folder, started outside this window. Close it there to "
                              "play from here.");
  EXPECT_EQ(report["notice"], "The game was not started: it is already running from this folder (or its shaders are "
                              "being prepared). Close that one first.");
  EXPECT_EQ(report["card"], false) << "the refusal was shown as a crash";

  ASSERT_TRUE(x.close(game));
  EXPECT_EQ(wait_exit(outside, 30s), std::optional<int>(0));
  run.drive(watch_outside_game("ended", "Play", false));
  report = run.report_of("ended", 60s);
  ASSERT_EQ(report["stage"], "ended") << report.dump(2) << "\nlauncher output:\n" << run.output();
  EXPECT_TRUE(report["enabled"]);
  EXPECT_EQ(report["detail"], "");
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// A driver that waits for Home to offer Play, then runs `body` (which fills
// `out`) and reports `stage`; it runs once per page load.
std::string page_driver(const std::string& stage, const std::string& body) {
  return R"js((async () => {
  const stage = ')js" + stage + R"js(';
  if (location.protocol !== 'korvane:' || window['__driven ' + stage]) return;
  window['__driven ' + stage] = true;
  const out = { stage };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const until = async (what, ms, fn) => {
    for (const end = Date.now() + ms; ; await sleep(50)) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    }
  };
  const current = () => {
    const item = document.querySelector('.nav-item[aria-current="page"]');
    return item ? item.dataset.page : '';
  };
  const open = async (page) => {
    document.querySelector(`.nav-item[data-page="${page}"]`).click();
    await until(page, 20000, () => current() === page && document.querySelector('#view .page-host:not(.entering) .page'));
    await document.fonts.ready;
    await frames();
  };
  try {
    await until('the page', 60000, () => document.querySelector('#view .page'));
    await until('Play or another page', 60000, () => {
      const p = document.getElementById('primary');
      return (p && p.textContent === 'Play' && !p.disabled) || (current() && current() !== 'home');
    });
    )js" + body + R"js(
    out.page = current();
    out.size = [innerWidth, innerHeight];
    out.ratio = devicePixelRatio;
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
    out.text = document.body.innerText.slice(0, 2000);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";
}

// Drives the page through `body` and returns its report of `stage`.
json step(MakeRun& run, const std::string& stage, const std::string& body, std::chrono::seconds limit = 60s) {
  run.drive(page_driver(stage, body));
  return run.report_of(stage, limit);
}

// Starts the launcher and waits for Home to offer Play; its window, or none
// after saying why.
std::optional<Window> start_on_home(MakeRun& run, window_test::XDisplay& x) {
  if (!run.start(page_driver("home", "")) || !x.open()) {
    ADD_FAILURE() << "Xvfb or the start script did not start";
    return std::nullopt;
  }
  const json report = run.report_of("home", 120s);
  if (report["stage"] != "home") {
    ADD_FAILURE() << report.dump(2) << "\n" << run.output();
    return std::nullopt;
  }
  const std::optional<Window> window = x.find("Korvane");
  if (!window) ADD_FAILURE() << "no launcher window";
  return window;
}

// The launcher's web processes: WebKit's, below the launcher.
std::vector<pid_t> web_processes(pid_t launcher) {
  std::vector<pid_t> parents{launcher}, found;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
      const pid_t parent = pid_t(std::atoi(stat.c_str() + close + 4));
      if (std::find(parents.begin(), parents.end(), parent) == parents.end()) continue;
      const pid_t pid = pid_t(std::stoi(name));
      if (std::find(parents.begin(), parents.end(), pid) != parents.end()) continue;
      parents.push_back(pid);
      if (stat.compare(open + 1, 15, "WebKitWebProces") == 0) found.push_back(pid);
    }
  }
  return found;
}

// How long the main threads of the launcher and of its web processes have
// waited for a processor while ready to run (the kernel's schedstat), by
// process: what a loaded host has taken from the page's own steps.
std::map<pid_t, double> processor_waits(pid_t launcher) {
  std::vector<pid_t> pids = web_processes(launcher);
  pids.push_back(launcher);
  std::map<pid_t, double> waits;
  for (const pid_t pid : pids) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/schedstat"));
    double run_ns = 0, wait_ns = 0;
    if (in >> run_ns >> wait_ns) waits[pid] = wait_ns * 1e-9;
  }
  return waits;
}

int colours_in(const window_test::Picture& p, int x0, int y0, int width, int height, int enough);

constexpr const char* kCrashNotice = "The launcher's page stopped unexpectedly and was opened again.";

// The web process killed twice in the real window: the first time the page
// comes back on the page it was on and says so; the second time, soon after,
// a native message names the log instead of loading the page again, and
// closing it ends the launcher.
TEST(LauncherMakeRun, AnEndedWebProcessBringsThePageBackOnceAndThenSaysSoNatively) {
  MakeRun run;
  ASSERT_TRUE(run.start(page_driver("opened", "await open('settings');"))) << "Xvfb or the start script did not start";
  window_test::XDisplay x(run.xvfb().display());
  ASSERT_TRUE(x.open());
  json report = run.report_of("opened", 120s);
  ASSERT_EQ(report["stage"], "opened") << report.dump(2) << "\n" << run.output();
  ASSERT_EQ(report["page"], "settings");

  const std::vector<pid_t> first = web_processes(run.pid());
  ASSERT_EQ(first.size(), 1u) << "one web process";
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  report = step(run, "back", R"js(
    const n = await until('the notice', 10000, () => document.querySelector('#toast .notice p'));
    out.notice = n.textContent;)js");
  ASSERT_EQ(report["stage"], "back") << report.dump(2) << "\n" << run.output();
  EXPECT_EQ(report["page"], "settings") << "the page came back on another page";
  EXPECT_EQ(report["notice"], kCrashNotice);
  const fs::path log = run.profile() / "data/Korvane/launcher.log";
  EXPECT_NE(slurp(log).find("The window's web process ended (it crashed); the page was opened again on settings."),
            std::string::npos)
      << slurp(log);

  const std::vector<pid_t> second = web_processes(run.pid());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  ASSERT_EQ(kill(second[0], SIGKILL), 0);
  // The message carries the window's own name; it is the second window of that name.
  const std::optional<Window> main_window = x.find("Korvane");
  ASSERT_TRUE(main_window);
  std::optional<Window> message;
  for (const auto end = Clock::now() + 30s; !message && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    for (const Window w : x.find_all("Korvane")) {
      if (w != *main_window) message = w;
    }
  }
  ASSERT_TRUE(message) << "no native message after the second end\n" << run.output();
  EXPECT_TRUE(x.find_all("Korvane Launcher").empty()) << "a window of another name";
  // Behind it the ended page is gone, and with it the first end's notice
  // at the bottom right (the message itself stands in the middle).
  std::this_thread::sleep_for(500ms);
  const auto behind = x.picture(*main_window);
  ASSERT_TRUE(behind);
  const int shown = colours_in(*behind, behind->width - 440, behind->height - 200, 420, 180, 4);
  if (shown > 1) save_picture(*behind, fs::path(BRV_ARTIFACT_DIR) / "launcher-after-two-ends.png");
  EXPECT_EQ(shown, 1) << "the ended page, with its notice, still shows behind the message";
  EXPECT_EQ(kill(run.pid(), 0), 0) << "the launcher ended before its message was read";
  EXPECT_TRUE(web_processes(run.pid()).empty()) << "the page was loaded again";
  EXPECT_NE(slurp(log).find("The window's web process ended again (it crashed); the page is not opened again."),
            std::string::npos)
      << slurp(log);
  ASSERT_TRUE(x.close(*message));
  EXPECT_EQ(run.wait_end(20s), std::optional<int>(0)) << run.output();
}

// What has the keyboard focus, for the keys tests: its tag, id, classes,
// label and box, and whether it lies inside an open dialog.
constexpr const char* kFocused = R"js(
    const f = document.activeElement;
    const box = f ? f.getBoundingClientRect() : { x: 0, y: 0, width: 0, height: 0 };
    const dialog = document.querySelector('dialog[open]');
    out.focused = f && f !== document.body ? [f.tagName, f.id, String(f.className), f.getAttribute('aria-label') || f.textContent.trim().slice(0, 30)].join(' ') : '';
    out.box = [box.x, box.y, box.width, box.height];
    out.dialog = dialog ? dialog.querySelector('h2').textContent : '';
    out.inside = Boolean(dialog && f && dialog.contains(f));
    out.top = document.getElementById('view').scrollTop;)js";

// How many pixels of a box (grown by `grow` on every side) differ between two pictures.
long changed_in(const window_test::Picture& a, const window_test::Picture& b, const json& box, int grow, double ratio) {
  const int x0 = int(box[0].get<double>() * ratio) - grow, y0 = int(box[1].get<double>() * ratio) - grow;
  const int x1 = int((box[0].get<double>() + box[2].get<double>()) * ratio) + grow;
  const int y1 = int((box[1].get<double>() + box[3].get<double>()) * ratio) + grow;
  long n = 0;
  for (int y = std::max(0, y0); y < std::min(a.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(a.width, x1); ++x) {
      const std::size_t i = std::size_t(y) * std::size_t(a.width) + std::size_t(x);
      n += !a.pixels[i].near(b.pixels[i], 24);
    }
  }
  return n;
}

// The keyboard in the real window, as the X server delivers it: every Tab
// stop on Home shows where the focus is; a dialog keeps Tab and Shift+Tab
// inside it and Escape closes it; the scrolling keys scroll the page.
TEST(LauncherMakeRun, KeysMoveTheFocusWithinADialogCloseItAndScrollThePage) {
  MakeRun run;
  window_test::XDisplay x(run.xvfb().display());
  const std::optional<Window> window = start_on_home(run, x);
  ASSERT_TRUE(window);
  ASSERT_TRUE(x.focus(*window));
  const auto settle = "await frames(); await sleep(250);";

  // 1. Home, Tab by Tab round the page: each stop draws its focus.
  json report = step(run, "blurred", std::string("document.activeElement.blur(); ") + settle + kFocused);
  ASSERT_EQ(report["stage"], "blurred") << report.dump(2) << "\n" << run.output();
  const double ratio = report["ratio"].get<double>();
  std::optional<window_test::Picture> before = x.picture(*window);
  ASSERT_TRUE(before);
  std::vector<std::string> stops;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(x.key("Tab"));
    const std::string stage = "tab " + std::to_string(i);
    report = step(run, stage, std::string(settle) + kFocused);
    ASSERT_EQ(report["stage"], stage) << report.dump(2);
    const std::optional<window_test::Picture> after = x.picture(*window);
    ASSERT_TRUE(after);
    const std::string focused = report["focused"];
    stops.push_back(focused);
    EXPECT_FALSE(focused.empty()) << "Tab " << i << " left the page";
    if (!focused.empty()) {
      EXPECT_GT(changed_in(*before, *after, report["box"], 4, ratio), 20) << "no focus drawn on " << focused;
    }
    before = after;
  }
  for (const std::string& stop : stops) std::printf("tab stop: %s\n", stop.c_str());

  // 2. A dialog: Tab and Shift+Tab go round its buttons only; Escape closes it.
  struct Dialog {
    const char* section;
    const char* act;
    const char* title;
  };
  for (const Dialog& d : {Dialog{"game", "setup-again", "Set up again?"}, Dialog{"about", "versions", "Choose a version"}}) {
    const std::string name = d.title;
    report = step(run, "open " + name, std::string("await open('settings');") +
                                           "document.querySelector('input[name=\"settings-section\"][value=\"" +
                                           d.section + "\"]').click(); await frames();" +
                                           "(await until('the button', 20000, () => { const b = document.querySelector('[data-act=\"" +
                                           d.act + "\"]'); return b && !b.disabled && b; })).click();" +
                                           "await until('the dialog', 20000, () => document.querySelector('dialog[open]'));" +
                                           settle + kFocused,
                  90s);
    ASSERT_EQ(report["stage"], "open " + name) << report.dump(2);
    ASSERT_EQ(report["dialog"], name);
    int n = 0;
    for (const bool shift : {false, false, false, false, true, true, true}) {
      ASSERT_TRUE(x.key("Tab", shift));
      const std::string stage = "tab " + std::to_string(++n) + " in " + name;
      report = step(run, stage, std::string(settle) + kFocused);
      ASSERT_EQ(report["stage"], stage) << report.dump(2);
      EXPECT_TRUE(report["inside"]) << name << ": the focus left the dialog for " << report["focused"];
    }
    ASSERT_TRUE(x.key("Escape"));
    report = step(run, "escape " + name, std::string(settle) + kFocused);
    EXPECT_EQ(report["dialog"], "") << name << " stayed open after Escape";
  }

  // 3. The scrolling keys scroll Settings' view, wherever the focus is.
  report = step(run, "scroll", std::string("await open('settings');") +
                                   "document.querySelector('input[name=\"settings-section\"][value=\"game\"]').click();" +
                                   "document.getElementById('view').scrollTop = 0; document.activeElement.blur();" +
                                   settle + kFocused);
  ASSERT_EQ(report["stage"], "scroll") << report.dump(2);
  double top = report["top"];
  EXPECT_EQ(top, 0);
  const struct Key {
    const char* name;
    bool shift;
    int way;  // +1 down, -1 up
  } keys[] = {{"Next", false, 1}, {"Down", false, 1}, {"space", false, 1}, {"Up", false, -1},
              {"Prior", false, -1}, {"space", true, -1}, {"End", false, 1}, {"Home", false, -1}};
  for (const Key& k : keys) {
    ASSERT_TRUE(x.key(k.name, k.shift));
    const std::string stage = std::string("key ") + k.name + (k.shift ? "+shift" : "");
    report = step(run, stage, std::string(settle) + kFocused);
    ASSERT_EQ(report["stage"], stage) << report.dump(2);
    const double now = report["top"];
    if (k.way > 0) EXPECT_GT(now, top) << stage << " did not scroll down";
    else EXPECT_LT(now, top) << stage << " did not scroll up";
    top = now;
  }
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// Opens Settings on `section` (or Zaza Duze on its Internet view).
std::string open_view(const std::string& where) {
  if (where == "linkplay") {
    return "await open('linkplay');"
           "(await until('the views', 20000, () => document.querySelector('input[name=\"lp-view\"][value=\"internet\"]'))).click();"
           "await until('the host role', 20000, () => document.querySelector('input[name=\"lp-role\"]:checked'));"
           "await frames(); await sleep(500);";
  }
  return "await open('settings'); document.querySelector('input[name=\"settings-section\"][value=\"" + where +
         "\"]').click(); await frames(); await sleep(500);";
}

// The title bar's strip in the real window after the page scrolled, against
// the same strip with the view taken away: what scrolls stays out of it, so
// nothing runs under or over the window buttons.
TEST(LauncherMakeRun, TheTitleStripStaysClearAtEveryScroll) {
  MakeRun run;
  window_test::XDisplay x(run.xvfb().display());
  const std::optional<Window> window = start_on_home(run, x);
  ASSERT_TRUE(window);
  for (const char* where : {"linkplay", "saves", "game", "about"}) {
    const std::string name = where;
    json report = step(run, "open " + name, open_view(name) + R"js(
      const bar = document.getElementById('titlebar').getBoundingClientRect();
      out.bar = [bar.x, bar.y, bar.width, bar.height];)js");
    ASSERT_EQ(report["stage"], "open " + name) << report.dump(2);
    const json bar = report["bar"];
    const double ratio = report["ratio"];
    for (const int top : {37, 120, 333}) {
      const std::string at = name + " at " + std::to_string(top);
      report = step(run, "scrolled " + at, "const view = document.getElementById('view'); view.scrollTop = " +
                                               std::to_string(top) + "; await frames(); await sleep(400); out.top = view.scrollTop;");
      ASSERT_EQ(report["stage"], "scrolled " + at) << report.dump(2);
      const auto scrolled = x.picture(*window);
      report = step(run, "bare " + at, "const view = document.getElementById('view'); view.style.visibility = 'hidden';"
                                           "await frames(); await sleep(400);");
      ASSERT_EQ(report["stage"], "bare " + at) << report.dump(2);
      const auto bare = x.picture(*window);
      step(run, "back " + at, "document.getElementById('view').style.visibility = ''; await frames();");
      ASSERT_TRUE(scrolled && bare);
      const long drawn = changed_in(*scrolled, *bare, bar, 0, ratio);
      if (drawn > 0) save_picture(*scrolled, fs::path(BRV_ARTIFACT_DIR) / ("launcher-title-strip-" + name + ".png"));
      EXPECT_EQ(drawn, 0) << at << ": the page drew in the title bar's strip";
    }
  }
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// Every dialog's title and buttons in sight, unhidden, in the real window at
// its smallest size and at the default one, also once its middle has been
// scrolled to its end; the ticks of Repair and reset are boxes a pointer finds.
TEST(LauncherMakeRun, EveryDialogsTitleAndButtonsAreInsideTheWindow) {
  MakeRun run;
  window_test::XDisplay x(run.xvfb().display());
  const std::optional<Window> window = start_on_home(run, x);
  ASSERT_TRUE(window);
  ASSERT_TRUE(x.focus(*window));
  const struct Dialog {
    const char* section;
    const char* act;
    const char* title;
  } dialogs[] = {{"about", "repair", "Repair and reset"}, {"game", "setup-again", "Set up again?"},
                 {"about", "versions", "Choose a version"}};
  for (const auto& [width, height] : {std::pair(900, 440), std::pair(1040, 600)}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ASSERT_TRUE(x.resize(*window, width, height));
    for (const Dialog& d : dialogs) {
      const std::string name = std::string(d.title) + " at " + size;
      const json report = step(run, name, "await until('the size', 15000, () => innerWidth === " + std::to_string(width) +
                                              " && innerHeight === " + std::to_string(height) + ");" +
                                              open_view(d.section) +
                                              "(await until('the button', 20000, () => { const b = document.querySelector('[data-act=\"" +
                                              d.act + "\"]'); return b && !b.disabled && b; })).click();" + R"js(
        const dialog = await until('the dialog', 20000, () => document.querySelector('dialog[open]'));
        await frames(); await sleep(300);
        // Seen: inside the window and the topmost thing at its middle.
        const seen = (el) => {
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          return r.width > 0 && r.x >= 0 && r.y >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && el.contains(hit);
        };
        const check = () => ({
          title: seen(dialog.querySelector('h2')),
          buttons: [...dialog.querySelectorAll('.modal-actions button')].map((b) => [b.textContent.trim(), seen(b)]),
        });
        out.first = check();
        for (const el of dialog.querySelectorAll('*')) if (el.scrollHeight > el.clientHeight + 1) el.scrollTop = el.scrollHeight;
        await frames();
        out.scrolled = check();
        out.ticks = [...dialog.querySelectorAll('input[type="checkbox"]')].filter((b) => b.getBoundingClientRect().width > 0)
          .map((b) => Math.round(b.getBoundingClientRect().width));)js",
                               90s);
      ASSERT_EQ(report["stage"], name) << report.dump(2) << "\n" << run.output();
      if (const auto shown = x.picture(*window)) {
        std::string file = "launcher-dialog-" + name + ".png";
        std::replace_if(file.begin(), file.end(), [](char c) { return c == ' ' || c == '?'; }, '-');
        save_picture(*shown, fs::path(BRV_ARTIFACT_DIR) / file);
      }
      step(run, "closed " + name, "document.querySelector('dialog[open]').close(''); await frames();");
      for (const char* when : {"first", "scrolled"}) {
        EXPECT_TRUE(report[when]["title"]) << name << " (" << when << "): the title is out of sight";
        ASSERT_FALSE(report[when]["buttons"].empty()) << name;
        for (const json& b : report[when]["buttons"]) EXPECT_TRUE(b[1]) << name << " (" << when << "): " << b[0] << " is out of sight";
      }
      for (const json& w : report["ticks"]) EXPECT_GE(w.get<int>(), 16) << name << ": a tick box " << w << " px wide";
    }
  }
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// How many colours a region of a picture holds, up to `enough`.
int colours_in(const window_test::Picture& p, int x0, int y0, int width, int height, int enough) {
  std::vector<std::uint32_t> seen;
  for (int y = std::max(0, y0); y < std::min(p.height, y0 + height) && int(seen.size()) < enough; y += 3) {
    for (int x = std::max(0, x0); x < std::min(p.width, x0 + width) && int(seen.size()) < enough; x += 3) {
      const window_test::Rgb& c = p.pixels[std::size_t(y) * std::size_t(p.width) + std::size_t(x)];
      const std::uint32_t v = std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | std::uint32_t(c.b);
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
    }
  }
  return int(seen.size());
}

// Outside Home the window's background is the solid glass colour: the
// software renderer would draw the stretched tiny painting blocky. Home
// keeps its painting.
TEST(LauncherMakeRun, OutsideHomeTheBackgroundIsTheSolidGlassColour) {
  MakeRun run;
  window_test::XDisplay x(run.xvfb().display());
  const std::optional<Window> window = start_on_home(run, x);
  ASSERT_TRUE(window);
  const char* measure = R"js(
      const bar = document.getElementById('titlebar').getBoundingClientRect();
      out.bar = [bar.x, bar.y, bar.width, bar.height];
      const solid = getComputedStyle(document.documentElement).getPropertyValue('--solid').trim();
      out.solid = [1, 3, 5].map((i) => parseInt(solid.slice(i, i + 2), 16));)js";
  for (const char* where : {"home", "settings", "news"}) {
    const std::string name = where;
    const json report = step(run, "on " + name, "await open('" + name + "'); await sleep(800);" + measure);
    ASSERT_EQ(report["stage"], "on " + name) << report.dump(2);
    const auto picture = x.picture(*window);
    ASSERT_TRUE(picture);
    // The title bar's strip left of the window buttons shows only the background.
    const json& bar = report["bar"];
    const int x0 = int(bar[0].get<double>()), width = int(bar[2].get<double>()) - 160;
    if (name == "home") {
      EXPECT_GE(colours_in(*picture, x0, 2, width, 36, 16), 16) << "Home lost its painting";
      continue;
    }
    const window_test::Rgb solid{report["solid"][0], report["solid"][1], report["solid"][2]};
    long other = 0;
    for (int y = 2; y < 38; ++y) {
      for (int px = x0; px < x0 + width; ++px) {
        other += !picture->pixels[std::size_t(y) * std::size_t(picture->width) + std::size_t(px)].near(solid, 3);
      }
    }
    EXPECT_EQ(other, 0) << name << ": pixels of the background that are not the solid colour";
    if (other != 0) save_picture(*picture, fs::path(BRV_ARTIFACT_DIR) / ("launcher-background-" + name + ".png"));
  }
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// Settings that cannot be read are set aside and the window says so: the
// notice's text, with the kept file's name, is inside the window, and the
// notice hides none of the page's buttons.
TEST(LauncherMakeRun, TheDamagedSettingsNoticeIsWholeAndHidesNoButton) {
  const fs::path build = BRV_BUILD_DIR;
  MakeRun run;
  ASSERT_EQ(run_quiet({(build / "launcher/dev/brv-dev-profile").string(), run.profile().string(),
                       (build / "runtime/tests/game/brv").string(), (build / "runtime/libbrv_rt.so").string()}),
            0);
  put_file(run.profile() / "config/com.korvane.launcher/launcher.json", "{\"game_dir\": ");
  window_test::XDisplay x(run.xvfb().display());
  ASSERT_TRUE(run.start(R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__noticed) return;
  window.__noticed = true;
  const out = { stage: 'noticed' };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    let p = null;
    for (let i = 0; i < 600 && !(p = document.querySelector('#toast .toast.notice p')); i++) await sleep(100);
    if (!p) throw new Error('no notice');
    await sleep(1500);
    const box = p.closest('.toast').getBoundingClientRect();
    out.text = p.textContent;
    out.whole = p.scrollWidth <= p.clientWidth + 1 && p.scrollHeight <= p.clientHeight + 1;
    out.inside = box.x >= 0 && box.y >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
    out.hidden = [...document.querySelectorAll('#view button')].filter((b) => {
      const r = b.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0) || r.bottom > innerHeight || r.right > innerWidth) return false;
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return hit && hit.closest('#toast');
    }).map((b) => b.textContent.trim());
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js"));
  const json report = run.report_of("noticed", 120s);
  ASSERT_EQ(report["stage"], "noticed") << report.dump(2) << "\n" << run.output();
  if (const auto launcher = x.find("Korvane")) {
    if (const auto shown = x.picture(*launcher)) save_picture(*shown, fs::path(BRV_ARTIFACT_DIR) / "launcher-damaged-settings.png");
  }
  EXPECT_NE(report["text"].get<std::string>().find("launcher.json.damaged-"), std::string::npos) << report["text"];
  EXPECT_TRUE(report["whole"]) << "the notice's text runs past its box";
  EXPECT_TRUE(report["inside"]) << "the notice runs past the window";
  EXPECT_EQ(report["hidden"], json::array()) << "buttons under the notice";
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// The page follows the window as the X server resizes it, larger and back
// to its first size, and its web process lives through both.
TEST(LauncherMakeRun, ThePageFollowsTheWindowAsTheServerResizesIt) {
  MakeRun run;
  window_test::XDisplay x(run.xvfb().display());
  const std::optional<Window> window = start_on_home(run, x);
  ASSERT_TRUE(window);
  const std::vector<pid_t> web = web_processes(run.pid());
  ASSERT_EQ(web.size(), 1u);
  for (const auto& [width, height] : {std::pair(1280, 1000), std::pair(1040, 600)}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ASSERT_TRUE(x.resize(*window, width, height));
    const json report = step(run, "sized " + size,
                             "await until('the new size', 15000, () => innerWidth === " + std::to_string(width) +
                                 " && innerHeight === " + std::to_string(height) + "); await frames(); await sleep(300);");
    ASSERT_EQ(report["stage"], "sized " + size) << report.dump(2) << "\n" << run.output();
    EXPECT_EQ(report["size"], json({width, height}));
    const auto picture = x.picture(*window);
    ASSERT_TRUE(picture) << size;
    EXPECT_EQ(picture->width, width);
    EXPECT_EQ(picture->height, height);
    // The painting reaches the window's far corner: blank space is one colour.
    EXPECT_GE(colours_in(*picture, width - 200, height - 200, 200, 200, 8), 8) << "the page did not fill " << size;
    EXPECT_EQ(web_processes(run.pid()), web) << "the web process did not live through " << size;
  }
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// After the wheel scrolls a page, the screen shows what a fresh paint at
// that scroll shows: no heading left where it was, no stale block over the
// cards that moved.
TEST(LauncherMakeRun, AfterAScrollTheScreenShowsWhatThePageHolds) {
  MakeRun run;
  window_test::XDisplay x(run.xvfb().display());
  const std::optional<Window> window = start_on_home(run, x);
  ASSERT_TRUE(window);
  const auto origin = x.origin(*window);
  ASSERT_TRUE(origin);
  for (const char* page : {"settings", "linkplay"}) {
    const std::string name = page;
    json report = step(run, "open " + name, "await open('" + name + "'); await sleep(500);");
    ASSERT_EQ(report["stage"], "open " + name) << report.dump(2);
    ASSERT_TRUE(x.wheel(origin->first + 620, origin->second + 350, 4));
    report = step(run, "scrolled " + name, R"js(
      const view = document.getElementById('view');
      let last = -1;
      await until('the scroll to settle', 10000, () => {
        const settled = view.scrollTop > 0 && view.scrollTop === last;
        last = view.scrollTop;
        return settled;
      });
      await frames();
      await sleep(1000);
      out.top = view.scrollTop;)js");
    ASSERT_EQ(report["stage"], "scrolled " + name) << report.dump(2);
    ASSERT_GT(report["top"].get<double>(), 0) << page << " did not scroll";
    const auto scrolled = x.picture(*window);
    ASSERT_TRUE(scrolled);

    // The same scroll drawn afresh: the view taken off the screen and put back.
    report = step(run, "fresh " + name, R"js(
      const view = document.getElementById('view');
      const top = view.scrollTop;
      view.style.display = 'none';
      await frames();
      view.style.display = '';
      view.scrollTop = top;
      await frames();
      await sleep(1000);
      out.top = view.scrollTop;)js");
    ASSERT_EQ(report["stage"], "fresh " + name) << report.dump(2);
    const auto fresh = x.picture(*window);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->pixels.size(), scrolled->pixels.size());
    long differ = 0;
    for (std::size_t i = 0; i < fresh->pixels.size(); ++i) differ += !fresh->pixels[i].near(scrolled->pixels[i], 24);
    if (differ > 0) {
      save_picture(*scrolled, fs::path(BRV_ARTIFACT_DIR) / ("launcher-scrolled-" + name + ".png"));
      save_picture(*fresh, fs::path(BRV_ARTIFACT_DIR) / ("launcher-scrolled-fresh-" + name + ".png"));
    }
    std::printf("%s: %ld pixels differ from a fresh paint\n", page, differ);
    // A heading left behind is some thousand pixels; text's edges drawn a
    // step apart are a few.
    EXPECT_LT(differ, 200) << page << ": " << differ << " pixels differ from a fresh paint";
  }
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// Opens Settings once Home offers Play and reports where the VSync switch
// lies, so the test can press it with the X server's pointer.
constexpr const char* kFindSwitch = R"js((async () => {
  if (location.protocol !== 'korvane:' || window.__found) return;
  window.__found = true;
  const out = { stage: 'switch' };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    for (let end = Date.now() + 60000; ; await sleep(50)) {
      const p = document.getElementById('primary');
      if (p && p.textContent === 'Play' && !p.disabled) break;
      if (Date.now() > end) throw new Error('Home never offered Play');
    }
    document.querySelector('.nav-item[data-page="settings"]').click();
    let box = null;
    for (let end = Date.now() + 20000; !box; await sleep(50)) {
      const input = document.getElementById('vsync');
      if (input && !input.disabled) {
        input.closest('.toggle').scrollIntoView({ block: 'center' });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        box = input.closest('.toggle').getBoundingClientRect();
      }
      if (Date.now() > end) throw new Error('no VSync switch');
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    out.rect = [box.x, box.y, box.width, box.height];
    out.ratio = devicePixelRatio;
    out.checked = document.getElementById('vsync').checked;
    window.__clicks = [];
    document.addEventListener('mousedown', (e) => window.__clicks.push([e.clientX, e.clientY, e.target.tagName + '.' + e.target.className]), true);
  } catch (e) {
    out.stage = 'failed';
    out.error = String(e);
  }
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";

constexpr const char* kReadSwitch = R"js((async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await sleep(1500);
  const out = { stage: 'pressed', checked: document.getElementById('vsync').checked, clicks: window.__clicks };
  await window.__BRV__.invoke('test_report', { text: JSON.stringify(out) });
})();)js";

// The threads of the launcher's web processes whose names say they run
// WebKit's GPU compositor or the software renderer under it.
std::vector<std::string> compositor_threads(pid_t launcher) {
  std::vector<std::string> found;
  for (const pid_t web : web_processes(launcher)) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(web) + "/task", ec)) {
      std::string name = slurp(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name.find("Compositor") != std::string::npos || name.rfind("llvmpipe", 0) == 0) found.push_back(name);
    }
  }
  return found;
}

// Home is on the screen soon after the window maps: the page is drawn
// without WebKit's GPU compositor, whose start takes seconds on a software
// renderer, and none runs later either. How soon is bounded by what this
// host showed in the same run: the launcher's own time from its start to
// its window, and the time the launcher's and the page's main threads then
// waited, ready, for a processor, which a loaded machine stretches. A
// switch turns when its middle is clicked, as the user clicks it, in the
// real window.
TEST(LauncherMakeRun, HomePaintsSoonAfterTheWindowMapsAndASwitchTurnsWhereItIsClicked) {
  MakeRun run;
  ASSERT_TRUE(run.start(kFindSwitch)) << "Xvfb or the start script did not start";
  window_test::XDisplay x(run.xvfb().display());
  ASSERT_TRUE(x.open());
  // The launcher window maps, then shows a painted page: the art, the menu and
  // Home's words make many colours where an unpainted window has one.
  Window launcher = 0;
  std::optional<Clock::time_point> started, mapped, painted;
  std::map<pid_t, double> waits_at_map, waits_at_paint;
  const fs::path exe = "/proc/" + std::to_string(run.pid()) + "/exe";
  for (const auto end = Clock::now() + 120s; !painted && Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    run.offer();
    // The start script ends by becoming the launcher.
    std::error_code ec;
    if (!started && fs::read_symlink(exe, ec).filename() == "brenvia-launcher") started = Clock::now();
    if (!launcher) {
      if (const auto found = x.find("Korvane")) {
        launcher = *found, mapped = Clock::now();
        waits_at_map = processor_waits(run.pid());
      }
      continue;
    }
    const auto picture = x.picture(launcher);
    if (!picture) continue;
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i < picture->pixels.size() && seen.size() < 50; i += 97) {
      const window_test::Rgb& c = picture->pixels[i];
      const std::uint32_t v = std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | std::uint32_t(c.b);
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
    }
    if (seen.size() >= 50) {
      painted = Clock::now();
      waits_at_paint = processor_waits(run.pid());
    }
  }
  ASSERT_TRUE(mapped) << "the launcher window never mapped\n" << run.output();
  ASSERT_TRUE(painted) << "the launcher window was never painted\n" << run.output();
  ASSERT_TRUE(started) << "the start script never became the launcher";
  EXPECT_EQ(compositor_threads(run.pid()), std::vector<std::string>{}) << "the first page was drawn by the GPU compositor";
  const double seconds = std::chrono::duration<double>(*painted - *mapped).count();
  const double start = std::chrono::duration<double>(*mapped - *started).count();
  // A web process started after the window mapped waited only in between.
  double held = 0;
  for (const auto& [pid, wait] : waits_at_paint) held += wait - (waits_at_map.contains(pid) ? waits_at_map[pid] : 0.0);
  std::printf("the first page was on the screen %.2f s after the window mapped, %.2f s after the launcher started; "
              "its main threads waited %.2f s for a processor in between\n",
              seconds, start, held);
  EXPECT_LT(seconds - held, 2.0 + start) << "the first paint waited";

  json report = run.report_of("switch", 90s);
  ASSERT_EQ(report["stage"], "switch") << report.dump(2) << "\n" << run.output();
  EXPECT_EQ(compositor_threads(run.pid()), std::vector<std::string>{}) << "the GPU compositor came up later";
  const double ratio = report["ratio"].get<double>();
  const auto origin = x.origin(launcher);
  ASSERT_TRUE(origin);
  const int cx = origin->first + int((report["rect"][0].get<double>() + report["rect"][2].get<double>() / 2) * ratio);
  const int cy = origin->second + int((report["rect"][1].get<double>() + report["rect"][3].get<double>() / 2) * ratio);
  const bool before = report["checked"];
  const fs::path controls = run.profile() / "game/controls.ini";
  ASSERT_NE(slurp(controls).find(std::string("vsync = ") + (before ? "1" : "0")), std::string::npos);
  ASSERT_TRUE(x.click(cx, cy));
  run.eval(kReadSwitch);
  report = run.report_of("pressed", 30s);
  ASSERT_EQ(report["stage"], "pressed") << report.dump(2);
  EXPECT_EQ(report["checked"], !before) << "a click in the middle of the switch did not turn it: " << report.dump() << " at " << cx << "," << cy;
  EXPECT_NE(slurp(controls).find(std::string("vsync = ") + (before ? "0" : "1")), std::string::npos)
      << "the turned switch was not saved";
  EXPECT_EQ(run.close_launcher(), std::optional<int>(0)) << run.output();
}

// `make run` on a configured build folder goes straight to the build: only
// a folder never configured, or one configured before the package list
// changed, is configured again (the build re-configures itself when a
// CMakeLists.txt changes). A stand-in cmake on PATH tells when it was asked.
TEST(LauncherMakeRun, OnlyANewBuildFolderOrANewPackageListIsConfigured) {
  const fs::path bin = temp_dir() / "fake-bin";
  fs::create_directories(bin);
  const fs::path asked = temp_dir() / "cmake-asked.txt";
  put_file(bin / "cmake", "#!/bin/sh\necho \"$*\" >> " + asked.string() + "\n");
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  const fs::path source = BRV_SOURCE_DIR;
  const auto packages_time = fs::last_write_time(source / "scripts/packages.txt");
  struct Case {
    const char* name;
    bool configured_before;
    bool packages_newer;
    bool configures;
  };
  const Case cases[] = {
      {"a new build folder", false, false, true},
      {"an unchanged tree", true, false, false},
      {"a changed package list", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = temp_dir() / "make-build" / std::to_string(++n);
    fs::create_directories(folder);
    if (c.configured_before) {
      put_file(folder / "build.ninja", "");
      put_file(folder / "CMakeCache.txt", "");
      fs::last_write_time(folder / "CMakeCache.txt",
                          packages_time + (c.packages_newer ? -std::chrono::hours(1) : std::chrono::hours(1)));
    }
    fs::remove(asked);
    const pid_t pid = spawn({"/usr/bin/make", "-s", "-C", source.string(), "configure", "BUILD=" + folder.string()},
                            {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + temp_dir().string()});
    ASSERT_EQ(wait_exit(pid, 60s), std::optional<int>(0)) << c.name;
    const std::string calls = fs::exists(asked) ? slurp(asked) : "";
    EXPECT_EQ(calls, c.configures ? "-S . -B " + folder.string() + " -G Ninja\n" : "") << c.name;
  }
}

// A configure over a configured build folder (the build's own, after a
// CMakeLists.txt changed) rewrites no file the build compiles, so nothing is
// compiled again for it.
TEST(LauncherMakeRun, ASecondConfigureRewritesNoFileTheBuildCompiles) {
  const fs::path source = BRV_SOURCE_DIR;
  const fs::path folder = temp_dir() / "configured";
  const auto configure = [&] {
    const pid_t pid = spawn({"/usr/bin/cmake", "-S", source.string(), "-B", folder.string(), "-G", "Ninja"},
                            {"PATH=/usr/bin:/bin", "HOME=" + temp_dir().string()});
    return wait_exit(pid, 240s);
  };
  const auto compiled_files = [&] {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || entry.path().string().find("/CMakeFiles/") != std::string::npos) continue;
      if (ext == ".h" || ext == ".hpp" || ext == ".inc" || ext == ".c" || ext == ".cpp") {
        times[fs::relative(entry.path(), folder).string()] = entry.last_write_time();
      }
    }
    return times;
  };
  ASSERT_EQ(configure(), std::optional<int>(0));
  const auto before = compiled_files();
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(1100ms);  // a rewrite gets a later time even on a coarse clock
  ASSERT_EQ(configure(), std::optional<int>(0));
  const auto after = compiled_files();
  std::vector<std::string> rewritten;
  for (const auto& [name, time] : after) {
    const auto was = before.find(name);
    if (was == before.end() || was->second != time) rewritten.push_back(name);
  }
  EXPECT_TRUE(rewritten.empty()) << "rewritten: " << rewritten.front();
  fs::remove_all(folder);
}

// Settings that lost the profile's game (the launcher's defaults, written at
// exit after a damaged launcher.json was set aside) name it again after the
// profile step, and keep what else the developer set; a file that holds no
// settings is left for the launcher to set aside.
TEST(LauncherMakeRun, TheProfileStepNamesTheGameAgainWhenTheSettingsLostIt) {
  const fs::path build = BRV_BUILD_DIR;
  const fs::path profile = temp_dir() / "lost-profile";
  const std::vector<std::string> step = {(build / "launcher/dev/brv-dev-profile").string(), profile.string(),
                                         (build / "runtime/tests/game/brv").string(),
                                         (build / "runtime/libbrv_rt.so").string()};
  ASSERT_EQ(run_quiet(step), 0);
  const fs::path config = profile / "config/com.korvane.launcher/launcher.json";
  const json made = json::parse(slurp(config));
  struct Case {
    const char* name;
    json (*change)(json);
  };
  const Case cases[] = {
      {"the defaults", [](json j) { return j["game_dir"] = "", j["dump_dir"] = "", j; }},
      {"no game folder", [](json j) { return j["game_dir"] = "", j; }},
      {"no game files", [](json j) { return j["dump_dir"] = "", j; }},
      {"another game folder", [](json j) { return j["game_dir"] = "/nowhere/game", j; }},
      {"neither field", [](json j) { return j.erase("game_dir"), j.erase("dump_dir"), j; }},
  };
  for (const Case& c : cases) {
    json lost = c.change(made);
    lost["minimize_on_play"] = true;
    put_file(config, lost.dump(2));
    ASSERT_EQ(run_quiet(step), 0) << c.name;
    const json after = json::parse(slurp(config), nullptr, false);
    ASSERT_TRUE(after.is_object()) << c.name;
    EXPECT_EQ(after["game_dir"], made["game_dir"]) << c.name;
    EXPECT_EQ(after["dump_dir"], made["dump_dir"]) << c.name;
    EXPECT_EQ(after["minimize_on_play"], true) << c.name;
  }
  const std::string damaged = "{\"game_dir\": ";
  put_file(config, damaged);
  EXPECT_EQ(run_quiet(step), 0);
  EXPECT_EQ(slurp(config), damaged) << "the damaged file was written over";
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
