// The movie test stepper against a fake movie player: lifted test
// functions at the player's offsets of a fake main module, the named game
// functions exported by a small loaded module, and a video output whose
// queue the fake's decoder fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/game.h"
#include "fixtures/elf_writer.h"
#include "games/brv/brv_movie_step.h"
#include "gfx/renderer.h"
#include "guest/fake_main.h"
#include "guest/kit.h"
#include "kernel/loader.h"
#include "vcodec_kit.h"

namespace {

namespace brv = zolt::games::brv;
namespace ms = zolt::games::brv::movie_step;
namespace fe = fixtures::elf;
using zolt::test::kMainBase;

// The named functions live in a module of their own, away from the fake main module that holds all
// the objects below. The tests use these addresses directly as host pointers, so the memory behind
// them has to be mapped before it is touched.
constexpr uint64_t kNamedBase = 0x7620000000ull;
constexpr uint64_t kPlayer = kMainBase + 0x100000;
constexpr uint64_t kVideoOut = kMainBase + 0x110000;
constexpr uint64_t kSource = kMainBase + 0x111000;
constexpr uint64_t kSourceTable = kMainBase + 0x112000;
constexpr uint64_t kQueue = kMainBase + 0x113000;
constexpr uint64_t kFrame = kMainBase + 0x120000;
constexpr uint64_t kExtractor = kMainBase + 0x114000;
constexpr uint64_t kExtractorTable = kMainBase + 0x115000;
// Both sizes are even because NV12 shares one chroma pair among 2x2 pixels. A frame takes 32 * 16
// * 3 / 2 = 768 bytes.
constexpr uint32_t kW = 32, kH = 16;

// What the fake player saw and answers.
struct Fake {
  // The log holds three kinds of entry in call order: a step's offset as decimal text, the mangled
  // name of a named function, and "copy" or "release" from the frame source.
  std::vector<std::string> calls;
  std::map<uint64_t, uint64_t> results;  // offset -> answer (default 0, create: the player)
  int32_t tracks = 2;
  // Goes up on lock and down on unlock, so any value but 0 after a frame means that the two calls
  // didn't pair up.
  int locked = 0;
  uint32_t copied = 0;
  std::map<uint64_t, std::array<uint64_t, 8>> args;  // offset -> x0..x7 at its call
};
// Global because lifted functions receive nothing but the context. SetUp replaces it before each
// test, and some tests replace it again between cases.
Fake g_fake;

uint64_t answer(uint64_t offset, uint64_t fallback = 0) {
  const auto it = g_fake.results.find(offset);
  return it == g_fake.results.end() ? fallback : it->second;
}

// One instance per offset, since a lifted function isn't told which address it was called at. It
// logs the call, keeps x0 to x7 before x0 is overwritten, then answers. A second call to the same
// step replaces the kept arguments.
template <uint64_t Offset>
void step(Ctx* ctx) {
  g_fake.calls.push_back(std::to_string(Offset));
  std::copy(ctx->x, ctx->x + 8, g_fake.args[Offset].begin());
  // The defaults make each step succeed: creating the player returns its address, opening the file
  // returns 1, and the other steps return 0.
  ctx->x[0] = answer(Offset, Offset == ms::kCreatePlayer ? kPlayer : Offset == ms::kOpenFile ? 1 : 0);
}

template <typename T>
void put(uint64_t at, T v) {
  // memcpy avoids any demand on alignment or object type at the raw address, but the page must
  // already be committed.
  std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}

// The frame source's copy slot: frame `index` into the buffer's data: a
// gradient that moves with the index.
void copy_frame(Ctx* ctx) {
  // The index arrives in x1, while the destination is always kFrame. Luma stays within 16 to 235
  // and chroma within 40 to 219, so the conversion to RGB has real colours to work on.
  const auto index = static_cast<uint32_t>(ctx->x[1]);
  auto* data = reinterpret_cast<uint8_t*>(kFrame);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) data[y * kW + x] = uint8_t(16 + (x * 6 + y * 3 + index) % 220);
  // The chroma plane follows the luma plane directly and has half its size, with the two
  // components interleaved.
  for (uint32_t i = 0; i < kW * kH / 2; ++i) data[kW * kH + i] = uint8_t(40 + (i * 7 + index) % 180);
  g_fake.copied = index;
  g_fake.calls.push_back("copy");
  ctx->x[0] = 0;
}
void release_frame(Ctx* ctx) {
  g_fake.calls.push_back("release");
  ctx->x[0] = 0;
}
void track_count(Ctx* ctx) {
  // The count goes out through the pointer in x1 and x0 carries the result code. The call isn't
  // logged, so it doesn't show up in the call list.
  put<int32_t>(ctx->x[1], g_fake.tracks);
  ctx->x[0] = 0;
}

