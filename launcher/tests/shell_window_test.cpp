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

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// File names below this directory are fixed, so tests that share it must not run at the same time.
// It must also be fresh for each run: the window test expects a home with no stored theme and
// leaves one behind.
fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? fs::path(t) : fs::temp_directory_path();
}

// A file that cannot be opened gives an empty string and no error; callers notice it by the size
// or by the failed parse.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child gets exactly the environment in `env` and inherits nothing from the test's own. With
// `out_fd` set, its stdout and stderr both go to that descriptor. An exec that fails shows up as
// exit code 127.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
  }
  // The pointers borrow from the strings in `args` and `env`, which live until execve replaces the
  // process. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  // _exit skips the exit handlers and stream buffers copied from the test process, which a plain
  // exit would run and flush a second time.
  _exit(127);
}

// Waits at most `limit` for the child; kills it after that.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    // Death by a signal is reported the way a shell does it: SIGTERM, number 15, becomes 143.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  // This wait blocks on purpose: it collects the killed child so that no zombie stays behind. The
  // empty result then tells a timeout apart from any exit code.
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// An X server of its own, its frame buffer readable as a file.
class Xvfb {
 public:
  // Every failure leaves display_ empty, which is what the caller has to check. ADD_FAILURE is
  // used because the fatal assertions return a value and cannot stand in a constructor.
  Xvfb() {
    if (access(kXvfb, X_OK) != 0) {
      ADD_FAILURE() << kXvfb << " is missing: install the xvfb package (scripts/deps.sh does)";
      return;
    }
    fbdir_ = temp_dir() / "fb";
    fs::create_directories(fbdir_);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // The write end of the pipe stays open across exec, so its number can be handed to the
      // server as text.
      const std::string fd = std::to_string(fds[1]);
      // With -displayfd the server picks a free display number itself. -noreset keeps it from
      // resetting when its last client leaves, which happens between the two launcher runs on one
      // server.
      execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-fbdir",
            fbdir_.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its copy of the write end, or the read below would not see the end of
    // the pipe when the server dies early and would sit out the whole timeout.
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    char c;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds[0], &set);
    // On Linux select writes the time left back into tv, so the 20 seconds cover the whole number
    // and not each digit.
    timeval tv{20, 0};
    while (select(fds[0] + 1, &set, nullptr, nullptr, &tv) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() {
    // The check matters because kill with -1 would signal every process the user is allowed to
    // signal. After SIGTERM the server has five seconds before wait_exit kills it.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_exit(pid_, std::chrono::seconds(5));
    }
  }
  const std::string& display() const { return display_; }

