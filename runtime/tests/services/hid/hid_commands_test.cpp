// The commands of port "hid" as the game sends them: replies of the fixed
// table, the id list and vibration buffers, the shared-memory handles, the
// Joy-Con 2 mouse blocks handed over as transfer memory, and the sampler's
// life with the applet resource. Every case runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "core/abi.h"
#include "guest/kit.h"
#include "hid_reader.h"
#include "hid_test_util.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"

namespace {

using namespace hid_test;
using zolt::hid::InputSnapshot;

// An empty reply means that just the result is checked. Bytes beyond the listed ones are not
// compared, so a longer reply still passes.
struct CommandCase {
  const char* name;
  IpcRequest request;
  uint32_t result;
  std::vector<uint8_t> reply;  // the leading bytes of the reply data
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Words go out lowest byte first, as in the reply: 1920 (0x780) becomes 80 07 00 00.
std::vector<uint8_t> words32(std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> out;
  for (uint32_t w : v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
  return out;
}

// The fields are a byte apart, so vib_handle(3, 0x20, 0) is 0x2003. Nothing is masked: a type or
// npad above 0xFF would spill into the next field.
uint32_t vib_handle(uint32_t type, uint32_t npad, uint32_t device) { return type | npad << 8 | device << 16; }

// The names become parts of test names, so they must be unique and free of spaces and punctuation.
// The rows without data show that missing request fields read as zero: command 108 then answers as
// for id 0.
const CommandCase kCommands[] = {
    {"LedWithoutDataIsPlayerOne", IpcRequest::cmif(108), 0, words32({1, 0})},
    {"LedOfHandheldIsZero", IpcRequest::cmif(108).u32(0x20), 0, words32({0, 0})},
    {"LedOfPlayerEight", IpcRequest::cmif(108).u32(7), 0, words32({6, 0})},
    {"LedOfInvalidId", IpcRequest::cmif(108).u32(9), 0xF6CA, {}},
    {"StyleEventOfInvalidId", IpcRequest::cmif(106).u32(8), 0xF6CA, {}},
    {"DeviceInfoOfIndexTwo", IpcRequest::cmif(200).u32(vib_handle(3, 0, 2)), 0xF8CA, {}},
    {"DeviceInfoOfInvalidNpad", IpcRequest::cmif(200).u32(vib_handle(3, 9, 0)), 0xF6CA, {}},
    {"DeviceInfoOfTypeEight", IpcRequest::cmif(200).u32(vib_handle(8, 0, 1)), 0, words32({2, 0})},
    {"DeviceInfoOfJoyConRight", IpcRequest::cmif(200).u32(vib_handle(0x21, 0x20, 1)), 0, words32({1, 2})},
    {"DeviceInfoWithoutData", IpcRequest::cmif(200), 0, words32({0, 0})},
    {"NeverSentVibrationIsZero", IpcRequest::cmif(202).u32(vib_handle(3, 0, 0)), 0, words32({0, 0, 0, 0})},
    {"AtRestOfInvalidIdWithoutPolling", IpcRequest::cmif(82).u32(0x3000), 0, {1}},
    {"AtRestOfPadZero", IpcRequest::cmif(82), 0, {1}},
    {"MountedOfInvalidId", IpcRequest::cmif(211).u32(0x3000), 0, {0}},
    {"DefaultStyleSet", IpcRequest::cmif(101), 0, words32({0x1F})},
    {"IgnoredCommandRepliesItsZeros", IpcRequest::cmif(55), 0, std::vector<uint8_t>(8, 0)},
    {"UsbFullKeyIsOff", IpcRequest::cmif(400), 0, {0}},
    {"DefaultPointerRange", IpcRequest::cmif(3133), 0, words32({1920, 1080})},
    {"WithDestinationRepliesNotReassigned", IpcRequest::cmif(133).u32(0), 0, std::vector<uint8_t>(8, 0)},
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, ReplyAsTheConsoleDoes) {
  const CommandCase& c = GetParam();
  Hid hid;
  const IpcReply r = hid.send(c.request);
  ASSERT_EQ(r.result, c.result);
  // This must stop the test, as the range built below would otherwise run past the end of a short
  // reply.
  ASSERT_GE(r.data.size(), c.reply.size());
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + c.reply.size()), c.reply);
}

INSTANTIATE_TEST_SUITE_P(Table, Commands, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandsState, SettingsReadBackAndShortDataStoresZero) {
  Hid hid;
  ASSERT_EQ(hid.result(IpcRequest::cmif(120).u64(0).u64(2)), 0u);
  EXPECT_EQ(hid.send(IpcRequest::cmif(121)).u64(0), 2u);
  // The 2 stored above makes the effect visible: a short request that was ignored would leave 2,
  // while one that reads the missing field as zero gives 0.
  ASSERT_EQ(hid.result(IpcRequest::cmif(120).u32(5)), 0u) << "hold type at +8 is missing";
  EXPECT_EQ(hid.send(IpcRequest::cmif(121)).u64(0), 0u);
  ASSERT_EQ(hid.result(IpcRequest::cmif(1000).u64(3)), 0u);
  EXPECT_EQ(hid.send(IpcRequest::cmif(1001)).u64(0), 3u);
  ASSERT_EQ(hid.result(IpcRequest::cmif(69).u8(1)), 0u);
  EXPECT_EQ(hid.send(IpcRequest::cmif(68)).data[0], 1u);
  ASSERT_EQ(hid.result(IpcRequest::cmif(3132).u32(0).u32(720)), 0u);
  EXPECT_EQ(hid.send(IpcRequest::cmif(3133)).u32(0), 1920u) << "0 keeps the width";
  EXPECT_EQ(hid.send(IpcRequest::cmif(3133)).u32(4), 720u);
  EXPECT_EQ(copy_handle(hid.send(IpcRequest::cmif(62))), 0u) << "zero-handle family";
  // The count tells a handle of value zero from a reply that carries no handle at all.
  EXPECT_EQ(hid.send(IpcRequest::cmif(62)).message.copy_handles.size(), 1u);
}

TEST(CommandsState, SupportedIdsComeFromAOrElseXAndBuildTheMask) {
  Hid hid;
  auto source = hid.install_source();
  InputSnapshot s;
  // Snapshot entry 9 is the handheld pad: the game knows it as id 0x20 and finds it in slot 8 of
  // the shared memory. Its kind 2 and the others' kind 1 show up as the style values below.
  for (int p : {0, 1, 2, 9}) {
    s.pads[p].connected = true;
    s.pads[p].kind = p == 9 ? 2 : 1;
  }
  source->set(s);
  ASSERT_EQ(hid.result(IpcRequest::cmif(103)), 0u);
  const uint64_t buf = hid.client.scratch() + 0x800;
  // Ids 0, 1 and 0x20 set bits 0, 1 and 8, which makes 0x103; the unknown 0x77 adds no bit. Pad 2
  // is connected but not listed, so it must stay hidden.
  const uint32_t ids[4] = {0, 1, 0x20, 0x77};
  std::memcpy(reinterpret_cast<void*>(buf), ids, sizeof(ids));
  // An A buffer without an address gives way to the X buffer.
  ASSERT_EQ(hid.result(IpcRequest::cmif(102).a(0, 0).x(buf, sizeof(ids))), 0u);
  const uint8_t* shm = hid.sample();
  EXPECT_EQ(style(shm, 0), 1u);
  EXPECT_EQ(style(shm, 1), 1u);
  EXPECT_EQ(style(shm, 2), 0u) << "mask 0x103";
  EXPECT_EQ(style(shm, 8), 2u);
  EXPECT_EQ(hid.send(IpcRequest::cmif(211).u32(vib_handle(3, 0x20, 0))).data[0], 1u) << "mounted";
  EXPECT_EQ(hid.send(IpcRequest::cmif(211).u32(vib_handle(3, 2, 0))).data[0], 0u);
}

struct Recorded {
  uint32_t pad;
  int32_t device;
  zolt::hid::VibrationValue value;
};
// The sink is a plain function, so what it receives is kept at file level. The test reads it after
// the request has been answered.
std::vector<Recorded> g_recorded;

void record(uint32_t pad, int32_t device, const zolt::hid::VibrationValue& v, void*) {
  g_recorded.push_back({pad, device, v});
}

TEST(Vibration, TwentyValuesStoreAndDispatchSixteen) {
  Hid hid;
  zolt::hid::set_vibration_sink(record, nullptr);
  const uint64_t handles = hid.client.scratch() + 0x400;
  const uint64_t values = hid.client.scratch() + 0x500;
  std::vector<uint32_t> hs;
  std::vector<float> vs;
  for (uint32_t i = 0; i < 20; ++i) {
    // Pad and device repeat every eight values, so i / 8 goes into the top byte to keep the
    // handles distinct. Without it, value 16 would share its handle with value 0, and the check
    // that the 17th is not stored would prove nothing.
    hs.push_back(vib_handle(3, i % 8, i % 2) | (i / 8) << 24);
    vs.insert(vs.end(), {0.1f * static_cast<float>(i), 160, 0.2f, 320});
  }
  std::memcpy(reinterpret_cast<void*>(handles), hs.data(), hs.size() * 4);
  std::memcpy(reinterpret_cast<void*>(values), vs.data(), vs.size() * 4);
  ASSERT_EQ(hid.result(IpcRequest::cmif(214).a(handles, 80).a(values, 320)), 0u);
  ASSERT_EQ(g_recorded.size(), 16u);
  EXPECT_EQ(g_recorded[5].pad, 5u);
  EXPECT_EQ(g_recorded[5].device, 1);
  EXPECT_FLOAT_EQ(g_recorded[15].value.amplitude_low, 1.5f);
  // The word at +4 is the 160 sent with every value. The check passes for any non-zero word there
  // and does not compare the number.
  EXPECT_FLOAT_EQ(hid.send(IpcRequest::cmif(202).u32(hs[15])).u32(4) == 0 ? 0.f : 1.f, 1.f) << "stored";
  EXPECT_EQ(hid.send(IpcRequest::cmif(202).u32(hs[16])).u32(0), 0u) << "the 17th is not stored";

  g_recorded.clear();
  // Stored under an id with no pad, never dispatched.
  ASSERT_EQ(hid.result(IpcRequest::cmif(201).u32(vib_handle(3, 9, 0)).u32(0x3F800000).u32(0).u32(0).u32(0)), 0u);
  EXPECT_TRUE(g_recorded.empty());
  EXPECT_EQ(hid.send(IpcRequest::cmif(202).u32(vib_handle(3, 9, 0))).u32(0), 0x3F800000u);
  zolt::hid::set_vibration_sink(nullptr, nullptr);
}

TEST(SharedMemory, TwoHandlesToOneBlock) {
  Hid hid;
  const IpcReply created = hid.send(IpcRequest::cmif(0));
  ASSERT_EQ(created.result, 0u);
  const uint32_t resource = created.move_handle();
  const uint32_t h1 = copy_handle(hid.send_to(resource, IpcRequest::cmif(0)));
  const uint32_t h2 = copy_handle(hid.send_to(resource, IpcRequest::cmif(0)));
  ASSERT_NE(h1, 0u);
  // Two different handles must lead to the same kernel object, so the pointers behind them are
  // compared as well.
  EXPECT_NE(h1, h2);
  const auto m1 = zolt::kernel::handle_get_as<zolt::kernel::KSharedMemory>(h1, zolt::kernel::kKindSharedMemory);
  const auto m2 = zolt::kernel::handle_get_as<zolt::kernel::KSharedMemory>(h2, zolt::kernel::kKindSharedMemory);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1->size, 0x40000u);
}