template <int I>
void named(Ctx* ctx);

// The position in this table is the contract: it selects the special cases in named, the entry in
// kNamedFns and the address 0x10 * i in the loaded module. Inserting a name in the middle means
// changing all of them.
const char* const kNamed[] = {
    "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE",
    "_ZN2nn2os11UnlockMutexEPNS0_9MutexTypeE",
    "_ZN5movie6BufferC1Ev",
    "_ZN5movie6BufferD1Ev",
    "_ZN5movie6Buffer18SetDataAndCapacityEPvm",
    "_ZN5movie6Buffer8SetRangeEii",
    "_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
    "_ZN5movie11SetCoreMaskEm",
    "_ZN2nn2oe25GetProgramTotalActiveTimeEv",
};

template <int I>
void named(Ctx* ctx) {
  if (I == 0) ++g_fake.locked;
  if (I == 1) --g_fake.locked;
  g_fake.calls.push_back(kNamed[I]);
  // Only the last function has a meaningful answer, the active time of 5000000, which the start
  // test expects to find in the player as 5000.
  ctx->x[0] = I == 8 ? 5000000 : 0;
}
constexpr LiftedFn kNamedFns[] = {named<0>, named<1>, named<2>, named<3>, named<4>,
                                  named<5>, named<6>, named<7>, named<8>};

// The stepper's clock in nanoseconds. It stands still unless a test moves it, so stalls can be
// tested without waiting.
uint64_t g_now = 1000000000;
uint64_t clock_now() { return g_now; }

