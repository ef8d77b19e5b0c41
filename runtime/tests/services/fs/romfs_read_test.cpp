// Reads of the RomFS image (ranges, host files that change, the open-file
// cache, many threads) and the build's refusals.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "core/diag_threads.h"
#include "fixtures/nup_writer.h"
#include "guest/kit.h"
#include "kernel/nup.h"
#include "romfs_test_util.h"

namespace {

using fixtures::Bytes;
using fixtures::pattern;
using zolt::services::fs::RomfsImage;
namespace stdfs = std::filesystem;

// Offset of a file's data in the image, found through the test's reader.
uint64_t data_start(RomfsImage& image, const std::string& path) {
  // Reading the whole image touches the files in it, so this lookup also opens host files. Tests
  // that need files still unopened work out their offsets by hand instead.
  const Bytes img = romfs_test::read_all(image);
  romfs_test::Parsed parsed;
  EXPECT_TRUE(romfs_test::parse(img, parsed));
  // file_order and data_offsets run in parallel. A stored offset counts from the data area at
  // 0x200, so a stored 0x10 means image offset 0x210.
  for (size_t i = 0; i < parsed.file_order.size(); ++i)
    if (parsed.file_order[i] == path) return 0x200 + parsed.data_offsets[i];
  // ADD_FAILURE marks the test as failed but lets this function return. The 0 is then the offset
  // of the header, not of any file's data.
  ADD_FAILURE() << "no file " << path;
  return 0;
}

// Lowers the soft descriptor limit for one scope; the image sizes its
// open-file cache from it when it is built.
class DescriptorLimit {
 public:
  // The struct starts as a copy of the current limits, so the hard limit stays as it was and the
  // old soft limit can be set again later. A soft value above the hard limit makes setrlimit fail,
  // which ok() reports.
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Runs on an early return from a failed ASSERT too, so later tests in the same process get the
  // earlier limit back.
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The iterator's own descriptor for /proc/self/fd is counted as well. Callers therefore compare
// two calls, and the extra one cancels out.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reports the outcome alone and throws the bytes away; tests that care about content call read
// themselves.
bool read_ok(RomfsImage& image, uint64_t offset, uint64_t size) {
  Bytes buf(size);
  return image.read(offset, buf.data(), size);
}

// Runs `body` in a child process without root's right to read everything;
// true when it returned true.
bool unprivileged(const std::function<bool()>& body) {
  // Exit code 2 means the privileges could not be dropped and 1 that the body returned false. Both
  // give false here, as does a child that did not exit normally.
  const zolt::test::ChildResult r = zolt::test::run_child(
      [&] {
        // The group has to go first: once the user id is no longer 0, the process may not change
        // its group. A run that is not root skips both calls.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        if (!body()) _exit(1);
      },
      20000);
  return r.exited && r.code == 0;
}

// Each test gets its own tree and a built image. SetUp also reads that image from end to end, so
// /a and /c have been read before a test body starts.
class RomfsRead : public testing::Test {
 protected:
  void SetUp() override {
    root_ = romfs_test::temp_dir("game");
    // A 0-byte file between two others, so reads cross it.
    romfs_test::make_layer(root_, {{"/a", pattern(1000, 1)}, {"/b", {}}, {"/c", pattern(77, 2)}}, {}, &expected_);
    std::string error;
    ASSERT_TRUE(image_.build(root_, &error)) << error;
    // This copy is the reference for the range tests, and making it leaves /c open in image_,
    // which the test with the shortened file relies on.
    whole_ = romfs_test::read_all(image_);
  }