TEST(Lifecycle, SamplingFollowsTheAppletResources) {
  Hid hid;
  ASSERT_EQ(hid.result(IpcRequest::cmif(1)), 0u);
  const IpcReply created = hid.send(IpcRequest::cmif(0));
  ASSERT_EQ(created.result, 0u);
  const uint32_t resource = created.move_handle();
  ASSERT_NE(copy_handle(hid.send_to(resource, IpcRequest::cmif(0))), 0u);
  const Ring ring = debug_pad(hid.shm());
  // Polling with a deadline lets a fast machine go on at once and gives a slow one up to two
  // seconds to write three entries.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (ring.valid() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(ring.valid(), 3u) << "the sampler runs";
  ASSERT_EQ(hid.client.close(resource), 0u);
  // A sample already under way when the resource closes may still land, so the sequence is read
  // after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The sequence word is compared and not the index, because the index wraps after 17 entries and
  // could return to the same value.
  const uint64_t settled = ring.sequence(ring.newest());
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(ring.sequence(ring.newest()), settled) << "no writes without an applet resource";
}

// Transfer memory of `size` bytes lent from fresh kernel memory.
uint32_t lend(Ctx& ctx, uint64_t address, uint64_t size) {
  // x1 carries the address in and the new handle out, so the handle has to be read after the call.
  ctx.x[1] = address;
  ctx.x[2] = size;
  ctx.x[3] = 0;
  zolt::svc_create_transfer_memory(&ctx);
  EXPECT_EQ(ctx.x[0], 0u);
  return static_cast<uint32_t>(ctx.x[1]);
}