class MovieStep : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the module and the current game stay in place for all tests,
  // while SetUp renews what a test can change.
  static void SetUpTestSuite() {
    fe::Module m;
    for (int i = 0; i < 9; ++i) m.symbols.push_back(fe::Sym{kNamed[i], uint64_t(0x10 * i), 0x10});
    const fixtures::Bytes elf = fe::write(m);
    std::string error;
    ASSERT_NE(zolt::module_load_memory(elf.data(), elf.size(), {"nnMovieTest", kNamedBase, 0x40000000}, &error),
              nullptr)
        << error;
    // The loaded module supplies only names and addresses. The host functions are registered at
    // the same 0x10 spacing, so a name found there leads to its fake.
    for (int i = 0; i < 9; ++i) zolt::fn_register(kNamedBase + 0x10 * i, kNamedFns[i]);
    // Static, so the pointer handed to set_current stays valid after this function returns.
    static zolt::game::GameDescriptor d{};
    d.short_name = "brv";
    d.title = "";
    d.guest_base = kMainBase;
    d.newer_console = 1;
    zolt::game::set_current(&d);
  }

  void SetUp() override {
    ASSERT_TRUE(main.ok());
    g_fake = Fake{};
    g_now = 1000000000;
    brv::detail::set_movie_clock_for_test(clock_now);
    // The stepper keeps its progress outside the fixture. Without the reset, a test would start in
    // the state the previous one left behind.
    brv::detail::reset_movie_test_for_test();
    // The process id in the name keeps test processes running at the same time from deleting each
    // other's pictures.
    shots = std::filesystem::temp_directory_path() / ("movie_step_" + std::to_string(::getpid()));
    std::filesystem::remove_all(shots);
    zolt::config_set("test", "movie", "intro");
    // The start runs on the third call of the hook, which is why most tests begin with three calls
    // to frame().
    zolt::config_set("test", "movie_frame", "3");
    zolt::config_set("test", "shot_dir", shots.c_str());
    for (uint64_t off : {ms::kCreatePlayer, ms::kOpenFile, ms::kAttachFile, ms::kOpenExtractor, ms::kSetUpDecoders,
                         ms::kOutputs, ms::kVideoOutput, ms::kVideoOutputDecoder, ms::kUndoVideoOutput,
                         ms::kInputReadThread, ms::kWorkerThread, ms::kFurtherStep1, ms::kFurtherStep2,
                         ms::kDecoderStart})
      register_step(off);
    // The slot points at an allocator object whose word at 0x10 is its heap. That value comes back
    // in the log as "heap a110c".
    main.put<uint64_t>(kMainBase + ms::kDefaultAllocatorSlot, kMainBase + 0x130000);
    main.put<uint64_t>(kMainBase + 0x130010, 0xA110C);
    main.put<uint8_t>(kPlayer + 0x9C9, 1);
    main.put<uint64_t>(kPlayer + 0x4A0, kVideoOut);
    // The track count is reached as the game does it, through the player's extractor, its function
    // table and the slot at 0x20.
    main.put<uint64_t>(kPlayer + 0x68, kExtractor);
    main.put<uint64_t>(kExtractor, kExtractorTable);
    main.put<uint64_t>(kExtractorTable + 0x20, kMainBase + 0x2000);
    main.function(0x2000, track_count);
    // The video output as the stepper reads it: frame source, mode 4 for NV12, queue address,
    // frame size in bytes, frame data, then width and height. The count of queued frames at 0x28
    // is set by queue_frames.
    main.put<uint64_t>(kVideoOut + 0x08, kSource);
    main.put<uint32_t>(kVideoOut + 0x10, 4);
    main.put<uint64_t>(kVideoOut + 0x38, kQueue);
    main.put<uint64_t>(kVideoOut + 0x68, kW * kH * 3 / 2);
    main.put<uint64_t>(kVideoOut + 0x70, kFrame);
    main.put<uint32_t>(kVideoOut + 0x78, kW);
    main.put<uint32_t>(kVideoOut + 0x7C, kH);
    main.commit(kFrame, 0x10000);
    main.put<uint64_t>(kSource, kSourceTable);
    // Three neighbouring slots from 0x68: copy, one that gets no function here, and release.
    main.vtable(kSourceTable + 0x68, {0x3000, 0x3008, 0x3010});
    main.function(0x3000, copy_frame);
    main.function(0x3010, release_frame);
    main.commit(kQueue, 0x1000);
  }
  void TearDown() override { std::filesystem::remove_all(shots); }

  template <uint64_t Off>
  void reg() {
    main.function(Off, step<Off>);
  }
  // A template argument has to be a constant, so the switch turns the runtime offset into one. An
  // offset without a case is passed over silently; a new step needs both a STEP line here and an
  // entry in SetUp's list.
  void register_step(uint64_t off) {
    switch (off) {
#define STEP(x) \
  case x: reg<x>(); break;
      STEP(ms::kCreatePlayer) STEP(ms::kOpenFile) STEP(ms::kAttachFile) STEP(ms::kOpenExtractor)
      STEP(ms::kSetUpDecoders) STEP(ms::kOutputs) STEP(ms::kVideoOutput) STEP(ms::kVideoOutputDecoder)
      STEP(ms::kUndoVideoOutput) STEP(ms::kInputReadThread) STEP(ms::kWorkerThread) STEP(ms::kFurtherStep1)
      STEP(ms::kFurtherStep2) STEP(ms::kDecoderStart)
#undef STEP
      default: break;
    }
  }

  // Queues `n` frames with indexes from `first`.
  void queue_frames(uint32_t first, int n) {
    // A queue entry is 24 bytes long and only its first four, the frame index, are filled in. The
    // entries start at the front of the queue each time, so earlier ones are overwritten.
    for (int i = 0; i < n; ++i) main.put<uint32_t>(kQueue + 24 * uint64_t(i), first + uint32_t(i));
    main.put<int64_t>(kVideoOut + 0x28, n);
  }

  void frame() { brv::movie_test_frame(&ctx); }

  // A new fixture object is made for each test, so the fake main module and the context start
  // fresh as well.
  zolt::test::FakeMain main;
  Ctx ctx = zolt::test::make_ctx();
  std::filesystem::path shots;
};

