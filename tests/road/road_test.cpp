// The whole road as a player meets it, in one run: a game package set up by
// the launcher's own commands with stand-in build tools into a fresh
// profile, the test game played under the test harness (script, region
// table, recorded input, deterministic clock and seed) with its pictures
// and sound compared with what this test computes, the per-frame hashes of
// replays compared, a save survived across SIGKILL and brought back from a
// backup, a co-op session through a relay the launcher hosts, and the run's
// verdict, problem report and play status. Each step stops the test with a
// message that names it. Every wait is bounded; networking is loopback.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry_game.h"
#include "fixtures/nso_writer.h"
#include "fixtures/nup_writer.h"
#include "game/road_scene.h"
#include "pictures.h"
#include "sound.h"

namespace {

namespace fs = std::filesystem;
namespace scene = testgame::road;
using nlohmann::json;

constexpr const char* kLavapipe = kLavapipeIcd;
// The frames the play runs; the script passes a few frames after the last
// picture is taken.
constexpr int kShotFrames[] = {1, 60, 300};
constexpr int kPassFrame = 306;
constexpr int kGuestFrames = 420;
// The folder of the game's data that the dump check looks for.
const std::string kGameData = BRV_ROAD_GAME_DATA;

// ---- small helpers ----

std::string read_text(const fs::path& p) { return entrytest::read_text(p.string()); }
void write_text(const fs::path& p, const std::string& text) { entrytest::write_text(p.string(), text); }

void install_file(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
}

std::string tail(const std::string& text, size_t n = 6000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The GUID text of 16 stored bytes: the first three fields little-endian.
std::string guid_text(const std::array<uint8_t, 16>& b) {
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(two, sizeof two, "%02x", b[order[i]]);
    out += two;
  }
  return out;
}

// ---- the walk ----

// The left stick's x in force at each harness frame of a recording
// ("# nxin 1": frame, buttons, lx, ly, rx, ry, mouse), for frames below `frames`.
std::vector<int> stick_x(const std::string& recording, int frames) {
  std::vector<int> x(static_cast<size_t>(frames), 0);
  std::istringstream in(recording);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    long long frame = 0;
    std::string buttons;
    int lx = 0;
    if (!(words >> frame >> buttons >> lx)) continue;
    for (long long f = frame; f < frames; ++f) x[static_cast<size_t>(f)] = lx;
  }
  return x;
}

// The player's quad shift in guest frame k (0 first): the guest reads the
// pad of harness frame k and walks before it draws.
int shift_at(const std::vector<int>& stick, int k) {
  float x = 0;
  for (int i = 0; i <= k; ++i) x += static_cast<float>(stick[static_cast<size_t>(i)]) / 32767.0f * scene::kSpeed;
  return scene::player_shift(x);
}

// ---- processes ----

using Env = entrytest::Env;

struct Ran {
  entrytest::GameRun r;
  std::string said() const { return "exit " + std::to_string(r.code) + (r.signaled ? " signal " + std::to_string(r.signal) : "") +
                                    (r.timed_out ? " (timed out)" : "") + "\nout:\n" + tail(r.out) + "\nerr:\n" + tail(r.err); }
};

// Lines of `text` that begin with `head`.
std::vector<std::string> lines_with(const std::string& text, const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(head, 0) == 0) out.push_back(line);
  return out;
}

// The JSON after "<head> " on the last line that starts so.
json answer_of(const std::string& out, const std::string& head) {
  const std::vector<std::string> lines = lines_with(out, head + " ");
  if (lines.empty()) return nullptr;
  return json::parse(lines.back().substr(head.size() + 1), nullptr, false);
}

// Vulkan errors in a game log (the validation layer reports as errors).
std::vector<std::string> vulkan_errors(const std::string& log) {
  static const std::regex error_line(R"(\[ *[0-9.]+ E t[0-9]+ [^\]]*\] vulkan: )");
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line))
    if (std::regex_search(line, error_line)) out.push_back(line);
  return out;
}

