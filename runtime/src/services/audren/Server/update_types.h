// The game-facing update format: revisions, result codes, the error list,
// memory pools and the address records that every section maps through.
// Offsets and widths are the console's and must not change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zolt::audren {

constexpr uint32_t kRevisionBase = 0x30564552;  // "REV0"
constexpr uint32_t kRevisionMax = 15;

inline uint32_t RevisionNumber(uint32_t value) { return (value - kRevisionBase) >> 24; }
inline uint32_t RevisionValue(uint32_t n) { return kRevisionBase + n * 0x1000000u; }
// Values below "REV0" read as revision 0 gates-wise; above "REV?" is 16+.
inline bool RevisionSupported(uint32_t value) { return static_cast<int32_t>(value) <= 0x40564551; }

namespace result {
constexpr uint32_t kRevisionNotSupported = 0x499;
constexpr uint32_t kWorkBufferTooSmall = 0x899;
constexpr uint32_t kInvalidUpdateInfo = 0x5299;
constexpr uint32_t kInvalidAddressInfo = 0x5499;
constexpr uint32_t kInvalidMixSorting = 0x5699;
}  // namespace result

struct ErrorInfo {
  uint32_t error_code = 0;
  uint32_t unk = 0;
  uint64_t address = 0;
};
static_assert(sizeof(ErrorInfo) == 16);

class BehaviourInfo {
 public:
  static constexpr uint32_t kMaxErrors = 10;

  void SetUserRevision(uint32_t value) { user_revision_ = value; }
  uint32_t UserRevision() const { return user_revision_; }
  uint32_t Revision() const { return RevisionNumber(user_revision_); }
  bool Is(uint32_t from_revision) const {
    return static_cast<int32_t>(user_revision_) >= static_cast<int32_t>(RevisionValue(from_revision));
  }
  void SetFlags(uint64_t flags) { flags_ = flags; }
  uint64_t Flags() const { return flags_; }
  bool ForcedMapping() const { return (flags_ & 1) != 0; }

  void ClearErrors() { error_count_ = 0; }
  void AppendError(const ErrorInfo& error) {
    if (error_count_ < kMaxErrors) errors_[error_count_++] = error;
  }
  uint32_t ErrorCount() const { return error_count_; }
  const std::array<ErrorInfo, kMaxErrors>& Errors() const { return errors_; }

 private:
  uint32_t user_revision_ = 0;
  uint64_t flags_ = 0;
  std::array<ErrorInfo, kMaxErrors> errors_{};
  uint32_t error_count_ = 0;
};

struct MemoryPoolInfo {
  enum class State : uint32_t { RequestDetach = 2, Detached = 3, RequestAttach = 4, Attached = 5 };

  uint64_t cpu_address = 0;
  uint64_t dsp_address = 0;
  uint64_t size = 0;
  uint32_t location = 0;
  bool in_use = false;
  // Generation stamp of the last mapped-range check; see PoolMapper::Translate.
  uint64_t checked_frame = ~uint64_t{0};  // none yet
  bool range_mapped = false;

  bool Contains(uint64_t address, uint64_t bytes) const {
    return cpu_address <= address && address - cpu_address <= size && bytes <= size - (address - cpu_address);
  }
};

// One game buffer as mapped through the pools.
struct AddressInfo {
  uint64_t cpu_address = 0;
  uint64_t size = 0;
  uint64_t forced_address = 0;
  MemoryPoolInfo* pool = nullptr;

  void Setup(uint64_t address, uint64_t bytes) {
    cpu_address = address;
    size = bytes;
    forced_address = 0;
    pool = nullptr;
  }
  void Clear() { *this = AddressInfo{}; }
};

class PoolMapper {
 public:
  PoolMapper(uint32_t process_handle, std::span<MemoryPoolInfo> pools, bool forced)
      : process_handle_(process_handle), pools_(pools), forced_(forced) {}

  bool Forced() const { return forced_; }
  // True when a pool holds the buffer (or forced mapping took it); an error
  // record goes to `error` when no pool holds it.
  bool Map(AddressInfo& info, uint64_t address, uint64_t size, ErrorInfo& error) const;

  // The address the mixing side reads for `info`; 0 when its pool's range
  // is no longer committed guest memory. `frame` is the generation stamp:
  // each pool's range is checked once per stamp; kCheckNow checks afresh.
  static constexpr uint64_t kCheckNow = ~uint64_t{0};
  static uint64_t Translate(const AddressInfo& info, uint64_t frame);

 private:
  [[maybe_unused]] uint32_t process_handle_;
  std::span<MemoryPoolInfo> pools_;
  bool forced_;
};

// Little-endian field access into update records.
template <typename T>
inline T Load(const uint8_t* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof(T));
  return v;
}
template <typename T>
inline void Store(uint8_t* p, size_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof(T));
}

struct BiquadFilterParameter {
  bool enabled = false;
  std::array<float, 3> b{};
  std::array<float, 2> a{};
};

// Q2.14 form: u8 enabled, u8 padding, five i16; float form: u8 enabled,
// 3 bytes padding, five f32.
inline BiquadFilterParameter ReadBiquadFixed(const uint8_t* p) {
  BiquadFilterParameter f;
  f.enabled = p[0] != 0;
  for (int i = 0; i < 3; ++i) f.b[i] = static_cast<float>(Load<int16_t>(p, 2 + 2 * i)) / 16384.0f;
  for (int i = 0; i < 2; ++i) f.a[i] = static_cast<float>(Load<int16_t>(p, 8 + 2 * i)) / 16384.0f;
  return f;
}
inline BiquadFilterParameter ReadBiquadFloat(const uint8_t* p) {
  BiquadFilterParameter f;
  f.enabled = p[0] != 0;
  for (int i = 0; i < 3; ++i) f.b[i] = Load<float>(p, 4 + 4 * i);
  for (int i = 0; i < 2; ++i) f.a[i] = Load<float>(p, 16 + 4 * i);
  return f;
}

}  // namespace zolt::audren
