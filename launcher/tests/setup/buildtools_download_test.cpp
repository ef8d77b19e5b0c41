// Pinned downloads from a loopback server: what is accepted, what is refused
// and deleted, pauses, stalls and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/sha256.h"
#include "fixtures/setup/http_server.h"
#include "fixtures/setup/test_util.h"
#include "setup/buildtools.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using setup_fixtures::HttpServer;
using setup_fixtures::Route;

// Makes bytes that look random but are the same on every run, so sizes and digests are repeatable.
// The arithmetic wraps, which is defined for unsigned values. Bits 16 to 23 are taken because the
// lowest bits of such a generator repeat after a short period.
std::string payload(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// Serves files from a local server into a fresh folder. Tests set up a route and a pinned row,
// then check the result, the files left behind and the reported statuses.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = setup_fixtures::fresh_dir("downloads");
    sink_ = recorder_.sink();
    http_.connect_timeout = 2s;
    // Short, so a stalled server ends a test well within the five seconds the tests allow.
    http_.read_timeout = 1s;
  }

  // Pins the size and digest of the given bytes, whatever the server sends for that name. A test
  // provokes a mismatch by routing other bytes than those pinned.
  ToolDownload row(const std::string& name, const std::string& bytes) {
    return ToolDownload{name, server_.url("/" + name), sha256_hex(bytes), bytes.size()};
  }

  // A total of 0 stands for the row's own size, as when this file is the whole download.
  Result<bool> fetch(const ToolDownload& r, std::uint64_t finished = 0, std::uint64_t total = 0) {
    return download_pinned(downloads_, r, finished, total ? total : r.size, cancel_, *sink_, http_);
  }

  bool part_left(const ToolDownload& r) const { return fs::exists(downloads_ / (r.name + ".part")); }

  HttpServer server_;
  fs::path downloads_;
  setup_fixtures::StatusRecorder recorder_;
  // Declared after the recorder it comes from, so it is destroyed first.
  std::unique_ptr<SetupStatusSink> sink_;
  std::atomic<bool> cancel_{false};
  HttpSettings http_;
};

// 204800 bytes are three full chunks of 65536 and one of 8192, so a download of it takes several
// reads.
const std::string kGood = payload(200 * 1024, 1);
const std::string kName = "lz4-4.4.5-cp313-cp313-macosx_11_0_arm64.whl";

// The size and digest in the message are those of the bytes received, not the pinned ones.
std::string mismatch(const std::string& served) {
  return kName + " does not match its pinned size and SHA-256 (" + std::to_string(served.size()) + " bytes, " +
         sha256_hex(served) + "): not used. Try Set up again.";
}