// The per-frame hashes of a trace, in frame order.
std::vector<std::string> frame_hashes(const fs::path& trace) {
  std::vector<std::string> out;
  std::istringstream in(read_text(trace));
  std::string line;
  while (std::getline(in, line)) {
    const json j = json::parse(line, nullptr, false);
    // Checkpoint lines carry a label; frame lines do not.
    if (j.is_object() && j.contains("f") && j.contains("h") && !j.contains("label")) out.push_back(j["h"].get<std::string>());
  }
  return out;
}

// A step's failure is its text; empty when the step held.
using Outcome = std::string;

class Road {
 public:
  Road() {
    root = entrytest::temp_dir("road");
    home = root / "home";
    release = root / "release";
    tools = release / "tools";
    package = root / "files" / "brenvia.nup";
    fs::create_directories(home);
  }

  // ---- 1. set-up ----

  Outcome setup() {
    lay_out_tools();
    write_package();
    const Ran ran = launcher_run({"setup", package.string()}, {{"BRV_TEST_ROAD_FRAMES", "30"}}, 600000);
    const json end = answer_of(ran.r.out, "setup");
    if (ran.r.code != 0 || !end.is_object() || end.value("state", "") != "done")
      return "the launcher's setup did not finish: " + ran.said();
    const json config = json::parse(read_text(home / ".config" / "com.korvane.launcher" / "launcher.json"), nullptr, false);
    if (!config.is_object()) return "the profile has no readable launcher.json: " + ran.said();
    // An empty game folder is the default one in the data folder.
    game = config.value("game_dir", "");
    if (game.empty()) game = home / ".local" / "share" / "Korvane";
    if (!fs::is_regular_file(game / "brv")) return "setup left no brv in " + game.string();
    if (read_text(game / "brv") != read_text(BRV_TEST_GAME)) return "the built brv is not the test game";
    // The translator's output for both of the game's shaders.
    size_t spirv = 0;
    if (fs::exists(game / "shader_cache" / "spirv"))
      for (const auto& e : fs::directory_iterator(game / "shader_cache" / "spirv")) spirv += e.path().extension() == ".spv";
    if (spirv < 2) return "setup translated " + std::to_string(spirv) + " of the game's 2 shaders: " + ran.said() +
                          "\nsetup.log:\n" + tail(read_text(game / "setup.log"));
    // The update's code and data are what the game plays.
    const std::string ini = read_text(game / "brv.ini");
    if (ini.find("exefs = nup_dump/updates/7/exefs") == std::string::npos)
      return "setup did not choose the package's update:\n" + ini;
    return "";
  }

  // ---- 2.-4. play, pictures, sound ----

  // The harness settings of the scripted run, which records its input.
  std::string scripted(const fs::path& out) const {
    return "\n[test]\nscript = " + (script_dir / "road.tt").string() + "\nrecord = " + (out / "road.nxin").string() +
           "\ndeterministic = 1\nseed = 4242\nout = " + out.string() + "\nwall_timeout_s = 240\n";
  }
  // A replay of that recording, ending with it.
  std::string replayed(const fs::path& out) const {
    return "\n[test]\nreplay = " + (play_out / "road.nxin").string() +
           "\nreplay_exit = 1\ndeterministic = 1\nseed = 4242\nout = " + out.string() + "\nwall_timeout_s = 240\n";
  }

  void write_script() {
    script_dir = root / "script";
    write_text(script_dir / "regions.tsv", "# name\tworld\tarea\nmeadow\t" + guid_text(scene::kWorld) + "\t" +
                                               guid_text(scene::kMeadow) + "\nriver\t" + guid_text(scene::kWorld) + "\t" +
                                               guid_text(scene::kRiver) + "\n");
    // Full right for 20 frames takes the player from the meadow to the
    // river at x 5; half right for 40 more frames walks on.
    write_text(script_dir / "road.tt", "@area meadow timeout=20\n"
                                       "wait 10\n"
                                       "stick left 1 0 for 20\n"
                                       "@area river timeout=10\n"
                                       "wait 60\n"
                                       "stick left 0.5 0 for 40\n"
                                       "@hash walked\n"
                                       "@frame " + std::to_string(kPassFrame) + "\n"
                                       "@pass\n");
  }

