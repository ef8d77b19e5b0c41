// The device, queue, sync, event and window entry points through their
// thunks, without a GPU back end: submissions then take serials from the
// process-wide counter and complete at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/game.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/front/front_game_calls.h"
#include "nvn/gpu/nvn_gpu.h"

namespace zolt::nvn::front {
namespace {

using test_calls::Block;
using test_calls::Game;
using test_calls::gauge;
using test_calls::Shape;

// The 1 MiB is a multiple of the 64 KiB alignment, as aligned_alloc requires. The event test also
// uses it to place a word across the end of the pool.
constexpr uint64_t kPoolSize = 1 << 20;

struct DeviceTest : ::testing::Test {
  Game g;
  // set_current keeps the address, not a copy: a change to a field here is seen by the next call,
  // which the integer table test relies on.
  game::GameDescriptor descriptor{};
  // The pool is built over this memory but does not own it. It comes from aligned_alloc, so it
  // must be given back with free and not with delete.
  std::unique_ptr<uint8_t, decltype(&std::free)> memory{static_cast<uint8_t*>(std::aligned_alloc(65536, kPoolSize)),
                                                         &std::free};
  Block<64> pool;
  Block<64> device;
  Block<64> queue;

  void SetUp() override {
    descriptor.short_name = "test";
    descriptor.newer_console = 1;
    game::set_current(&descriptor);
    // Fresh memory has no defined content, and the event test expects a byte it has not written to
    // be zero.
    std::memset(memory.get(), 0, kPoolSize);
    // A failed ASSERT here makes gtest skip the body of the test, so the tests can rely on a live
    // pool, device and queue.
    ASSERT_TRUE(g.pool(pool.p(), reinterpret_cast<uint64_t>(memory.get()), kPoolSize));
    // Calls return 64 bits; where the entry point answers with a boolean or an int, only the low
    // 32 are compared. Handles and addresses are compared whole.
    ASSERT_EQ(static_cast<uint32_t>(g("nvnDeviceInitialize", {device.p(), nullptr})), 1u);
    ASSERT_EQ(static_cast<uint32_t>(g("nvnQueueInitialize", {queue.p(), nullptr})), 1u);
  }
  // The descriptor is part of the fixture, so the global pointer to it has to be cleared before
  // the fixture is destroyed.
  void TearDown() override { game::set_current(nullptr); }

