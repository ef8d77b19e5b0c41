/*
 * Lays out input samples as the bytes the game reads and appends them to 17-entry rings that the
 * game may read at the same moment. The init and format functions zero a block and write the ring
 * entry counts; they must run before the first append, with the matching cursors reset. The write
 * functions build zeroed entries on the stack, fill in fields by byte offset and hand them to
 * ring_append or ring_append_many, which do the publishing. Position and sequence come from the
 * caller's cursors and are never read back from the block. Nothing locks here, so calls that share
 * a cursor must be serialised by the caller.
 */
#include "services/hid/hid_layout.h"

#include <atomic>
#include <cstring>

namespace zolt::services::hid_layout {
namespace {

constexpr uint64_t kDeviceType = 0x4188;
constexpr uint64_t kSystemProperties = 0x4190;
constexpr uint64_t kBatteryDual = 0x419C;
constexpr uint32_t kPalmaRing = 5;
constexpr uint32_t kSystemExtRing = 6;
constexpr int64_t kSampleNs = 5'000'000;

// Per snapshot kind 1-5 (index 0 unused).
constexpr uint32_t kStyleTag[6] = {0, 1, 2, 4, 8, 16};
// Indexed by kind like its neighbours; write_npads lets nothing outside 1-5 reach them.
constexpr uint32_t kDeviceTypes[6] = {0, 0x1, 0xC, 0x30, 0x10, 0x20};
constexpr uint64_t kSystemProps[6] = {0, 0x6838, 0x6838, 0x6838, 0x5038, 0x3038};
constexpr uint32_t kAttributes[6] = {0, 3, 3, 0x15, 5, 0x11};

// Held as zeroed 64-bit words so that the append can store whole aligned words. `Bytes` must be a
// multiple of 8, and put checks no bounds: offset plus size must stay within it.
template <uint32_t Bytes>
struct Entry {
  uint64_t words[Bytes / 8] = {};
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words); }
  template <class T>
  void put(uint32_t offset, T v) {
    std::memcpy(bytes() + offset, &v, sizeof(T));
  }
};

template <class T>
void put(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof(T));
}

// `at` must be 8-byte aligned, or the store is not a single untorn write.
void store64(uint8_t* at, uint64_t v, int order) { __atomic_store_n(reinterpret_cast<uint64_t*>(at), v, order); }

void format_ring(uint8_t* ring) { put<uint64_t>(ring + 0x08, kRingEntries); }

// Seven rings of 0x350 bytes (0x20 header plus 17 entries of 0x30) from 0x28 end at 0x1758, where
// the six-axis rings begin.
uint8_t* generic_ring(uint8_t* npad, uint32_t k) { return npad + kGenericBase + k * kGenericRingBytes; }
uint8_t* six_axis_ring(uint8_t* npad, uint32_t k) { return npad + kSixAxisBase + k * kSixAxisRingBytes; }

// Turns stick positions into direction bits at half deflection, bounds included. A diagonal sets
// two: left stick at x 20000, y 20000 gives 0x40000 | 0x20000 = 0x60000.
uint64_t stick_bits(const hid::NpadInput& pad) {
  uint64_t bits = 0;
  if (pad.left_stick.x <= -0x4000) bits |= 0x10000;
  if (pad.left_stick.y >= 0x4000) bits |= 0x20000;
  if (pad.left_stick.x >= 0x4000) bits |= 0x40000;
  if (pad.left_stick.y <= -0x4000) bits |= 0x80000;
  if (pad.right_stick.x <= -0x4000) bits |= 0x100000;
  if (pad.right_stick.y >= 0x4000) bits |= 0x200000;
  if (pad.right_stick.x >= 0x4000) bits |= 0x400000;
  if (pad.right_stick.y <= -0x4000) bits |= 0x800000;
  return bits;
}

void write_slot_header(uint8_t* npad, uint32_t style, uint32_t kind, const hid::NpadInput& pad) {
  put<uint32_t>(npad + 0x0000, style);
  // An emptied slot has just its style, device type and properties cleared; colours and battery
  // words keep their old values.
  if (style == 0) {
    put<uint32_t>(npad + kDeviceType, 0);
    put<uint64_t>(npad + kSystemProperties, 0);
    return;
  }
  // The same word that set_assignment_mode writes, so a style change replaces what the game set
  // there.
  put<uint32_t>(npad + 0x0004, kind == 4 || kind == 5 ? 1 : 0);
  put<uint32_t>(npad + 0x0008, 0);
  put<uint32_t>(npad + 0x000C, pad.body_color);
  put<uint32_t>(npad + 0x0010, pad.button_color);
  put<uint32_t>(npad + 0x0014, 0);
  put<uint32_t>(npad + 0x0018, pad.body_color);
  put<uint32_t>(npad + 0x001C, pad.button_color);
  put<uint32_t>(npad + 0x0020, pad.body_color);
  put<uint32_t>(npad + 0x0024, pad.button_color);
  put<uint32_t>(npad + kDeviceType, kDeviceTypes[kind]);
  put<uint64_t>(npad + kSystemProperties, kSystemProps[kind]);
  for (uint32_t b = 0; b < 3; ++b) put<uint32_t>(npad + kBatteryDual + 4 * b, 4);
}

