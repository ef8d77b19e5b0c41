// Reads the HID shared memory and the Joy-Con 2 mouse blocks as the game
// does, from the console's own tables: offsets, ring headers, sequence
// parity. Written apart from the runtime's layout code so that a wrong
// offset there shows here.
#pragma once

#include <cstdint>
#include <cstring>

namespace hid_test {

template <class T>
T at(const uint8_t* p, uint64_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof(T));
  return v;
}

// One ring: a 0x20-byte header, then 17 entries of `entry_bytes`.
struct Ring {
  const uint8_t* base;
  uint64_t entry_bytes;

  uint64_t entry_count() const { return at<uint64_t>(base, 0x08); }
  uint64_t newest() const { return at<uint64_t>(base, 0x10); }
  uint64_t valid() const { return at<uint64_t>(base, 0x18); }
  const uint8_t* entry(uint64_t i) const { return base + 0x20 + i * entry_bytes; }
  uint64_t sequence(uint64_t i) const { return at<uint64_t>(entry(i), 0); }
  const uint8_t* latest() const { return entry(newest()); }
};

// Shared memory.
inline Ring debug_pad(const uint8_t* shm) { return {shm + 0x0000, 0x28}; }
inline Ring touch(const uint8_t* shm) { return {shm + 0x0400, 0x298}; }
inline Ring mouse(const uint8_t* shm) { return {shm + 0x3400, 0x30}; }
inline Ring keyboard(const uint8_t* shm) { return {shm + 0x3800, 0x38}; }
inline const uint8_t* npad(const uint8_t* shm, int slot) { return shm + 0x9A00 + slot * 0x5000; }

enum Generic { kFullKey, kHandheld, kJoyDual, kJoyLeft, kJoyRight, kPalma, kSystemExt };
constexpr uint64_t kGenericAt[7] = {0x0028, 0x0378, 0x06C8, 0x0A18, 0x0D68, 0x10B8, 0x1408};
enum SixAxis { kSixFullKey, kSixHandheld, kSixDualLeft, kSixDualRight, kSixLeft, kSixRight };
constexpr uint64_t kSixAxisAt[6] = {0x1758, 0x1E60, 0x2568, 0x2C70, 0x3378, 0x3A80};

inline Ring generic(const uint8_t* shm, int slot, int ring) { return {npad(shm, slot) + kGenericAt[ring], 0x30}; }
inline Ring six_axis(const uint8_t* shm, int slot, int ring) { return {npad(shm, slot) + kSixAxisAt[ring], 0x68}; }

inline uint32_t style(const uint8_t* shm, int slot) { return at<uint32_t>(npad(shm, slot), 0); }
inline uint32_t device_type(const uint8_t* shm, int slot) { return at<uint32_t>(npad(shm, slot), 0x4188); }

// A generic-state entry.
struct PadState {
  uint64_t sampling;
  uint64_t buttons;
  int32_t lx, ly, rx, ry;
  uint32_t attributes;
};
inline PadState pad_state(const uint8_t* e) {
  return {at<uint64_t>(e, 0x08), at<uint64_t>(e, 0x10), at<int32_t>(e, 0x18), at<int32_t>(e, 0x1C),
          at<int32_t>(e, 0x20),  at<int32_t>(e, 0x24),  at<uint32_t>(e, 0x28)};
}

// Nmouse block.
inline Ring nmouse_ring(const uint8_t* block, int k) { return {block + 0x220 + k * 0x818, 0x78}; }
inline Ring jcms_ring(const uint8_t* block, int k) { return {block + k * 0x2C8, 0x28}; }

struct NmouseState {
  int32_t x, y, range_w, range_h, wheel_x;
  uint32_t buttons, attribute;
  int32_t wheel_y;
};
inline NmouseState nmouse_state(const uint8_t* e) {
  return {at<int32_t>(e, 0x18),  at<int32_t>(e, 0x1C),  at<int32_t>(e, 0x20), at<int32_t>(e, 0x24),
          at<int32_t>(e, 0x28),  at<uint32_t>(e, 0x30), at<uint32_t>(e, 0x34), at<int32_t>(e, 0x38)};
}

}  // namespace hid_test
