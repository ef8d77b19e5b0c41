// The seam between input producers and the HID service: the Joy-Con 2
// mouse mode read once, the pointer space, the vibration sink's removal
// while rumble is dispatched, and the game's whole road from opening "hid"
// to reading a press. Every case runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <thread>

#include "core/abi.h"
#include "core/config.h"
#include "entry/boot.h"
#include "guest/kit.h"
#include "hid_reader.h"
#include "hid_test_util.h"
#include "kernel/mem.h"
#include "services/hid/input_source.h"

namespace {

using namespace hid_test;
using zolt::hid::Jc2MouseMode;

// Checks the calls that a host program and the HID service share, partly by direct call and once
// through a whole guest session. The mouse mode and pointer space tests set a value and read it
// back through the public or detail functions. The two vibration tests install plain functions as
// sinks, which report through atomics at file scope. The last test maps the shared memory as a
// guest does and lets the service's own sampler run, so its reads race with real writes and need
// the sequence check.
struct ModeCase {
  const char* text;
  Jc2MouseMode mode;
  bool warns;
};

const ModeCase kModes[] = {
    {"off", Jc2MouseMode::off, false}, {"on", Jc2MouseMode::on, false},
    {"ON", Jc2MouseMode::on, false},   {"auto", Jc2MouseMode::automatic, false},
    {"yes", Jc2MouseMode::automatic, true},
};

class Mode : public ::testing::TestWithParam<ModeCase> {};

// The mode is kept after the first read, so two rows in one process would both see the first row's
// value.
TEST_P(Mode, IsReadOnceLowerCased) {
  const ModeCase& c = GetParam();
  // Must exist before the mode is first read, because that read is what logs the warning.
  zolt::test::LogCapture log;
  zolt::config_set("input", "jc2_mouse", c.text);
  EXPECT_EQ(zolt::hid::jc2_mouse_mode(), c.mode);
  zolt::config_set("input", "jc2_mouse", "off");
  EXPECT_EQ(zolt::hid::jc2_mouse_mode(), c.mode) << "later changes do not apply";
  // Two reads have happened by now, so a count of 1 also shows that the warning is not repeated.
  EXPECT_EQ(log.count("[input] jc2_mouse = yes: not auto, on or off; using auto"), c.warns ? 1u : 0u);
}

// The index keeps names apart that differ only in case: on_1 and ON_2.
INSTANTIATE_TEST_SUITE_P(Values, Mode, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.text) + "_" + std::to_string(info.index); });

TEST(Mode, NamesAndGameNotInitialised) {
  EXPECT_STREQ(zolt::hid::jc2_mouse_mode_name(Jc2MouseMode::off), "off");
  EXPECT_STREQ(zolt::hid::jc2_mouse_mode_name(Jc2MouseMode::on), "on");
  // 7 is no enumerator; a value outside the enum falls back to the name "auto".
  EXPECT_STREQ(zolt::hid::jc2_mouse_mode_name(static_cast<Jc2MouseMode>(7)), "auto");
  zolt::config_set("input", "jc2_mouse", "on");
  zolt::hid::HostMouse m;
  m.active = true;
  zolt::hid::jc2_mouse_feed(m);
  // The mode is on and the mouse is active, but no game has initialised the feature, so neither
  // function may say yes.
  EXPECT_FALSE(zolt::hid::jc2_mouse_wants_pointer());
  EXPECT_FALSE(zolt::hid::jc2_mouse_active());
}