  std::string root_;
  romfs_test::Tree expected_;
  RomfsImage image_;
  Bytes whole_;
};

// An offset equal to the size is valid for an empty read, but one past it is not. UINT64_MAX + 2
// wraps to 1 and 1 + UINT64_MAX wraps to 0, so a plain test of offset + size against the image
// size would accept both overflow cases.
TEST_F(RomfsRead, RangesAtTheImageEnd) {
  const uint64_t n = image_.size();
  struct Case {
    const char* name;
    uint64_t offset, size;
    bool ok;
  };
  const Case cases[] = {
      {"last byte", n - 1, 1, true},         {"one byte past the end", n, 1, false},
      {"empty read at the end", n, 0, true}, {"empty read past the end", n + 1, 0, false},
      {"one byte too many", 0, n + 1, false}, {"offset overflow", UINT64_MAX, 2, false},
      {"size overflow", 1, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    // The refused sizes can be far too large to allocate, so those cases pass a one-byte buffer
    // and count on read to refuse before it writes. The extra byte in the accepted cases gives the
    // empty read a real pointer.
    Bytes buf(c.ok ? c.size + 1 : 1);
    EXPECT_EQ(image_.read(c.offset, buf.data(), c.size), c.ok) << c.name;
  }
}

TEST_F(RomfsRead, AnyRangeMatchesTheWholeImage) {
  const uint64_t a = data_start(image_, "/a"), c = data_start(image_, "/c");
  // The fixed ranges cross the borders: the end of the header at 0x50, the start of the data at
  // 0x200, the last 10 bytes of /a over the empty /b into the first 10 of /c, and the last 7 bytes
  // of /c into what follows.
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 0x50}, {0x4C, 8}, {0x1FF, 2}, {a + 990, c + 10 - (a + 990)}, {c + 70, 20}, {0, image_.size()}};
  // The fixed seed gives the same ranges on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    const uint64_t off = rng() % image_.size();
    // The + 1 lets a range end exactly at the image end. For the last byte the modulus is 2, so
    // the length is 0 or 1.
    ranges.emplace_back(off, rng() % (image_.size() - off + 1));
  }
  for (const auto& [off, len] : ranges) {
    Bytes buf(len);
    ASSERT_TRUE(image_.read(off, buf.data(), len)) << off << "+" << len;
    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), whole_.begin() + off)) << off << "+" << len;
  }
}

TEST_F(RomfsRead, HostFileThatVanishedOrShrankFailsOnlyItsRange) {
  // Both offsets must be taken before the files change, because data_start reads the whole image
  // and expects that to succeed.
  const uint64_t a = data_start(image_, "/a"), c = data_start(image_, "/c");
  // image_ holds /c open already: the shorter file is seen through that handle.
  ASSERT_TRUE(fixtures::write_file(root_ + "/c", pattern(10, 2)));
  // The image was built when /c had 77 bytes and 10 are left. The full range is refused rather
  // than padded, while the 10 bytes that still exist can be read.
  EXPECT_FALSE(read_ok(image_, c, 77));
  EXPECT_TRUE(read_ok(image_, c, 10));
  // One failing file fails the whole range, even though the bytes of /a at its start are still
  // there.
  EXPECT_FALSE(read_ok(image_, a, c + 77 - a));
  // A fresh image has opened nothing, so a vanished file cannot be opened.
  RomfsImage fresh;
  std::string error;
  // This build sees /c with 10 bytes. The offsets a and c still hold, since /c is the last file
  // and its length does not move the data before it.
  ASSERT_TRUE(fresh.build(root_, &error)) << error;
  stdfs::remove(root_ + "/a");
  EXPECT_FALSE(read_ok(fresh, a, 1));
  // The bytes in front of /a come from no host file, so its loss does not affect them.
  EXPECT_TRUE(read_ok(fresh, 0, a));
  EXPECT_TRUE(read_ok(fresh, c, 10));
}

TEST_F(RomfsRead, FirstReadOfAFileIsNotedOnce) {
  const uint64_t c = data_start(image_, "/c");  // reads every file once
  // By now /c has been read in SetUp, in data_start and here, yet the list must name it in one
  // line.
  ASSERT_TRUE(read_ok(image_, c, 5));
  const std::vector<std::string> recent = zolt::diag_recent_files();
  for (const char* path : {"/a", "/c"}) {
    const auto n = std::count_if(recent.begin(), recent.end(),
                                 [&](const std::string& line) { return line.find(path) != std::string::npos; });
    EXPECT_EQ(n, 1) << path;
  }
}

TEST(RomfsImageState, UnbuiltAndFailedImagesRefuseReads) {
  RomfsImage image;
  EXPECT_EQ(image.size(), 0u);
  // Without a built image even an empty read is refused, unlike the empty read at the end of a
  // built one.
  EXPECT_FALSE(read_ok(image, 0, 0));
  const std::string root = romfs_test::temp_dir("game");
  romfs_test::make_layer(root, {{"/x", pattern(10, 1)}});
  std::string error;
  ASSERT_TRUE(image.build(root, &error)) << error;
  EXPECT_TRUE(read_ok(image, 0, 16));
  // A failed build over a good image also drops the earlier content: size and file count go to 0,
  // and the 16-byte read that worked above is refused.
  EXPECT_FALSE(image.build(root + "/missing", &error));
  EXPECT_EQ(image.size(), 0u);
  EXPECT_EQ(image.stats().files, 0u);
  EXPECT_FALSE(read_ok(image, 0, 16));
  EXPECT_FALSE(image.build("", nullptr));  // no error target is fine
}