constexpr uint64_t kNmouseBytes = 0x9000;

// Formatted means that the block's rings are set up, listed that the mouse sources are entered
// too. Mode "off" with a good block gives the first without the second.
struct MouseCase {
  const char* name;
  const char* mode;
  int handle;  // 0 none, 1 good, 2 event, 3 too small, 4 unmapped
  bool formatted;
  bool listed;
};

void PrintTo(const MouseCase& c, std::ostream* os) { *os << c.name; }

const MouseCase kMouse[] = {
    {"NoHandle", "on", 0, false, false},
    {"EventHandle", "on", 2, false, false},
    {"TooSmall", "on", 3, false, false},
    {"Unmapped", "on", 4, false, false},
    {"ModeOff", "off", 1, true, false},
    {"ModeOn", "on", 1, true, true},
    {"ModeOnUpperCase", "ON", 1, true, true},
    {"ModeAuto", "auto", 1, true, true},
    {"ModeYesIsAuto", "yes", 1, true, true},
};

class NmouseInit : public ::testing::TestWithParam<MouseCase> {};

TEST_P(NmouseInit, ListsTheMouseOnlyInAUsableBlock) {
  const MouseCase& c = GetParam();
  zolt::config_set("input", "jc2_mouse", c.mode);
  Hid hid;
  Ctx& ctx = hid.client.ctx();
  const uint64_t mem = zolt::mem::alloc_kernel(kNmouseBytes, 0x1000);
  ASSERT_NE(mem, 0u);
  // The 0xAB fill tells the outcomes apart: memory left alone keeps 0xAB, while a formatted block
  // reads zero wherever nothing was entered.
  std::memset(reinterpret_cast<void*>(mem), 0xAB, kNmouseBytes);
  // Every case claims the full 0x9000 bytes. TooSmall lends a block of 0x1000, so the size of the
  // memory itself has to be checked, not just the request's number.
  IpcRequest rq = IpcRequest::cmif(3139).u8(1).u8(0).u8(0).u8(0).u32(1280).u32(720).u32(0).u64(0).u64(kNmouseBytes);
  switch (c.handle) {
    case 1:
      rq.copy_handle(lend(ctx, mem, kNmouseBytes));
      break;
    case 2:
      // This is a valid handle of the wrong kind, so checking that the handle exists is not
      // enough.
      rq.copy_handle(copy_handle(hid.send(IpcRequest::cmif(106).u32(0))));
      break;
    case 3:
      rq.copy_handle(lend(ctx, mem, 0x1000));
      break;
    case 4:
      // Lending an unmapped address succeeds, as lend() expects. The block therefore has to be
      // refused when command 3139 comes to use it.
      rq.copy_handle(lend(ctx, zolt::mem::kAliasBase + 0x10000000, kNmouseBytes));
      break;
    default:
      break;
  }
  // The command answers 0 even for an unusable block, so the checks on the memory are what tells
  // the cases apart.
  ASSERT_EQ(hid.result(rq), 0u);
  const auto* b = reinterpret_cast<const uint8_t*>(mem);
  // Offset 0x08 of a ring header is its entry count: 17 once formatted, the untouched fill
  // otherwise.
  EXPECT_EQ(at<uint64_t>(b, 0x220 + 0x08), c.formatted ? 17u : 0xABABABABABABABABull);
  if (c.formatted) {
    EXPECT_EQ(b[0x8E68 - 1], 0u) << "zeroed";
  }
  EXPECT_EQ(b[0x08], c.listed ? 1u : (c.formatted ? 0u : 0xABu)) << "source 0 present";
  if (c.listed) {
    // The source list has entries of 0x10 bytes, with the id at +0x00 and the present flag at
    // +0x08.
    EXPECT_EQ(at<uint64_t>(b, 0x00), 0x4E4D0001u);
    EXPECT_EQ(at<uint64_t>(b, 0x10), 0x4E4D0002u);
    EXPECT_EQ(b[0x18], 1u);
    EXPECT_EQ(at<uint32_t>(b, 0x8C40), 1u) << "merged mouse";
    EXPECT_EQ(b[0x8C40 + 0x10], 1u) << "pointer enabled";
    EXPECT_EQ(at<uint32_t>(b, 0x8C5C), 4u) << "Joy-Con 2 (R)";
    EXPECT_EQ(b[0x8C5C + 0x0C], 1u);
  }
  // "on" wants the pointer as soon as the mouse is listed, while "auto" and "yes" wait for the
  // request below. That request changes nothing when the mode is off or the block was refused.
  EXPECT_EQ(zolt::hid::jc2_mouse_wants_pointer(), c.listed && std::string(c.mode) != "auto" &&
                                                      std::string(c.mode) != "yes");
  zolt::hid::jc2_mouse_request(true);
  EXPECT_EQ(zolt::hid::jc2_mouse_wants_pointer(), c.listed);
}