bool six_axis_matches(uint32_t kind, uint32_t ring) {
  switch (kind) {
    case 1:
      return ring == 0;
    case 2:
      return ring == 1;
    case 3:
      // Kind 3 feeds two rings, and both get the same sample.
      return ring == 2 || ring == 3;
    case 4:
      return ring == 4;
    case 5:
      return ring == 5;
    default:
      return false;
  }
}

// The largest entry's words, all zero.
constexpr uint64_t kZeroWords[kTouchEntry / 8] = {};

// Words 1.. of an entry, word by word, so that a reader on another core
// never tears a word; the common sizes unrolled.
template <uint32_t Words>
void store_words_of(uint8_t* to, const uint64_t* from) {
  // Starts at word 1 because word 0 is the sequence word, which ring_append_many stores itself,
  // before and after the state.
  for (uint32_t w = 1; w < Words; ++w) store64(to + 8 * w, from[w], __ATOMIC_RELAXED);
}
void store_words(uint8_t* to, const uint64_t* from, uint32_t words) {
  switch (words) {
    case kGenericEntry / 8:
      return store_words_of<kGenericEntry / 8>(to, from);
    case kSixAxisEntry / 8:
      return store_words_of<kSixAxisEntry / 8>(to, from);
    default:
      for (uint32_t w = 1; w < words; ++w) store64(to + 8 * w, from[w], __ATOMIC_RELAXED);
  }
}

uint8_t* slot_at(const PendingAppend& a, uint32_t slot) {
  return a.ring + kRingHeaderBytes + static_cast<uint64_t>(slot) * a.entry_bytes;
}

}  // namespace

void ring_append_many(const PendingAppend* appends, uint32_t count) {
  // Each append has a ring of its own, so its cursor still holds the values
  // the first loop saw when the second one reaches it.
  for (uint32_t i = 0; i < count; ++i) {
    const PendingAppend& a = appends[i];
    // A stored sequence is 2n for the nth entry. A fresh cursor gives n = 1, so slot 1 is marked
    // with odd word 1 and finished with 2; slot 0 is first used by the 17th entry.
    const uint64_t n = (a.cursor->sequence >> 1) + 1;
    store64(slot_at(a, (a.cursor->tail + 1) % kRingEntries), 2 * n - 1, __ATOMIC_RELAXED);
  }
  // One full barrier orders every odd word before any state below.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (uint32_t i = 0; i < count; ++i) {
    const PendingAppend& a = appends[i];
    RingCursor& c = *a.cursor;
    const uint64_t n = (c.sequence >> 1) + 1;
    const uint32_t slot = (c.tail + 1) % kRingEntries;
    // From locals: the stores could alias the append record, so its fields
    // would be read again for every word.
    const uint64_t* from = a.entry;
    uint8_t* const to = slot_at(a, slot);
    uint8_t* const ring = a.ring;
    const uint32_t words = a.entry_bytes / 8, bit = 1u << slot;
    if (from != nullptr) {
      store_words(to, from, words);
      // Marks the slot as holding state, so that a later empty entry there knows it has words to
      // clear. Without the bit, old input would reappear one lap later.
      c.written |= bit;
    } else if (c.written & bit) {
      store_words(to, kZeroWords, words);
      c.written &= ~bit;
    }
    // Must follow the state words, which cover this position too and would overwrite the number.
    store64(to + a.sampling_at, n, __ATOMIC_RELAXED);
    // The release makes the state visible before the even word. A reader that sees the odd word,
    // or a sequence that changed during its copy, knows the entry was being rewritten.
    store64(to, 2 * n, __ATOMIC_RELEASE);
    // Moved after the entry is complete, so the index never names a half-written slot.
    store64(ring + 0x10, slot, __ATOMIC_RELEASE);
    // Climbs to 16 and stays there: of the 17 slots, the one to be overwritten next is not
    // counted.
    if (c.valid <= 15) store64(ring + 0x18, ++c.valid, __ATOMIC_RELAXED);
    c.tail = slot;
    c.sequence = 2 * n;
  }
}

void ring_append(uint8_t* ring, uint32_t entry_bytes, RingCursor& cursor, const uint64_t* entry, uint32_t sampling_at) {
  PendingAppend a{ring, entry_bytes, &cursor, entry, sampling_at};
  ring_append_many(&a, 1);
}

