// The shader archive's hot paths, each beside a plain baseline over the same
// bytes: write_shader_pack (every worker) against a one-thread ZSTD_compress
// loop at level 12; read_shader_archive of a 100,000-entry pack against
// reading the file; the recheck walk against memchr.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shaders/shader_archive.h"
#include "shaders/shader_stage.h"

namespace {

namespace fs = std::filesystem;
using launcher::PackInput;

// A fixed name rather than a random one, so that the pack built by big_pack_game is found again by
// a later run.
fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / "brv-shaders-bench";
  fs::create_directories(root);
  return root;
}

// Sixteen zero-padded hex digits and the terminating null fill the 17 characters: 255 becomes
// 00000000000000ff. Distinct numbers give distinct keys.
std::string key_of(std::size_t n) {
  char text[17];
  std::snprintf(text, sizeof text, "%016zx", n);
  return text;
}

// SPIR-V-like words: instructions of one to eight words with small ids, so
// the data compresses about as translated shaders do.
std::string module(std::uint32_t seed, std::size_t bytes) {
  // The header writes below need at least four words. A request for 1024 bytes gives 256 words:
  // five of header, of which two stay zero, and 251 of instructions.
  std::vector<std::uint32_t> w(bytes / 4);
  w[0] = 0x07230203;
  w[1] = 0x00010000;
  w[3] = 4096;
  std::uint32_t x = seed * 2654435761u + 7;
  std::size_t i = 5;
  while (i < w.size()) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Capping the count at the words that remain makes the last instruction end exactly at the end
    // of the module, so a walk by word counts doesn't run past it.
    const std::uint32_t count = std::min<std::uint32_t>(1 + x % 8, static_cast<std::uint32_t>(w.size() - i));
    const std::uint32_t opcodes[] = {61, 62, 65, 71, 79, 129, 133, 248};
    // A SPIR-V instruction starts with its word count in the high half and its opcode in the low
    // half: three words of opcode 61 give 0x0003003d.
    w[i] = (count << 16) | opcodes[(x >> 8) % 8];
    for (std::uint32_t k = 1; k < count; ++k) w[i + k] = (x >> (k * 3)) % 200;
    i += count;
  }
  std::string out(w.size() * 4, '\0');
  std::memcpy(out.data(), w.data(), out.size());
  return out;
}

const std::vector<PackInput>& pack_inputs() {
  static const std::vector<PackInput> inputs = [] {
    std::vector<PackInput> v;
    // 4000 modules of 20 KiB are 81,920,000 bytes of input. The seed is the index, so each run
    // packs the same data.
    for (std::size_t i = 0; i < 4000; ++i) v.push_back(PackInput{key_of(i), module(static_cast<std::uint32_t>(i), 20 * 1024), ""});
    return v;
  }();
  return inputs;
}