TEST(PointerSpace, StoredInRangeClearedOutside) {
  struct {
    int w, h;
    int want_w, want_h;
  } cases[] = {{16384, 1, 16384, 1}, {16385, 720, 0, 0}, {1280, 720, 1280, 720}, {0, 720, 0, 0}, {640, -1, 0, 0}};
  // Order matters: a valid pair comes before the refused ones, so reading 0 by 0 shows that the
  // old size was cleared. 16384 is the largest width stored, and one bad side clears both.
  for (const auto& c : cases) {
    zolt::hid::jc2_mouse_set_pointer_space(c.w, c.h);
    // Starting at -1 shows that pointer_space() writes both values, also when they are 0.
    int w = -1;
    int h = -1;
    zolt::hid::detail::pointer_space(&w, &h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

std::atomic<bool> g_removed{false};
std::atomic<int> g_late_calls{0};
std::atomic<int> g_calls{0};

// Runs on the dispatching thread, hence the atomics. A call that sees g_removed counts as late.
void sink(uint32_t, int32_t, const zolt::hid::VibrationValue&, void*) {
  if (g_removed.load()) g_late_calls.fetch_add(1);
  g_calls.fetch_add(1);
}

TEST(VibrationSink, ARemovedSinkIsNeverCalledAgain) {
  zolt::hid::set_vibration_sink(sink, nullptr);
  std::thread dispatcher([] {
    const zolt::hid::VibrationValue v{0.5f, 160, 0.5f, 320};
    for (int i = 0; i < 10000; ++i) zolt::services::vibration_dispatch(0, 1, v);
  });
  while (g_calls.load() < 100) std::this_thread::yield();
  // The flag goes up only after this returns, so calls made before the removal are not counted as
  // late. Any sink call that sees the flag started or was still running after set_vibration_sink()
  // had returned.
  zolt::hid::set_vibration_sink(nullptr, nullptr);
  g_removed.store(true);
  dispatcher.join();
  EXPECT_EQ(g_late_calls.load(), 0);
}

std::atomic<int> g_rumbles{0};
// 99 is neither the pad nor the device expected later, so a sink that was not called cannot pass.
std::atomic<uint32_t> g_rumble_pad{99};
std::atomic<int32_t> g_rumble_device{99};

void rumble(uint32_t pad, int32_t device, const zolt::hid::VibrationValue&, void*) {
  g_rumble_pad.store(pad);
  g_rumble_device.store(device);
  g_rumbles.fetch_add(1);
}

constexpr uint64_t kMapAt = zolt::mem::kAliasBase + 0x2000000;

TEST(EndToEnd, TheGameReadsAPressAndItsRumbleReachesTheSink) {
  Hid hid;  // through the service manager, as the game opens it
  auto source = std::make_shared<zolt::hid::ManualInputSource>();
  zolt::hid::set_input_source(source);
  zolt::hid::set_vibration_sink(rumble, nullptr);

  const IpcReply created = hid.send(IpcRequest::cmif(0));
  ASSERT_EQ(created.result, 0u);
  // Two steps lead to the memory: command 0 moves a resource object to the caller, and command 0
  // on that object gives a copied handle.
  const uint32_t resource = created.move_handle();
  const uint32_t shm_handle = copy_handle(hid.send_to(resource, IpcRequest::cmif(0)));
  ASSERT_NE(shm_handle, 0u);
  Ctx& ctx = hid.client.ctx();
  // The call takes handle, address, size and permission in x0 to x3 and puts its result in x0,
  // over the handle.
  ctx.x[0] = shm_handle;
  ctx.x[1] = kMapAt;
  ctx.x[2] = 0x40000;
  ctx.x[3] = 1;
  guest_svc(&ctx, 0x13);
  ASSERT_EQ(ctx.x[0], 0u) << "MapSharedMemory";
  ASSERT_EQ(hid.result(IpcRequest::cmif(100).u32(0x1F)), 0u);
  ASSERT_EQ(hid.result(IpcRequest::cmif(103)), 0u);

  // Reads go through the guest's own mapping and not through Hid::shm(), so the mapping is tested
  // too.
  const auto* shm = reinterpret_cast<const uint8_t*>(kMapAt);
  const Ring full_key = generic(shm, 0, kFullKey);
  // A consistent copy of the newest entry, as the game's reader takes it:
  // its sampling number and buttons.
  auto newest = [&] {
    for (;;) {
      const uint64_t i = __atomic_load_n(reinterpret_cast<const uint64_t*>(full_key.base + 0x10), __ATOMIC_ACQUIRE);
      const uint8_t* e = full_key.entry(i % 17);
      // The sequence word is read before and after the data. An odd or changed value means the
      // writer was at work, and the loop starts again. The acquire load keeps the data reads
      // behind it.
      const uint64_t s1 = __atomic_load_n(reinterpret_cast<const uint64_t*>(e), __ATOMIC_ACQUIRE);
      const uint64_t n = __atomic_load_n(reinterpret_cast<const uint64_t*>(e + 0x08), __ATOMIC_RELAXED);
      const uint64_t b = __atomic_load_n(reinterpret_cast<const uint64_t*>(e + 0x10), __ATOMIC_RELAXED);
      // Holds the data reads before the second look at the sequence word; without it they could
      // slip behind the check and return a torn entry.
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      if ((s1 & 1) == 0 && s1 == __atomic_load_n(reinterpret_cast<const uint64_t*>(e), __ATOMIC_RELAXED)) {
        return std::pair<uint64_t, uint64_t>(n, b);
      }
    }
  };
  // Let the sampler connect the pad first.
  const auto start = std::chrono::steady_clock::now();
  // Nothing here calls hid_sample_once(); the service's sampler does the work, so the test polls
  // with a limit of two seconds.
  while (style(shm, 0) != 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(style(shm, 0), 1u);
  const uint64_t before = newest().first;
  source->press(zolt::hid::kButtonA);
  const auto pressed = std::chrono::steady_clock::now();
  // The sample after this one may have read the pad before the press; the
  // one after that began after it. Counting from here keeps a loaded
  // machine's scheduling of this thread out of the verdict.
  const uint64_t after = newest().first;
  std::pair<uint64_t, uint64_t> seen = newest();
  while ((seen.second & zolt::hid::kButtonA) == 0 && std::chrono::steady_clock::now() - pressed < std::chrono::seconds(2)) {
    seen = newest();
  }
  const auto waited = std::chrono::steady_clock::now() - pressed;
  ASSERT_NE(seen.second & zolt::hid::kButtonA, 0u);
  EXPECT_GT(seen.first, before) << "a sample from before the press showed it";
  // With after = 40, sample 41 may have read the pad before the press, but 42 began later and must
  // show it.
  EXPECT_LE(seen.first, after + 2) << "samples after the press missed it";
  if (waited > std::chrono::milliseconds(15)) {
    std::printf("note: the press showed after %lld us\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
  }
  EXPECT_EQ(zolt::hid::sampled_buttons() & zolt::hid::kButtonA, zolt::hid::kButtonA);

  // Gives 0x10003. The second byte is the pad, 0, and the third is the device, 1, as the sink
  // reports them below.
  const uint32_t handle = 3 | 0 << 8 | 1 << 16;
  // Floats travel as their bit patterns: 0x3F000000 is 0.5 and 0x43200000 is 160.
  ASSERT_EQ(hid.result(IpcRequest::cmif(201).u32(handle).u32(0x3F000000).u32(0x43200000).u32(0).u32(0)), 0u);
  // No wait comes before this, so the sink must have run by the time the command's reply arrives.
  EXPECT_EQ(g_rumbles.load(), 1);
  EXPECT_EQ(g_rumble_pad.load(), 0u);
  EXPECT_EQ(g_rumble_device.load(), 1);
  zolt::hid::set_vibration_sink(nullptr, nullptr);
}

}  // namespace