INSTANTIATE_TEST_SUITE_P(Cases, NmouseInit, ::testing::ValuesIn(kMouse),
                         [](const auto& info) { return std::string(info.param.name); });

// Nanoseconds, advanced by hand, so the 250 ms window can be tested without sleeping.
int64_t g_now = 1'000'000'000;
int64_t fake_now() { return g_now; }

// The game's Nmouse and Jcms blocks set up, the mouse mode on.
struct Mouse : Hid {
  // The mode is set before command 3139 is sent, since it decides whether the mouse gets listed.
  // Both blocks are lent in full and stay mapped, so the tests can read them directly at nmouse
  // and jcms.
  Mouse() {
    zolt::config_set("input", "jc2_mouse", "on");
    zolt::hid::jc2_mouse_set_clock(fake_now);
    nmouse = zolt::mem::alloc_kernel(kNmouseBytes, 0x1000);
    jcms = zolt::mem::alloc_kernel(0x3000, 0x1000);
    Ctx& c = client.ctx();
    EXPECT_EQ(result(IpcRequest::cmif(3139).u32(0).u32(1920).u32(1080).u32(0).u64(0).u64(kNmouseBytes).copy_handle(
                  lend(c, nmouse, kNmouseBytes))),
              0u);
    EXPECT_EQ(result(IpcRequest::cmif(3110).u64(0).u64(0x3000).copy_handle(lend(c, jcms, 0x3000))), 0u);
  }
  // This body runs before the Hid base is torn down, so the fake clock is already gone by then.
  ~Mouse() { zolt::hid::jc2_mouse_set_clock(nullptr); }
  // Takes one sample and reads the newest entry of ring 1, the second source's ring. A call
  // consumes the wheel gathered so far, so two calls in a row are not interchangeable.
  NmouseState sample_mouse() {
    zolt::services::hid_sample_once();
    const Ring r = nmouse_ring(reinterpret_cast<const uint8_t*>(nmouse), 1);
    return nmouse_state(r.latest());
  }
  // Positions are fractions of the pointer space, 0 to 1. Feeding writes no ring entry; that
  // happens at the next sample.
  void feed(float x, float y, float wheel_y = 0, bool captured = false) {
    zolt::hid::HostMouse m;
    m.x = x;
    m.y = y;
    m.wheel_y = wheel_y;
    m.buttons = 1;
    m.active = true;
    m.captured = captured;
    zolt::hid::jc2_mouse_feed(m);
  }
  uint64_t nmouse = 0;
  uint64_t jcms = 0;
};

