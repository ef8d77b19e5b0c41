/*
 * Measures how fast private values are removed from log text and how fast a whole problem report
 * is made, each beside a plain library routine over the same input. Generated log text with known
 * values strewn through it feeds all four benchmarks. The scrub and the memmem search work on it
 * in memory. The report and the zlib run instead build a Fixture, a temporary game folder with two
 * logs and a settings file whose joined contents are also held in memory.
 */
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "report/report.h"

namespace {

namespace fs = std::filesystem;

// Log-like lines with the private values scattered through them.
std::string log_text(std::size_t size, const std::vector<std::string>& values) {
  // The fixed seed gives the same text on every run, so a benchmark and its floor work on
  // identical bytes.
  std::mt19937 rng(7);
  static const char* kWords[] = {"[gfx]", "frame", "pipeline", "ready", "shader", "0x1f2e", "bound", "queue", "[net]",
                                 "room", "link", "sent", "bytes", "in", "/home/player/games/brv/save"};
  std::string out;
  out.reserve(size + 128);
  while (out.size() < size) {
    // A line has 4 to 11 words.
    const int words = 4 + static_cast<int>(rng() % 8);
    for (int i = 0; i < words; ++i) {
      out += kWords[rng() % std::size(kWords)];
      out += ' ';
    }
    // About one line in 64 ends with a private value, so matches are rare and most of the scan
    // finds nothing.
    if (rng() % 64 == 0) out += values[rng() % values.size()];
    out += '\n';
  }
  // The last line usually runs past the size and is cut here, possibly in the middle of a word.
  out.resize(size);
  return out;
}

std::vector<std::string> private_values() {
  std::vector<std::string> values;
  for (int i = 0; i < 20; ++i) {
    char buf[40];
    // For i = 0 this gives 01234567019d0367secret00. The values are all 24 characters long and
    // differ in the closing number.
    std::snprintf(buf, sizeof buf, "%08x%08xsecret%02d", 0x1234567u * static_cast<unsigned>(i + 1),
                  0x89abcdu * static_cast<unsigned>(i + 3), i);
    values.emplace_back(buf);
  }
  return values;
}

void BM_ScrubText(benchmark::State& state) {
  const auto values = private_values();
  const std::string text = log_text(8u << 20, values);
  // The home path passed here also begins one of the words in log_text, so the scrub has paths to
  // find as well as the listed values.
  for (auto _ : state) benchmark::DoNotOptimize(launcher::scrub_text(values, std::string("/home/player"), text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubText)->Unit(benchmark::kMillisecond);

// The floor: one exact search per value over the same text.
void BM_MemmemSameValues(benchmark::State& state) {
  const auto values = private_values();
  const std::string text = log_text(8u << 20, values);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const std::string& v : values) {
      const char* at = text.data();
      std::size_t left = text.size();
      while (const void* hit = memmem(at, left, v.data(), v.size())) {
        ++hits;
        // The search goes on behind the match: a hit 100 bytes in with a 24-byte value moves `at`
        // by 124. `left` shrinks by the same amount, so the range still ends with the text.
        const std::size_t skip = static_cast<std::size_t>(static_cast<const char*>(hit) - at) + v.size();
        at += skip;
        left -= skip;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemmemSameValues)->Unit(benchmark::kMillisecond);

struct Fixture {
  Fixture() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/report_bench.XXXXXX";
    dir = ::mkdtemp(pattern);
    game = dir / "game";
    fs::create_directories(game);
    const auto values = private_values();
    write(game / "brv.log", log_text(10u << 20, values));
    write(game / "setup.log", log_text(2u << 20, values));
    write(game / "brv.ini", "[account]\nnickname = " + values[0] + "\n[gfx]\nwidth = 1280\n");
    // Reads the files back into `all`, which supplies both the byte count for throughput and the
    // input for the zlib floor.
    for (const char* name : {"brv.log", "setup.log", "brv.ini"}) all += read(game / name);
  }
  ~Fixture() { fs::remove_all(dir); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir, game;
  std::string all;
};

void BM_WholeReport(benchmark::State& state) {
  Fixture f;
  launcher::ReportHost host;
  // Gathered once before the loop, so the cost of reading the system's facts isn't part of a
  // report's time.
  host.facts = launcher::host_system_facts();
  // Home and environment are answered with nothing, so the result doesn't depend on the account or
  // shell that runs the benchmark.
  host.home = [] { return std::optional<std::string>(); };
  host.environment = [] { return std::vector<std::pair<std::string, std::string>>{}; };
  host.now = [] { return std::time(nullptr); };
  host.issue_page = "https://code.example/issues/new";
  for (auto _ : state) {
    auto report = launcher::make_problem_report(f.game, std::nullopt, "1.0.0", std::nullopt, host);
    if (!report) {
      state.SkipWithError(report.error().c_str());
      // A failed report has no path to remove, so the loop must be left before the clean-up below.
      break;
    }
    state.PauseTiming();
    // Each report is deleted off the clock, so they don't pile up on disk over the iterations.
    fs::remove(report->path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.all.size()));
}
BENCHMARK(BM_WholeReport)->Unit(benchmark::kMillisecond);

// The floor: deflate at the default level of the same bytes.
void BM_ZlibDeflateSameBytes(benchmark::State& state) {
  Fixture f;
  // compressBound gives the largest size the output can reach, so compress2 can't run out of room
  // even on data that doesn't shrink.
  std::vector<Bytef> out(compressBound(static_cast<uLong>(f.all.size())));
  for (auto _ : state) {
    // compress2 takes the capacity in `size` and overwrites it with the compressed length, so it
    // must be set anew in each iteration.
    uLongf size = static_cast<uLongf>(out.size());
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(f.all.data()), static_cast<uLong>(f.all.size()),
              Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.all.size()));
}
BENCHMARK(BM_ZlibDeflateSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
