// A recorded NVN command list: one contiguous byte array of records, one
// per recorded command, walked by the replay on the render thread.
//
// Record: u16 opcode, u16 zero, u32 length = 8 + A + B, then payload A (the
// command's fixed part) and payload B (an array or data block from the
// game), each zero-padded to a multiple of 8. The length is the only way
// from one record to the next. Payload layouts: nvn/front/cmd_records.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nvn/front/nvn_objects.h"

namespace zolt::nvn::be {

class CommandBuffer;

enum class Op : uint16_t {
  Nop = 0,
  BindProgram = 1,
  BindBuffers = 2,
  BindTextures = 3,
  BindImages = 4,
  BindVertexAttribs = 5,
  BindVertexStreams = 6,
  BindBlend = 7,
  BindColor = 8,
  BindChannelMask = 9,
  BindDepthStencil = 10,
  BindPolygon = 11,
  BindMultisample = 12,
  SetTexturePool = 13,
  SetSamplerPool = 14,
  SetViewports = 15,
  SetScissors = 16,
  SetDepthRanges = 17,
  SetDepthBounds = 18,
  SetStencil = 19,
  SetBlendColor = 20,
  SetPointSize = 21,
  SetLineWidth = 22,
  SetPolygonOffsetClamp = 23,
  SetAlphaRef = 24,
  SetSampleMask = 25,
  SetRasterizerDiscard = 26,
  SetDepthClamp = 27,
  SetPrimitiveRestart = 28,
  SetPatchSize = 29,
  SetTessLevels = 30,
  SetRenderEnable = 31,
  SetRenderTargets = 32,
  SetCoverageModulationTable = 33,
  SetConservativeRaster = 34,
  DrawArrays = 35,
  DrawElements = 36,
  DrawIndirect = 37,
  DrawTexture = 38,
  ClearColor = 39,
  ClearDepthStencil = 40,
  ClearTexture = 41,
  ClearBuffer = 42,
  CopyBufferToBuffer = 43,
  CopyBufferToTexture = 44,
  CopyTextureToBuffer = 45,
  CopyTextureToTexture = 46,
  Downsample = 47,
  UpdateUniformBuffer = 48,
  Dispatch = 49,
  DispatchIndirect = 50,
  ReportCounter = 51,
  ReportValue = 52,
  ResetCounter = 53,
  Barrier = 54,
  FenceSync = 55,
  WaitSync = 56,
  SignalEvent = 57,
  WaitEvent = 58,
  CallCommands = 59,
  DiscardColor = 60,
  DiscardDepthStencil = 61,
  ResolveDepth = 62,
  BeginXfb = 63,
  EndXfb = 64,
  PauseXfb = 65,
  ResumeXfb = 66,
  DrawXfb = 67,
  PushDebugGroup = 68,
  PopDebugGroup = 69,
};

constexpr int kOpCount = 70;
extern const char* const kNames[kOpCount];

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
  static constexpr Kind kKind = Kind::cmd_list;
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
  CommandBuffer* owner = nullptr;  // the recording buffer; null once ended
  std::atomic<uint64_t> uses{0};
};

// Payload lengths are rounded up to this.
constexpr uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

}  // namespace zolt::nvn::be
