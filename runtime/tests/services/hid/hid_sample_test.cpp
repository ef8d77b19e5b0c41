// The HID shared memory as the game reads it after each sample: which slot
// is connected with which style, what every ring carries, how rings wrap.
// Every case runs in a process of its own (one HID state per process).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "core/abi.h"
#include "hid_reader.h"
#include "hid_test_util.h"
#include "services/hid/input_source.h"

namespace {

using namespace hid_test;
using zolt::hid::InputSnapshot;

// Drives the HID service through its own commands and then reads the raw bytes of the shared block
// back, so a layout or conversion mistake shows as a wrong value at a fixed offset. Table cases
// fill an InputSnapshot, hand it to a TestSource, activate the pad and touch rings, take one
// sample and run their checks. The stand-alone tests cover what one sample cannot show: the style
// event, ring wrap-around, an overwritten index and the buttons reported to the host. Activation
// has to come before the sample, because a ring that was not activated is left untouched.
struct SampleCase {
  const char* name;
  bool docked;
  bool source;
  // An empty list sends no command, so the service keeps its default ids, and those leave out
  // Other (see DefaultMaskKeepsOtherOut).
  std::vector<uint32_t> ids;  // SetSupportedNpadIdType, when not empty
  // May be null: the test body then samples the snapshot as constructed. The check below has no
  // such guard, so a row must supply one.
  std::function<void(InputSnapshot&)> input;
  std::function<void(const uint8_t*)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures;
// without it the parameter would appear as a dump of its bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

// The mask read here includes the stick direction bits, which sampled_buttons() leaves out.
uint64_t latest_buttons(const uint8_t* shm, int slot, int ring) {
  return pad_state(generic(shm, slot, ring).latest()).buttons;
}

// The floats compared through this are exact binary fractions such as 0.25 and 0.5, so EXPECT_EQ
// needs no tolerance.
float f32(const uint8_t* e, uint64_t offset) { return at<float>(e, offset); }

const SampleCase kCases[] = {
    {"HandheldAndOtherSwapSlots", false, true, {0x10, 0x20},
     [](InputSnapshot& s) {
       // Snapshot pad 9 lands in slot 8 and pad 8 in slot 9. The two pads differ in kind and
       // button, so a copy without the swap would show kButtonB in slot 8 and fail.
       s.pads[9] = {};
       s.pads[9].connected = true;
       s.pads[9].kind = 2;
       s.pads[9].buttons = zolt::hid::kButtonA;
       s.pads[8].connected = true;
       s.pads[8].kind = 1;
       s.pads[8].buttons = zolt::hid::kButtonB;
     },
     [](const uint8_t* shm) {
       EXPECT_EQ(style(shm, 8), 2u) << "slot 8 is the Handheld id";
       EXPECT_EQ(device_type(shm, 8), 0xCu);
       EXPECT_EQ(latest_buttons(shm, 8, kHandheld), zolt::hid::kButtonA);
       EXPECT_EQ(pad_state(generic(shm, 8, kHandheld).latest()).attributes, 3u);
       EXPECT_EQ(style(shm, 9), 1u) << "slot 9 is the Other id";
       EXPECT_EQ(device_type(shm, 9), 0x1u);
       EXPECT_EQ(latest_buttons(shm, 9, kFullKey), zolt::hid::kButtonB);
       EXPECT_EQ(style(shm, 0), 0u) << "not listed";
     }},
    {"JoyDualUsesBothDualMotionRings", false, true, {},
     [](InputSnapshot& s) {
       s.pads[0].connected = true;
       s.pads[0].kind = 3;
       s.pads[0].buttons = zolt::hid::kButtonX;
       s.pads[0].six_axis.acceleration[0] = 0.25f;
       // Element 4 is the middle of the orientation floats. They start at 0x3C in the entry, so it
       // is read back at 0x3C + 4 * 4, which is 0x4C.
       s.pads[0].six_axis.orientation[4] = 0.5f;
     },
     [](const uint8_t* shm) {
       EXPECT_EQ(style(shm, 0), 4u);
       EXPECT_EQ(device_type(shm, 0), 0x30u);
       EXPECT_EQ(at<uint64_t>(npad(shm, 0), 0x4190), 0x6838u) << "system properties";
       EXPECT_EQ(latest_buttons(shm, 0, kFullKey), 0u) << "full key carries zeros";
       // The button of a kind 3 pad shows in its own style's ring and in kSystemExt, while the
       // full key ring gets an entry with no buttons.
       EXPECT_EQ(latest_buttons(shm, 0, kJoyDual), zolt::hid::kButtonX);
       EXPECT_EQ(pad_state(generic(shm, 0, kJoyDual).latest()).attributes, 0x15u);
       EXPECT_EQ(latest_buttons(shm, 0, kSystemExt), zolt::hid::kButtonX);
       for (int ring : {kSixDualLeft, kSixDualRight}) {
         const uint8_t* e = six_axis(shm, 0, ring).latest();
         EXPECT_EQ(at<int64_t>(e, 0x08), 5000000) << ring;
         EXPECT_EQ(f32(e, 0x18), 0.25f) << ring;
         // The input sets only acceleration[0]. This is acceleration[2], at 0x18 + 2 * 4, so -1.0
         // is what a snapshot holds when nobody touches it.
         EXPECT_EQ(f32(e, 0x20), -1.0f) << ring;
         EXPECT_EQ(f32(e, 0x3C + 16), 0.5f) << ring;
         EXPECT_EQ(at<uint32_t>(e, 0x60), 1u) << ring;
       }
       const uint8_t* full = six_axis(shm, 0, kSixFullKey).latest();
       EXPECT_EQ(f32(full, 0x3C), 0.0f) << "other rings get a zero orientation";
       EXPECT_EQ(at<uint32_t>(full, 0x60), 0u);
       EXPECT_EQ(at<uint64_t>(full, 0x10), 1u) << "but still advance";
     }},
    {"DockedNeverConnectsHandheld", true, true, {},
     [](InputSnapshot& s) {
       s.pads[9].connected = true;
       s.pads[9].kind = 2;
       s.pads[9].buttons = zolt::hid::kButtonA;
     },
     [](const uint8_t* shm) {
       EXPECT_EQ(style(shm, 8), 0u);
       // An entry's sequence word is twice the number of the sample that wrote it, so the first
       // sample leaves 2 in entry 1 even for a pad that is not connected.
       EXPECT_EQ(generic(shm, 8, kHandheld).sequence(1), 2u) << "the rings still advance";
       EXPECT_EQ(latest_buttons(shm, 8, kHandheld), 0u);
     }},
    {"DefaultMaskKeepsOtherOut", false, true, {},
     [](InputSnapshot& s) {
       s.pads[8].connected = true;
       s.pads[8].kind = 1;
     },
     [](const uint8_t* shm) { EXPECT_EQ(style(shm, 9), 0u); }},
    {"SticksSetDirectionBitsFromHalfDeflection", false, true, {},
     [](InputSnapshot& s) {
       s.pads[0].connected = true;
       // Two axes sit exactly at 0x4000 in size and two sit one below it, so the case pins the
       // threshold as inclusive for both signs.
       s.pads[0].left_stick = {0x3FFF, 0x4000};
       s.pads[0].right_stick = {-0x4000, -0x3FFF};
     },
     [](const uint8_t* shm) {
       // Two bits for the two axes at 0x4000. The axes at 0x3FFF add none, or the mask would hold
       // more.
       EXPECT_EQ(latest_buttons(shm, 0, kFullKey), 0x20000u | 0x100000u);
       const PadState p = pad_state(generic(shm, 0, kFullKey).latest());
       // The stick values themselves pass through unchanged; the threshold matters only for the
       // button bits.
       EXPECT_EQ(p.lx, 0x3FFF);
       EXPECT_EQ(p.ry, -0x3FFF);
     }},
    {"UnknownKindsAreNotConnected", false, true, {},
     [](InputSnapshot& s) {
       s.pads[0].connected = true;
       // The connected flag alone is not enough: a pad whose kind the service does not know keeps
       // style 0.
       s.pads[0].kind = 0;
       s.pads[1].connected = true;
       s.pads[1].kind = 6;
     },
     [](const uint8_t* shm) {
       EXPECT_EQ(style(shm, 0), 0u);
       EXPECT_EQ(style(shm, 1), 0u);
       EXPECT_EQ(latest_buttons(shm, 0, kSystemExt), 0u);
     }},
    {"TwentyTouchesWriteSixteen", false, true, {},
     [](InputSnapshot& s) {
       // The count claims more touches than an entry receives. Only the first 16 are filled in,
       // and the count written to the entry must come down to 16 as well.
       s.touch_count = 20;
       for (uint32_t t = 0; t < 16; ++t) s.touches[t].finger_id = 100 + t;
       s.touches[15].x = 1279;
       s.touches[15].rotation_angle = -90;
     },
     [](const uint8_t* shm) {
       const uint8_t* e = touch(shm).latest();
       EXPECT_EQ(at<int32_t>(e, 0x10), 16);
       // Touches follow the 0x18-byte head at 0x28 bytes apiece, so number 15 starts at 0x18 +
       // 0x258 = 0x270. Its finger id is 100 + 15 = 115.
       const uint8_t* last = e + 0x18 + 15 * 0x28;
       EXPECT_EQ(at<uint32_t>(last, 0x0C), 115u);
       EXPECT_EQ(at<uint32_t>(last, 0x10), 1279u);
       EXPECT_EQ(at<uint32_t>(last, 0x18), 15u) << "diameter default";
       EXPECT_EQ(at<int32_t>(last, 0x20), -90);
     }},
    {"NoSourceShowsDefaultPads", false, false, {}, nullptr,
     [](const uint8_t* shm) {
       EXPECT_EQ(style(shm, 0), 1u);
       EXPECT_EQ(style(shm, 8), 2u) << "handheld profile";
       EXPECT_EQ(at<uint32_t>(npad(shm, 0), 0x0C), 0xFF323232u) << "body colour";
       EXPECT_EQ(latest_buttons(shm, 0, kFullKey), 0u);
       EXPECT_EQ(zolt::hid::sampled_buttons(), 0u);
     }},
    {"NoSourceDockedHasNoHandheld", true, false, {}, nullptr,
     [](const uint8_t* shm) {
       EXPECT_EQ(style(shm, 0), 1u);
       EXPECT_EQ(style(shm, 8), 0u);
     }},
};

class Sampling : public ::testing::TestWithParam<SampleCase> {};

TEST_P(Sampling, WritesTheSlotsTheGameReads) {
  const SampleCase& c = GetParam();
  // The constructor stores the operation mode before it registers the service and opens the
  // session, so the mode is already set when the service starts.
  Hid hid(c.docked ? "docked" : "handheld");
  if (c.source) {
    // This pointer goes away at the end of the block; the samples below rely on the reference that
    // install_source() gave to the service.
    auto source = hid.install_source();
    InputSnapshot s;
    if (c.input) c.input(s);
    source->set(s);
  }
  // 103 activates the pad rings and 11 the touch ring. Without them the sample below would leave
  // those rings as they were formatted.
  ASSERT_EQ(hid.result(IpcRequest::cmif(103)), 0u);
  ASSERT_EQ(hid.result(IpcRequest::cmif(11)), 0u);
  if (!c.ids.empty()) {
    // The list is written straight through the guest address, and the length sent is in bytes,
    // four for an id.
    const uint64_t buf = hid.client.scratch() + 0x800;
    std::memcpy(reinterpret_cast<void*>(buf), c.ids.data(), c.ids.size() * 4);
    // The list travels through x() here, while SamplingOrder sends the same command through a(),
    // so both ways of passing the buffer are exercised.
    ASSERT_EQ(hid.result(IpcRequest::cmif(102).x(buf, static_cast<uint32_t>(c.ids.size() * 4))), 0u);
  }
  const uint8_t* shm = hid.sample();
  ASSERT_NE(shm, nullptr);
  c.check(shm);
}

// The row's name becomes part of the test name, so names must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, Sampling, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SamplingOrder, OtherConnectsOnceListedAndTheStyleEventFires) {
  Hid hid;
  auto source = hid.install_source();
  InputSnapshot s;
  s.pads[8].connected = true;
  s.pads[8].kind = 1;
  source->set(s);
  ASSERT_EQ(hid.result(IpcRequest::cmif(103)), 0u);
  const IpcReply ev = hid.send(IpcRequest::cmif(106).u32(0x10));
  ASSERT_EQ(ev.result, 0u);
  const uint32_t event = copy_handle(ev);
  Ctx& ctx = hid.client.ctx();
  // A wait with timeout 0 only polls: result 0 means signalled, and the call returns at once
  // otherwise. Its scratch offset, 0x900, stays clear of the id list at 0x800.
  auto signalled = [&] { return zolt::test::wait_one(ctx, hid.client.scratch() + 0x900, event, 0) == 0; };
  auto clear = [&] {
    ctx.x[0] = event;
    guest_svc(&ctx, 0x12);
  };
  EXPECT_TRUE(signalled()) << "signalled before the reply";
  // The event starts out signalled, so it has to be cleared before the next check can tell a new
  // signal from the first one.
  clear();
  EXPECT_EQ(style(hid.sample(), 9), 0u);
  EXPECT_FALSE(signalled()) << "no change, no event";