TEST(Jc2Mouse, PointerSpaceScalesThePositionButNotTheRange) {
  Mouse m;
  zolt::hid::jc2_mouse_set_pointer_space(1280, 720);
  m.feed(1.0f, 1.0f);
  const NmouseState s = m.sample_mouse();
  // 1.0 times 1280 would be 1280, one past the last column, so the result stops at 1279. The range
  // still reports the 1920 by 1080 given at initialisation.
  EXPECT_EQ(s.x, 1279);
  EXPECT_EQ(s.y, 719);
  EXPECT_EQ(s.range_w, 1920);
  EXPECT_EQ(s.range_h, 1080);
  EXPECT_EQ(s.attribute, 2u);
  EXPECT_EQ(s.buttons, 1u);
  const Ring jr = jcms_ring(reinterpret_cast<const uint8_t*>(m.jcms), 1);
  EXPECT_EQ(jr.entry_count(), 17u);
  // The first sample goes to entry 1, not 0, and a finished entry's sequence word is twice its
  // sample number, hence 2.
  EXPECT_EQ(jr.sequence(1), 2u) << "Jcms rings advance too";

  // A width of 16385 is refused, and the refusal also clears the 1280 by 720 set before. Positions
  // then scale by the pointer range: 0.5 of 1920 is 960.
  zolt::hid::jc2_mouse_set_pointer_space(16385, 720);
  m.feed(0.5f, 2.0f);
  const NmouseState unscaled = m.sample_mouse();
  EXPECT_EQ(unscaled.x, 960) << "cleared space: the pointer range";
  EXPECT_EQ(unscaled.y, 1079) << "clamped to 1";
}

