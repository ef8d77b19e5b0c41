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

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Starts a private X server, runs a copy of the launcher on it and steers the launcher's web page
// by placing scripts in a file that the launcher evaluates. The fixture prepares tools, dump, game
// folder and settings before the process starts. From then on the page script reports its stages
// as JSON, and wait_for polls them from the eval file's .out sibling. Test and page take turns:
// after the setup stage the page stands still until the test writes window.__next, so that the
// picture shows that stage. Waits for child processes go through wait_exit, which bounds them.
fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? fs::path(t) : fs::temp_directory_path();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file in one step, so the launcher never reads half of it.
void put_file(const fs::path& p, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename makes it visible. The .tmp file lies beside its target, so both are on
  // one file system and the rename is a single step.
  std::ofstream(p.string() + ".tmp", std::ios::binary) << text;
  fs::rename(p.string() + ".tmp", p);
}

// Returns the child's pid, or -1 when fork fails; the child itself never returns from here. execve
// searches no PATH, so args[0] must be a path, and env becomes the child's whole environment.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  // These pointers borrow the strings in args and env, which live on in the child's copy of memory
  // until execve replaces it. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  // Reached only when execve fails. _exit skips the exit handlers and buffered output that the
  // child copied from the test process; 127 is the shell's code for a command that could not be
  // run.
  _exit(127);
}

// Waits at most `limit` for the child; kills it after that.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    // A death by signal becomes 128 plus the signal number, so SIGTERM (15) gives 143 and cannot
    // pass for a normal exit with 0.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  // The blocking waitpid after SIGKILL reaps the child, so no zombie is left. The empty result
  // differs from every exit code, so a caller that compares with 0 sees the timeout as a failure.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// An X server of its own whose frame buffer is readable as a file.
