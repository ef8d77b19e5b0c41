// Unpacking a .nup of zstd-compressed entries, against the zstd tool
// decompressing the very same frames: the unpack adds the digest, the part
// files and the renames, and should stay close to the tool.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/nup_writer.h"
#include "packages/nup_import.h"

namespace {

namespace fs = std::filesystem;
namespace nup = fixtures::nup;

constexpr std::size_t kEntry = 4u << 20;

struct Data {
  fs::path root;
  fs::path package;
  fs::path frames;  // the entries' zstd frames, one after another
  std::uint64_t bytes = 0;

  Data() {
    // The size is rounded down to whole 4 MiB entries: the default 256 gives 64 entries, and 10
    // gives two, or 8 MiB.
    const char* size_env = std::getenv("BRV_BENCH_NUP_MIB");
    const std::size_t mib = size_env ? std::strtoul(size_env, nullptr, 10) : 256;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which keeps the folder from becoming a path relative to the
    // working directory.
    root = fs::path(tmp && *tmp ? tmp : "/tmp") / "brv-nup-bench";
    fs::create_directories(root);
    nup::Package base;
    base.exefs = std::vector<nup::File>{{"main", fixtures::pattern(4096, 1)}};
    base.romfs.emplace();
    for (std::size_t i = 0; i < mib / 4; ++i) {
      // Half noise, half repeats: about 2:1, like game data.
      fixtures::Bytes content = fixtures::pattern(kEntry / 2, std::uint32_t(i));
      // The resize keeps the noise in the first half. The second half is then filled with runs of
      // 64 equal bytes, a pattern that repeats every 16 KiB. The seed `i` varies the noise between
      // entries.
      content.resize(kEntry);
      for (std::size_t k = kEntry / 2; k < kEntry; ++k) content[k] = std::uint8_t(k / 64);
      base.romfs->push_back({"Data/part" + std::to_string(i) + ".bin", std::move(content), 1});
      // Counts unpacked bytes of the romfs entries, so both benchmarks report throughput on the
      // same output size. The 4096 bytes of main are left out.
      bytes += kEntry;
    }
    nup::Layout layout;
    const fixtures::Bytes bytes_out = nup::make({base}, &layout);
    package = root / "bench.nup";
    fixtures::write_file(package.string(), bytes_out);
    fixtures::Bytes zst;
    for (std::size_t i = 1; i <= base.romfs->size(); ++i) {  // file 0 is main
      const std::uint64_t rec = layout.file_at(i);
      // The entry's record holds its data offset at byte 16 and its stored size at byte 24. Those
      // bytes are copied as they are, and since zstd frames may follow one another in a stream,
      // one run of the tool decodes them all.
      const std::uint64_t offset = fixtures::get_u64(bytes_out, rec + 16);
      const std::uint64_t stored = fixtures::get_u64(bytes_out, rec + 24);
      zst.insert(zst.end(), bytes_out.begin() + offset, bytes_out.begin() + offset + stored);
    }
    frames = root / "bench.zst";
    fixtures::write_file(frames.string(), zst);
  }
  ~Data() {
    // The error_code overload is used because an exception leaving a destructor would end the
    // program. Removing the root also takes the unpacked output of both benchmarks with it.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Data& data() {
  // The package is built by whichever benchmark asks first and removed at program exit, so the
  // expensive set-up happens once.
  static Data d;
  return d;
}

void BM_UnpackNup(benchmark::State& state) {
  Data& d = data();
  const fs::path folder = d.root / "nup_dump";
  for (auto _ : state) {
    state.PauseTiming();
    // The previous dump is deleted off the clock, so each unpack starts without the folder and
    // deletion isn't counted.
    fs::remove_all(folder);
    state.ResumeTiming();
    auto done = launcher::unpack_nup(d.package, folder, {});
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * d.bytes));
}
BENCHMARK(BM_UnpackNup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ZstdTool(benchmark::State& state) {
  Data& d = data();
  // With -f the tool overwrites the output of the iteration before instead of refusing.
  const std::string command =
      "zstd -d -q -f '" + d.frames.string() + "' -o '" + (d.root / "bench.out").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("zstd -d failed (is zstd installed?)");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * d.bytes));
}
// The tool runs in a child process whose CPU time isn't charged to this thread, so wall time is
// needed here.
BENCHMARK(BM_ZstdTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
