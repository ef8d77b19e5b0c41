// The game's own save of controls.ini killed at every step: the work runs
// in a traced child that gets SIGKILL as it enters its k-th file-changing
// call, for k = 1, 2, ... until it finishes. After each kill the file reads
// as the settings before the save or after it, whole, and the next save
// leaves controls.ini alone in its folder. A program of its own: it forks.
#include <filesystem>
#include <string>
#include <vector>

#include "controls_fixture.h"
#include "fixtures/kill_steps.h"

namespace {

namespace fs = std::filesystem;
namespace play = zolt::play;

class ControlsKill : public ControlsTest {};

TEST_F(ControlsKill, ASaveKilledAtEveryStepLeavesTheOldFileOrTheNewOne) {
  const char* t = std::getenv("TMPDIR");
  const fs::path dir = fs::path(t ? t : "/tmp") / ("controls_kill_" + std::to_string(::getpid()));
  const std::string path = (dir / "controls.ini").string();
  const play::Settings before;
  std::string text = play::format_settings(before);
  text.replace(text.find("fps_limit = 60"), 14, "fps_limit = 30");
  play::Settings after;
  std::string error;
  ASSERT_TRUE(play::parse_settings(text, &after, &error, nullptr)) << error;
  // The settings as a save and a load give them back.
  const auto as_read = [&](const play::Settings& settings) {
    fs::create_directories(dir);
    const std::string scratch = (dir / "scratch.ini").string();
    play::Settings read;
    std::string why;
    const bool ok = play::save_settings(scratch, settings, &why) && play::load_settings(scratch, &read, &why, nullptr);
    return ok ? play::format_settings(read) : "(" + why + ")";
  };
  const std::string before_text = as_read(before), after_text = as_read(after);
  ASSERT_NE(before_text, after_text);
  struct Start {
    const char* name;
    bool old_file;
  } starts[] = {{"over an older file", true}, {"the first save", false}};
  for (const Start& s : starts) {
    int saw_before = 0, saw_after = 0;
    const long steps = fixtures::kill_at_every_step(
        [&] {
          fs::remove_all(dir);
          fs::create_directories(dir);
          if (s.old_file) {
            ASSERT_TRUE(play::save_settings(path, before, &error)) << error;
          }
        },
        [&] { return play::save_settings(path, after, nullptr) ? 0 : 1; },
        [&](long k, const fixtures::KillRun& run) {
          const std::string at = std::string(s.name) + (k ? ", killed at step " + std::to_string(k) : ", unkilled");
          ASSERT_FALSE(run.timed_out) << at;
          if (k == 0) {
            EXPECT_TRUE(run.finished && run.code == 0) << at;
          }
          play::Settings read;
          std::string why;
          const bool loaded = play::load_settings(path, &read, &why, nullptr);
          const std::string now = loaded ? play::format_settings(read) : "(no file: " + why + ")";
          if (loaded && now == after_text) {
            ++saw_after;
          } else if (s.old_file ? loaded && now == before_text : !fs::exists(path)) {
            ++saw_before;
          } else {
            ADD_FAILURE() << at << ": neither the settings before nor after:\n" << now;
          }
          // The next save takes whatever the kill left with it.
          ASSERT_TRUE(play::save_settings(path, after, &error)) << at << ": " << error;
          std::vector<std::string> names;
          for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
          EXPECT_EQ(names, std::vector<std::string>{"controls.ini"}) << at;
        });
    EXPECT_GE(steps, 3) << s.name;
    EXPECT_GT(saw_before, 0) << s.name;
    EXPECT_GT(saw_after, 0) << s.name;
    std::printf("%s: %ld kill points\n", s.name, steps);
  }
  fs::remove_all(dir);
}

}  // namespace