class Xvfb {
 public:
  // When the server cannot be started display_ stays empty, and the test asserts on that before it
  // launches anything. Xvfb chooses a free display number itself and writes it to the -displayfd
  // descriptor, so parallel runs do not fight over one number.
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
      // The pipe's write end stays open across execl because pipe() sets no close-on-exec flag;
      // the server learns its number as text.
      const std::string fd = std::to_string(fds[1]);
      execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-fbdir", fbdir_.c_str(),
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Without closing the parent's copy of the write end, read() would never see the end of the
    // pipe if Xvfb died early, and the loop would sit out its whole time limit.
    close(fds[1]);
    std::string number;
    char c;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds[0], &set);
    // On Linux select() writes the time left back into tv, so the 20 seconds cover the whole
    // number and not each byte.
    timeval tv{20, 0};
    while (select(fds[0] + 1, &set, nullptr, nullptr, &tv) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // A server that writes "99" and a newline gives ":99".
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // A failed fork leaves pid_ at -1, and kill() with -1 would signal every process the user
    // owns, hence the check.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_exit(pid_, 5s);
    }
  }
  const std::string& display() const { return display_; }

  // The screen's top-left `width` by `height` pixels as a PNG.
  bool save_png(const fs::path& target, int width, int height) const {
    // Xvfb keeps the screen in this file in XWD format: a header, a colour table, then the rows of
    // pixels.
    const std::string xwd = slurp(fbdir_ / "Xvfb_screen0");
    if (xwd.size() < 100) return false;
    // Reads the header's i-th 32-bit word, stored with the high byte first: the bytes 0, 0, 0, 32
    // give 32.
    const auto field = [&](int i) {
      const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + 4 * i;
      return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    const std::uint32_t header = field(0), bpp = field(11), line = field(12), ncolors = field(19);
    if (bpp != 32) return false;
    // A colour table entry takes 12 bytes. With a header of 160 bytes and 256 colours, the pixels
    // begin at 160 + 3072 = 3232.
    const std::size_t data = header + std::size_t(ncolors) * 12;
    // Clamping to the screen's own size keeps the copy below inside each row when the caller asks
    // for more.
    width = std::min(width, int(field(4)));
    height = std::min(height, int(field(5)));
    if (xwd.size() < data + std::size_t(line) * std::size_t(height)) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    unsigned char* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Copied row by row because the X server's bytes per line and cairo's stride may differ; only
    // the first width * 4 bytes of a row are pixels that are wanted.
    for (int y = 0; y < height; ++y) std::memcpy(px + y * stride, xwd.data() + data + std::size_t(y) * line, std::size_t(width) * 4);
    // Cairo has to be told that its pixels were changed directly, or it may use stale contents.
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
  setInterval(() => { const h = heading(); if (h && out.headings[out.headings.length - 1] !== h) out.headings.push(h); }, 20);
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
    const dialog = await until('the preflight answer', 30000, () => document.querySelector('dialog[open]') || (heading() === 'Setting up' && 'running'));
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

// The X server comes up in xvfb_'s constructor, before SetUp runs, and as the first member
// declared it is destroyed after the others.
class LauncherSetupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.install_tools();
    world_.make_dump();
    fs::create_directories(world_.game);
    // The launcher finds its tools folder beside itself.
    exe_ = world_.tools.parent_path() / "brenvia-launcher";
    // A copy is needed because the launcher looks beside its own file: from here it finds the
    // fixture's tools and not those of the build tree.
    fs::copy_file(BRV_LAUNCHER_EXE, exe_, fs::copy_options::overwrite_existing);
    fs::permissions(exe_, fs::perms::owner_all);
    home_ = temp_dir() / "home";
    const fs::path settings = home_ / "Library" / "Application Support" / "com.korvane.launcher";
    fs::create_directories(settings);
    // Only the game folder is preset. The dump folder is left for the page to enter, and the test
    // later looks for it in the saved configuration.
    put_file(settings / "launcher.json", json{{"game_dir", world_.game.string()}}.dump());
    eval_ = temp_dir() / "eval.js";
  }

  // Waits until the page reports `stage` (or fails); the last report.
  json wait_for(const std::string& stage, std::chrono::seconds limit, bool keep_offering = false) {
    // After the time limit the result is the last report read, or a null value if there was none,
    // so callers must check the stage themselves.
    const auto end = Clock::now() + limit;
    const fs::path out = eval_.string() + ".out";
    json last;
    std::string script = kDrive;
    // Dumping the path as JSON adds the quotes and escapes that make it a JavaScript string
    // literal, so /tmp/d goes in as "/tmp/d". The 6 is the length of @DUMP@.
    script.replace(script.find("@DUMP@"), 6, json(world_.dump.string()).dump());
    while (Clock::now() < end) {
      // The hook runs whatever is there, also before the page has loaded; the
      // script then does nothing, so it is offered again until it reports.
      if (keep_offering && !fs::exists(eval_) && !fs::exists(out)) put_file(eval_, script);
      if (fs::exists(out)) {
        // Parsing without exceptions turns a half-written report into a value that is not an
        // object, and the loop simply reads it again.
        last = json::parse(slurp(out), nullptr, false);
        if (last.is_object() && (last["stage"] == stage || last["stage"] == "failed")) return last;
      }
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }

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
  // The XDG rules ask for a runtime folder that only its owner can enter, which is mode 0700.
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path log = temp_dir() / "launcher.log";
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The environment is built from nothing, so the developer's own display, home and settings do
  // not reach the launcher. PATH alone is passed on.
  std::vector<std::string> env = {"DISPLAY=" + xvfb_.display(), "HOME=" + home_.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "BRV_LAUNCHER_EVAL_FILE=" + eval_.string(),
                                  "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TMPDIR=" + temp_dir().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const pid_t pid = spawn({exe_.string()}, env, log_fd);
  // The child holds its own copy of this descriptor, so the parent can close it and read the log
  // by path.
  close(log_fd);

  const json started = wait_for("started", 40s, true);
  ASSERT_TRUE(started.is_object()) << "the page never ran the script; launcher output:\n" << slurp(log);

  // This is 20 seconds more than the page allows for the end of setup, which leaves room for the
  // page to report its own timeout with a reason.
  const json setup = wait_for("setup", 170s);
  ASSERT_EQ(setup["stage"], "setup") << setup.dump(2) << "\nlauncher output:\n" << slurp(log)
                                     << "\nsetup.log:\n" << slurp(world_.game / "setup.log");
  EXPECT_EQ(setup["shell"], "full") << "a first run shows Setup alone";
  EXPECT_EQ(setup["files"], "Game files");
  EXPECT_EQ(setup["startLabel"], "Set up");
  EXPECT_EQ(setup["end"], "Setup finished") << setup["endMessage"] << "\nsetup.log:\n" << slurp(world_.game / "setup.log");
  EXPECT_EQ(setup["config"]["dump_dir"], world_.dump.string()) << "the checked folder was saved";
  const std::vector<std::string> headings = setup["headings"];
  EXPECT_EQ(headings.front(), "Choose your game files");
  EXPECT_NE(std::find(headings.begin(), headings.end(), "Setting up"), headings.end()) << setup.dump(2);
  const std::vector<std::string> events = setup["events"];
  ASSERT_FALSE(events.empty()) << "no setup-status event reached the page";
  // Each event is recorded as phase:state and immediate repeats are dropped, so the last entry is
  // the state in which setup ended.
  EXPECT_EQ(events.back(), "finish:done") << setup.dump(2);
  picture("launcher-e2e-setup.png", setup);

  // The page is polling for this value and only then presses Home.
  put_file(eval_, "window.__next = 1");
  const json home = wait_for("home", 30s);
  ASSERT_EQ(home["stage"], "home") << home.dump(2);
  EXPECT_EQ(home["home"], json({{"primary", "Play"}, {"enabled", true}, {"page", "home"}}));
  picture("launcher-e2e-home.png", setup);

  std::this_thread::sleep_for(400ms);
  put_file(eval_, "window.__BRV__.window.close()");
  // Expecting exactly 0 rejects a launcher that hangs, which gives an empty result, and one that
  // crashes while closing, which gives 128 or more.
  EXPECT_EQ(wait_exit(pid, 20s), std::optional<int>(0)) << slurp(log);
}

}  // namespace