  const uint64_t buf = hid.client.scratch() + 0x800;
  // Id 0x10 is what lets pad 8 in; the snapshot itself does not change between the two samples.
  const uint32_t ids[3] = {0, 1, 0x10};
  std::memcpy(reinterpret_cast<void*>(buf), ids, sizeof(ids));
  ASSERT_EQ(hid.result(IpcRequest::cmif(102).a(buf, sizeof(ids))), 0u);
  EXPECT_EQ(style(hid.sample(), 9), 1u);
  EXPECT_TRUE(signalled());
}

TEST(Rings, FirstAppendLandsInEntryOneAndSeventeenWrapToZero) {
  Hid hid;
  ASSERT_EQ(hid.result(IpcRequest::cmif(1)), 0u);
  zolt::services::hid_sample_once();
  const uint8_t* shm = hid.shm();
  ASSERT_NE(shm, nullptr);
  const Ring npad_ring = generic(shm, 0, kFullKey);
  EXPECT_EQ(npad_ring.entry_count(), 17u) << "formatted";
  EXPECT_EQ(npad_ring.newest(), 0u) << "npad not activated: untouched";
  EXPECT_EQ(npad_ring.valid(), 0u);
  EXPECT_EQ(at<uint32_t>(shm, 0x3E200 + 4), 1u);
  EXPECT_EQ(at<uint32_t>(shm, 0x3E200 + 12), 1u);

  const Ring r = debug_pad(shm);
  // A formatted ring has index 0 and the writer advances before it writes, so entry 0 stays unused
  // until the 17th append.
  EXPECT_EQ(r.newest(), 1u);
  EXPECT_EQ(r.sequence(1), 2u);
  EXPECT_EQ(at<uint64_t>(r.entry(1), 0x08), 1u) << "sampling number";
  EXPECT_EQ(r.valid(), 1u);
  // Sixteen more samples make 17 in all, and 17 % 17 puts the newest in entry 0. Its sequence word
  // is 2 * 17 = 34, while the valid count stops at 16, one short of the ring's size.
  for (int i = 1; i < 17; ++i) zolt::services::hid_sample_once();
  EXPECT_EQ(r.newest(), 0u);
  EXPECT_EQ(r.valid(), 16u);
  EXPECT_EQ(r.sequence(0), 34u);
  zolt::services::hid_sample_once();
  EXPECT_EQ(r.valid(), 16u) << "saturates";
  EXPECT_EQ(r.newest(), 1u);
}

// With every ring activated, one sample lands in each: the mouse and the
// keyboard as the snapshot has them, the debug pad empty, each with its
// sampling number and even sequence word.
TEST(Rings, OneSampleFillsEveryActivatedRing) {
  Hid hid;
  auto source = hid.install_source();
  InputSnapshot s;
  s.mouse_x = 640;
  s.mouse_y = -3;
  s.mouse_dx = 12;
  s.mouse_dy = -7;
  s.wheel_x = 1;
  s.wheel_y = -120;
  s.mouse_buttons = 0x5;
  s.mouse_connected = true;
  // The top bit is set on purpose: widening with sign extension would give 0xFFFFFFFF80000301 in
  // the 64-bit field.
  s.modifiers = 0x80000301u;
  s.keys[0] = 0x10;
  // Key words follow one another from 0x18, so word 3 is read at 0x18 + 3 * 8 = 0x30.
  s.keys[3] = 0x8000000000000001ull;
  s.touch_count = 1;
  s.touches[0].finger_id = 7;
  s.pads[0].connected = true;
  s.pads[0].buttons = zolt::hid::kButtonA;
  source->set(s);
  for (uint32_t cmd : {1u, 11u, 21u, 31u, 103u}) ASSERT_EQ(hid.result(IpcRequest::cmif(cmd)), 0u) << cmd;
  const uint8_t* shm = hid.sample();
  ASSERT_NE(shm, nullptr);
  for (const Ring& r : {debug_pad(shm), touch(shm), mouse(shm), keyboard(shm), generic(shm, 0, kFullKey)}) {
    EXPECT_EQ(r.newest(), 1u);
    EXPECT_EQ(r.sequence(1), 2u);
    EXPECT_EQ(at<uint64_t>(r.entry(1), 0x08), 1u) << "sampling number";
  }
  const uint8_t* m = mouse(shm).latest();
  EXPECT_EQ(at<int32_t>(m, 0x10), 640);
  EXPECT_EQ(at<int32_t>(m, 0x14), -3);
  EXPECT_EQ(at<int32_t>(m, 0x18), 12);
  EXPECT_EQ(at<int32_t>(m, 0x1C), -7);
  EXPECT_EQ(at<int32_t>(m, 0x20), 1);
  EXPECT_EQ(at<int32_t>(m, 0x24), -120);
  EXPECT_EQ(at<uint32_t>(m, 0x28), 0x5u);
  EXPECT_EQ(at<uint32_t>(m, 0x2C), 2u) << "connected";
  const uint8_t* k = keyboard(shm).latest();
  EXPECT_EQ(at<uint64_t>(k, 0x10), 0x80000301u) << "modifiers widened";
  EXPECT_EQ(at<uint64_t>(k, 0x18), 0x10u);
  EXPECT_EQ(at<uint64_t>(k, 0x30), 0x8000000000000001ull);
  // Pad 0 holds kButtonA in this snapshot, yet the debug pad's entry must stay zero.
  EXPECT_EQ(at<uint64_t>(debug_pad(shm).latest(), 0x10), 0u);
  EXPECT_EQ(at<uint32_t>(touch(shm).latest() + 0x18, 0x0C), 7u);
  EXPECT_EQ(latest_buttons(shm, 0, kFullKey), zolt::hid::kButtonA);
}

TEST(Rings, AnIndexTheGameOverwroteNeverSteersAWrite) {
  Hid hid;
  ASSERT_EQ(hid.result(IpcRequest::cmif(1)), 0u);
  zolt::services::hid_sample_once();
  auto* shm = const_cast<uint8_t*>(hid.shm());
  // Taken at its word, index 200 would address 0x20 + 200 * 0x28 = 0x1F60, far past the ring's end
  // at 0x2C8.
  const uint64_t bad = 200;
  std::memcpy(shm + 0x10, &bad, 8);
  std::vector<uint8_t> before(shm, shm + 0x3E300);
  zolt::services::hid_sample_once();
  const Ring r = debug_pad(shm);
  // The second sample still goes to entry 2, so the position comes from the service's own count.
  // Going on from 200 would give 201 % 17 = 14.
  EXPECT_EQ(r.newest(), 2u);
  EXPECT_EQ(r.sequence(2), 4u);
  const uint64_t ring_end = 0x20 + 17 * 0x28;
  // Bytes inside the ring are expected to change, so the comparison starts behind its last entry.
  for (uint64_t i = ring_end; i < before.size(); ++i) {
    ASSERT_EQ(shm[i], before[i]) << "byte " << std::hex << i << " outside the ring changed";
  }
}

TEST(SampledButtons, OrOfConnectedPadsWithoutStickBits) {
  Hid hid;
  auto source = hid.install_source();
  InputSnapshot s;
  s.pads[0].connected = true;
  s.pads[0].buttons = zolt::hid::kButtonA;
  // Beyond 0x4000, so the ring's buttons would carry a direction bit; the host's mask must not.
  s.pads[0].left_stick = {0x7000, 0};
  s.pads[3].connected = true;
  s.pads[3].buttons = zolt::hid::kButtonPlus;
  s.pads[4].buttons = zolt::hid::kButtonB;  // not connected
  source->set(s);
  hid.sample();
  EXPECT_EQ(zolt::hid::sampled_buttons(), zolt::hid::kButtonA | zolt::hid::kButtonPlus);
  // Without a source the game is shown default pads, but the host mask must drop to zero and not
  // keep the last buttons.
  zolt::hid::set_input_source(nullptr);
  hid.sample();
  EXPECT_EQ(zolt::hid::sampled_buttons(), 0u);
}

}  // namespace