TEST(Jc2Mouse, WheelNotchesBecomeUnitsOnce) {
  Mouse m;
  m.feed(0, 0, 0.5f);
  // One notch is 120 units, so half a notch gives 60.
  EXPECT_EQ(m.sample_mouse().wheel_y, 60);
  m.feed(0, 0, -0.5f);
  EXPECT_EQ(m.sample_mouse().wheel_y, -60);
  // Two feeds before one sample add up to 240. The sample takes the sum, so the next one reads 0.
  m.feed(0, 0, 1.0f);
  m.feed(0, 0, 1.0f);
  EXPECT_EQ(m.sample_mouse().wheel_y, 240);
  EXPECT_EQ(m.sample_mouse().wheel_y, 0);
}

TEST(Jc2Mouse, ActiveForTwoHundredFiftyMillisecondsAfterAFeed) {
  Mouse m;
  m.feed(0.25f, 0.5f, 1.0f);
  // 249 ms after the feed the mouse is still active; two more make 251 ms, past the window.
  g_now += 249'000'000;
  EXPECT_TRUE(zolt::hid::jc2_mouse_active());
  g_now += 2'000'000;
  EXPECT_FALSE(zolt::hid::jc2_mouse_active());
  const NmouseState s = m.sample_mouse();
  EXPECT_EQ(s.attribute, 0u);
  EXPECT_EQ(s.buttons, 0u);
  EXPECT_EQ(s.x, 0) << "never active yet: raised to 0";
  // This feed has no wheel movement of its own, so the 120 can only come from the notch fed before
  // the mouse went inactive.
  m.feed(0.25f, 0.5f);
  EXPECT_EQ(m.sample_mouse().wheel_y, 120) << "wheel fed while inactive arrives with the first active sample";
}