  // Makes a default-shaped texture at an offset in the pool. The builder lives only for this call,
  // and the result is returned so that the test can assert on it.
  bool texture(void* block, int64_t offset) {
    Block<128> builder;
    test_calls::fill(g, builder.p(), Shape{}, pool.p(), offset);
    return static_cast<uint32_t>(g("nvnTextureInitialize", {block, builder.p()})) != 0;
  }
  // A window over the given texture blocks (a null one is skipped by the builder).
  bool window(void* block, std::initializer_list<void*> textures) {
    Block<64> builder;
    // Room for four textures at most. Null entries are counted in n and passed on as they are.
    void* list[4] = {};
    int n = 0;
    for (void* t : textures) list[n++] = t;
    g("nvnWindowBuilderSetDefaults", {builder.p()});
    g("nvnWindowBuilderSetTextures", {builder.p(), n, list});
    return static_cast<uint32_t>(g("nvnWindowInitialize", {block, builder.p()})) != 0;
  }
  int32_t acquire(void* win) {
    // Starts at -1, which is no valid index, so an output left unwritten cannot pass for texture
    // 0.
    int32_t index = -1;
    EXPECT_EQ(static_cast<uint32_t>(g("nvnQueueAcquireTexture", {queue.p(), win, &index})), 0u);
    return index;
  }
};

// Each row is an index, the console flag and the expected value. Some indices change with the
// flag, as index 0 does from 231 to 55, and an index outside the table, such as -1, answers 0.
TEST_F(DeviceTest, IntegerTableFollowsTheConsoleFlag) {
  struct Case {
    int32_t index;
    uint8_t newer;
    int32_t want;
  };
  const Case cases[] = {
      {0, 1, 231}, {0, 0, 55}, {32, 1, 2147483647}, {32, 0, 65535}, {49, 1, 0},   {49, 0, 5},
      {97, 0, 1},  {98, 0, 0}, {98, 1, 0},          {-1, 0, 0},      {90, 1, 0},   {90, 0, 1},
  };
  for (const Case& c : cases) {
    // Takes effect on a device that already exists, because the flag is looked up when the integer
    // is asked for.
    descriptor.newer_console = c.newer;
    // A value that no row expects, so that the rows wanting 0 prove that 0 was really written.
    int32_t out = 12345;
    g("nvnDeviceGetInteger", {device.p(), c.index, &out});
    EXPECT_EQ(out, c.want) << "index " << c.index << " newer " << int(c.newer);
  }
  // A null output is not written (nothing to crash on), and the device is not examined.
  g("nvnDeviceGetInteger", {device.p(), 0, nullptr});
  int32_t out = 7;
  // The flag is still 0 from the last row of the table, so this is the older console's answer.
  g("nvnDeviceGetInteger", {nullptr, 1, &out});
  EXPECT_EQ(out, 15);
}

TEST_F(DeviceTest, HandlesPackTheirIds) {
  // The first id is cut to 20 bits and the second is put above it: 0x123456 becomes 0x23456, 7
  // shifted by 20 is 0x700000, together 0x723456.
  EXPECT_EQ(g("nvnDeviceGetTextureHandle", {device.p(), 0x123456, 7}), 0x723456u);
  // The second id counts as an unsigned 32-bit number: -1 gives 0xFFFFFFFF above the 20 bits,
  // without its sign running on into the top of the handle.
  EXPECT_EQ(g("nvnDeviceGetTextureHandle", {device.p(), 5, -1}), 0xFFFFFFFF00005ull);
  // The texel fetch handle has the same 20-bit cut, while the image handle below keeps the id
  // whole.
  EXPECT_EQ(g("nvnDeviceGetTexelFetchHandle", {device.p(), 0x123456}), 0x23456u);
  EXPECT_EQ(g("nvnDeviceGetImageHandle", {device.p(), 0x123456}), 0x123456u);
  EXPECT_EQ(g("nvnDeviceGetSeparateSamplerHandle", {device.p(), 9}), 9u);
  Block<64> not_a_device;
  EXPECT_EQ(g("nvnDeviceGetTextureHandle", {not_a_device.p(), 1, 1}), 0u);
  // The ids count up from 1 in the order of the calls and do not depend on the name.
  EXPECT_EQ(static_cast<uint32_t>(g("nvnDeviceGenerateDebugDomainId", {device.p(), "a"})), 1u);
  EXPECT_EQ(static_cast<uint32_t>(g("nvnDeviceGenerateDebugDomainId", {device.p(), "b"})), 2u);
  g("nvnDeviceSetWindowOriginMode", {device.p(), 1});
  g("nvnDeviceSetDepthMode", {device.p(), 1});
  // These two getters take no device, so the modes set through the device can be read without it.
  EXPECT_EQ(gpu::window_origin_mode(), 1);
  EXPECT_EQ(gpu::depth_mode(), 1);
  EXPECT_EQ(static_cast<uint32_t>(g("nvnDeviceGetWindowOriginMode", {device.p()})), 1u);
}

TEST_F(DeviceTest, SyncWithoutAFenceIsSignalled) {
  Block<64> sync;
  // The gauge counts across the process, so the checks use the difference from this value and not
  // an absolute number.
  const int64_t before = gauge("nvn.syncs");
  ASSERT_EQ(static_cast<uint32_t>(g("nvnSyncInitialize", {sync.p(), device.p()})), 1u);
  EXPECT_EQ(gauge("nvn.syncs"), before + 1);
  // The sync has not been fenced yet, so there is nothing to wait for and even the largest timeout
  // returns at once with 0.
  for (uint64_t timeout : {0ull, 1000ull, ~0ull}) EXPECT_EQ(g("nvnSyncWait", {sync.p(), timeout}), 0u);
  // Without a back end every submission is complete at once.
  g("nvnQueueSubmitCommands", {queue.p(), 0, nullptr});
  // Comes after a submission, so the fence has one to refer to; that one is already complete, and
  // a wait with no timeout succeeds.
  g("nvnQueueFenceSync", {queue.p(), sync.p(), 0, 0});
  EXPECT_EQ(g("nvnSyncWait", {sync.p(), 0}), 0u);
  // Initializing the same block again does not count it twice.
  g("nvnSyncInitialize", {sync.p(), device.p()});
  EXPECT_EQ(gauge("nvn.syncs"), before + 1);
  g("nvnSyncFinalize", {sync.p()});
  // One finalize brings the gauge back although the block was initialized twice, since the second
  // call replaced the first sync.
  EXPECT_EQ(gauge("nvn.syncs"), before);
}

// The log reports the first unknown handle and then one in each hundred, so 250 handles give three
// lines, at 1, 101 and 201.
TEST_F(DeviceTest, UnknownHandlesAreCountedLoggedAndSkipped) {
  test::LogCapture log;
  std::vector<uint64_t> handles(250);
  for (size_t i = 0; i < handles.size(); ++i) handles[i] = 0xDEAD0000 + i * 8;
  const uint64_t before = gpu::last_serial();
  g("nvnQueueSubmitCommands", {queue.p(), 250, handles.data()});
  // The serial moves by one for the whole call, even though none of its handles led to a list.
  EXPECT_EQ(gpu::last_serial(), before + 1);  // one submission all the same
  EXPECT_EQ(log.count("nvnQueueSubmitCommands: unknown handle"), 3u);
  EXPECT_EQ(log.count("(count 250) skipped; 1 unknown so far"), 1u);
  EXPECT_EQ(log.count("(count 250) skipped; 101 unknown so far"), 1u);
  EXPECT_EQ(log.count("(count 250) skipped; 201 unknown so far"), 1u);
}

TEST_F(DeviceTest, WindowAcquiresInRotationOverItsActiveTextures) {
  Block<256> t[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(texture(t[i].p(), i * 65536));
  Block<256> win;
  ASSERT_TRUE(window(win.p(), {t[0].p(), t[1].p(), t[2].p()}));
  EXPECT_EQ(static_cast<uint32_t>(g("nvnWindowGetNumTextures", {win.p()})), 3u);

  // With two active textures the rotation is 0, 1, 0, 1. A number above the three held, such as 5,
  // and the number 0 both mean all three, giving 0, 1, 2, 0.
  struct Case {
    int32_t active;
    int32_t want[4];
  };
  for (const Case& c : {Case{2, {0, 1, 0, 1}}, Case{5, {0, 1, 2, 0}}, Case{0, {0, 1, 2, 0}}}) {
    // A new window for each case starts the rotation at 0 again; otherwise a case would go on from
    // where the previous one stopped.
    ASSERT_TRUE(window(win.p(), {t[0].p(), t[1].p(), t[2].p()}));
    g("nvnWindowSetNumActiveTextures", {win.p(), c.active});
    for (int32_t want : c.want) EXPECT_EQ(acquire(win.p()), want) << "active " << c.active;
  }
  // The window's own acquire fences a live sync and still answers 0 for a dead one.
  Block<64> sync, dead;
  g("nvnSyncInitialize", {sync.p(), device.p()});
  int32_t index = -1;
  EXPECT_EQ(static_cast<uint32_t>(g("nvnWindowAcquireTexture", {win.p(), sync.p(), &index})), 0u);
  EXPECT_EQ(static_cast<uint32_t>(g("nvnWindowAcquireTexture", {win.p(), dead.p(), &index})), 0u);
  // Shows that the acquire did fence the live sync. The unbound block had no object to mark.
  EXPECT_EQ(gpu::live<gpu::Sync>(sync.p())->fenced.load(), 1);

  test::LogCapture log;
  // Three textures make 0 to 2 the valid indices, so 3 is the first one too high and -1 the first
  // one too low. Each refusal is logged once.
  g("nvnQueuePresentTexture", {queue.p(), win.p(), 3});
  g("nvnQueuePresentTexture", {queue.p(), win.p(), -1});
  EXPECT_EQ(log.count("nvnQueuePresentTexture: index 3 is not one of the 3 window textures; not presented"), 1u);
  EXPECT_EQ(log.count("nvnQueuePresentTexture: index -1 is not one of the 3 window textures; not presented"), 1u);
}

TEST_F(DeviceTest, WindowKeepsOnlyLiveTexturesAndCountsThem) {
  Block<256> t[4];
  // The third block is left without a texture, so the window below is offered four blocks of which
  // three are live.
  for (int i = 0; i < 4; ++i) {
    if (i != 2) {
      ASSERT_TRUE(texture(t[i].p(), i * 65536));
    }
  }
  // Taken after the textures are made, so that the later differences come from the windows alone.
  const int64_t windows = gauge("nvn.windows"), held = gauge("nvn.window_textures");
  Block<256> win;
  ASSERT_TRUE(window(win.p(), {t[0].p(), t[1].p(), t[2].p(), t[3].p()}));
  EXPECT_EQ(static_cast<uint32_t>(g("nvnWindowGetNumTextures", {win.p()})), 3u);
  EXPECT_EQ(gauge("nvn.windows"), windows + 1);
  EXPECT_EQ(gauge("nvn.window_textures"), held + 3);
  // A second Initialize replaces the window and its counts.
  ASSERT_TRUE(window(win.p(), {t[0].p()}));
  EXPECT_EQ(gauge("nvn.windows"), windows + 1);
  EXPECT_EQ(gauge("nvn.window_textures"), held + 1);

  g("nvnWindowSetCrop", {win.p(), 1, 2, 3, 4});
  int32_t rect[4] = {};
  g("nvnWindowGetCrop", {win.p(), rect});
  // Each number gets its own decimal digit: 1 + 20 + 300 + 4000 = 4321. A single comparison thus
  // checks all four values and their order.
  EXPECT_EQ(rect[0] + rect[1] * 10 + rect[2] * 100 + rect[3] * 1000, 4321);
  g("nvnWindowSetHdrContentMetadata", {win.p(), 1000.0f, 400.0f});
  float cll = 0, fall = 0;
  g("nvnWindowGetHdrContentMetadata", {win.p(), &cll, &fall});
  EXPECT_EQ(cll, 1000.0f);
  EXPECT_EQ(fall, 400.0f);

  // The window holds its texture: finalizing the game's texture leaves it alive.
  g("nvnTextureFinalize", {t[0].p()});
  // The texture was finalized just before, so the window's own reference is the one given up here,
  // and both gauges must return to where they began.
  g("nvnWindowFinalize", {win.p()});
  EXPECT_EQ(gauge("nvn.windows"), windows);
  EXPECT_EQ(gauge("nvn.window_textures"), held);
}

TEST_F(DeviceTest, EventWordsLiveInPoolStorage) {
  // Initialize accepts whatever offset it is given, even one where no whole word fits; the offset
  // is judged when the event is signalled or read.
  auto event = [&](void* block, int64_t offset) {
    Block<32> builder;
    g("nvnEventBuilderSetDefaults", {builder.p()});
    g("nvnEventBuilderSetStorage", {builder.p(), pool.p(), offset});
    return static_cast<uint32_t>(g("nvnEventInitialize", {block, builder.p()})) != 0;
  };
  // The second event lies at 66, which is not a multiple of 4. The third begins two bytes before
  // the end of the pool, where half of its 4-byte word would fall outside.
  Block<64> e, odd, past;
  ASSERT_TRUE(event(e.p(), 64));
  ASSERT_TRUE(event(odd.p(), 66));
  ASSERT_TRUE(event(past.p(), kPoolSize - 2));
  // Views the event's word directly in the memory under the pool, so that a write by the thunk is
  // seen without asking the event.
  uint32_t* word = reinterpret_cast<uint32_t*>(memory.get() + 64);
  *word = 10;
  // Mode 1 adds to the word, 10 + 5 = 15, while mode 0 further down replaces it, so 3 is left and
  // not 18.
  g("nvnEventSignal", {e.p(), 1, 5});
  EXPECT_EQ(*word, 15u);
  EXPECT_EQ(static_cast<uint32_t>(g("nvnEventGetValue", {e.p()})), 15u);
  g("nvnEventSignal", {e.p(), 0, 3});
  EXPECT_EQ(*word, 3u);
  // The answer is the address of the game's own block, not that of the host object behind it.
  EXPECT_EQ(g("nvnEventGetMemoryPool", {e.p()}), reinterpret_cast<uint64_t>(pool.p()));
  EXPECT_EQ(g("nvnEventGetMemoryOffset", {e.p()}), 64u);

  // The copy spans both the good word at 64 and the misaligned one at 66, so a stray write near
  // either would change the comparison.
  const std::vector<uint8_t> before(memory.get(), memory.get() + 256);
  for (void* bad : {odd.p(), past.p()}) {
    g("nvnEventSignal", {bad, 0, 99});
    EXPECT_EQ(static_cast<uint32_t>(g("nvnEventGetValue", {bad})), 0u);
  }
  EXPECT_EQ(std::memcmp(before.data(), memory.get(), before.size()), 0);
  EXPECT_EQ(memory.get()[kPoolSize - 1], 0);

  // The game finalizes the pool first: the event reads and writes nothing.
  g("nvnMemoryPoolFinalize", {pool.p()});
  EXPECT_EQ(static_cast<uint32_t>(g("nvnEventGetValue", {e.p()})), 0u);
  g("nvnEventSignal", {e.p(), 0, 77});
  // The word can still be read here because the fixture owns the memory; finalizing the pool did
  // not free it.
  EXPECT_EQ(*word, 3u);
  g("nvnEventFinalize", {e.p()});
}

TEST_F(DeviceTest, EachDeviceNumbersItsOwnTextures) {
  Block<64> other;
  // Its numbers start from 1 as well: the third texture made is number 1 here, and the fourth is
  // number 3 of the first device.
  ASSERT_EQ(static_cast<uint32_t>(g("nvnDeviceInitialize", {other.p(), nullptr})), 1u);
  Block<64> textures[5];
  struct Case {
    void* device;
    uint64_t id;
  };
  // Two textures of the first device, one of the second, then the first again.
  const Case cases[] = {{device.p(), 1}, {device.p(), 2}, {other.p(), 1}, {device.p(), 3}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Block<128> builder;
    // The textures lie 0x1000 apart, from 0 to 0x3000, clear of the offsets used further down.
    test_calls::fill(g, builder.p(), Shape{}, pool.p(), static_cast<int64_t>(i) * 0x1000);
    // Naming the device is what selects whose counter is used; the fixture's texture helper leaves
    // this out, which the second half of the test needs.
    g("nvnTextureBuilderSetDevice", {builder.p(), cases[i].device});
    ASSERT_EQ(static_cast<uint32_t>(g("nvnTextureInitialize", {textures[i].p(), builder.p()})), 1u) << i;
    EXPECT_EQ(g("nvnTextureGetDebugID", {textures[i].p()}), cases[i].id) << i;
  }
  // A builder naming no device takes the process-wide number, which these did not move.
  ASSERT_TRUE(texture(textures[4].p(), 0x8000));
  // Other tests may have moved the process-wide number already, so its value is unknown and only
  // the step of one to the next texture is checked.
  const uint64_t unnamed = g("nvnTextureGetDebugID", {textures[4].p()});
  Block<64> again;
  ASSERT_TRUE(texture(again.p(), 0x9000));
  EXPECT_EQ(g("nvnTextureGetDebugID", {again.p()}), unnamed + 1);
  // The four textures of the table and the unnamed fifth fill the array, so each element is live
  // here. They go before the second device does.
  for (auto& t : textures) g("nvnTextureFinalize", {t.p()});
  g("nvnTextureFinalize", {again.p()});
  g("nvnDeviceFinalize", {other.p()});
}

TEST_F(DeviceTest, DeadObjectsAnswerZero) {
  Block<64> nothing;
  // The 9 must survive: an acquire that fails returns 1 and leaves the index alone.
  int32_t index = 9;
  EXPECT_EQ(static_cast<uint32_t>(g("nvnQueueAcquireTexture", {queue.p(), nothing.p(), &index})), 1u);
  EXPECT_EQ(index, 9);
  EXPECT_EQ(static_cast<uint32_t>(g("nvnWindowAcquireTexture", {nothing.p(), nullptr, &index})), 1u);
  // Waiting on a dead sync counts as success and answers 0, unlike acquiring from a dead window.
  EXPECT_EQ(static_cast<uint32_t>(g("nvnQueueWaitSync", {queue.p(), nothing.p()})), 0u);
  EXPECT_EQ(g("nvnDeviceGetCurrentTimestampInNanoseconds", {nothing.p()}), 0u);
  // At least one second in nanoseconds, which sets a running clock apart from the 0 of a dead
  // device.
  EXPECT_GE(g("nvnDeviceGetCurrentTimestampInNanoseconds", {device.p()}), 1000000000u);
  EXPECT_EQ(static_cast<uint32_t>(g("nvnDeviceInitialize", {nullptr, nullptr})), 0u);
  Block<64> empty;
  // A window without textures can be made, but an acquire finds nothing to hand out and fails with
  // 1.
  ASSERT_TRUE(window(empty.p(), {}));
  EXPECT_EQ(static_cast<uint32_t>(g("nvnQueueAcquireTexture", {queue.p(), empty.p(), &index})), 1u);
  float out[10];
  // Filled with 5 so that the zeros checked at the end prove that all ten outputs were written,
  // although the window is dead.
  std::fill(std::begin(out), std::end(out), 5.0f);
  g("nvnWindowGetHdrDisplayMetadata",
    {nothing.p(), &out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6], &out[7], &out[8], &out[9]});
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// The answers the game gets from entry points that keep nothing.
TEST_F(DeviceTest, FixedAnswersOfTheEntryPointsThatKeepNothing) {
  Block<64> nothing;
  Block<64> sync;
  const float colour[4] = {};
  // Registering a clear value answers 1 for a live device and 0 for a block that is none. The
  // other rows answer the same number whatever happened before, with 4 as the status for creating
  // a GL sync.
  const struct {
    const char* name;
    std::vector<test::NvnArg> args;
    uint32_t result;
  } cases[] = {
      {"nvnDeviceRegisterFastClearColor", {device.p(), colour, 1}, 1},
      {"nvnDeviceRegisterFastClearColori", {device.p(), colour, 1}, 1},
      {"nvnDeviceRegisterFastClearColorui", {device.p(), colour, 1}, 1},
      {"nvnDeviceRegisterFastClearDepth", {device.p(), 0.5f}, 1},
      {"nvnDeviceRegisterFastClearColor", {nothing.p(), colour, 1}, 0},
      {"nvnDeviceRegisterFastClearDepth", {nothing.p(), 0.5f}, 0},
      {"nvnDeviceIsExternalDebuggerAttached", {device.p()}, 0},
      {"nvnQueueGetError", {queue.p(), nothing.p()}, 0},
      {"nvnSyncCreateGLSync", {sync.p(), nothing.p()}, 4},
  };
  for (const auto& c : cases) {
    uint64_t r = 0;
    // The rows hold one to three arguments, and the default branch reads exactly three, so a
    // longer row needs a branch of its own.
    switch (c.args.size()) {  // the kit takes an initializer list
      case 1: r = g(c.name, {c.args[0]}); break;
      case 2: r = g(c.name, {c.args[0], c.args[1]}); break;
      default: r = g(c.name, {c.args[0], c.args[1], c.args[2]}); break;
    }
    EXPECT_EQ(static_cast<uint32_t>(r), c.result) << c.name;
  }
  // A GL sync cannot be imported: false, with status 4 for the game.
  int32_t status = -1;
  EXPECT_EQ(static_cast<uint32_t>(g("nvnSyncInitializeFromFencedGLSync", {sync.p(), device.p(), nothing.p(), &status})),
            0u);
  EXPECT_EQ(status, 4);
  // The status is optional: with a null pointer the call still answers false.
  EXPECT_EQ(static_cast<uint32_t>(g("nvnSyncInitializeFromFencedGLSync", {sync.p(), device.p(), nothing.p(), nullptr})),
            0u);
}

}  // namespace
}  // namespace zolt::nvn::front