  // The output as the computed pictures have it, with the validation layer;
  // the player's account the launcher's save tools look for.
  static std::string screen() {
    return "\n[account]\nuid = 00000000000000017e3a91c45b20d6f8\n[boot]\nheadless_width = " + std::to_string(scene::kWidth) + "\nheadless_height = " +
           std::to_string(scene::kHeight) + "\n[gfx]\nheadless = 1\nvalidation = on\n[upscale]\nmode = off\n"
           "[picture]\ncontrast = 1.2\nsaturation = 0.5\ngamma = 2.0\n";
  }

  // brv.ini as setup left it, with this run's settings after it.
  void configure_game(const std::string& extra) {
    if (setup_ini.empty()) setup_ini = read_text(game / "brv.ini");
    write_text(game / "brv.ini", setup_ini + extra);
  }

  Outcome play() {
    write_script();
    play_out = root / "play";
    fs::remove_all(play_out);
    std::string shots;
    for (int f : kShotFrames) shots += (shots.empty() ? "" : ",") + std::to_string(f);
    configure_game(screen() + "[nvn]\nshot_frames = " + shots + "\nshot_dir = " + (play_out / "shots").string() +
                   "\n[audio]\nsink = paced\nwav_dump = " + (play_out / "road.wav").string() +
                   "\nstats_interval = 0\n[fs]\nsave_dir = " + (game / "save").string() + "\n[backup]\ninterval_minutes = 1\n" +
                   scripted(play_out));
    const Ran ran = launcher_run({"play", "report"}, {}, 400000);
    play_said = ran.r.out;
    log = read_text(game / "brv.log");
    const json result = json::parse(read_text(play_out / "result.json"), nullptr, false);
    if (!result.is_object() || result.value("verdict", "") != "pass")
      return "the scripted session did not pass: result.json " + (result.is_object() ? result.dump() : "missing") +
             "\n" + ran.said() + "\nbrv.log:\n" + tail(log);
    if (play_said.find("guest: road save none") == std::string::npos)
      return "the guest did not start on an empty save folder:\n" + ran.said();
    if (play_said.find("failed") != std::string::npos) return "a part of the guest failed:\n" + ran.said();
    return "";
  }

  Outcome pictures() {
    if (log.find(", validation on, headless") == std::string::npos) return "the validation layer did not run:\n" + tail(log);
    const std::vector<std::string> errors = vulkan_errors(log);
    if (!errors.empty()) return std::to_string(errors.size()) + " Vulkan errors, the first: " + errors.front();
    const std::string recording = read_text(play_out / "road.nxin");
    const std::vector<int> stick = stick_x(recording, kPassFrame);
    if (std::count(stick.begin(), stick.end(), 32767) != 20 || std::count(stick.begin(), stick.end(), 0) < 200)
      return "the recording of the scripted input is not the script's walk:\n" + recording;
    for (int f : kShotFrames) {
      char name[32];
      std::snprintf(name, sizeof name, "%06d.png", f);
      road::Picture got;
      std::string error;
      if (!road::load_png((play_out / "shots" / name).string(), &got, &error)) return "frame " + std::to_string(f) + ": " + error;
      const road::Picture want = road::expected_frame(f - 1, shift_at(stick, f - 1));
      // Nearest sampling of 8-bit texels is exact; the output pass's
      // arithmetic in floats may round one step either way.
      const road::Difference d = road::compare(got, want, 1.0);
      if (d.bad != 0)
        return "frame " + std::to_string(f) + " differs from the computed picture in " + std::to_string(d.bad) +
               " channels; " + d.first;
    }
    return "";
  }