void BM_WriteShaderPack(benchmark::State& state) {
  const fs::path archive = bench_root() / "write.archive";
  std::uint64_t raw = 0;
  // Summing the sizes also builds the inputs before the timing starts.
  for (const PackInput& p : pack_inputs()) raw += p.spirv.size();
  for (auto _ : state) {
    // Each write starts without an archive folder. The removal is inside the timing, and so is
    // part of the reported figure.
    fs::remove_all(archive);
    auto size = launcher::write_shader_pack(archive, pack_inputs());
    if (!size) state.SkipWithError(size.error().c_str());
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(raw * state.iterations()));
  fs::remove_all(archive);
}
// The work is spread over worker threads, so wall time is what counts; the CPU time of the calling
// thread would miss theirs. Three fixed iterations keep the run short.
BENCHMARK(BM_WriteShaderPack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OneThreadZstdLevel12(benchmark::State& state) {
  std::uint64_t raw = 0;
  for (const PackInput& p : pack_inputs()) raw += p.spirv.size();
  std::string out;
  for (auto _ : state) {
    for (const PackInput& p : pack_inputs()) {
      // ZSTD_compressBound is the largest size the compressed data can take, so the call can't
      // fail for lack of room. The string keeps its capacity between modules.
      out.resize(ZSTD_compressBound(p.spirv.size()));
      benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), p.spirv.data(), p.spirv.size(), 12));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(raw * state.iterations()));
}
BENCHMARK(BM_OneThreadZstdLevel12)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A game folder whose archive holds one pack of 100,000 shaders of 1 KiB
// (small for translated shaders, so the index weighs as much as it can).
const fs::path& big_pack_game() {
  static const fs::path game = [] {
    const fs::path g = bench_root() / "read-game-100k-1k";
    const fs::path archive = launcher::shader_archive_dir(g);
    // A pack from an earlier run is reused, since making 100,000 modules is slow. A change to
    // module, key_of or the count therefore takes effect only after this folder is deleted.
    if (!fs::exists(archive / "000001.pack")) {
      // Clears what is left in an archive that lacks its first pack, so the new pack is the only
      // one and gets the expected name.
      fs::remove_all(archive);
      std::vector<PackInput> inputs;
      for (std::size_t i = 0; i < 100'000; ++i) inputs.push_back(PackInput{key_of(i), module(static_cast<std::uint32_t>(i), 1024), ""});
      if (!launcher::write_shader_pack(archive, inputs)) std::abort();
    }
    return g;
  }();
  return game;
}

void BM_ReadShaderArchive100k(benchmark::State& state) {
  const fs::path& game = big_pack_game();
  for (auto _ : state) {
    const launcher::ArchiveIndex index = launcher::read_shader_archive(game);
    // Guards the timing against an archive that was read only in part, which would look fast.
    if (index.size() != 100'000) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(index.archive_bytes);
  }
}
BENCHMARK(BM_ReadShaderArchive100k)->Unit(benchmark::kMillisecond);

void BM_ReadPackFileBytes(benchmark::State& state) {
  const fs::path pack = launcher::shader_archive_dir(big_pack_game()) / "000001.pack";
  std::string bytes(fs::file_size(pack), '\0');
  for (auto _ : state) {
    const int fd = ::open(pack.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    // read may return fewer bytes than asked for, so the loop goes on until the buffer, sized from
    // the file, is full or a read gives nothing.
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ReadPackFileBytes)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& walk_modules() {
  static const std::vector<std::string> modules = [] {
    std::vector<std::string> v;
    // Sizes step through sixteen values, from 2048 to 5888 bytes in steps of 256, so the walk
    // doesn't meet one length only.
    for (std::size_t i = 0; i < 32'000; ++i) v.push_back(module(static_cast<std::uint32_t>(i), 2048 + (i % 16) * 256));
    return v;
  }();
  return modules;
}

std::int64_t walk_bytes() {
  std::int64_t n = 0;
  for (const std::string& m : walk_modules()) n += static_cast<std::int64_t>(m.size());
  return n;
}

void BM_RecheckWalk32k(benchmark::State& state) {
  const std::int64_t bytes = walk_bytes();  // builds the modules before the timing
  for (auto _ : state) {
    std::size_t kept = 0;
    // The comparison counts as 0 or 1; the sum makes each scan's result matter, so none can be
    // optimized away.
    for (const std::string& m : walk_modules()) kept += launcher::scan_spirv_atomics(m) != launcher::SpirvScan::plain;
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_RecheckWalk32k)->Unit(benchmark::kMillisecond);

void BM_MemchrSameBytes(benchmark::State& state) {
  const std::int64_t bytes = walk_bytes();
  for (auto _ : state) {
    std::size_t found = 0;
    // The byte 0xee doesn't occur in these modules: ids stay below 200, word counts are at most 8,
    // and neither the opcodes nor the header contain it. memchr therefore reads each module to its
    // end.
    for (const std::string& m : walk_modules()) found += std::memchr(m.data(), 0xee, m.size()) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_MemchrSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
