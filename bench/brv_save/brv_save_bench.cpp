/*
 * Times the repair of a 10 MiB compressed save next to zlib alone on the same contents, and the
 * search for the shared UUID next to memmem over 50 MiB. The save is generated, packed by
 * common_file() and placed under the folder for the current profile, where brv::repair() is run on
 * it. File setup stays outside the timed part.
 */
#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/config.h"
#include "games/brv/save_repair.h"
#include "services/profile.h"

namespace {

namespace brv = zolt::games::brv;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Save-like contents: compressible, not trivially, with one shared UUID.
Bytes contents(size_t size) {
  // The size must be at least 32, or the UUID copied to the middle would run past the end.
  Bytes b(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Keeping four bits leaves 16 possible values per byte, so the data packs to roughly half its
    // size.
    b[i] = static_cast<uint8_t>((x >> 16) & 0x0F);
  }
  std::memcpy(b.data() + size / 2, brv::kShared, 16);
  return b;
}

Bytes common_file(const Bytes& inside) {
  // compressBound gives the worst case, so compress2 has room enough. It then sets n to the real
  // length, which the resize and the total below depend on.
  uLongf n = compressBound(static_cast<uLong>(inside.size()));
  Bytes f(brv::kCommonHeader + n, 0);
  compress2(f.data() + brv::kCommonHeader, &n, inside.data(), static_cast<uLong>(inside.size()), 9);
  f.resize(brv::kCommonHeader + n);
  const uint32_t magic = brv::kCommonSaveMagic, total = static_cast<uint32_t>(brv::kCommonHeader + n);
  std::memcpy(f.data(), &magic, 4);
  // The total covers header and stream together, and is taken after n has shrunk.
  std::memcpy(f.data() + 16, &total, 4);
  return f;
}

fs::path account_folder(const fs::path& root) {
  const auto& p = zolt::services::profile();
  uint8_t uid[16];
  // The id is spelled in memory order, low byte first on a little-endian host: a first half of
  // 0x0102 begins "0201". Both halves give 32 digits.
  std::memcpy(uid, &p.uid[0], 8);
  std::memcpy(uid + 8, &p.uid[1], 8);
  std::string user;
  char hex[3];
  for (uint8_t b : uid) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    user += hex;
  }
  return root / "account" / user;
}

void BM_RepairTenMegabyteSave(benchmark::State& state) {
  // A memory-backed folder, where there is one, keeps disk speed out of the result, and the
  // process id keeps parallel runs apart.
  const fs::path root = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") / ("brv-save-bench-" + std::to_string(getpid()));
  zolt::config_set("fs", "save_dir", root.string().c_str());
  const fs::path file = account_folder(root) / "G00/HOLVEN.BIN";
  const Bytes save = common_file(contents(10u << 20));
  for (auto _ : state) {
    state.PauseTiming();
    // Backup and save are put back to the starting state before each repair, so no iteration sees
    // the changes of the last.
    fs::remove_all(root / "uuid-backup");
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before timing resumes.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(save.data()), static_cast<std::streamsize>(save.size()));
    state.ResumeTiming();
    brv::repair();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_RepairTenMegabyteSave)->Unit(benchmark::kMillisecond);

void BM_ZlibAloneOnTheSameSave(benchmark::State& state) {
  const Bytes inside = contents(10u << 20);
  Bytes stream(compressBound(static_cast<uLong>(inside.size()))), back(inside.size());
  for (auto _ : state) {
    // zlib uses the length both ways, so it must be reset to the full capacity on each pass.
    uLongf n = static_cast<uLongf>(stream.size());
    compress2(stream.data(), &n, inside.data(), static_cast<uLong>(inside.size()), 9);
    uLongf m = static_cast<uLongf>(back.size());
    uncompress(back.data(), &m, stream.data(), n);
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_ZlibAloneOnTheSameSave)->Unit(benchmark::kMillisecond);

// 50 MB with no shared UUID: the search's whole walk.
const Bytes& fifty() {
  static const Bytes b = [] {
    Bytes x(50u << 20);
    uint32_t s = 7;
    for (auto& v : x) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(s >> 24);
    }
    // Keep the UUID's first byte frequent, as real save bytes may.
    for (size_t i = 0; i < x.size(); i += 97) x[i] = brv::kShared[0];
    return x;
  }();
  return b;
}

void BM_SharedSearchFiftyMegabytes(benchmark::State& state) {
  // A private copy, because replace_shared takes a writable buffer and fifty() is shared with the
  // memmem benchmark.
  Bytes b = fifty();
  const uint8_t uuid[16] = {};
  for (auto _ : state) benchmark::DoNotOptimize(brv::detail::replace_shared(b.data(), b.size(), uuid));
}
BENCHMARK(BM_SharedSearchFiftyMegabytes)->Unit(benchmark::kMillisecond);

void BM_MemmemFiftyMegabytes(benchmark::State& state) {
  const Bytes& b = fifty();
  for (auto _ : state) benchmark::DoNotOptimize(memmem(b.data(), b.size(), brv::kShared, 16));
}
BENCHMARK(BM_MemmemFiftyMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace
