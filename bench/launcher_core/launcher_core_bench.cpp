// The settings page reads and edits brv.ini on every change, and every page
// call goes through the command lookup.
#include <benchmark/benchmark.h>

#include <string>

#include "base/ini.h"
#include "core/dispatch.h"

namespace {

// Builds sections numbered from 0 with keys numbered from 0 in each, CRLF line ends and a trailing
// note on every key line, so the parser meets comments as well as values.
std::string sample_ini(int sections, int keys) {
  std::string text = "; generated settings\r\n";
  for (int s = 0; s < sections; ++s) {
    text += "[section" + std::to_string(s) + "]\r\n";
    for (int k = 0; k < keys; ++k) {
      text += "Key" + std::to_string(k) + " = value " + std::to_string(k) + "   ; note\r\n";
    }
    text += "\r\n";
  }
  return text;
}

void BM_IniParseFlatten(benchmark::State& state) {
  const std::string text = sample_ini(12, 20);
  for (auto _ : state) {
    auto doc = launcher::ini_parse(text);
    benchmark::DoNotOptimize(launcher::ini_flatten(doc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IniParseFlatten);

void BM_IniEditRoundTrip(benchmark::State& state) {
  const std::string text = sample_ini(12, 20);
  for (auto _ : state) {
    // The text is parsed again each time because the edits change `doc`. Otherwise "added" would
    // be inserted once and merely overwritten from then on.
    auto doc = launcher::ini_parse(text);
    // This is the last key of the last section, and the new value contains the character that
    // starts a note in the sample.
    launcher::ini_set(doc, "section11", "key19", "new value ; with mark");
    // No sample section has this key, so this edit adds a line where the other replaces one.
    launcher::ini_set(doc, "section3", "added", "1");
    benchmark::DoNotOptimize(launcher::ini_to_string(doc));
  }
}
BENCHMARK(BM_IniEditRoundTrip);

void BM_CommandLookup(benchmark::State& state) {
  const char* names[] = {"play", "get_config", "write_settings", "cancel_shader_storage",
                         "port_forward_status", "not_a_command"};
  for (auto _ : state) {
    // One iteration is six lookups, so the reported time has to be divided by six for a single
    // one.
    for (const char* name : names) benchmark::DoNotOptimize(launcher::Dispatcher::find(name));
  }
}
BENCHMARK(BM_CommandLookup);

}  // namespace
