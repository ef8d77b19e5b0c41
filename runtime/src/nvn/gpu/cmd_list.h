// A recorded NVN command list: one contiguous byte array of records, one
// per recorded command, walked by the replay on the render thread.
//
// Record: u16 opcode, u16 zero, u32 length = 8 + A + B, then payload A (the
// command's fixed part) and payload B (an array or data block from the
// game), each zero-padded to a multiple of 8. The length is the only way
// from one record to the next. Payload layouts: nvn/gpu/cmd_records.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nvn/gpu/cmd_ops.h"
#include "nvn/gpu/nvn_objects.h"

namespace zolt::nvn::gpu {

enum class Op : uint16_t;

// What records into a list and pays for its records in emulated command
// memory: the front-end's command buffer.
class ListOwner {
 public:
  // Charges one record about to be appended (the owner's mutex held).
  virtual void charge(Op op, uint32_t b_len) = 0;

 protected:
  ~ListOwner() = default;
};

// Payload lengths are rounded up to this.
constexpr uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

#define ZOLT_NVN_OP_ENUM(name, fixed, dirty, kind, run) name,
enum class Op : uint16_t { ZOLT_NVN_OPS(ZOLT_NVN_OP_ENUM) };
#undef ZOLT_NVN_OP_ENUM

#define ZOLT_NVN_OP_ONE(name, fixed, dirty, kind, run) +1
constexpr int kOpCount = 0 ZOLT_NVN_OPS(ZOLT_NVN_OP_ONE);
#undef ZOLT_NVN_OP_ONE

enum class OpKind : uint8_t { state, work };

// What the walk knows of an opcode before its executor runs.
struct OpRow {
  const char* name;
  uint32_t min_length;  // the header and the fixed payload A
  uint32_t dirty;       // draw-state groups a record dirties
  OpKind kind;
};

#define ZOLT_NVN_OP_ROW(name, fixed, dirty, kind, run) \
  OpRow{#name, static_cast<uint32_t>(8 + round8(fixed)), dirty, gpu::OpKind::kind},
inline constexpr OpRow kOps[kOpCount] = {ZOLT_NVN_OPS(ZOLT_NVN_OP_ROW)};
#undef ZOLT_NVN_OP_ROW

// "?" for a value that is not an opcode.
const char* op_name(Op op);

struct RecordHeader {
  uint16_t op;
  uint16_t zero;
  uint32_t length;
};
static_assert(sizeof(RecordHeader) == 8);

// The record bytes: grows like a vector (doubling, or to the size needed),
// but new bytes are not cleared first; append writes every byte itself.
class RecordBytes {
 public:
  RecordBytes() = default;
  RecordBytes(const RecordBytes&) = delete;
  RecordBytes& operator=(const RecordBytes&) = delete;
  ~RecordBytes();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  // Makes `n` more bytes, uninitialised, and returns where they start.
  uint8_t* grow(size_t n);
  void reserve(size_t n);
  // Keeps the capacity.
  void clear() { size_ = 0; }

 private:
  uint8_t* data_ = nullptr;  // malloc'd, so 16-byte aligned
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class CmdList final : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::cmd_list;
  CmdList() : Obj(kKind) {}
  ~CmdList() override;

  // Appends one record; either payload pointer may be null when its length
  // is 0. With an owner, charges its emulated command memory first (with
  // the owner's mutex held). A record whose length would not fit its u32
  // field is not written (false; warned once per process).
  bool append(Op op, const void* a, uint32_t a_len, const void* b, uint64_t b_len);

  RecordBytes records;
  std::vector<Ref<Obj>> refs;  // every object whose address a record holds
  uint64_t handle = 0;
  uint32_t count = 0;
  uint32_t draws = 0;
  uint64_t range_begin = 0;
  uint64_t range_end = 0;
  uint64_t charged = 0;
  ListOwner* owner = nullptr;  // the recording buffer; null once ended
  std::atomic<uint64_t> uses{0};
};

}  // namespace zolt::nvn::gpu