// Compares decimal text, as step writes it, so the entries for named functions, "copy" and
// "release" can't match an offset.
bool called(uint64_t offset) {
  for (const std::string& c : g_fake.calls)
    if (c == std::to_string(offset)) return true;
  return false;
}

TEST_F(MovieStep, AnEmptyMovieCallsNothing) {
  zolt::config_set("test", "movie", "");
  zolt::test::LogCapture log;
  for (int i = 0; i < 400; ++i) frame();
  EXPECT_TRUE(g_fake.calls.empty());
  EXPECT_EQ(log.count("brv.movietest"), 0u);
}

TEST_F(MovieStep, TheStartRunsOnTheConfiguredCallAndEveryStepPasses) {
  // Replaces the 3 from SetUp. The first 299 calls may only announce the movie; the whole start
  // then runs inside call 300.
  zolt::config_set("test", "movie_frame", "300");
  zolt::test::LogCapture log;
  for (int i = 0; i < 299; ++i) frame();
  EXPECT_TRUE(g_fake.calls.empty());
  EXPECT_EQ(log.count("[test] movie = intro: plays at game frame 300"), 1u);
  frame();
  EXPECT_TRUE(called(ms::kCreatePlayer));
  EXPECT_TRUE(called(ms::kDecoderStart));
  EXPECT_FALSE(called(ms::kUndoVideoOutput));
  EXPECT_EQ(log.count("start: every step passed (state 2)"), 1u);
  EXPECT_EQ(log.count("playing rom:/movie/intro.webm (player "), 1u);
  EXPECT_EQ(log.count("movie:: allocator: the default (no movie heap) heap a110c"), 1u);
  uint64_t active = 0, callbacks = 0;
  std::memcpy(&active, reinterpret_cast<const void*>(kPlayer + 0x4B0), 8);
  std::memcpy(&callbacks, reinterpret_cast<const void*>(kPlayer + 0x50), 8);
  EXPECT_EQ(active, 5000u) << "the program's active time / 1000";
  ASSERT_NE(callbacks, 0u);
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<const void*>(callbacks + 8), 4);
  EXPECT_EQ(count, 2u) << "one reference for the stepper, one for the player";
  // Every entry of the callback table is a no-op the game can call.
  uint64_t table, entry;
  // The object begins with the address of its table and has its reference count at 8. Entry 15 is
  // called with 99 in x0, so the 0 afterwards must have been written by the entry.
  std::memcpy(&table, reinterpret_cast<const void*>(callbacks), 8);
  std::memcpy(&entry, reinterpret_cast<const void*>(table + 15 * 8), 8);
  Ctx c = zolt::test::make_ctx();
  c.x[0] = 99;
  zolt::dispatch_call(&c, entry);
  EXPECT_EQ(c.x[0], 0u);
}