TEST(Jc2Mouse, ACapturedMouseIsNeverActive) {
  Mouse m;
  for (int i = 0; i < 3; ++i) {
    // feed() sets the active flag as well, so this shows that captured wins over it, on repeated
    // feeds too.
    m.feed(0.5f, 0.5f, 0, true);
    EXPECT_FALSE(zolt::hid::jc2_mouse_active());
    EXPECT_EQ(m.sample_mouse().attribute, 0u);
  }
}

TEST(Jc2Mouse, FinalizeEndsTheMouse) {
  Mouse m;
  m.feed(0.5f, 0.5f);
  EXPECT_TRUE(zolt::hid::jc2_mouse_active());
  ASSERT_EQ(m.result(IpcRequest::cmif(3131)), 0u);
  EXPECT_FALSE(zolt::hid::jc2_mouse_active());
  EXPECT_FALSE(zolt::hid::jc2_mouse_wants_pointer());
  const Ring r = nmouse_ring(reinterpret_cast<const uint8_t*>(m.nmouse), 0);
  const uint64_t before = r.newest();
  zolt::services::hid_sample_once();
  // One more sample would move the index on by one, so an unchanged index shows that the ring was
  // left alone.
  EXPECT_EQ(r.newest(), before) << "no longer written";
}

TEST(Jc2Mouse, ABlockReleasedAfterInitializeIsDropped) {
  // Capturing starts before the blocks are set up, so a warning logged during the set-up would
  // count as well.
  zolt::test::LogCapture log;
  Mouse m;
  m.feed(0.5f, 0.5f);
  m.sample_mouse();
  // The memory is gone while the runtime still knows the address, so a sample that wrote without
  // checking would fault. Two samples follow to show that the warning is not repeated.
  ASSERT_TRUE(zolt::mem::decommit(m.nmouse, kNmouseBytes));
  ASSERT_TRUE(zolt::mem::decommit(m.jcms, 0x3000));
  zolt::services::hid_sample_once();
  zolt::services::hid_sample_once();
  EXPECT_EQ(log.count("Nmouse block"), 1u) << "one warning";
  // Mapping the address again must not bring the dropped block back. The earlier sample had moved
  // the ring's index off 0, so the 0 read below belongs to new memory that nobody has written.
  ASSERT_TRUE(zolt::mem::commit(m.nmouse, kNmouseBytes, zolt::mem::Prot::read_write));
  zolt::services::hid_sample_once();
  EXPECT_EQ(at<uint64_t>(reinterpret_cast<const uint8_t*>(m.nmouse), 0x220 + 0x10), 0u) << "not written again";
}

TEST(Jc2Mouse, PointerEnableAndCursorFollowTheListedSources) {
  Mouse m;
  const auto* b = reinterpret_cast<const uint8_t*>(m.nmouse);
  // The last field picks the source by id. 0x4E4D0002 matches the record at 0x8C5C, whose pointer
  // flag goes off, while the merged mouse at 0x8C40 keeps its own.
  ASSERT_EQ(m.result(IpcRequest::cmif(3141).u8(0).u8(0).u8(0).u8(0).u32(0).u64(0).u64(0x4E4D0002)), 0u);
  EXPECT_EQ(b[0x8C5C + 0x10], 0u);
  EXPECT_EQ(b[0x8C40 + 0x10], 1u);
  ASSERT_EQ(m.result(IpcRequest::cmif(3141).u8(0).u8(0).u8(0).u8(0).u32(0).u64(0).u64(0x1234)), 0u);
  EXPECT_EQ(b[0x8C40 + 0x10], 1u) << "no match changes nothing";
  ASSERT_EQ(m.result(IpcRequest::cmif(3135).u8(1)), 0u);
  // The cursor flag lies directly after the last byte that NmouseInit checks for zero.
  EXPECT_EQ(b[0x8E68], 1u);
}

}  // namespace
