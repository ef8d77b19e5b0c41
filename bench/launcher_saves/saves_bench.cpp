// The save tools on a 64 MiB save laid out as the runtime writes it, each
// next to a baseline over the same bytes: save_hash against OpenSSL's SHA-256
// of the files read with read(2), copy_tree against a plain read-write copy,
// and a whole make_backup (copy, second snapshot, fingerprint, manifest).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/profiles.h"
#include "saves/backups.h"
#include "saves/save_folders.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1 << 20;

// The fixture shared by the benchmarks here: the temporary game folder, the account's save folder
// inside it, and the paths of the written files in layout order, which is also the order the two
// baselines read them in.
struct Files {
  fs::path game;
  fs::path save;
  std::vector<fs::path> files;
};

// 64 MiB over the three save folders, made once per process.
const Files& save_files() {
  static const Files made = [] {
    Files f;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/saves-bench.XXXXXX";
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
    // writable string and not a literal.
    f.game = ::mkdtemp(pattern.data());
    f.save = f.game / "save" / "account" / *launcher::uid_user_dir_name(launcher::kDefaultAccountUid);
    // The sizes are in MiB and add up to 32 + 16 + 12 + 4 = 64. The byte rates below use a literal
    // 64, so a change here has to be made there too.
    const std::pair<const char*, std::size_t> layout[] = {
        {"G00/HOLVEN.BIN", 32}, {"S00/WRAEK.BIN", 16}, {"B00/HOLVEN.BIN", 12}, {"G00/EXTRA.BIN", 4}};
    std::string block(kMiB, '\0');
    // Bits 13 to 20 of the product give a repeatable byte that varies with the index: 0 gives 0,
    // and 1 gives 2654435761 >> 13 = 324027, whose low byte is 187. The same block is written for
    // each MiB of a file.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (const auto& [rel, mib] : layout) {
      const fs::path path = f.save / rel;
      fs::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      for (std::size_t m = 0; m < mib; ++m) out.write(block.data(), static_cast<std::streamsize>(block.size()));
      f.files.push_back(path);
    }
    // The atexit handler must be a plain function pointer, so its lambda can't capture and reads
    // the path from a static. That string is constructed before the handler is registered, so it
    // is destroyed only after the handler has run.
    static std::string made_dir;
    made_dir = f.game.string();
    std::atexit([] { std::error_code ec; fs::remove_all(made_dir, ec); });
    return f;
  }();
  return made;
}

void BM_SaveHash(benchmark::State& state) {
  const Files& f = save_files();
  for (auto _ : state) {
    // Nothing here creates none.meta, so the hash is taken with no such file beside the save
    // folder.
    auto print = launcher::save_hash(f.save, f.save.parent_path() / "none.meta");
    benchmark::DoNotOptimize(print);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * kMiB);
}

// Feeds the files into one digest in layout order, with no names or separators between them.
// Opening the files and setting up the context are inside the timing.
void BM_OpensslSha256Baseline(benchmark::State& state) {
  const Files& f = save_files();
  std::vector<char> buffer(kMiB);
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (const fs::path& path : f.files) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
      ::close(fd);
    }
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * kMiB);
}

void BM_CopyTree(benchmark::State& state) {
  const Files& f = save_files();
  // The target is in the game folder but outside the save folder, so a copy never becomes part of
  // its own source.
  const fs::path to = f.game / "copy";
  for (auto _ : state) {
    auto copied = launcher::copy_tree(f.save, to);
    benchmark::DoNotOptimize(copied);
    state.PauseTiming();
    // Removed with the clock stopped, so the next iteration again copies into a folder that
    // doesn't exist.
    fs::remove_all(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * kMiB);
}

void BM_PlainCopyBaseline(benchmark::State& state) {
  const Files& f = save_files();
  const fs::path to = f.game / "plain";
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    for (const fs::path& path : f.files) {
      // Keeps the layout below the save folder: G00/HOLVEN.BIN there becomes plain/G00/HOLVEN.BIN.
      const fs::path target = to / fs::relative(path, f.save);
      fs::create_directories(target.parent_path());
      const int in = ::open(path.c_str(), O_RDONLY);
      const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
      }
      ::close(in);
      ::close(out);
    }
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * kMiB);
}

void BM_MakeBackup(benchmark::State& state) {
  const Files& f = save_files();
  for (auto _ : state) {
    auto made = launcher::make_backup(f.game, "before-restore", std::chrono::nanoseconds(0), true);
    benchmark::DoNotOptimize(made);
    state.PauseTiming();
    // Dropping the backup folder untimed keeps backups from piling up, so each iteration starts
    // without those of the ones before.
    fs::remove_all(launcher::backup_dir(f.game));
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_SaveHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSha256Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeBackup)->Unit(benchmark::kMillisecond);