// The steps name only some argument registers; the others must be 0, not
// what the frame hook's context happened to hold.
TEST_F(MovieStep, ArgumentsAStepDoesNotNameAreZero) {
  // Recognisable values in the hook's own registers: any that leaked into a step would show up as
  // 0xDEAD0000 plus the register number.
  for (int i = 0; i < 8; ++i) ctx.x[i] = 0xDEAD0000ull + uint64_t(i);
  for (int i = 0; i < 3; ++i) frame();
  // The number is how many leading registers the step uses. For 2, x0 and x1 are free to hold
  // anything and x2 to x7 must be 0.
  const struct {
    uint64_t offset;
    int named;
  } cases[] = {
      {ms::kCreatePlayer, 4},   {ms::kOpenFile, 3},        {ms::kAttachFile, 2},    {ms::kOpenExtractor, 4},
      {ms::kSetUpDecoders, 4},  {ms::kOutputs, 1},         {ms::kVideoOutput, 3},   {ms::kVideoOutputDecoder, 5},
      {ms::kInputReadThread, 1}, {ms::kWorkerThread, 1},   {ms::kFurtherStep1, 1},  {ms::kFurtherStep2, 1},
      {ms::kDecoderStart, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_TRUE(g_fake.args.count(c.offset));
    const std::array<uint64_t, 8>& x = g_fake.args[c.offset];
    for (int i = c.named; i < 8; ++i) EXPECT_EQ(x[size_t(i)], 0u) << "x" << i;
  }
  EXPECT_EQ(g_fake.args[ms::kSetUpDecoders][2], 0u);
  // The last argument is 32 bits wide with all bits set. Its upper half has to be zero, so a
  // sign-extended -1 would fail.
  EXPECT_EQ(g_fake.args[ms::kSetUpDecoders][3], 0xFFFFFFFFu);
  // The hooked code goes on with its own registers.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.x[i], 0xDEAD0000ull + uint64_t(i));
}

// One failure: the step at `offset` answers `result`, the log must then contain `line` once, and
// `undo` tells whether the video output has to be taken down again.
struct FailCase {
  const char* name;
  uint64_t offset;
  uint64_t result;
  const char* line;
  bool undo;
};

TEST_F(MovieStep, EachFailingStepReportsAndStops) {
  // What counts as failure differs by step: creating the player fails with 0, opening the file
  // with something other than 1, the others with a nonzero code. Only failures of the video output
  // and its decoder call the undo step.
  const FailCase cases[] = {
      {"create", ms::kCreatePlayer, 0, "player create failed", false},
      {"open", ms::kOpenFile, 2, "open rom:/movie/intro.webm: the game's file cache could not open it", false},
      {"extractor", ms::kOpenExtractor, 0x33, "open rom:/movie/intro.webm: extractor 0x33 (2 tracks)", false},
      {"decoders", ms::kSetUpDecoders, 0x44, "open rom:/movie/intro.webm: decoders 0x44 (tracks 0)", false},
      {"outputs", ms::kOutputs, 5, "start: outputs (0x1fd4cec) failed: 0x5 (video out", false},
      {"video output heap", ms::kVideoOutput, 0x1002,
       "start: video output: 6 MiB from the player's allocator (0x1fd765c) failed: 0x1002", true},
      {"video output renderer", ms::kVideoOutput, 0x2005,
       "start: video output: renderer object or nvnSyncInitialize (0x1fd765c) failed: 0x2005", true},
      {"video output other", ms::kVideoOutput, 7, "start: video output (0x1fd765c) failed: 0x7", true},
      {"video output decoder", ms::kVideoOutputDecoder, 8, "start: video output decoder (0x1fd7878) failed: 0x8", true},
      {"input read thread", ms::kInputReadThread, 9, "start: input read thread (0x1fd48bc) failed: 0x9", false},
      {"worker thread", ms::kWorkerThread, 10, "start: worker thread (0x1fd49bc) failed: 0xa", false},
      {"decoder start", ms::kDecoderStart, 11, "start: decoder start (0x1fd5578) failed: 0xb", false},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_fake = Fake{};
    g_fake.results[c.offset] = c.result;
    // The previous case left the stepper inert, so it has to be reset along with the fake or this
    // case would never start.
    brv::detail::reset_movie_test_for_test();
    zolt::test::LogCapture log;
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(called(ms::kUndoVideoOutput), c.undo);
    // The decoder start comes last, so it may have been called only when it is itself the failing
    // step.
    EXPECT_FALSE(c.offset != ms::kDecoderStart && called(ms::kDecoderStart));
    const size_t calls = g_fake.calls.size();
    // Even a waiting frame must not be taken after a failure, so the length of the call list stays
    // the same.
    queue_frames(0, 1);
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(g_fake.calls.size(), calls) << "inert after a failed start";
  }
}

TEST_F(MovieStep, ContainerCheckPassedOverWhenTracksAreThere) {
  // This answer alone is forgiven, provided the extractor reports tracks. The stepper then stores
  // the count in the player at 0x4F0 itself.
  g_fake.results[ms::kOpenExtractor] = 0x4000;
  zolt::test::LogCapture log;
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(log.count("container check failed but 2 tracks are there"), 1u);
  EXPECT_EQ(log.count("start: every step passed"), 1u);
  int32_t tracks;
  std::memcpy(&tracks, reinterpret_cast<const void*>(kPlayer + 0x4F0), 4);
  EXPECT_EQ(tracks, 2);
  // With no tracks the same answer fails the start.
  g_fake = Fake{};
  g_fake.tracks = 0;
  g_fake.results[ms::kOpenExtractor] = 0x4000;
  brv::detail::reset_movie_test_for_test();
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(called(ms::kSetUpDecoders));
}

TEST_F(MovieStep, FramesAreTakenUnderTheMutexAndSomeSaved) {
  zolt::test::LogCapture log;
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_EQ(log.count("start: every step passed"), 1u);
  for (uint32_t n = 1; n <= 60; ++n) {
    // Two frames wait but one hook call takes one. For n = 5, frame 5 is copied and the entry for
    // 6 moves to the front of the queue.
    queue_frames(n, 2);
    frame();
    EXPECT_EQ(g_fake.copied, n);
    int64_t left;
    uint32_t next;
    std::memcpy(&left, reinterpret_cast<const void*>(kVideoOut + 0x28), 8);
    std::memcpy(&next, reinterpret_cast<const void*>(kQueue), 4);
    ASSERT_EQ(left, 1);
    ASSERT_EQ(next, n + 1) << "the queue moved forward";
    ASSERT_EQ(g_fake.locked, 0);
    // Drops the frame left over, so the next round begins with an empty queue.
    main.put<int64_t>(kVideoOut + 0x28, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(shots / "movie_intro_2.png"));
  for (uint32_t n : {1u, 60u}) {
    SCOPED_TRACE(n);
    const std::string path = (shots / ("movie_intro_" + std::to_string(n) + ".png")).string();
    EXPECT_EQ(log.count("frame " + std::to_string(n) + " (32x16) -> " + path), 1u);
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(zolt::gfx::load_png_rgba(path, &rgba, &w, &h));
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    // The fake's frame n, converted by the test.
    std::vector<uint8_t> nv12(kW * kH * 3 / 2);
    // Computed anew with the formula of copy_frame, because the frame memory holds only the last
    // frame by now.
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) nv12[y * kW + x] = uint8_t(16 + (x * 6 + y * 3 + n) % 220);
    for (uint32_t i = 0; i < kW * kH / 2; ++i) nv12[kW * kH + i] = uint8_t(40 + (i * 7 + n) % 180);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        uint8_t rgb[3];
        // Finds the chroma pair of a pixel. For x = 5 and y = 3 that is row 1, bytes 4 and 5.
        const uint8_t* c = nv12.data() + kW * kH + (y / 2) * kW + (x & ~1u);
        vtest::bt709(nv12[y * kW + x], c[0], c[1], rgb);
        // One step of difference is allowed, since the two conversions may round differently.
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(rgba[(y * kW + x) * 4 + k], rgb[k], 1) << x << "," << y;
        ASSERT_EQ(rgba[(y * kW + x) * 4 + 3], 255);
      }
  }
}

