// Setup progress: what reaches setup.log, SetupState and the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "handle_fixture.h"
#include "setup/setup_status.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes that run at the same time apart. Calls within
// one process share the folder, since create_directories accepts one that already exists.
fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("setup-status-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Lines of a launcher log without their 21-character time stamps.
std::vector<std::string> log_texts(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // The cut is blind: any line longer than 21 characters loses its first 21, and a shorter one is
  // kept whole.
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 21 ? line.substr(21) : line);
  return lines;
}

// The message comes before the two numbers here, while SetupStatus itself takes state, phase,
// done, total, message.
SetupStatus running(std::string phase, std::string message, std::uint64_t done, std::uint64_t total) {
  return SetupStatus{"running", std::move(phase), done, total, std::move(message)};
}

// The sink's two callbacks write into separate vectors, so a test can tell what was stored from
// what was sent to the page, and compare both with the log file.
class SetupStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    log_path_ = dir_ / "setup.log";
    // The tests compare the whole log, so lines left by an earlier run in the same folder would
    // break them.
    fs::remove(log_path_);
    sink_ = std::make_unique<SetupStatusSink>(
        make_log(log_path_), [this](const SetupStatus& s) { stored_.push_back(s); },
        [this](const SetupStatus& s) { emitted_.push_back(s); });
  }
  void TearDown() override { fs::remove_all(dir_); }

  void report(const SetupStatus& status) { emit_setup_status(*sink_, status); }

  fs::path dir_;
  fs::path log_path_;
  std::unique_ptr<SetupStatusSink> sink_;
  std::vector<SetupStatus> stored_;
  std::vector<SetupStatus> emitted_;
};

TEST_F(SetupStatusTest, OnePercentStepsLogEveryFifthPoint) {
  // The message stays the same throughout, so the percentage alone decides: 101 reports give the
  // 21 lines for 0, 5, ... 100.
  for (int p = 0; p <= 100; ++p) report(running("compile", "Compiling", p, 100));
  std::vector<std::string> expected;
  for (int p = 0; p <= 100; p += 5) expected.push_back("[compile] Compiling");
  EXPECT_EQ(log_texts(log_path_), expected);
  EXPECT_EQ(stored_.size(), 101u);  // SetupState sees every report
}

TEST_F(SetupStatusTest, LogLinesFollowPhaseMessageAndDirection) {
  struct Step {
    SetupStatus status;
    bool logged;
  };
  // The five points count from the last logged line, not the last report: 45 is one point past 44
  // but five past 40. A new message earns a line in "warmup", where total is 0, but not in
  // "tools", where the measure stays at 77 of 77.
  const std::vector<Step> steps = {
      {running("lift", "Lifting 40", 40, 100), true},    // new phase
      {running("lift", "Lifting 44", 44, 100), false},   // four points on
      {running("lift", "Lifting 45", 45, 100), true},    // five points on
      {running("lift", "Lifting 30", 30, 100), true},    // backwards
      {running("warmup", "Running once", 0, 0), true},   // new phase, no measure
      {running("warmup", "Running once", 0, 0), false},  // same message
      {running("warmup", "Still running", 0, 0), true},  // new message
      {running("tools", "Downloading 77 of 77 MB", 77, 77), true},
      {running("tools", "Installing the macOS build tools: Python...", 77, 77), false},
      {running("tools", "Installing the macOS build tools: Zig...", 77, 77), false},
      {SetupStatus{"done", "finish", 0, 0, "Setup finished."}, false},  // never for a final report
  };
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    report(step.status);
    if (step.logged) expected.push_back("[" + step.status.phase + "] " + step.status.message);
  }
  // Comparing the full list catches an extra line as well as a missing or misplaced one.
  EXPECT_EQ(log_texts(log_path_), expected);
  ASSERT_EQ(stored_.size(), steps.size());
  EXPECT_EQ(stored_.back().state, "done");
  // The page hears the install steps and the final report even without a log line.
  ASSERT_GE(emitted_.size(), 3u);
  // The size check above keeps this unsigned subtraction from wrapping around when too few events
  // arrived.
  EXPECT_EQ(emitted_[emitted_.size() - 3].message, "Installing the macOS build tools: Python...");
  EXPECT_EQ(emitted_[emitted_.size() - 2].message, "Installing the macOS build tools: Zig...");
  EXPECT_EQ(emitted_.back().message, "Setup finished.");
}

