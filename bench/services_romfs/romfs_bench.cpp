// Reads through the RomFS image next to pread on the same host files (large
// sequential and small random), small random reads over more files than the
// image keeps open next to pread on open files and to an open, pread and
// close per read (target: within 1.5x of pread at any file count), the same
// through an image whose descriptor share is a quarter of the files, and
// the image build over 50,000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "services/fs/romfs.h"

namespace {

namespace stdfs = std::filesystem;
using zolt::services::fs::RomfsImage;

constexpr uint64_t kBigFile = 64ull << 20;
constexpr uint64_t kChunk = 1ull << 20;
constexpr int kSmallFiles = 64;        // more than the image keeps open
constexpr uint64_t kSmallSize = 64 << 10;
constexpr uint64_t kSmallRead = 4096;
constexpr int kManyFiles = 2048;  // twice the 1,024 descriptors a select can watch
constexpr uint64_t kManySize = 16 << 10;
constexpr int kTreeFolders = 500, kTreeFilesPerFolder = 100;

// Everything lives in one folder under TMPDIR, removed at exit.
struct Scratch {
  std::string dir;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/brv-romfs-bench-" + std::to_string(getpid());
    stdfs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void write_file(const std::string& path, uint64_t size, uint32_t seed) {
  std::vector<char> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) c = char(x = x * 1664525u + 1013904223u);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::string name(const std::string& prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05d", prefix.c_str(), i);
  return buf;
}

// One big file, and 64 small ones; names sort in index order and sizes are
// multiples of 16, so file i's data starts at 0x200 + i * size.
struct ReadTree {
  std::string big, small;
  RomfsImage big_image, small_image;
  ReadTree() {
    big = scratch().dir + "/big";
    small = scratch().dir + "/small";
    stdfs::create_directories(big);
    stdfs::create_directories(small);
    write_file(big + "/data.bin", kBigFile, 1);
    for (int i = 0; i < kSmallFiles; ++i) write_file(small + "/" + name("f", i), kSmallSize, uint32_t(i));
    std::string error;
    if (!big_image.build(big, &error) || !small_image.build(small, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
};

ReadTree& read_tree() {
  static ReadTree t;
  return t;
}

void BM_SequentialRomfs(benchmark::State& state) {
  RomfsImage& image = read_tree().big_image;
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    for (uint64_t off = 0; off < kBigFile; off += kChunk)
      if (!image.read(0x200 + off, buf.data(), kChunk)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBigFile));
}
BENCHMARK(BM_SequentialRomfs)->Unit(benchmark::kMillisecond);

void BM_SequentialPread(benchmark::State& state) {
  const int fd = ::open((read_tree().big + "/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    for (uint64_t off = 0; off < kBigFile; off += kChunk)
      if (::pread(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk)) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * kBigFile));
}
BENCHMARK(BM_SequentialPread)->Unit(benchmark::kMillisecond);

// range(0): how many of the small files the reads spread over (16 fit the
// image's open-file cache, 64 do not).
void BM_RandomSmallRomfs(benchmark::State& state) {
  RomfsImage& image = read_tree().small_image;
  const int files = int(state.range(0));
  std::mt19937 rng(1);
  std::vector<char> buf(kSmallRead);
  for (auto _ : state) {
    const uint64_t file = rng() % files, off = (rng() % (kSmallSize / kSmallRead)) * kSmallRead;
    if (!image.read(0x200 + file * kSmallSize + off, buf.data(), kSmallRead)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSmallRead));
}
BENCHMARK(BM_RandomSmallRomfs)->Arg(16)->Arg(kSmallFiles);

void BM_RandomSmallPread(benchmark::State& state) {
  const int files = int(state.range(0));
  std::vector<int> fds;
  for (int i = 0; i < files; ++i)
    fds.push_back(::open((read_tree().small + "/" + name("f", i)).c_str(), O_RDONLY | O_CLOEXEC));
  std::mt19937 rng(1);
  std::vector<char> buf(kSmallRead);
  for (auto _ : state) {
    const uint64_t file = rng() % files, off = (rng() % (kSmallSize / kSmallRead)) * kSmallRead;
    if (::pread(fds[file], buf.data(), kSmallRead, off_t(off)) != ssize_t(kSmallRead))
      state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * kSmallRead));
}
BENCHMARK(BM_RandomSmallPread)->Arg(16)->Arg(kSmallFiles);

// 2,048 files of 16 KiB. The soft descriptor limit is raised first (to at
// most the hard one) so the image may keep its most open and pread may hold
// every file open at once.
struct ManyTree {
  std::string root;
  RomfsImage image;
  ManyTree() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    root = scratch().dir + "/many";
    stdfs::create_directories(root);
    for (int i = 0; i < kManyFiles; ++i) write_file(path(i), kManySize, uint32_t(i));
    std::string error;
    if (!image.build(root, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  std::string path(int i) const { return root + "/" + name("m", i); }
};

ManyTree& many_tree() {
  static ManyTree t;
  return t;
}

// range(0): how many of the 2,048 files the reads spread over.
void BM_RandomManyRomfs(benchmark::State& state) {
  RomfsImage& image = many_tree().image;
  const int files = int(state.range(0));
  std::mt19937 rng(1);
  std::vector<char> buf(kSmallRead);
  for (auto _ : state) {
    const uint64_t file = rng() % files, off = (rng() % (kManySize / kSmallRead)) * kSmallRead;
    if (!image.read(0x200 + file * kManySize + off, buf.data(), kSmallRead)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSmallRead));
}
BENCHMARK(BM_RandomManyRomfs)->Arg(1024)->Arg(kManyFiles);

void BM_RandomManyPread(benchmark::State& state) {
  ManyTree& tree = many_tree();
  const int files = int(state.range(0));
  std::vector<int> fds;
  for (int i = 0; i < files; ++i) fds.push_back(::open(tree.path(i).c_str(), O_RDONLY | O_CLOEXEC));
  if (std::find(fds.begin(), fds.end(), -1) != fds.end()) state.SkipWithError("too few descriptors");
  std::mt19937 rng(1);
  std::vector<char> buf(kSmallRead);
  for (auto _ : state) {
    const uint64_t file = rng() % files, off = (rng() % (kManySize / kSmallRead)) * kSmallRead;
    if (::pread(fds[file], buf.data(), kSmallRead, off_t(off)) != ssize_t(kSmallRead))
      state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * kSmallRead));
}
BENCHMARK(BM_RandomManyPread)->Arg(1024)->Arg(kManyFiles);

// The same files through an image built under a soft limit of 2,048
// descriptors, so it keeps only 512 open: most reads open their file.
struct SmallShare {
  RomfsImage image;
  SmallShare() {
    const std::string& root = many_tree().root;  // its set-up raises the limit
    rlimit was{};
    getrlimit(RLIMIT_NOFILE, &was);
    rlimit small = was;
    small.rlim_cur = std::min<rlim_t>(was.rlim_cur, 2048);
    setrlimit(RLIMIT_NOFILE, &small);
    std::string error;
    const bool built = image.build(root, &error);
    setrlimit(RLIMIT_NOFILE, &was);
    if (!built) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
};

void BM_RandomManyRomfsSmallShare(benchmark::State& state) {
  static SmallShare share;
  const int files = int(state.range(0));
  std::mt19937 rng(1);
  std::vector<char> buf(kSmallRead);
  for (auto _ : state) {
    const uint64_t file = rng() % files, off = (rng() % (kManySize / kSmallRead)) * kSmallRead;
    if (!share.image.read(0x200 + file * kManySize + off, buf.data(), kSmallRead)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSmallRead));
}
BENCHMARK(BM_RandomManyRomfsSmallShare)->Arg(kManyFiles);

// No descriptor kept: what the image's reads would cost without its cache.
void BM_RandomManyOpenPreadClose(benchmark::State& state) {
  ManyTree& tree = many_tree();
  const int files = int(state.range(0));
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) paths.push_back(tree.path(i));
  std::mt19937 rng(1);
  std::vector<char> buf(kSmallRead);
  for (auto _ : state) {
    const uint64_t file = rng() % files, off = (rng() % (kManySize / kSmallRead)) * kSmallRead;
    const int fd = ::open(paths[file].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, buf.data(), kSmallRead, off_t(off)) != ssize_t(kSmallRead))
      state.SkipWithError("read failed");
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSmallRead));
}
BENCHMARK(BM_RandomManyOpenPreadClose)->Arg(kManyFiles);

void BM_Build50000Files(benchmark::State& state) {
  static const std::string root = [] {
    const std::string r = scratch().dir + "/tree";
    for (int d = 0; d < kTreeFolders; ++d) {
      const std::string folder = r + "/" + name("dir", d);
      stdfs::create_directories(folder);
      for (int f = 0; f < kTreeFilesPerFolder; ++f) write_file(folder + "/" + name("file", f), uint64_t(f % 5) * 16, f);
    }
    return r;
  }();
  for (auto _ : state) {
    RomfsImage image;
    std::string error;
    if (!image.build(root, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(image.size());
  }
  state.counters["files"] = kTreeFolders * kTreeFilesPerFolder;
}
BENCHMARK(BM_Build50000Files)->Unit(benchmark::kMillisecond);

}  // namespace