void init_shm(uint8_t* block) {
  // The zeroing must come first, as it would wipe the entry counts. It also makes fresh cursors
  // right, whose `written` mask claims that no slot holds state.
  std::memset(block, 0, kShmBytes);
  for (uint64_t ring : {kDebugPadRing, kTouchRing, kMouseRing, kKeyboardRing}) format_ring(block + ring);
  for (uint32_t slot = 0; slot < kNpadSlots; ++slot) {
    uint8_t* npad = block + kNpadBase + slot * kNpadBytes;
    for (uint32_t k = 0; k < kGenericRings; ++k) format_ring(generic_ring(npad, k));
    for (uint32_t k = 0; k < kSixAxisRings; ++k) format_ring(six_axis_ring(npad, k));
  }
  const uint32_t words[4] = {0, 1, 1, 1};
  std::memcpy(block + kShmWords, words, sizeof(words));
}

void format_nmouse(uint8_t* block) {
  // This also clears the source list and the descriptors, so those must be written after the call.
  std::memset(block, 0, kNmouseBytes);
  for (uint32_t k = 0; k < kNmouseRingCount; ++k) format_ring(block + kNmouseRings + k * kNmouseRingBytes);
}

void format_jcms(uint8_t* block) {
  std::memset(block, 0, kJcmsBytes);
  for (uint32_t k = 0; k < kJcmsRingCount; ++k) format_ring(block + k * kJcmsRingBytes);
}

uint32_t write_npads(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot, const NpadSettings& settings,
                     SlotState& slots) {
  // Every entry of the pass is built first, then appended behind one barrier.
  // Most rings of a pass get an empty entry, which is not built at all.
  Entry<kGenericEntry> generic[kNpadSlots];
  Entry<kSixAxisEntry> motion[kNpadSlots];
  uint32_t generic_used = 0, motion_used = 0;
  // Room for 10 slots of 13 rings, 130 records. The loop fills them all, since rings of empty
  // slots advance too, with null entries.
  PendingAppend appends[kNpadSlots * (kGenericRings + kSixAxisRings)];
  uint32_t count = 0;
  uint32_t changed = 0;
  for (uint32_t i = 0; i < kNpadSlots; ++i) {
    const hid::NpadInput& pad = snapshot.pads[snapshot_pad_of_slot(i)];
    const uint32_t kind = pad.kind;
    const bool known = kind >= 1 && kind <= 5;
    // A pad shows up when its kind is known, the game supports its style and has listed its id;
    // slot 8 is also dropped while docked. `known` is tested first because it guards the table
    // index.
    const bool connected = known && pad.connected && (settings.style_set & kStyleTag[kind]) != 0 &&
                           (settings.id_mask & (1u << i)) != 0 && !(i == 8 && settings.docked);
    const uint32_t style = connected ? kStyleTag[kind] : 0;
    uint8_t* npad = shm + kNpadBase + i * kNpadBytes;
    if (style != slots.style[i]) {
      write_slot_header(npad, style, kind, pad);
      slots.style[i] = style;
      changed |= 1u << i;
    }
    slots.connected[i] = connected;

    const uint64_t* state = nullptr;
    if (connected) {
      // Taken from an array outside the loop because the append records keep pointers to it until
      // ring_append_many runs.
      Entry<kGenericEntry>& e = generic[generic_used++];
      e.put<uint64_t>(0x10, pad.buttons | stick_bits(pad));
      e.put<int32_t>(0x18, pad.left_stick.x);
      e.put<int32_t>(0x1C, pad.left_stick.y);
      e.put<int32_t>(0x20, pad.right_stick.x);
      e.put<int32_t>(0x24, pad.right_stick.y);
      e.put<uint32_t>(0x28, kAttributes[kind]);
      state = e.words;
    }
    for (uint32_t k = 0; k < kGenericRings; ++k) {
      // A connected pad fills two generic rings: kind 2 fills ring 1 and ring 6. The others get an
      // empty entry.
      const bool filled = connected && k != kPalmaRing && (k == kSystemExtRing || k == kind - 1);
      appends[count++] = {generic_ring(npad, k), kGenericEntry, &cursors.generic[i][k], filled ? state : nullptr, 0x08};
    }
    const uint64_t* sample = nullptr;
    if (connected) {
      Entry<kSixAxisEntry>& e = motion[motion_used++];
      const hid::SixAxisSample& s = pad.six_axis;
      e.put<int64_t>(0x08, kSampleNs);
      std::memcpy(e.bytes() + 0x18, s.acceleration, 12);
      std::memcpy(e.bytes() + 0x24, s.angular_velocity, 12);
      std::memcpy(e.bytes() + 0x30, s.rotation, 12);
      std::memcpy(e.bytes() + 0x3C, s.orientation, 36);
      e.put<uint32_t>(0x60, 1);
      sample = e.words;
    }
    for (uint32_t k = 0; k < kSixAxisRings; ++k) {
      const bool filled = connected && six_axis_matches(kind, k);
      appends[count++] = {six_axis_ring(npad, k), kSixAxisEntry, &cursors.six_axis[i][k], filled ? sample : nullptr, 0x10};
    }
  }
  ring_append_many(appends, count);
  return changed;
}

