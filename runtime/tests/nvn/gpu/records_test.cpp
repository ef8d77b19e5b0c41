// The command-list record format, read back by the independent walker of
// record_walk.h rather than by the writer's code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "record_walk.h"
#include "guest/kit.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/cmd_records.h"

namespace zolt::nvn::gpu {
namespace {

// A payload of `n` bytes of 0xA5, so padding stands out.
std::vector<uint8_t> bytes(size_t n) { return std::vector<uint8_t>(n, 0xA5); }

// The sizes are part of the record format, so a changed field or padding in a payload struct fails
// here by name. Sizes such as 20 need not be multiples of 8, since padding is added when the
// record is written.
TEST(NvnRecords, PayloadALayoutsHaveTheirFixedSizes) {
  const struct {
    const char* what;
    size_t size, expect;
  } cases[] = {
      {"BindProgram", sizeof(rec::BindProgram), 16},
      {"BindBuffers", sizeof(rec::BindBuffers), 16},
      {"BindTextures/Images", sizeof(rec::BindHandles), 16},
      {"counts", sizeof(rec::Count), 8},
      {"packed states", sizeof(rec::PackedState), 32},
      {"pools", sizeof(rec::Object), 8},
      {"viewports, scissors, depth ranges", sizeof(rec::FirstCount), 8},
      {"SetDepthBounds", sizeof(rec::DepthBounds), 16},
      {"SetStencil", sizeof(rec::Stencil), 16},
      {"SetBlendColor", sizeof(rec::BlendColor), 16},
      {"point size, line width, alpha ref", sizeof(rec::Float), 8},
      {"SetPolygonOffsetClamp", sizeof(rec::PolygonOffsetClamp), 16},
      {"one-value states", sizeof(rec::Value), 8},
      {"SetPrimitiveRestart", sizeof(rec::PrimitiveRestart), 8},
      {"SetTessLevels", sizeof(rec::TessLevels), 20},
      {"SetRenderEnable conditional", sizeof(rec::RenderEnableConditional), 16},
      {"SetRenderTargets", sizeof(rec::RenderTargets), 656},
      {"SetCoverageModulationTable", sizeof(rec::CoverageModulationTable), 8},
      {"DrawArrays", sizeof(rec::DrawArrays), 24},
      {"DrawElements", sizeof(rec::DrawElements), 32},
      {"DrawIndirect", sizeof(rec::DrawIndirect), 48},
      {"DrawTexture", sizeof(rec::DrawTexture), 40},
      {"ClearColor", sizeof(rec::ClearColor), 32},
      {"ClearDepthStencil", sizeof(rec::ClearDepthStencil), 16},
      {"ClearTexture", sizeof(rec::ClearTexture), 120},
      {"ClearBuffer", sizeof(rec::ClearBuffer), 24},
      {"CopyBufferToBuffer", sizeof(rec::CopyBufferToBuffer), 32},
      {"buffer-texture copies", sizeof(rec::BufferTextureCopy), 128},
      {"CopyTextureToTexture", sizeof(rec::CopyTextureToTexture), 208},
      {"Downsample", sizeof(rec::Downsample), 128},
      {"UpdateUniformBuffer", sizeof(rec::UpdateUniformBuffer), 32},
      {"Dispatch", sizeof(rec::Dispatch), 16},
      {"DispatchIndirect", sizeof(rec::Address), 8},
      {"reports", sizeof(rec::ValueAddress), 16},
      {"FenceSync", sizeof(rec::FenceSync), 16},
      {"WaitSync", sizeof(rec::WaitSync), 16},
      {"SignalEvent", sizeof(rec::SignalEvent), 32},
      {"WaitEvent", sizeof(rec::WaitEvent), 32},
      {"DrawXfb", sizeof(rec::DrawXfb), 16},
      {"transform feedback", sizeof(rec::Xfb), 16},
      {"PushDebugGroup", sizeof(rec::PushDebugGroup), 8},
      {"PopDebugGroup", sizeof(rec::PopDebugGroup), 8},
      {"view", sizeof(TextureViewInfo), 52},
      {"region", sizeof(rec::CopyRegion), 24},
      {"texture endpoint", sizeof(rec::TextureEndpoint), 104},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, c.expect) << c.what;
  // The view of a game that passed none: every flag clear, every number 0,
  // the swizzle red, green, blue, alpha (codes 2 to 5).
  const TextureViewInfo v = identity_view();
  const bool flags[] = {v.levels_set, v.layers_set, v.format_set, v.swizzle_set, v.depth_stencil_mode_set,
                        v.target_set};
  for (bool f : flags) EXPECT_FALSE(f);
  // Widening every number to int64_t lets one loop check fields of different types.
  const int64_t numbers[] = {v.base_level, v.level_count, v.first_layer, v.layer_count, v.format,
                             v.depth_stencil_mode, v.target};
  for (int64_t n : numbers) EXPECT_EQ(n, 0);
  EXPECT_EQ(v.swizzle[0], 2u);
  EXPECT_EQ(v.swizzle[1], 3u);
  EXPECT_EQ(v.swizzle[2], 4u);
  EXPECT_EQ(v.swizzle[3], 5u);
}

// Appends every shape to one list before walking it, so a wrong length in one record also upsets
// all those after it.
TEST(NvnRecords, EveryPayloadShapeWalksWithZeroPadding) {
  // The expected length is the 8-byte header plus A and B, each rounded up to 8 on its own.
  // BindVertexAttribs has 8 + 8 + 16 = 32 for its 12 bytes of B, and PushDebugGroup has 8 + 8 + 16
  // = 32 for its 11.
  const struct {
    Op op;
    uint32_t a_len;
    uint32_t b_len;
    uint32_t length;
  } shapes[] = {
      {gpu::Op::DiscardDepthStencil, 0, 0, 8},  // no payload
      {gpu::Op::ResolveDepth, 0, 0, 8},
      {gpu::Op::BindProgram, 16, 0, 24},      // A only
      {gpu::Op::SetTessLevels, 20, 0, 32},    // A not a multiple of 8
      {gpu::Op::SetRenderEnable, 8, 0, 16},   // plain form
      {gpu::Op::SetRenderEnable, 16, 0, 24},  // conditional form
      {gpu::Op::SetRenderTargets, 656, 0, 664},
      {gpu::Op::BindBuffers, 16, 3 * 16, 72},      // A and an array
      {gpu::Op::BindVertexAttribs, 8, 3 * 4, 32},  // B not a multiple of 8
      {gpu::Op::SetCoverageModulationTable, 8, 64, 80},
      {gpu::Op::UpdateUniformBuffer, 32, 65536, 65576},  // a data block
      {gpu::Op::PushDebugGroup, 8, 11, 32},              // a 10-character label and its zero
      {gpu::Op::CallCommands, 8, 2 * 8, 32},
  };
  CmdList list;
  for (const auto& s : shapes) {
    const std::vector<uint8_t> a = bytes(s.a_len), b = bytes(s.b_len);
    ASSERT_TRUE(list.append(s.op, a.data(), s.a_len, b.data(), s.b_len));
  }
  const std::vector<Walked> walked = walk(list);
  // This must stop the test on a mismatch, because the loop below uses one index for both the
  // walked records and the shapes.
  ASSERT_EQ(walked.size(), std::size(shapes));
  EXPECT_EQ(list.count, std::size(shapes));
  for (size_t i = 0; i < walked.size(); ++i) {
    const auto& s = shapes[i];
    EXPECT_EQ(walked[i].op, static_cast<uint16_t>(s.op)) << i;
    EXPECT_EQ(walked[i].length, s.length) << i;
    // Payload bytes, then zeros up to the next multiple of 8, for A and B.
    const uint8_t* r = list.records.data() + walked[i].at + 8;
    // Rounds up to a multiple of 8: 20 becomes 24, while 16 stays 16. B starts right after this
    // padding, not after A's last byte.
    const uint32_t a_pad = (s.a_len + 7) & ~7u;
    for (uint32_t k = 0; k < a_pad; ++k) ASSERT_EQ(r[k], k < s.a_len ? 0xA5 : 0) << i << " A " << k;
    // What is left after the header and the padded A is B with its padding. For PushDebugGroup
    // that is 32 - 8 - 8 = 16 bytes, 11 of payload and 5 of zero.
    for (uint32_t k = 0; k < s.length - 8 - a_pad; ++k) {
      ASSERT_EQ(r[a_pad + k], k < s.b_len ? 0xA5 : 0) << i << " B " << k;
    }
  }
}

// Pins the exact bytes of one record, so a change made alike to the writer and the walker would
// still be caught.
TEST(NvnRecords, ScissorRecordBytes) {
  CmdList list;
  const rec::FirstCount a{0, 1};
  const int32_t rect[4] = {0, 0, 640, 480};
  ASSERT_TRUE(list.append(gpu::Op::SetScissors, &a, sizeof a, rect, sizeof rect));
  // In order: op 16 in two bytes, two zero bytes, length 32, first 0, count 1, then the rectangle.
  // Numbers are little-endian: 640 is 0x280, stored as 0x80, 2, and 480 is 0x1E0, stored as 0xE0,
  // 1.
  const uint8_t expect[32] = {16, 0, 0, 0, 32, 0, 0, 0, 0,    0, 0, 0, 1,    0, 0, 0,
                              0,  0, 0, 0, 0,  0, 0, 0, 0x80, 2, 0, 0, 0xE0, 1, 0, 0};
  ASSERT_EQ(list.records.size(), sizeof expect);
  EXPECT_EQ(std::memcmp(list.records.data(), expect, sizeof expect), 0);
}

// Nothing is written ahead of the first record, so a reader must accept a size of zero; the walk
// then takes no step.
TEST(NvnRecords, AnEndedEmptyListHasNoBytes) {
  CmdList list;
  EXPECT_TRUE(list.records.empty());
  EXPECT_TRUE(walk(list).empty());
}

// Each record is an 8-byte header and an 8-byte payload, so 5000 of them take 80000 bytes. Records
// written early must survive each move of the storage, and the walk also checks that it stays
// aligned to 8.
TEST(NvnRecords, GrowingKeepsEarlierRecords) {
  CmdList list;
  for (uint32_t i = 0; i < 5000; ++i) {
    const rec::Value a{i, 0};
    ASSERT_TRUE(list.append(gpu::Op::SetSampleMask, &a, sizeof a, nullptr, 0));
  }
  const std::vector<Walked> walked = walk(list);
  ASSERT_EQ(walked.size(), 5000u);
  // Samples records 0, 997 and so on up to 4985. The value written was the record's own index, so
  // a lost or moved record shows at once; the 8 skips the header.
  for (uint32_t i = 0; i < 5000; i += 997) {
    uint32_t v;
    std::memcpy(&v, list.records.data() + walked[i].at + 8, 4);
    EXPECT_EQ(v, i);
  }
}

// The record length is a 32-bit field, so a payload that cannot be expressed in it must be refused
// whole, leaving the list as it was.
TEST(NvnRecords, APayloadPastTheLengthFieldIsNotRecorded) {
  test::LogCapture log;
  CmdList list;
  const rec::Value a{1, 0};
  ASSERT_TRUE(list.append(gpu::Op::SetSampleMask, &a, sizeof a, nullptr, 0));
  // 0x1000_0000 buffer ranges: 4 GiB of payload B. The data pointer is
  // never read.
  const auto* unread = reinterpret_cast<const void*>(0x10);
  const rec::BindBuffers bind{0, 0, 0, 0x10000000};
  EXPECT_FALSE(list.append(gpu::Op::BindBuffers, &bind, sizeof bind, unread, uint64_t{0x10000000} * 16));
  // Here B alone fits in 32 bits but the total does not: 4294967287 + 24 is 4294967311, which
  // would wrap to 15. The sum therefore has to be made in a wider type.
  EXPECT_FALSE(list.append(gpu::Op::BindBuffers, &bind, sizeof bind, unread, UINT32_MAX - 8));  // 8 + 16 + B wraps
  // The list stays usable after a refusal. Null pointers go with zero lengths, and the record is
  // just its header.
  EXPECT_TRUE(list.append(gpu::Op::UpdateUniformBuffer, nullptr, 0, nullptr, 0));
  // Only the record before the refusals and the one after them count, and the walk below finds no
  // partial record between them.
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(walk(list).size(), 2u);
  EXPECT_EQ(log.count("BindBuffers record with 4294967296 bytes of data does not fit a command list; not recorded"),
            1u);
  // The second refusal adds no line. Since the warning is given once per process, an earlier test
  // that set it off in the same process would make both of these counts 0.
  EXPECT_EQ(log.count("does not fit a command list"), 1u);  // warned once per process
}

}  // namespace
}  // namespace zolt::nvn::gpu
