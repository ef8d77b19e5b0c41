// The bytes of the HID shared memory and of the two Joy-Con 2 mouse blocks
// as the game reads them, and the ring append that writes them. Nothing
// here locks or reaches the kernel: the caller owns the memory and the
// cursors.
#pragma once

#include <cstdint>

#include "services/hid/input_source.h"

namespace zolt::services::hid_layout {

constexpr uint64_t kShmBytes = 0x40000;
constexpr uint32_t kRingEntries = 17;
constexpr uint32_t kRingHeaderBytes = 0x20;

constexpr uint64_t kDebugPadRing = 0x00000;
constexpr uint64_t kTouchRing = 0x00400;
constexpr uint64_t kMouseRing = 0x03400;
constexpr uint64_t kKeyboardRing = 0x03800;
constexpr uint64_t kNpadBase = 0x09A00;
constexpr uint64_t kNpadBytes = 0x5000;
constexpr uint64_t kShmWords = 0x3E200;
constexpr uint32_t kNpadSlots = 10;
constexpr uint32_t kGenericRings = 7;
constexpr uint32_t kSixAxisRings = 6;

// Entry sizes, and where an npad slot's rings lie in its 0x5000 bytes.
constexpr uint32_t kDebugPadEntry = 0x28;
constexpr uint32_t kTouchEntry = 0x298;
constexpr uint32_t kMouseEntry = 0x30;
constexpr uint32_t kKeyboardEntry = 0x38;
constexpr uint32_t kGenericEntry = 0x30;
constexpr uint32_t kSixAxisEntry = 0x68;
constexpr uint32_t kNmouseEntry = 0x78;
constexpr uint32_t kJcmsEntry = 0x28;
constexpr uint64_t kGenericBase = 0x0028;
constexpr uint64_t kGenericRingBytes = 0x350;
constexpr uint64_t kSixAxisBase = 0x1758;
constexpr uint64_t kSixAxisRingBytes = 0x708;

constexpr uint64_t kNmouseBytes = 0x8E70;
constexpr uint64_t kNmouseRings = 0x220;
constexpr uint64_t kNmouseRingBytes = 0x818;
constexpr uint32_t kNmouseRingCount = 17;
constexpr uint64_t kNmouseDescriptors = 0x8C40;
constexpr uint64_t kNmouseDescriptorBytes = 0x1C;
constexpr uint64_t kNmouseShowingCursor = 0x8E68;
constexpr uint64_t kJcmsBytes = 0x2C80;
constexpr uint64_t kJcmsRingBytes = 0x2C8;
constexpr uint32_t kJcmsRingCount = 16;

// Where the system itself last wrote a ring: kept on the host side, so a
// value the game stores in the block never steers a write.
struct RingCursor {
  uint32_t tail = 0;
  uint64_t sequence = 0;
  uint32_t valid = 0;
  // Slots whose state words may not all be zero; a fresh ring is all zero.
  uint32_t written = 0;
};

struct ShmCursors {
  RingCursor debug_pad;
  RingCursor touch;
  RingCursor mouse;
  RingCursor keyboard;
  RingCursor generic[kNpadSlots][kGenericRings];
  RingCursor six_axis[kNpadSlots][kSixAxisRings];
};

// Appends one entry: `entry` holds `entry_bytes` bytes laid out as in the
// ring (its first word and the word at `sampling_at` are ignored), or is
// null for an entry whose state is all zero, which costs no stores where
// the slot is zero already; the sampling number goes at `sampling_at`. Odd sequence word, full barrier, state, release of the
// even word, release of the newest index.
void ring_append(uint8_t* ring, uint32_t entry_bytes, RingCursor& cursor, const uint64_t* entry, uint32_t sampling_at);

// One entry for each of several distinct rings, in the same protocol, with
// one barrier after all the odd words: every entry still has its odd word
// ordered before its state, at a fraction of the cost of a barrier each.
// No member initialisers: a pass declares over a hundred of these, and
// zeroing them would cost as much as the appends.
struct PendingAppend {
  uint8_t* ring;
  uint32_t entry_bytes;
  RingCursor* cursor;
  const uint64_t* entry;
  uint32_t sampling_at;
};
void ring_append_many(const PendingAppend* appends, uint32_t count);

// A fresh block: zeroes, ring entry counts, the words at 0x3E200.
void init_shm(uint8_t* block);
// Zeroes the used bytes and writes every ring's entry count.
void format_nmouse(uint8_t* block);
void format_jcms(uint8_t* block);

struct NpadSettings {
  bool docked = false;
  uint32_t style_set = 0x1F;
  uint32_t id_mask = 0x1FF;
};

struct SlotState {
  uint32_t style[kNpadSlots] = {};
  bool connected[kNpadSlots] = {};
};

// One npad sample of every slot; the bit k of the result is set for each
// slot whose style changed (its event is the caller's to signal).
uint32_t write_npads(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot, const NpadSettings& settings,
                     SlotState& slots);
void write_debug_pad(uint8_t* shm, ShmCursors& cursors);
void write_touch(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot);
void write_mouse(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot);
void write_keyboard(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot);

struct NmouseEntry {
  int32_t x = 0;
  int32_t y = 0;
  int32_t range_width = 0;
  int32_t range_height = 0;
  int32_t wheel_x = 0;
  int32_t wheel_y = 0;
  uint32_t buttons = 0;
  uint32_t attribute = 0;
};

// The same entry into Nmouse rings 0 and 1.
void write_nmouse(uint8_t* block, RingCursor cursors[2], const NmouseEntry& entry);
// An empty entry into Jcms rings 0 and 1.
void write_jcms(uint8_t* block, RingCursor cursors[2]);

// Snapshot pad of npad slot `slot` (slots 8 and 9 swap Handheld and Other).
inline uint32_t snapshot_pad_of_slot(uint32_t slot) { return slot == 8 ? 9 : slot == 9 ? 8 : slot; }

}  // namespace zolt::services::hid_layout