TEST_F(DownloadTest, OnlyTheExactPinnedBytesAreKept) {
  std::string corrupted = kGood;
  // Flips one bit and keeps the length, so the size check passes and the digest has to catch it.
  corrupted[123456] ^= 0x20;
  struct Case {
    const char* name;
    Route route;
    std::string error;  // empty: accepted; a trailing '*' matches a prefix
  };
  // A refused request reads "Could not download", while a transfer that breaks after it began
  // reads "Downloading ... failed". BrokenOff gives the full 204800 bytes as its length but sends
  // 100000. The redirected case must end with the bytes of the second address.
  const Case cases[] = {
      {"WholeFile", Route{200, kGood}, ""},
      {"Redirected", Route{302, "", std::nullopt, std::nullopt, false, "/elsewhere"}, ""},
      {"OneByteShort", Route{200, kGood.substr(0, kGood.size() - 1)}, mismatch(kGood.substr(0, kGood.size() - 1))},
      {"OneByteLong", Route{200, kGood + "x"}, mismatch(kGood + "x")},
      {"Corrupted", Route{200, corrupted}, mismatch(corrupted)},
      {"NotFound", Route{404, "gone"}, "Could not download " + kName + ": The requested URL returned error: 404"},
      {"BrokenOff", Route{200, kGood.substr(0, 100000), kGood.size()}, "Downloading " + kName + " failed: *"},
  };
  server_.route("/elsewhere", Route{200, kGood});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder: a good file kept from an earlier case would be reused
    // without a request and hide what the route does.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    server_.route("/" + kName, c.route);
    const ToolDownload r = row(kName, kGood);
    const Result<bool> result = fetch(r);
    // Holds for accepted and refused downloads alike: the part file is either turned into the
    // final file or deleted.
    EXPECT_FALSE(part_left(r));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(*result);
      EXPECT_EQ(setup_fixtures::read_text(downloads_ / kName), kGood);
      continue;
    }
    // A fatal check returns from the whole test, so the cases after a failing one do not run.
    ASSERT_FALSE(result);
    EXPECT_FALSE(fs::exists(downloads_ / kName));
    if (c.error.back() == '*') {
      EXPECT_EQ(result.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(DownloadTest, EndlessBodyIsCutOffAtThePinnedSize) {
  // The body is 4 MiB against a pin of 200 KiB, far more than one chunk too long.
  server_.route("/" + kName, Route{200, payload(4 * 1024 * 1024, 2)});
  const ToolDownload r = row(kName, kGood);
  const Result<bool> result = fetch(r);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("does not match its pinned size and SHA-256"), std::string::npos);
  // The limit is noticed after a chunk has been read, so the count may pass the pin by one chunk:
  // at most 204800 + 65536 = 270336 bytes.
  EXPECT_LE(recorder_.stored.back().done, kGood.size() + 65536);
  EXPECT_FALSE(part_left(r));
}

TEST_F(DownloadTest, StalledServerHitsTheReadTimeout) {
  struct Case {
    const char* name;
    Route route;
    std::string error_start;
  };
  // The same time-out gives different messages: after 70000 bytes the transfer has failed, while
  // without any response the request itself has.
  const Case cases[] = {
      {"AfterSomeBody", Route{200, kGood, std::nullopt, 70000}, "Downloading " + kName + " failed: "},
      {"BeforeTheResponse", Route{200, kGood, std::nullopt, std::nullopt, true}, "Could not download " + kName + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/" + kName, c.route);
    const ToolDownload r = row(kName, kGood);
    const auto start = std::chrono::steady_clock::now();
    const Result<bool> result = fetch(r);
    // Generous against the one-second read time-out, so a slow machine does not fail the test but
    // a hanging download does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << result.error();
    EXPECT_FALSE(part_left(r));
  }
}

TEST_F(DownloadTest, PauseDeletesThePartFile) {
  struct Case {
    const char* name;
    bool before_start;
  };
  for (const Case c : {Case{"BeforeTheFirstRead", true}, Case{"AfterTheFirstChunk", false}}) {
    SCOPED_TRACE(c.name);
    // Assigned in both cases, because the flag is still set from the first one when the second
    // begins.
    cancel_ = c.before_start;
    // The first status report sets the flag, so the pause comes while the rest of the body is
    // still due.
    recorder_.on_store = [this](const SetupStatus&) { cancel_ = true; };
    server_.route("/" + kName, Route{200, kGood});
    const ToolDownload r = row(kName, kGood);
    const Result<bool> result = fetch(r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(part_left(r));
    EXPECT_FALSE(fs::exists(downloads_ / kName));
  }
}

// A pause while the server stalls is noticed without waiting for the time-out.
TEST_F(DownloadTest, PauseIsNoticedWhileTheServerStalls) {
  // Far above the five-second bound below, so a quick return can come only from the pause and not
  // from the time-out.
  http_.read_timeout = 30s;
  server_.route("/" + kName, Route{200, kGood, std::nullopt, 70000});
  const ToolDownload r = row(kName, kGood);
  std::thread pauser([this] {
    std::this_thread::sleep_for(300ms);
    cancel_ = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const Result<bool> result = fetch(r);
  // Joined before the checks: a fatal check would return from the test, and destroying a thread
  // that is still joinable ends the program.
  pauser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(part_left(r));
}

TEST_F(DownloadTest, CompleteFileIsReusedWithoutFetching) {
  setup_fixtures::write_text(downloads_ / kName, kGood);
  const ToolDownload r = row(kName, kGood);
  // No route is set up for the name, since no request is expected. The arguments say that 1 MiB of
  // 2 MiB was finished before this file.
  const Result<bool> result = fetch(r, 1024 * 1024, 2 * 1024 * 1024);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(server_.hits("/" + kName), 0);
  ASSERT_EQ(recorder_.stored.size(), 1u);
  // A reused file still counts as progress: 1048576 + 204800 = 1253376 bytes, reported once and
  // shown as 1 of 2 MB.
  EXPECT_EQ(recorder_.stored[0], (SetupStatus{"running", "tools", 1024 * 1024 + kGood.size(), 2 * 1024 * 1024,
                                              "Downloading the macOS build tools: 1 of 2 MB"}));
}

// A stale .part of an interrupted run and a wrong complete file are both
// replaced by a fresh download from the first byte.
TEST_F(DownloadTest, LeftoversAreReplacedByAFreshDownload) {
  setup_fixtures::write_text(downloads_ / (kName + ".part"), payload(300 * 1024, 9));
  // Dropping the first byte and adding one at the end keeps the pinned size, so only the digest
  // tells that this file is wrong.
  setup_fixtures::write_text(downloads_ / kName, kGood.substr(1) + "!");
  server_.route("/" + kName, Route{200, kGood});
  const ToolDownload r = row(kName, kGood);
  const Result<bool> result = fetch(r);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(setup_fixtures::read_text(downloads_ / kName), kGood);
  EXPECT_FALSE(part_left(r));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Without a Range header the request asks for the whole file, so nothing of the old part file is
  // continued.
  EXPECT_EQ(requests[0].headers.count("range"), 0u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Korvane/1.0.0");
}

TEST_F(DownloadTest, ProgressCountsEveryChunkTowardsTheWholeTotal) {
  server_.route("/" + kName, Route{200, kGood});
  const ToolDownload r = row(kName, kGood);
  // Earlier downloads count into the progress: the last status must show 5242880 + 204800 =
  // 5447680 bytes of the 8 MiB total.
  const std::uint64_t finished = 5 * 1024 * 1024, total = 8 * 1024 * 1024;
  ASSERT_TRUE(fetch(r, finished, total));
  ASSERT_GE(recorder_.stored.size(), 4u);  // 200 KiB in chunks of at most 64 KiB
  // Compares neighbouring reports: a larger step would mean that a chunk was read without being
  // reported.
  for (std::size_t i = 1; i < recorder_.stored.size(); ++i) {
    EXPECT_LE(recorder_.stored[i].done - recorder_.stored[i - 1].done, 65536u);
  }
  EXPECT_EQ(recorder_.stored.back(),
            (SetupStatus{"running", "tools", finished + kGood.size(), total, "Downloading the macOS build tools: 5 of 8 MB"}));
}

TEST_F(DownloadTest, UnreachableServerIsARequestFailure) {
  ToolDownload r = row(kName, kGood);
  // Nothing is expected to listen on this loopback port, so the connection itself fails and no
  // HTTP status exists.
  r.url = "http://127.0.0.1:1/" + kName;
  const Result<bool> result = fetch(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Could not download " + kName + ": ", 0), 0u) << result.error();
  // The prefix alone is not enough: some reason has to follow it.
  EXPECT_GT(result.error().size(), ("Could not download " + kName + ": ").size());
  EXPECT_FALSE(part_left(r));
}

TEST_F(DownloadTest, UnpinnedRowIsRefusedBeforeAnyRequest) {
  ToolDownload r = row(kName, kGood);
  // A row without a digest cannot be verified, so it is refused by name and the server sees no
  // request.
  r.sha256.clear();
  const Result<bool> result = fetch(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kName + " has no pinned SHA-256 in this build of the launcher: not used.");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 300000 bytes make four pieces of 65536 and a last one of 37856. Feeding them one by one must
  // give the same digest as hashing them at once; the last cut is shortened to what is left.
  const std::string big = payload(300000, 4);
  Sha256 streamed;
  for (std::size_t at = 0; at < big.size(); at += 65536) streamed.update(std::string_view(big).substr(at, 65536));
  EXPECT_EQ(streamed.finish_hex(), sha256_hex(big));
  const fs::path file = setup_fixtures::fresh_dir("sha") / "big.bin";
  setup_fixtures::write_text(file, big);
  const auto digest = sha256_file(file);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, big.size());
  EXPECT_EQ(digest->sha256, sha256_hex(big));
  // A folder cannot be read as a file, so it yields no digest instead of the digest of nothing.
  EXPECT_FALSE(sha256_file(file.parent_path()));
}

}  // namespace
}  // namespace launcher