  // The screen's top-left `width` by `height` pixels as a PNG.
  bool save_png(const fs::path& target, int width, int height) const {
    // The frame buffer file is in XWD format: a header of 32-bit big-endian words, a colour table,
    // then the rows of pixels.
    const std::string xwd = slurp(fbdir_ / "Xvfb_screen0");
    // The highest word read below is number 19, which ends at byte 80, so 100 bytes are enough for
    // the header fields.
    if (xwd.size() < 100) return false;
    const auto field = [&](int i) {
      const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + 4 * i;
      // The bytes 00 00 06 40 give 1600, whatever the byte order of the machine.
      return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    const std::uint32_t header = field(0), bpp = field(11), line = field(12), ncolors = field(19);
    const int screen_w = int(field(4)), screen_h = int(field(5));
    if (bpp != 32) return false;
    // Each colour table entry takes 12 bytes, and the pixels start right after the last one.
    const std::size_t data = header + std::size_t(ncolors) * 12;
    // Clamping to the screen keeps the copy below inside each row and inside the file when the
    // page reports a larger size.
    width = std::min(width, screen_w);
    height = std::min(height, screen_h);
    if (xwd.size() < data + std::size_t(line) * std::size_t(height)) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    unsigned char* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Rows are copied one at a time because the file and the cairo surface may pad them
    // differently. Only 32-bit pixels get here, four bytes each, the size of a cairo RGB24 pixel.
    for (int y = 0; y < height; ++y) std::memcpy(px + y * stride, xwd.data() + data + std::size_t(y) * line, std::size_t(width) * 4);
    // Cairo has to be told that its pixels were written directly, or it may use stale contents.
    cairo_surface_mark_dirty(s);
    fs::create_directories(target.parent_path());
    const bool ok = cairo_surface_write_to_png(s, target.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
  }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  pid_t pid_ = -1;
  fs::path fbdir_;
  std::string display_;
};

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

// `report` stays null when the page did not report and is a discarded value when the text was not
// JSON, so callers test is_object first. `exit_code` is empty when the launcher had to be killed.
struct LaunchResult {
  json report;
  std::optional<int> exit_code;
  std::string output;
};

// Starts the launcher, feeds it the probe through the eval file until the report file appears,
// takes the picture if `shot` names one, then sends the close script and waits for the exit.
// `home` carries the launcher's state from one call to the next.
LaunchResult run_launcher(const Xvfb& x, const fs::path& home, const std::string& shot) {
  const fs::path eval = temp_dir() / "eval.js";
  const fs::path out = eval.string() + ".out";
  // A report left by an earlier run would end the wait loop at once and be taken for this run's
  // answer.
  fs::remove(out);
  fs::remove(eval);
  fs::create_directories(home);
  const fs::path runtime = temp_dir() / "xdg-runtime";
  fs::create_directories(runtime);
  // The runtime directory has to be open to its owner only, as the XDG rules ask.
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path log = temp_dir() / "launcher.log";
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env = {"DISPLAY=" + x.display(), "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + eval.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + temp_dir().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const pid_t pid = spawn({BRV_SHELL_APP}, env, log_fd);
  // The child has its own copy of the descriptor since the fork, so the parent can close this one.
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
    // The false turns exceptions off: broken text gives a discarded value that fails the is_object
    // checks instead of ending the test program.
    run.report = json::parse(slurp(out), nullptr, false);
    const std::string artifacts = BRV_ARTIFACT_DIR;
    if (!shot.empty() && run.report.is_object() && run.report.contains("size")) {
      // The page finishes painting its art a moment after it reports.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(x.save_png(fs::path(artifacts) / shot, run.report["size"][0], run.report["size"][1]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a copy still pending has run
    // Writing under another name and renaming makes the script appear whole, so the hook cannot
    // pick up half of it.
    std::ofstream(eval.string() + ".tmp") << kClose;
    fs::rename(eval.string() + ".tmp", eval);
  }
  // Without a report no close script was written, so the launcher is killed after these 15 seconds
  // and the exit code stays empty. The log is read afterwards, when nothing more is added to it.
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
  const fs::path settings = home / "Library" / "Application Support" / "com.korvane.launcher";
  fs::create_directories(settings);
  // Only two keys are set, and the path holds characters that HTML would escape; both must come
  // back unchanged in the config check below.
  std::ofstream(settings / "launcher.json") << R"({"dump_dir": "/games/<Brenvia> & co", "gentle_build": true})";
  const LaunchResult first = run_launcher(x, home, "launcher-window.png");
  ASSERT_TRUE(first.report.is_object()) << "no report from the page; launcher output:\n" << first.output;
  const json& r = first.report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["title"], "Korvane");
  EXPECT_EQ(r["nav"], json({"Home", "Zaza Duze", "What's New", "Settings"}));
  EXPECT_EQ(r["winbtns"], 3);
  EXPECT_EQ(r["page"], true) << "the first page opened";
  // The probe calls 'Play ' with a trailing space, hence the two spaces before "not".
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
  // The probe reads the stored theme before it writes "ombrel", so the first run sees null and the
  // second sees what the first one left.
  EXPECT_EQ(r["storedTheme"], nullptr);
  // Comparing the dumped text checks the key order as well as the values: the two keys from the
  // file keep theirs, the others show their defaults.
  EXPECT_EQ(r["config"].dump(),
            R"({"dump_dir":"/games/<Brenvia> & co","game_dir":"","minimize_on_play":false,"gentle_build":true,)"
            R"("loose_shaders":false,"window":null,"channel":"","icloud_sync":false,"icloud_last_sync":"",)"
            R"("icloud_synced":{},"port_forward_off":false})");
  EXPECT_EQ(first.exit_code, std::optional<int>(0)) << "closing the last window ends the loop\n" << first.output;

  // Local storage outlives the process.
  const LaunchResult second = run_launcher(x, home, "");
  ASSERT_TRUE(second.report.is_object()) << second.output;
  EXPECT_EQ(second.report["storedTheme"], "ombrel");
  // The probe only writes the theme to local storage, so the attribute on the document shows that
  // the page applied the stored value itself.
  EXPECT_EQ(second.report["theme"], "ombrel");
  EXPECT_EQ(second.exit_code, std::optional<int>(0));
}

TEST(LauncherWindow, WithoutADisplayItSaysSoInOneLine) {
  const fs::path log = temp_dir() / "nodisplay.log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // HOME is the whole environment here, so DISPLAY is missing even when the test itself runs on a
  // desktop.
  const pid_t pid = spawn({BRV_SHELL_APP}, {"HOME=" + temp_dir().string()}, fd);
  close(fd);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(20)), std::optional<int>(101));
  // The log takes both output streams, so the exact match also rules out warnings before or after
  // the line.
  EXPECT_EQ(slurp(log), "error while running the launcher: no display to open the window on (DISPLAY is not set)\n");
}

}  // namespace
