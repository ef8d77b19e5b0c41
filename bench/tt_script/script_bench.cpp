// Script parsing next to what it is built from, and the recording's pad
// lookup next to the bare search it wraps: a generated 10,000-line script
// parsed into steps and the same text split into words; InputTrace::at
// over 100,000 entries and std::upper_bound on a vector of their frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tt/input_trace.h"
#include "tt/script.h"
#include "tt/text.h"

namespace {

namespace tt = zolt::tt;

// Every statement family a test script uses, with comments and blank lines.
const std::string& script_text() {
  static const std::string text = [] {
    static const char* const kLines[] = {
        "wait 3",
        "press A+B for 2   # both",
        "10:RIGHT/4",
        "stick left 0.5 -0.25 for 6",
        "mouse 4 -2 for 3",
        "@goto 120.5 -40 5 timeout=600",
        "@assert px >= 10.25",
        "@mashuntil A every 10 until frame >= 900 timeout=1000",
        "@pos 1 2 3 0.5 timeout=60",
        "@run 2.5 soft",
        "@area 00112233-4455-6677-8899-aabbccddeeff timeout=300",
        "key Left Shift for 2",
        "@log SCENE start walk",
        "@hash step",
        "",
        "# a comment line",
    };
    std::string t;
    for (int i = 0; i < 10000; ++i) t += std::string(kLines[i % std::size(kLines)]) + "\n";
    return t;
  }();
  return text;
}

void BM_ParseScript(benchmark::State& state) {
  const std::string& text = script_text();
  for (auto _ : state) {
    tt::Script script;
    std::string error;
    benchmark::DoNotOptimize(tt::parse_script(text, "bench.tts", nullptr, script, &error));
    benchmark::DoNotOptimize(script.steps.data());
  }
}
BENCHMARK(BM_ParseScript);

// The floor: the same text cut into lines and words, nothing more.
void BM_SplitWords(benchmark::State& state) {
  const std::string& text = script_text();
  for (auto _ : state) {
    size_t words = 0;
    tt::detail::for_each_line(text, [&](std::string_view line) {
      words += tt::detail::split_ws(line).size();
      return true;
    });
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_SplitWords);

constexpr size_t kEntries = 100000;

const tt::InputTrace& trace() {
  static const tt::InputTrace t = [] {
    tt::InputTrace out;
    for (uint64_t i = 0; i < kEntries; ++i) {
      tt::PadFrame p;
      p.buttons = i;
      out.record(3 * i, p);
    }
    return out;
  }();
  return t;
}

void BM_TraceAt(benchmark::State& state) {
  const tt::InputTrace& t = trace();
  uint64_t frame = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.at(frame));
    frame = (frame + 7919) % (3 * kEntries);
  }
}
BENCHMARK(BM_TraceAt);

void BM_UpperBound(benchmark::State& state) {
  std::vector<uint64_t> frames;
  for (const auto& e : trace().entries) frames.push_back(e.frame);
  uint64_t frame = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::upper_bound(frames.begin(), frames.end(), frame));
    frame = (frame + 7919) % (3 * kEntries);
  }
}
BENCHMARK(BM_UpperBound);

}  // namespace