// With 64 descriptors the image keeps a quarter, 16, of the most recently
// used files open: a deleted file still open reads on, one closed to make
// room cannot be reopened.
TEST(RomfsOpenCache, LeastRecentlyUsedFileIsClosedFirst) {
  DescriptorLimit limit(64);
  ASSERT_TRUE(limit.ok());
  struct Case {
    const char* name;
    std::vector<int> reads;  // file numbers in order
    std::vector<int> readable_after_delete, unreadable_after_delete;
  };
  // Files 0 to 15 fill the 16 places. In the first case opening 16 closes 0. In the second,
  // reading 0 again makes 1 the oldest, so 16 closes 1 instead. In the third, 18 reads of file 3
  // take one place, and 0 and 4 were not opened at all.
  const Case cases[] = {
      {"seventeen in turn", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 16}, {0}},
      {"a re-read keeps a file", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 16}, {0, 2, 16}, {1}},
      {"a file opens once", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, {3}, {0, 4}},
  };
  for (const Case& c : cases) {
    // c refers into the array, so the pointer difference is the case's index. Each case gets its
    // own folder, because it deletes its files at the end.
    const std::string root = romfs_test::temp_dir(std::string("cache-") + std::to_string(&c - cases));
    std::map<std::string, Bytes> files;
    // Two digits make name order equal number order. Without the zero, f10 would sort before f2
    // and the offset first + 16 * f would hit the wrong file.
    for (int i = 0; i < 17; ++i) files["/f" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = pattern(16, i);
    romfs_test::make_layer(root, files);
    RomfsImage image;
    std::string error;
    ASSERT_TRUE(image.build(root, &error)) << error;
    // Sorted names f00..f16, each 16 bytes at 16-byte steps; found without
    // a read, which would open files.
    const uint64_t first = 0x200;
    for (int f : c.reads) ASSERT_TRUE(read_ok(image, first + 16 * f, 16)) << c.name;
    // Deleting removes just the name. An open descriptor still reaches the data, so a later read
    // shows whether the image had kept the file open.
    for (const auto& [path, content] : files) stdfs::remove(root + path);
    // These come before the reads that must fail, so no attempt to reopen a file falls between the
    // deletes and this check.
    for (int f : c.readable_after_delete) EXPECT_TRUE(read_ok(image, first + 16 * f, 16)) << c.name << " f" << f;
    for (int f : c.unreadable_after_delete) EXPECT_FALSE(read_ok(image, first + 16 * f, 16)) << c.name << " f" << f;
  }
}

// A game streams from far more files than fit the cache: 200 host files
// read in random order under a limit of 100 descriptors give every byte,
// and the image never holds more than its share open.
TEST(RomfsOpenCache, TwoHundredFilesUnderALowDescriptorLimit) {
  const std::string root = romfs_test::temp_dir("many");
  std::map<std::string, Bytes> files;
  // The lengths run from 4096 to 4295 bytes, so most files do not end on a 16-byte border and
  // padding lies between them.
  for (int i = 0; i < 200; ++i) files["/d" + std::to_string(i % 7) + "/f" + std::to_string(i)] = pattern(4096 + i, i);
  romfs_test::make_layer(root, files);
  // Set once the tree is written but before the build, which is when the image reads the limit.
  DescriptorLimit limit(100);
  ASSERT_TRUE(limit.ok());
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(root, &error)) << error;
  // Taken after the build, so the difference below shows what the reads add.
  const int before = open_descriptors();
  std::vector<std::pair<std::string, uint64_t>> starts;
  // Each data_start call reads the whole image, so all 200 files pass through the cache 200 times
  // before the shuffled rounds begin.
  for (const auto& [path, content] : files) starts.emplace_back(path, data_start(image, path));
  std::mt19937 rng(7);
  int most = 0;
  for (int round = 0; round < 3; ++round) {
    std::shuffle(starts.begin(), starts.end(), rng);
    for (const auto& [path, start] : starts) {
      const Bytes& want = files[path];
      Bytes got(want.size());
      ASSERT_TRUE(image.read(start, got.data(), got.size())) << path;
      ASSERT_EQ(got, want) << path;
      most = std::max(most, open_descriptors() - before);
    }
  }
  // A quarter of the 100 descriptors is 25. The lower bound shows that files do stay open between
  // reads and that the count sees them.
  EXPECT_LE(most, 25);
  EXPECT_GE(most, 1);
}

