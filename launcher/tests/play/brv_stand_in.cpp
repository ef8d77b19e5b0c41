// Stands in for the game executable brv in the launcher's play tests: its
// warm-up (--headless), its pipeline prepare mode and a play (--log
// brv.log). Steered by the environment:
//   STANDIN_RUNS        file that gets one line per run: the mode, then
//                       offset=ZOLT_TIME_CLOCK_OFFSET scope=ZOLT_TIME_CLOCK_SCOPE
//                       save=ZOLT_FS_SAVE_DIR dump=ZOLT_NVN_DUMP_MISSING
//                       sink=ZOLT_AUDIO_SINK
//   STANDIN_PREPARE     prepare lines, separated by "|"
//   STANDIN_PREPARE_EXIT the prepare mode's exit code
//   STANDIN_PREPARE_REPORT a file the prepare mode writes into its folder
//   STANDIN_WARMUP      "crash" (SIGABRT), "hang" (30 s at most)
//   STANDIN_DUMP        N shaders dumped as the runtime dumps them (files
//                       first, then the manifest row), in the warm-up and the play
//   STANDIN_DUMP_FROM   first key number (0x100 by default)
//   STANDIN_DUMP_EVERY_MS pause between two dumped shaders
//   STANDIN_DUMP_BURST, STANDIN_DUMP_REST_MS a longer pause after every so
//                       many shaders
//   STANDIN_DUMP_TAKEN_MS the pause lasts until the dump's folder has been
//                       taken away, waiting this long in all at most
//   STANDIN_EXIT        the play's exit code
//   STANDIN_STDERR      what the play writes to standard error first
//   STANDIN_EARLY_EXIT  the play ends with this code before its log opens
//   STANDIN_LOG         lines the play adds to brv.log
//   STANDIN_SIGNAL      the play ends by this signal
//   STANDIN_REPORT      a file the play writes into its folder (brv_crash.txt ...)
//   STANDIN_RUN_MS      the play lasts this long (30 s at most)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long env_long(const char* name, long fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 0);
}

bool has_arg(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

void note_run(const std::string& mode) {
  const std::string path = env("STANDIN_RUNS");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << mode << " offset=" << env("ZOLT_TIME_CLOCK_OFFSET")
                                     << " scope=" << env("ZOLT_TIME_CLOCK_SCOPE") << " save=" << env("ZOLT_FS_SAVE_DIR")
                                     << " dump=" << env("ZOLT_NVN_DUMP_MISSING") << " sink=" << env("ZOLT_AUDIO_SINK")
                                     << "\n";
}

void sleep_ms(long ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, 30'000L));
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// As the runtime writes a dump: the folder when missing, the two files, then
// the row (the header first when the manifest is new).
void dump_shaders() {
  const long n = env_long("STANDIN_DUMP", 0);
  const long from = env_long("STANDIN_DUMP_FROM", 0x100);
  const long every = env_long("STANDIN_DUMP_EVERY_MS", 0);
  const long burst = env_long("STANDIN_DUMP_BURST", 0);
  const long rest = env_long("STANDIN_DUMP_REST_MS", 0);
  long taken_budget = env_long("STANDIN_DUMP_TAKEN_MS", 0);
  std::string folder = env("ZOLT_NVN_DUMP_MISSING");
  if (folder.empty()) folder = "shader_cache/missing";
  for (long i = 0; i < n; ++i) {
    char key[17];
    std::snprintf(key, sizeof key, "%016lx", from + i);
    fs::create_directories(folder);
    std::ofstream(folder + "/code_" + key + ".bin") << "code " << key;
    std::ofstream(folder + "/ctrl_" + key + ".bin") << "ctrl " << key;
    const std::string manifest = folder + "/manifest.tsv";
    const bool fresh = !fs::exists(manifest);
    std::ofstream rows(manifest, std::ios::app);
    if (fresh) {
      rows << "id\tstage\tcode_off\tcode_size\tctrl_off\tctrl_size\tprogram_start\tprogram_bytes\tconst_off\t"
              "const_size\tcode_sha1_16\tcode_file\tctrl_file\n";
    }
    rows << "run_" << key << "\tfragment\t0x0\t0x9\t0x0\t0x9\t0x0\t0x9\t0x0\t0x0\t" << key << "\tcode_" << key
         << ".bin\tctrl_" << key << ".bin\n";
    rows.close();
    if (every > 0) sleep_ms(every);
    if (burst > 0 && (i + 1) % burst == 0) {
      sleep_ms(rest);
      // The watcher's pace, not the clock's, then says when the next burst
      // begins: a loaded machine may stretch its passes past any rest.
      const auto begun = std::chrono::steady_clock::now();
      while (fs::exists(folder) && std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(taken_budget))
        sleep_ms(10);
      taken_budget -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (has_arg(argc, argv, "--prepare-pipelines")) {
    note_run("prepare");
    if (const std::string report = env("STANDIN_PREPARE_REPORT"); !report.empty()) std::ofstream(report) << "prepare\n";
    std::string lines = env("STANDIN_PREPARE");
    std::size_t start = 0;
    while (start <= lines.size() && !lines.empty()) {
      const std::size_t bar = lines.find('|', start);
      std::printf("%s\n", lines.substr(start, bar == std::string::npos ? std::string::npos : bar - start).c_str());
      std::fflush(stdout);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return static_cast<int>(env_long("STANDIN_PREPARE_EXIT", 0));
  }
  if (has_arg(argc, argv, "--headless")) {
    note_run("warmup");
    dump_shaders();
    const std::string how = env("STANDIN_WARMUP");
    if (how == "crash") ::raise(SIGABRT);
    if (how == "hang") sleep_ms(30'000);
    return 0;
  }
  note_run("play");
  if (const std::string said = env("STANDIN_STDERR"); !said.empty()) {
    std::fputs(said.c_str(), stderr);
    std::fflush(stderr);
  }
  if (!env("STANDIN_EARLY_EXIT").empty()) return static_cast<int>(env_long("STANDIN_EARLY_EXIT", 0));
  // The runtime starts its log afresh at each run.
  std::ofstream("brv.log", std::ios::trunc) << "play\n" << env("STANDIN_LOG");
  dump_shaders();
  sleep_ms(env_long("STANDIN_RUN_MS", 0));
  if (const std::string report = env("STANDIN_REPORT"); !report.empty()) std::ofstream(report) << "report\n";
  if (const long sig = env_long("STANDIN_SIGNAL", 0); sig > 0) {
    ::signal(static_cast<int>(sig), SIG_DFL);
    ::raise(static_cast<int>(sig));
  }
  return static_cast<int>(env_long("STANDIN_EXIT", 0));
}