void write_debug_pad(uint8_t* shm, ShmCursors& cursors) {
  ring_append(shm + kDebugPadRing, kDebugPadEntry, cursors.debug_pad, nullptr, 0x08);
}

void write_touch(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot) {
  Entry<kTouchEntry> e;
  // The clamp bounds both the read of the touches and the entry: 16 points of 0x28 bytes from 0x18
  // end at 0x298, exactly kTouchEntry.
  const uint32_t count = snapshot.touch_count < 16 ? snapshot.touch_count : 16;
  e.put<int32_t>(0x10, static_cast<int32_t>(count));
  for (uint32_t t = 0; t < count; ++t) {
    const hid::TouchPoint& p = snapshot.touches[t];
    const uint32_t at = 0x18 + t * 0x28;
    e.put<uint32_t>(at + 0x0C, p.finger_id);
    e.put<uint32_t>(at + 0x10, p.x);
    e.put<uint32_t>(at + 0x14, p.y);
    e.put<uint32_t>(at + 0x18, p.diameter_x);
    e.put<uint32_t>(at + 0x1C, p.diameter_y);
    e.put<int32_t>(at + 0x20, p.rotation_angle);
  }
  ring_append(shm + kTouchRing, kTouchEntry, cursors.touch, e.words, 0x08);
}

void write_mouse(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot) {
  Entry<kMouseEntry> e;
  e.put<int32_t>(0x10, snapshot.mouse_x);
  e.put<int32_t>(0x14, snapshot.mouse_y);
  e.put<int32_t>(0x18, snapshot.mouse_dx);
  e.put<int32_t>(0x1C, snapshot.mouse_dy);
  e.put<int32_t>(0x20, snapshot.wheel_x);
  e.put<int32_t>(0x24, snapshot.wheel_y);
  e.put<uint32_t>(0x28, snapshot.mouse_buttons);
  e.put<uint32_t>(0x2C, snapshot.mouse_connected ? 2 : 0);
  ring_append(shm + kMouseRing, kMouseEntry, cursors.mouse, e.words, 0x08);
}

void write_keyboard(uint8_t* shm, ShmCursors& cursors, const hid::InputSnapshot& snapshot) {
  Entry<kKeyboardEntry> e;
  e.put<uint64_t>(0x10, snapshot.modifiers);
  // The entry leaves 0x20 bytes after offset 0x18, so the key array must not grow past 32 bytes.
  std::memcpy(e.bytes() + 0x18, snapshot.keys, sizeof(snapshot.keys));
  ring_append(shm + kKeyboardRing, kKeyboardEntry, cursors.keyboard, e.words, 0x08);
}

void write_nmouse(uint8_t* block, RingCursor cursors[2], const NmouseEntry& entry) {
  Entry<kNmouseEntry> entries[2];
  PendingAppend appends[2];
  for (uint32_t k = 0; k < 2; ++k) {
    Entry<kNmouseEntry>& e = entries[k];
    e.put<int32_t>(0x18, entry.x);
    e.put<int32_t>(0x1C, entry.y);
    e.put<int32_t>(0x20, entry.range_width);
    e.put<int32_t>(0x24, entry.range_height);
    // The two wheel axes are not adjacent: the vertical one goes at 0x38, after buttons and
    // attribute.
    e.put<int32_t>(0x28, entry.wheel_x);
    e.put<uint32_t>(0x30, entry.buttons);
    e.put<uint32_t>(0x34, entry.attribute);
    e.put<int32_t>(0x38, entry.wheel_y);
    appends[k] = {block + kNmouseRings + k * kNmouseRingBytes, kNmouseEntry, &cursors[k], e.words, 0x10};
  }
  ring_append_many(appends, 2);
}

void write_jcms(uint8_t* block, RingCursor cursors[2]) {
  Entry<kJcmsEntry> entries[2];
  PendingAppend appends[2] = {{block, kJcmsEntry, &cursors[0], entries[0].words, 0x10},
                              {block + kJcmsRingBytes, kJcmsEntry, &cursors[1], entries[1].words, 0x10}};
  ring_append_many(appends, 2);
}

}  // namespace zolt::services::hid_layout