// Past 1,024 files, a limit of 8,192 descriptors keeps every file open:
// deleted after one read each, all read on. The image's descriptors sit
// above the 1,024 a guest select can watch, leaving those to the rest.
TEST(RomfsOpenCache, AThousandAndMoreFilesStayOpenAboveTheSelectRange) {
  const std::string root = romfs_test::temp_dir("wide");
  constexpr int kFiles = 1100;
  std::map<std::string, Bytes> files;
  char name[16];
  for (int i = 0; i < kFiles; ++i) {
    // Five digits keep name order equal to index order, which the offsets 0x200 + 16 * i depend
    // on.
    std::snprintf(name, sizeof name, "/f%05d", i);
    files[name] = pattern(16, i);
  }
  romfs_test::make_layer(root, files);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // The soft limit cannot go above the hard one, so on such a host the test is skipped rather than
  // failed. A quarter of 8192 is 2048, enough for all 1100 files.
  if (now.rlim_max < 8192) GTEST_SKIP() << "the hard descriptor limit is under 8192";
  DescriptorLimit limit(8192);
  ASSERT_TRUE(limit.ok());
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(root, &error)) << error;
  // Names sort in index order, 16 bytes each at 16-byte steps.
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(read_ok(image, 0x200 + 16 * i, 16)) << i;
  int low = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry whose link cannot be read is passed over instead of throwing.
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(e.path(), ec);
    // The entry's name is the descriptor number and its link target is the open file. The prefix
    // test leaves out descriptors that do not point into this test's tree; 1023 would count as
    // low, 1024 would not.
    if (!ec && target.string().rfind(root, 0) == 0 && std::stoi(e.path().filename().string()) < 1024) ++low;
  }
  EXPECT_EQ(low, 0);
  for (const auto& [path, content] : files) stdfs::remove(root + path);
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(read_ok(image, 0x200 + 16 * i, 16)) << i;
}

// At start the soft limit goes up toward the hard one, to 65,536 at most.
TEST(RomfsOpenCache, StartRaisesTheSoftDescriptorLimitTowardTheHardOne) {
  // Lowering the limit first gives the call something to raise. The destructor then takes the
  // raise back for later tests.
  DescriptorLimit limit(256);
  ASSERT_TRUE(limit.ok());
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  zolt::services::fs::raise_descriptor_limit();
  rlimit after{};
  getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // A hard limit of 4096 gives 4096, and one of 1048576 gives 65536.
  EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(before.rlim_max, 65536));
}

// Every file of a package is read through the package's one descriptor.
TEST(RomfsOpenCache, APackageIsOneOpenFile) {
  const std::string dir = romfs_test::temp_dir("pkg");
  fixtures::nup::Package p;
  std::vector<fixtures::nup::File> romfs;
  std::map<std::string, Bytes> want;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    romfs.push_back({name, pattern(4096, i)});
    want["/" + name] = pattern(4096, i);
  }
  p.romfs = romfs;
  const std::string package = dir + "/game.nup";
  fixtures::write_file(package, fixtures::nup::make({p}));
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(package, &error)) << error;
  // Taken after the build, so the final difference of 1 is the package's descriptor, opened by the
  // reads and shared by all 64 files.
  const int before = open_descriptors();
  for (const auto& [path, content] : want) {
    const uint64_t start = data_start(image, path);
    Bytes got(content.size());
    ASSERT_TRUE(image.read(start, got.data(), got.size())) << path;
    ASSERT_EQ(got, content) << path;
  }
  EXPECT_EQ(open_descriptors() - before, 1);
}