  Outcome sound() {
    std::string error;
    const std::vector<int16_t> heard = road::read_wav((play_out / "road.wav").string(), &error);
    if (heard.empty()) return error.empty() ? "the WAV tee holds no samples" : error;
    const size_t frames = heard.size() / 2;
    // The guest waits for each frame's audio before the next frame, so the
    // file holds at least the audio of the frames run. The renderer runs on
    // the wall clock: while a frame takes longer than its 1/60 s, and in
    // the moments before the first frame and after the last, it renders on.
    // The trace's frame times bound that.
    const json result = json::parse(read_text(play_out / "result.json"), nullptr, false);
    const size_t ran = result.value("frames", size_t{0});
    if (ran == 0) return "result.json gives no frames run";
    double late_ms = 0;
    std::istringstream trace(read_text(play_out / "trace.jsonl"));
    for (std::string line; std::getline(trace, line);) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("ms")) late_ms += std::max(0.0, j["ms"].get<double>() - 1000.0 / 60);
    }
    constexpr double kEdgesMs = 600;  // start-up before frame 1 and the end after the last
    // The last harness frame ends the run before the guest draws it.
    const size_t least = (ran - 1) * scene::kSamplesPerFrame;
    const size_t most = least + static_cast<size_t>((late_ms + kEdgesMs) * scene::kSampleRate / 1000);
    if (frames < least || frames > most)
      return "the WAV tee holds " + std::to_string(frames) + " sample frames; the " + std::to_string(ran) +
             " frames run make " + std::to_string(least) + ", and with the renderer running on while frames were " +
             std::to_string(static_cast<int>(late_ms)) + " ms late at most " + std::to_string(most);
    sound_frames = frames, sound_least = least, sound_most = most;
    const std::vector<int16_t> computed = road::expected_output(frames);
    // The renderer runs the reverb in Q-format integers, this test in
    // doubles: each output sample may round differently, by one step of 16
    // bits; the bound allows two.
    constexpr int kBound = 2;
    int worst = 0;
    size_t at = 0, over = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
      const int e = std::abs(int{heard[i]} - int{computed[i]});
      if (e > worst) worst = e, at = i;
      over += e > kBound;
    }
    if (over != 0)
      return std::to_string(over) + " samples differ from the computed sound by more than " + std::to_string(kBound) +
             "; the worst by " + std::to_string(worst) + " at sample frame " + std::to_string(at / 2) + " (heard " +
             std::to_string(heard[at]) + ", computed " + std::to_string(computed[at]) + ")";
    sound_worst = worst;
    return "";
  }

  // ---- 5. input and determinism ----

  // The test game run directly on the set-up game folder, as the launcher
  // runs it, with the harness replaying into `out`.
  Ran replay_run(const fs::path& out, const Env& extra = {}) {
    fs::remove_all(out);
    configure_game(screen() + "[audio]\nsink = paced\nstats_interval = 0\n[fs]\nsave_dir = " + (out / "save").string() +
                   "\n" + replayed(out));
    Env env = game_env();
    env.insert(env.end(), extra.begin(), extra.end());
    entrytest::Child child({"--log", "brv.log"}, env, game.string(), (game / "brv").string());
    return Ran{child.wait(300000)};
  }

  Outcome determinism() {
    const std::vector<std::string> first = frame_hashes(play_out / "trace.jsonl");
    if (first.size() < static_cast<size_t>(kPassFrame))
      return "the played session's trace holds " + std::to_string(first.size()) + " frame hashes";
    const Ran second = replay_run(root / "replay");
    const std::vector<std::string> again = frame_hashes(root / "replay" / "trace.jsonl");
    if (second.r.code != 0 || !same_frames(first, again))
      return "a second run of the recording gave other frame hashes (" + std::to_string(again.size()) + " frames; first difference at " +
             std::to_string(first_difference(first, again)) + "): " + second.said();
    // Every core this test may run on busy while the third run plays.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int busy = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                         ? CPU_COUNT(&cores)
                         : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < busy; ++i)
      load.emplace_back([&stop] {
        volatile uint64_t x = 1;
        while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
      });
    const Ran loaded = replay_run(root / "loaded");
    stop = true;
    for (std::thread& t : load) t.join();
    const std::vector<std::string> third = frame_hashes(root / "loaded" / "trace.jsonl");
    if (loaded.r.code != 0 || !same_frames(first, third))
      return "the run with " + std::to_string(busy) + " cores busy gave other frame hashes (first difference at frame " +
             std::to_string(first_difference(first, third)) + "): " + loaded.said();
    return "";
  }

  // The replay ends where the recording does, at most a frame from where
  // the script passed; every frame both ran hashes the same.
  static bool same_frames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const size_t n = std::min(a.size(), b.size());
    if (n + 2 < std::max(a.size(), b.size())) return false;
    return std::equal(a.begin(), a.begin() + static_cast<long>(n), b.begin());
  }

  static size_t first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i + 1;
  }

  // ---- 6. saves ----

  // The save number the guest found at its start, or -1 with `why` set.
  static int loaded_save(const std::string& out, std::string* why) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("guest: road save loaded ([0-9]+) whole\n"))) return std::stoi(m[1]);
    *why = std::regex_search(out, m, std::regex("guest: road save [^\n]*\n")) ? m[0].str() : "nothing said of the save";
    return -1;
  }

  static int last_committed(const std::string& out) {
    int n = -1;
    const std::regex committed("guest: road save ([0-9]+) committed");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), committed); it != std::sregex_iterator(); ++it)
      n = std::stoi((*it)[1]);
    return n;
  }

  // A plain play through the launcher: no harness, the save folder the
  // launcher gives, `frames` frames.
  void plain_play_settings() { configure_game(screen() + "[audio]\nsink = null\n[backup]\ninterval_minutes = 1\n"); }

  Outcome saves() {
    const int played = last_committed(play_said);
    if (played < 5) return "the scripted session committed " + std::to_string(played) + " saves in its 5 seconds";
    plain_play_settings();
    // Long enough to be killed mid-run ten times over, short enough that a
    // game orphaned by a failing test ends by itself.
    const std::string frames = "1800";
    Env env = game_env();
    std::erase_if(env, [](const auto& e) { return e.first == "BRV_TEST_ROAD_FRAMES"; });
    env.emplace_back("BRV_TEST_ROAD_FRAMES", frames);
    entrytest::Child child({"play"}, env, root.string(), (release / "road-launcher").string());
    const std::string target = "guest: road save " + std::to_string(played + 3) + " committed";
    if (!child.wait_for_output(target, 120000)) return "the long play never said '" + target + "':\n" + tail(child.out());
    std::smatch m;
    const std::string so_far = child.out();
    if (!std::regex_search(so_far, m, std::regex("brv started \\(process ([0-9]+)\\)")))
      return "the launcher did not say which process the game is:\n" + tail(so_far);
    ::kill(static_cast<pid_t>(std::stoi(m[1])), SIGKILL);
    const Ran killed{child.wait(60000)};
    killed_said = killed.r.out;
    std::string why;
    if (loaded_save(killed_said, &why) != played) return "the long play did not start on save " + std::to_string(played) + ": " + why;
    const int last = last_committed(killed_said);

    const Ran again = launcher_run({"play"}, {{"BRV_TEST_ROAD_FRAMES", "2"}}, 120000);
    const int found = loaded_save(again.r.out, &why);
    if (found != last)
      return "after SIGKILL the game found " + (found < 0 ? why : "save " + std::to_string(found)) + ", the last committed was " +
             std::to_string(last) + ":\n" + again.said();

    const Ran listed = launcher_run({"backups"}, {}, 60000);
    const json backups = answer_of(listed.r.out, "backup_list");
    if (!backups.is_object() && !backups.is_array()) return "the launcher listed no backups: " + listed.said();
    const json& list = backups.is_array() ? backups : backups.value("backups", json::array());
    if (list.size() < 2) return "the launcher kept " + std::to_string(list.size()) + " backups of three plays: " + listed.said();
    // Newest first: the last is the one the scripted session left.
    const std::string oldest = list.back().value("name", "");
    const Ran restored = launcher_run({"restore", oldest}, {}, 60000);
    if (restored.r.code != 0) return "restoring backup " + oldest + " failed: " + restored.said();
    const Ran after = launcher_run({"play"}, {{"BRV_TEST_ROAD_FRAMES", "2"}}, 120000);
    const int earlier = loaded_save(after.r.out, &why);
    if (earlier < 1 || earlier >= last)
      return "after restoring " + oldest + " the game found " + (earlier < 0 ? why : "save " + std::to_string(earlier)) +
             ", not one before save " + std::to_string(last) + ":\n" + after.said();
    saves_said = "saves: scripted " + std::to_string(played) + ", killed after " + std::to_string(last) + ", restored " +
                 std::to_string(earlier);
    return "";
  }

  // ---- 7. co-op ----

  Outcome coop() {
    entrytest::Child relay({"--host", "--listen", "127.0.0.1", "--port", "0", "--stats", "1"}, {}, root.string(),
                           BRV_LAUNCHER_EXE);
    if (!relay.wait_for_output("Ctrl+C", 20000)) return "the launcher's relay did not start:\n" + relay.out();
    std::smatch m;
    const std::string said = relay.out();
    if (!std::regex_search(said, m, std::regex("relay listening on 127\\.0\\.0\\.1:([0-9]+)")))
      return "the relay did not say its port:\n" + said;
    const std::string port = m[1];
    const auto folder = [&](const std::string& name, const char* uid) {
      return entrytest::make_game_folder((root / name).string(),
                                         "[log]\npath = brv.log\n[fs]\nsave_dir = save\n[net]\nprotocol = native\nmode = "
                                         "auto\ninternet = 1\nroom_code = ABCD-EFGH-JKMN-PQRS\nrelay = 127.0.0.1:" +
                                             port + "\nuid = " + uid + "\n");
    };
    const std::string host_dir = folder("coop-host", "11111111111111111111111111111111");
    const std::string station_dir = folder("coop-station", "22222222222222222222222222222222");
    const Env host_env = {{"BRV_TEST_MODE", "road-coop"}, {"BRV_TEST_COOP_ROLE", "host"}};
    const Env station_env = {{"BRV_TEST_MODE", "road-coop"}, {"BRV_TEST_COOP_ROLE", "station"}};
    const std::string brv = (game / "brv").string();
    entrytest::Child host({"--game", host_dir, "--no-nvn"}, host_env, host_dir, brv);
    if (!host.wait_for_output("guest: coop network up at ", 30000))
      return "the hosting game did not open its network:\n" + host.out() + tail(read_text(host_dir + "/brv.log"));
    entrytest::Child station({"--game", station_dir, "--no-nvn"}, station_env, station_dir, brv);
    const Ran s{station.wait(120000)};
    const Ran h{host.wait(30000)};
    const std::string what = "host: " + h.said() + "\nstation: " + s.said() + "\nrelay:\n" + relay.out();
    if (s.r.code != 0 || h.r.code != 0) return "a co-op game did not end well:\n" + what;
    if (!std::regex_search(h.r.out, m, std::regex("guest: coop network up at (169\\.254\\.[0-9]+)\\.1\n")))
      return "the host's network has no link-local address:\n" + what;
    const std::string subnet = m[1];
    for (int visit = 1; visit <= 2; ++visit) {
      const std::string n = std::to_string(visit);
      for (const auto& [out, line] : {std::pair{&s.r.out, "guest: coop visit " + n + " joined at " + subnet + ".2\n"},
                                      std::pair{&h.r.out, "guest: coop got 'hello " + n + "' from " + subnet + ".2\n"},
                                      std::pair{&s.r.out, "guest: coop got 'welcome " + n + "' from " + subnet + ".1\n"},
                                      std::pair{&s.r.out, "guest: coop visit " + n + " left\n"}})
        if (out->find(line) == std::string::npos) return "visit " + n + " lacks '" + line.substr(0, line.size() - 1) + "':\n" + what;
    }
    return "";
  }

  // ---- 8. report ----

  Outcome report() {
    const json result = json::parse(read_text(play_out / "result.json"), nullptr, false);
    if (!result.is_object() || result.value("verdict", "") != "pass" || result.value("exit_code", -1) != 0 ||
        result.value("message", "") != "@pass at " + (script_dir / "road.tt").string() + ":9" ||
        result.value("checkpoints", json::array()).size() != 1 || !result.value("deterministic", false))
      return "result.json does not tell a whole passed script: " + result.dump();
    // The play's status as the window shows it.
    const json status = answer_of(play_said, "game_status");
    if (!status.is_object() || status.value("state", "") != "exited" || status.value("code", -1) != 0 ||
        status.value("message", "") != "brv exited normally.")
      return "the launcher's play status does not say the game ended with code 0: " + status.dump();
    const json killed = answer_of(killed_said, "game_status");
    if (!killed.is_object() || killed.value("message", "").find("signal 9 (SIGKILL") == std::string::npos)
      return "the launcher's play status does not say the game was killed: " + killed.dump();
    ended_said = "play status: \"" + status.value("message", "") + "\", then \"" + killed.value("message", "") + "\"";
    // The problem report zip holds the game's and the setup's logs.
    const json made = answer_of(play_said, "report_problem");
    if (!made.is_object()) return "no problem report was made:\n" + tail(play_said);
    const std::string zip_path = made.value("path", "");
    int error = 0;
    zip_t* zip = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
    if (!zip) return "the problem report " + zip_path + " is not a zip (libzip error " + std::to_string(error) + ")";
    std::string brv_log;
    bool setup_log = false;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
      const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
      setup_log |= name == "setup.log" || name.ends_with("/setup.log");
      if (name != "brv.log" && !name.ends_with("/brv.log")) continue;
      zip_stat_t st;
      zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
      if (f && zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) == 0) {
        brv_log.resize(st.size);
        brv_log.resize(static_cast<size_t>(std::max<zip_int64_t>(0, zip_fread(f, brv_log.data(), st.size))));
      }
      if (f) zip_fclose(f);
    }
    zip_close(zip);
    if (!setup_log) return "the problem report holds no setup.log";
    if (brv_log.find("tt: run ended: pass (exit code 0)") == std::string::npos)
      return "the problem report's brv.log is not the played session's:\n" + tail(brv_log, 2000);
    return "";
  }

  // ---- running the launcher ----

  Env game_env() const {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"BRV_TEST_MODE", "road"},
            {"BRV_TEST_ROAD_FRAMES", std::to_string(kGuestFrames)},
            {"ZOLT_GFX_HEADLESS", "1"},
            {"VK_DRIVER_FILES", kLavapipe},
            {"LP_NUM_THREADS", "2"}};
  }

  Ran launcher_run(const std::vector<std::string>& args, const Env& extra, int timeout_ms) {
    Env env = game_env();
    for (const auto& [k, v] : extra) {
      std::erase_if(env, [&key = k](const auto& e) { return e.first == key; });
      env.emplace_back(k, v);
    }
    entrytest::Child child(args, env, root.string(), (release / "road-launcher").string());
    return Ran{child.wait(timeout_ms)};
  }

  fs::path root, home, release, tools, package, game, script_dir, play_out;
  std::string setup_ini, play_said, killed_said, saves_said, ended_said, log;
  int sound_worst = 0;
  size_t sound_frames = 0, sound_least = 0, sound_most = 0;

 private:
  void lay_out_tools() {
    const fs::path stand_ins = BUILD_FIXTURES_DIR;
    install_file(BRV_ROAD_LAUNCHER, release / "road-launcher");
    install_file(stand_ins / "python3", tools / "macos" / "python" / "bin" / "python3");
    write_text(tools / "macos" / "zig" / "zig", "#!/bin/sh\nexit 0\n");
    fs::permissions(tools / "macos" / "zig" / "zig", fs::perms::owner_all);
    install_file(stand_ins / "brv_build.py", tools / "build" / "brv_build.py");
    // The stand-in build "links" the game it finds beside it: the test game.
    install_file(BRV_TEST_GAME, tools / "build" / "game");
    write_text(tools / "build" / "sdk" / "libbrv_rt.so", "runtime library");
    write_text(tools / "build" / "recomp" / "kastrel" / "__main__.py", "");
    install_file(stand_ins / "extract_corpus.py", tools / "shaders" / "extract_corpus.py");
    const fs::path road = BRV_ROAD_FIXTURES, spirv = BRV_ROAD_SPIRV;
    install_file(road / "spirv_harness", tools / "spirv_harness" / "spirv_harness");
    install_file(spirv / "vertex.spv", tools / "spirv_harness" / "vertex.spv");
    install_file(spirv / "fragment.spv", tools / "spirv_harness" / "fragment.spv");
    install_file(BRV_RUNTIME_LIBRARY, release / "runtime" / "libbrv_rt.so");
  }

  static fixtures::Bytes module(uint8_t id_seed) {
    fixtures::elf::Module m;
    m.text = fixtures::Bytes(0x1000, 0);
    fixtures::nso::Segments s = fixtures::nso::from_module(m);
    for (size_t i = 0; i < s.build_id.size(); ++i) s.build_id[i] = static_cast<uint8_t>(id_seed + i * 7);
    return fixtures::nso::write(s);
  }

  static std::string id_text(uint8_t id_seed) {
    std::string text;
    char two[3];
    for (int i = 0; i < 20; ++i) {
      std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(id_seed + i * 7));
      text += two;
    }
    return text;
  }

  // A base game and an update whose main module is the build the dump
  // check knows.
  void write_package() {
    constexpr uint8_t kBase = 0x63, kUpdate = 0x21;
    namespace nup = fixtures::nup;
    nup::Package base;
    base.kind = 0;
    // An update's code folder is whole, as a real one is.
    const auto code = [](uint8_t main_id) {
      return std::vector<nup::File>{{"main", module(main_id)}, {"rtld", module(kBase)}, {"sdk", module(kBase)},
                                    {"subsdk0", module(kBase)}, {"main.npdm", fixtures::Bytes{'M', 'E', 'T', 'A'}}};
    };
    base.exefs = code(kBase);
    base.romfs = std::vector<nup::File>{{kGameData + "/a.bin", fixtures::Bytes(300, 'a')},
                                        {"Sound/b.bin", fixtures::Bytes(200, 'b')},
                                        {"Movie/c.bin", fixtures::Bytes(500, 'c')}};
    nup::Package update;
    update.kind = 1;
    update.version = 7;
    update.exefs = code(kUpdate);
    update.romfs = std::vector<nup::File>{{kGameData + "/a.bin", fixtures::Bytes(300, 'u')}};
    const fixtures::Bytes bytes = nup::make({base, update});
    write_text(package, std::string(bytes.begin(), bytes.end()));
    write_text(tools / "build" / "dump_hashes.json",
               R"j({"main_build_id": ")j" + id_text(kUpdate) +
                   R"j(", "version": "2.0.1a (Brenvia)", "romfs": {"files": 3, "bytes": 1000}})j");
  }
};

TEST(Road, FromADumpSetUpByTheLauncherToAReplayedCoopSession) {
  Road road;
  const struct {
    const char* name;
    std::function<Outcome()> run;
  } steps[] = {
      {"1 set-up", [&] { return road.setup(); }},
      {"2 play", [&] { return road.play(); }},
      {"3 pictures", [&] { return road.pictures(); }},
      {"4 sound", [&] { return road.sound(); }},
      {"5 input and determinism", [&] { return road.determinism(); }},
      {"6 saves", [&] { return road.saves(); }},
      {"7 co-op", [&] { return road.coop(); }},
      {"8 report", [&] { return road.report(); }},
  };
  for (const auto& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome failed = step.run();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(failed, "") << "step " << step.name << " broke";
    std::printf("step %s held (%.1f s)\n", step.name, took.count() / 1000.0);
  }
  std::printf("%s\n%s\n", road.saves_said.c_str(), road.ended_said.c_str());
  std::printf("sound: worst difference %d; %zu sample frames, bounds %zu..%zu\n", road.sound_worst, road.sound_frames,
              road.sound_least, road.sound_most);
}

}  // namespace