TEST_F(MovieStep, AStallIsReportedOnceAndReArmedByAFrame) {
  zolt::test::LogCapture log;
  for (int i = 0; i < 3; ++i) frame();
  // Nine seconds are still below the limit and the tenth reaches it. The second call after that
  // checks that the line isn't repeated.
  g_now += 9000000000ull;
  frame();
  EXPECT_EQ(log.count("no frame for"), 0u);
  g_now += 1000000000ull;
  frame();
  frame();
  EXPECT_EQ(log.count("no frame for 10 s after 0 frames (nothing decoded: see the vcodec lines)"), 1u);
  // One frame re-arms the report, and its wording changes because something has now been decoded.
  queue_frames(0, 1);
  frame();
  g_now += 12000000000ull;
  frame();
  frame();
  EXPECT_EQ(log.count("no frame for 12 s after 1 frames (end of movie?)"), 1u);
}

TEST_F(MovieStep, AnOutputInAnotherModeIsLeftAlone) {
  // In a mode other than 4 the frame data can't be read as NV12, so the stepper reports it once
  // and leaves the queued frame where it is.
  main.put<uint32_t>(kVideoOut + 0x10, 2);
  zolt::test::LogCapture log;
  for (int i = 0; i < 3; ++i) frame();
  queue_frames(0, 1);
  frame();
  frame();
  EXPECT_EQ(log.count("video output mode 2 (expected 4, NV12)"), 1u);
  EXPECT_EQ(g_fake.locked, 0);
  int64_t left;
  std::memcpy(&left, reinterpret_cast<const void*>(kVideoOut + 0x28), 8);
  EXPECT_EQ(left, 1);
}

}  // namespace