TEST(RomfsConcurrency, ManyThreadsReadTheSameBytes) {
  const std::string root = romfs_test::temp_dir("game");
  std::map<std::string, Bytes> files;
  for (int i = 0; i < 40; ++i) files["/d" + std::to_string(i % 3) + "/f" + std::to_string(i)] = pattern(500 + i, i);
  romfs_test::make_layer(root, files);
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(root, &error)) << error;
  // Filled before the threads start and not changed afterwards, so they can compare against it
  // without a lock.
  const Bytes whole = romfs_test::read_all(image);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Generator and buffer belong to one thread. The threads share the image, the reference
      // bytes and the atomic counter.
      std::mt19937_64 rng(t);
      Bytes buf;
      for (int i = 0; i < 1500; ++i) {
        const uint64_t off = rng() % whole.size();
        // The length is cut at the image end, so every range is valid and a refused read counts as
        // an error just like wrong bytes.
        const uint64_t len = std::min<uint64_t>(rng() % 2000, whole.size() - off);
        buf.resize(len);
        if (!image.read(off, buf.data(), len) || !std::equal(buf.begin(), buf.end(), whole.begin() + off)) ++bad;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before those go away and
  // before the counter is judged.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Each case prepares its layers under `dir` and names the expected error.
struct BuildError {
  // Also becomes the test's name once other characters are replaced by underscores, so it must
  // stay unique after that.
  const char* name;
  std::function<void(const std::string& dir, std::string& game, std::string& base, std::string& mod,
                     std::string& expected)>
      setup;
  bool prefix_only = false;
};

const BuildError kBuildErrors[] = {
    {"missing game folder",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       g = d + "/nothing";
       e = "not a folder: " + g;
     }},
    {"game root is a plain file",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       // A file that is not a package gets the same answer as a folder that does not exist.
       g = d + "/plain";
       fixtures::write_file(g, fixtures::bytes_of("not a package"));
       e = "not a folder: " + g;
     }},
    {"empty root",
     [](const std::string&, std::string& g, std::string&, std::string&, std::string& e) {
       g = "";
       e = "host folder name is empty or not valid UTF-8";
     }},
    {"root not UTF-8",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       // The byte 0xFF cannot occur in UTF-8.
       g = d + "/\xff";
       e = "host folder name is empty or not valid UTF-8";
     }},
    {"symbolic link",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       g = d + "/game";
       romfs_test::make_layer(g, {{"/sub/real", pattern(4, 1)}});
       // The link points to a good regular file and is still refused, so links are judged by
       // themselves and not by their target.
       stdfs::create_symlink(g + "/sub/real", g + "/sub/link");
       e = "symbolic link cannot be described: /sub/link";
     }},
    {"fifo",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       g = d + "/game";
       romfs_test::make_layer(g, {});
       mkfifo((g + "/pipe").c_str(), 0644);
       e = "not a file or folder: /pipe";
     }},
    {"name not UTF-8",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       g = d + "/game";
       // 0xC3 opens a two-byte sequence, but the parenthesis is no continuation byte. The message
       // repeats the raw bytes of the name.
       romfs_test::make_layer(g, {{"/ok/bad\xc3(", pattern(4, 1)}});
       e = "name cannot be stored in a RomFS (1 to 255 bytes of UTF-8): /ok/bad\xc3(";
     }},
    {"path too long",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       g = d + "/game";
       // Four parts of 201 bytes make 804, above 0x300 (768), while each name of 200 bytes is
       // within the 255 allowed. The path length alone causes the error.
       const std::string part = "/" + std::string(200, 'p');
       romfs_test::make_layer(g, {{part + part + part + part, pattern(1, 1)}});
       e = "path too long for a RomFS (0x300 bytes): " + part + part + part + part;
     }},
    {"mod file over game folder",
     [](const std::string& d, std::string& g, std::string&, std::string& m, std::string& e) {
       g = d + "/game", m = d + "/mod";
       romfs_test::make_layer(g, {{"/data/x", pattern(4, 1)}});
       romfs_test::make_layer(m, {{"/data", pattern(4, 2)}});
       e = "two RomFS layers disagree on /data (a file in one, a folder in the other)";
     }},
    {"missing mod folder",
     [](const std::string& d, std::string& g, std::string&, std::string& m, std::string& e) {
       g = d + "/game", m = d + "/mod";
       // The mod folder is not created. Its error carries a prefix naming the layer, which an
       // error in the game folder does not.
       romfs_test::make_layer(g, {});
       e = "mod RomFS: not a folder: " + m;
     }},
    {"missing base folder",
     [](const std::string& d, std::string& g, std::string& b, std::string&, std::string& e) {
       g = d + "/game", b = d + "/base";
       romfs_test::make_layer(g, {});
       e = "base game RomFS: not a folder: " + b;
     }},
    {"damaged package",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       fixtures::nup::Package p;
       p.romfs = std::vector<fixtures::nup::File>{{"a", pattern(10, 1)}};
       Bytes nup = fixtures::nup::make({p});
       nup.resize(nup.size() / 2);
       g = d + "/cut.nup";
       fixtures::write_file(g, nup);
       zolt::nup::Content content;
       // The expected text is whatever the package reader says about the same cut file, so the
       // image must pass that message on unchanged. A failed ASSERT here leaves just this lambda.
       ASSERT_FALSE(zolt::nup::open(g, content, &e));
       ASSERT_FALSE(e.empty());
     }},
    {"package without RomFS",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       fixtures::nup::Package p;
       p.exefs = std::vector<fixtures::nup::File>{{"main", pattern(10, 1)}};
       g = d + "/code.nup";
       fixtures::write_file(g, fixtures::nup::make({p}));
       e = g + " has no RomFS";
     }},
    {"package path too long",
     [](const std::string& d, std::string& g, std::string&, std::string&, std::string& e) {
       const std::string part(200, 'q');
       // Four names of 200 bytes and three slashes make 803, or 804 with the leading slash, again
       // above 768. Packages report this in other words than host folders do.
       const std::string path = part + "/" + part + "/" + part + "/" + part;
       fixtures::nup::Package p;
       p.romfs = std::vector<fixtures::nup::File>{{path, pattern(10, 1)}};
       g = d + "/long.nup";
       fixtures::write_file(g, fixtures::nup::make({p}));
       e = "name or path too long for a RomFS: /" + path;
     }},
};