// Downloads report every 64 KiB chunk; the page gets about one event per
// hundredth, the phase changes and the end, while SetupState keeps the newest.
TEST_F(SetupStatusTest, ChunkReportsAreThinnedForThePage) {
  // A hundredth of this total is 50 chunks, or 3276800 bytes.
  const std::uint64_t chunk = 65536, total = 5000 * chunk;
  for (std::uint64_t done = chunk; done <= total; done += chunk) {
    report(running("tools", "Downloading", done, total));
    ASSERT_EQ(stored_.back().done, done);
  }
  // Spacing counted from the last event sent gives chunks 1, 51, 101, ... 4951, which is 100
  // events, and then the end at 5000, 101 in all. The bounds leave a little room on both sides.
  EXPECT_LE(emitted_.size(), 102u);
  EXPECT_GE(emitted_.size(), 99u);
  EXPECT_EQ(emitted_.back().done, total);
  // The last gap is left out because the end is sent however close it lies: from chunk 4951 to
  // 5000 is 49 chunks, less than a hundredth.
  for (std::size_t i = 1; i + 1 < emitted_.size(); ++i) {
    EXPECT_GE(emitted_[i].done - emitted_[i - 1].done, total / 100);
  }

  const std::size_t before = emitted_.size();
  report(running("verify", "Verifying", 1, total));  // a new phase always reaches the page
  report(running("verify", "Verifying", 2, total));  // a tiny step does not
  report(SetupStatus{"cancelled", "", 0, 0, "Setup paused. Set up again continues where it stopped."});
  // The two new events are the first "verify" report and the cancellation. This has to hold before
  // emitted_[before] is read.
  ASSERT_EQ(emitted_.size(), before + 2);
  EXPECT_EQ(emitted_[before].phase, "verify");
  EXPECT_EQ(emitted_.back().state, "cancelled");
  EXPECT_EQ(stored_.back().state, "cancelled");
}

// Here the sink comes from make_setup_status_sink, so the test covers its connection to a real
// AppHandle instead of the fixture's callbacks.
TEST(SetupStatusSinkOfTheLauncher, FeedsSetupStateAndTheSetupStatusEvent) {
  const auto events = std::make_shared<launcher_test::RecordingSink>();
  AppHandleOptions options;
  // The test keeps its own reference to the recorder, because options is moved into the app and
  // the events are read back afterwards.
  options.events = events;
  options.install_commands = install_command_bodies;
  AppHandle app(std::move(options));
  const auto sink = make_setup_status_sink(app, nullptr);
  for (std::uint64_t done = 0; done <= 1000; ++done) {
    emit_setup_status(*sink, running("tools", "Downloading", done, 1000));
  }
  EXPECT_EQ(app.setup()->progress.copy(), running("tools", "Downloading", 1000, 1000));
  const auto payloads = events->payloads("setup-status");
  EXPECT_EQ(payloads.size(), 101u);  // 0, 10, 20, ... 1000
  // The count above is an EXPECT and lets the test go on, so this stops it before back() is called
  // on an empty list.
  ASSERT_FALSE(payloads.empty());
  EXPECT_EQ(payloads.back(), setup_status_json(running("tools", "Downloading", 1000, 1000)));
}

TEST(SetupStatusJson, KeysInPayloadOrder) {
  const SetupStatus status{"running", "tools", 1048576, 80740202, "Downloading the macOS build tools: 1 of 77 MB"};
  // Comparing the dumped text makes the order of the keys part of the check.
  EXPECT_EQ(setup_status_json(status).dump(),
            R"({"state":"running","phase":"tools","done":1048576,"total":80740202,)"
            R"("message":"Downloading the macOS build tools: 1 of 77 MB"})");
}

TEST(SetupLogRotation, RotatesOnlyAboveTwoMebibytes) {
  const fs::path dir = temp_dir() / "rotate";
  struct Case {
    std::uint64_t size;
    bool rotated;
  };
  // The two sizes sit on either side of the limit: a log of exactly kSetupLogRotateBytes stays,
  // and one more byte moves it to setup.log.prev.
  for (const Case c : {Case{kSetupLogRotateBytes, false}, Case{kSetupLogRotateBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // These 8 bytes show whether the older file was replaced: they survive when nothing rotates,
    // and give way to the full old log when it does.
    std::ofstream(dir / "setup.log.prev") << "old prev";
    // The temporary stream closes at the end of the statement, so the file has its full size
    // before rotate_setup_log looks at it.
    std::ofstream(dir / "setup.log") << std::string(c.size, 'x');

    const LogHandle log = rotate_setup_log(dir);
    append_log(*log, "=== Set up started");

    std::ifstream prev(dir / "setup.log.prev");
    const std::string prev_text((std::istreambuf_iterator<char>(prev)), {});
    EXPECT_EQ(prev_text.size(), c.rotated ? c.size : 8u);
    // The handle is still in scope, so these checks also need append_log to have put its line in
    // the file by the time it returns.
    const std::uint64_t log_size = fs::file_size(dir / "setup.log");
    if (c.rotated) {
      EXPECT_EQ(log_texts(dir / "setup.log"), std::vector<std::string>{"=== Set up started"});
    } else {
      // Without rotation the new line goes after the old content, so the file must have grown.
      EXPECT_GT(log_size, c.size);
    }
  }
  fs::remove_all(dir);
}

TEST(SetupLogRotation, MissingFolderDoesNotStopTheCaller) {
  const fs::path dir = temp_dir() / "no-such-folder";
  // The folder is deliberately not created. The call must still return a handle that append_log
  // can take, and neither call may create the folder.
  const LogHandle log = rotate_setup_log(dir);
  append_log(*log, "lost");
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace launcher
