/*
 * Times changing a single value in an ini file of about 300 lines, once through
 * write_settings_files and once through a bare search, replace and atomic write. Both benchmarks
 * start from their own temporary Folder with the same text, and each pass rewrites the file that
 * the pass before left. The edited key stands in the last section, so a search from the top
 * crosses the whole file.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fsutil.h"
#include "base/game_settings.h"

namespace {

namespace fs = std::filesystem;

// A brv.ini of 300 lines: sections of twenty keys with a comment each.
std::string brv_ini_text() {
  std::string out;
  int lines = 0;
  // A full section is a header and ten comment and key pairs, 21 lines. Fourteen make 294; the
  // next adds its header and three pairs before the limit stops it.
  for (int s = 0; lines < 300; ++s) {
    out += "[section" + std::to_string(s) + "]\n";
    ++lines;
    for (int k = 0; k < 20 && lines < 300; k += 2) {
      out += "# what key" + std::to_string(k) + " does\n";
      out += "key" + std::to_string(k) + " = value " + std::to_string(s * 100 + k) + "\n";
      lines += 2;
    }
  }
  out += "[time]\nclock_offset = 0\n";
  return out;
}

struct Folder {
  fs::path dir;
  Folder() {
    char name[] = "/tmp/brv-settings-bench-XXXXXX";
    dir = ::mkdtemp(name);
    // The unnamed stream closes at the end of this statement, so the text is on disk before a
    // benchmark opens the file.
    std::ofstream(dir / "brv.ini") << brv_ini_text();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_WriteSettingsOneEdit(benchmark::State& state) {
  Folder folder;
  int n = 0;
  for (auto _ : state) {
    // The counter makes the new value differ from the stored one on each pass, starting with 1
    // over 0.
    const std::vector<launcher::Edit> edits{{"brv", "time", "clock_offset", std::to_string(++n)}};
    if (!launcher::write_settings_files(folder.dir, edits)) state.SkipWithError("write_settings_files failed");
  }
}
BENCHMARK(BM_WriteSettingsOneEdit)->Unit(benchmark::kMicrosecond);

// The floor: read the file, replace the one line found by search, write it
// through a temporary file and a rename.
void BM_ReplaceOneLineAndRename(benchmark::State& state) {
  Folder folder;
  const fs::path file = folder.dir / "brv.ini";
  int n = 0;
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "\nclock_offset = ";
    const auto at = text.find(key);
    const auto end = text.find('\n', at + 1);
    // The key with its leading newline is 16 characters, so the value starts at at + 16. For a
    // value of 0 the next newline is at at + 17, which leaves a length of 1.
    text.replace(at + key.size(), end - at - key.size(), std::to_string(++n));
    if (!launcher::write_file_atomic(file, text)) state.SkipWithError("write_file_atomic failed");
  }
}
BENCHMARK(BM_ReplaceOneLineAndRename)->Unit(benchmark::kMicrosecond);

}  // namespace