// GoogleTest finds this through the argument's namespace, so it must stay beside BuildError.
// Failures then print the case's name.
void PrintTo(const BuildError& e, std::ostream* os) { *os << e.name; }

class RomfsBuildErrors : public testing::TestWithParam<BuildError> {};

TEST_P(RomfsBuildErrors, AreAnsweredClearlyAndLeaveTheImageEmpty) {
  const std::string dir = romfs_test::temp_dir("layers");
  std::string game, base, mod, expected;
  // base and mod stay empty unless the case sets them.
  GetParam().setup(dir, game, base, mod, expected);
  RomfsImage image;
  std::string error;
  // The base layer comes before the mod layer here, after the error target; both are strings, so
  // swapping them would still compile.
  EXPECT_FALSE(image.build(game, &error, base, mod));
  EXPECT_EQ(error, expected);
  EXPECT_EQ(image.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, RomfsBuildErrors, testing::ValuesIn(kBuildErrors),
                         [](const testing::TestParamInfo<BuildError>& info) {
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // "missing game folder" becomes missing_game_folder.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Permissions bind only without root, so these run in a child that gives it up.
TEST(RomfsUnreadable, FolderFailsTheBuildAndFileFailsItsRead) {
  const char* tmp = std::getenv("TMPDIR");
  ASSERT_TRUE(tmp && *tmp);
  // The child may run under another user id, which needs the search right on this folder to reach
  // the tree below it.
  ASSERT_EQ(chmod(tmp, 0755), 0);
  const std::string game = romfs_test::temp_dir("game");
  romfs_test::make_layer(game, {{"/open/x", pattern(8, 1)}, {"/locked/y", pattern(8, 2)}, {"/secret", pattern(8, 3)}});
  ASSERT_EQ(chmod((game + "/locked").c_str(), 0), 0);
  // The body answers with a bool because the parent learns its result from the exit code.
  EXPECT_TRUE(unprivileged([&] {
    RomfsImage image;
    std::string error;
    return !image.build(game, &error) && error == "cannot read folder /locked";
  }));
  // Opening the folder again leaves /secret as the one unreadable entry for the second half.
  ASSERT_EQ(chmod((game + "/locked").c_str(), 0755), 0);
  // The build needs the file's name and size, which the system gives without the right to read it.
  // The lack of that right shows when its data is read.
  ASSERT_EQ(chmod((game + "/secret").c_str(), 0), 0);
  EXPECT_TRUE(unprivileged([&] {
    RomfsImage image;
    std::string error;
    if (!image.build(game, &error)) return false;
    Bytes whole(image.size());
    // /locked/y and /open/x come before /secret in path order.
    const uint64_t secret = 0x200 + 32;
    // /locked/y lies at 0x200, /open/x at 0x210 and /secret at 0x220, each 8 bytes at a 16-byte
    // step. A read that stops at 0x220 succeeds, and the two that reach into /secret fail.
    return !image.read(0, whole.data(), whole.size()) && image.read(0, whole.data(), secret) &&
           !image.read(secret, whole.data(), 8);
  }));
}

}  // namespace