namespace {

// The player's decoder as the game's demuxer drives it: each copied frame
// is one VP9 packet through the routed imports, read back out of its pool
// into the video output's frame buffer.
struct Player {
  vtest::Clip clip;
  std::unique_ptr<vtest::Session> session;
};
// decode_frame gets only the context, so the test's player reaches it through this pointer. It has
// to be set before the first frame is queued.
Player* g_player = nullptr;

void decode_frame(Ctx* ctx) {
  const auto index = static_cast<uint32_t>(ctx->x[1]);
  vtest::Session& s = *g_player->session;
  // The queue index doubles as the packet number. Packets have to go in from 0 upwards without
  // gaps, because VP9 frames are predicted from earlier ones.
  s.submit(&g_player->clip.packets.at(index), int64_t(index) * 33333);
  uint64_t handle[2];
  const uint32_t buffer = s.acquire(handle);
  // The handle that came with the buffer must already be signalled; only then are the pixels
  // complete.
  EXPECT_EQ(vtest::call(vtest::kGsTryWait, {vtest::a(handle)}), 1u);
  const std::vector<uint8_t> nv12 = s.read(buffer, 64, 48);
  std::memcpy(reinterpret_cast<void*>(kFrame), nv12.data(), nv12.size());
  // Released only after the pixels have been copied out, as the buffer goes back to the pool and
  // may be filled again.
  s.release(buffer);
  ctx->x[0] = 0;
}

TEST_F(MovieStep, AVp9StreamThroughTheHostDecoderIsSavedAsDecoded) {
  Player player;
  player.clip = vtest::encode(9, 64, 48, 60);
  g_player = &player;
  vtest::FakeOs::get();
  player.session = std::make_unique<vtest::Session>(9, 0, 0, 2);
  // Takes the place of copy_frame in the same table slot. The size fields below must change with
  // it, as the clip is 64x48 and takes 4608 bytes.
  main.function(0x3000, decode_frame);
  main.put<uint64_t>(kVideoOut + 0x68, 64 * 48 * 3 / 2);
  main.put<uint32_t>(kVideoOut + 0x78, 64);
  main.put<uint32_t>(kVideoOut + 0x7C, 48);
  zolt::test::LogCapture log;
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_EQ(log.count("host decoder on"), 1u);
  for (uint32_t f = 0; f < 60; ++f) {
    queue_frames(f, 1);
    frame();
  }
  const std::vector<vtest::Nv12> want = vtest::reference_decode(9, player.clip.packets);
  // Saved pictures are numbered from 1 and packets from 0, so movie_intro_60.png shows packet 59.
  const vtest::Nv12& pic = want.at(59);
  std::vector<uint8_t> rgba;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(zolt::gfx::load_png_rgba((shots / "movie_intro_60.png").string(), &rgba, &w, &h));
  ASSERT_EQ(w, 64u);
  ASSERT_EQ(h, 48u);
  // Keeps the largest difference over all pixels and channels, so a bad picture gives one failure
  // with a telling number instead of thousands.
  int worst = 0;
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t rgb[3];
      const uint8_t* c = pic.bytes.data() + 64 * 48 + (y / 2) * 64 + (x & ~1u);
      vtest::bt709(pic.bytes[y * 64 + x], c[0], c[1], rgb);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(rgba[(y * 64 + x) * 4 + k]) - int(rgb[k])));
    }
  EXPECT_LE(worst, 1);
  // The session goes first, while the clip and the global pointer are still valid. The pointer is
  // cleared because the player is a local of this test.
  player.session.reset();
  g_player = nullptr;
}

}  // namespace
