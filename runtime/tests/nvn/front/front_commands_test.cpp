// The state and work commands through their thunks, as the game calls
// them; every list is read back with the independent walker.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "front_game_calls.h"
#include "../gpu/record_walk.h"
#include "guest/kit.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/front/cmd_state.h"
#include "nvn/front/command_buffer.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_pool.h"

namespace zolt::nvn::front {
namespace {

using front::CommandBuffer;
using gpu::CmdList;
using test_calls::Block;
using test_calls::Game;
using zolt::nvn::gpu::Walked;

// A game object block holding a fresh host object of T.
template <class T>
struct Object {
  // The block stands for the game's memory; its address is what the thunks receive, while host is
  // what the tests compare with the pointers in the records.
  Block<64> block;
  // The block takes over the reference that a new object starts with, so nothing here deletes
  // host. After unbinding, the object lives on only while something else, such as a command list,
  // still refers to it.
  T* host = new T;
  Object() { gpu::bind_guest(block.p(), host); }
  ~Object() {
    // A test may already have unbound the block to play the game's finalize, so a second unbind
    // must not follow.
    if (gpu::live<T>(block.p())) gpu::unbind_guest(block.p());
  }
  void* p() { return block.p(); }
};

// A recording command buffer and the list it records into.
struct Recorder {
  Game g;
  Block<256> cmd;
  // Leaves the buffer recording, so list() can be used at once. The check is an EXPECT because a
  // gtest ASSERT returns from the function, which a constructor does not allow.
  Recorder() {
    EXPECT_EQ(g("nvnCommandBufferInitialize", {cmd.p(), nullptr}), 1u);
    g("nvnCommandBufferBeginRecording", {cmd.p()});
  }
  ~Recorder() { g("nvnCommandBufferFinalize", {cmd.p()}); }
  // Looked up from the game's block at each use, so it follows what the block is bound to now.
  CommandBuffer* buffer() { return gpu::live<CommandBuffer>(cmd.p()); }
  // Needs a buffer that is recording: current_list is empty between EndRecording and the next
  // BeginRecording, and this dereferences it unchecked.
  CmdList& list() { return *buffer()->current_list; }
  // Puts the command buffer in front of the arguments, so tests write only what follows it. Calls
  // that must name the buffer themselves go through g or call.
  uint64_t operator()(const char* name, std::initializer_list<test::NvnArg> rest) {
    std::vector<test::NvnArg> args{cmd.p()};
    args.insert(args.end(), rest.begin(), rest.end());
    return call(name, args);
  }
  // Takes the whole argument list, buffer included, and needs one to eight entries: the default
  // branch reads exactly eight.
  uint64_t call(const char* name, const std::vector<test::NvnArg>& args) {
    switch (args.size()) {  // the kit takes an initializer list
      case 1: return g(name, {args[0]});
      case 2: return g(name, {args[0], args[1]});
      case 3: return g(name, {args[0], args[1], args[2]});
      case 4: return g(name, {args[0], args[1], args[2], args[3]});
      case 5: return g(name, {args[0], args[1], args[2], args[3], args[4]});
      case 6: return g(name, {args[0], args[1], args[2], args[3], args[4], args[5]});
      case 7: return g(name, {args[0], args[1], args[2], args[3], args[4], args[5], args[6]});
      default: return g(name, {args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]});
    }
  }
  // Walks the list from its start each time, so an index into the result counts all records since
  // BeginRecording, not only the latest ones.
  std::vector<Walked> records() { return zolt::nvn::gpu::walk(list()); }
  // A field of the payload of a walked record.
  template <class T>
  T field(const Walked& w, size_t offset) {
    // The offset counts from the payload, which begins after the 8-byte record header. Since w.at
    // is an offset and not a pointer, a walked record stays readable when the list grows and its
    // storage moves. The memcpy avoids any demand on alignment.
    T v;
    std::memcpy(&v, list().records.data() + w.at + 8 + offset, sizeof v);
    return v;
  }
};

// All commands go into one recording and the records are checked by index, so a command added in
// the middle shifts each later index and count.
TEST(NvnStateCommands, RecordsCarryTheGamesValuesAtTheirOffsets) {
  Recorder r;
  Object<gpu::Texture> colour0, colour1, depth;

  // Buffer arrays: nothing without entries; three ranges in one record.
  const uint64_t ranges[6] = {0x1000, 0x100, 0x2000, 0x200, 0x3000, 0x300};
  // The two calls differ in what is missing: first the count is zero with a good array, then the
  // count is three with a null array.
  r("nvnCommandBufferBindVertexBuffers", {1, 0, ranges});
  r("nvnCommandBufferBindVertexBuffers", {1, 3, nullptr});
  EXPECT_EQ(r.list().count, 0u);
  r("nvnCommandBufferBindVertexBuffers", {1, 3, ranges});
  std::vector<Walked> w = r.records();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].op, 2u);
  // 8 bytes of header, 16 bytes of fixed fields and three ranges of 16 bytes each: 8 + 16 + 48 =
  // 72.
  EXPECT_EQ(w[0].length, 72u);
  EXPECT_EQ(r.field<uint32_t>(w[0], 8), 1u);   // first
  EXPECT_EQ(r.field<uint32_t>(w[0], 12), 3u);  // count
  // The ranges start at payload offset 16, so the third one is at 16 + 2 * 16 = 48, and its
  // address comes first.
  EXPECT_EQ(r.field<uint64_t>(w[0], 16 + 32), 0x3000u);

  r("nvnCommandBufferSetViewport", {-1, 2, 640, 480});
  w = r.records();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].op, 15u);
  EXPECT_EQ(w[1].length, 32u);
  EXPECT_EQ(r.field<uint32_t>(w[1], 4), 1u);
  // The game passes integers, the record holds floats; the negative x shows that the sign survives
  // the conversion.
  EXPECT_EQ(r.field<float>(w[1], 8), -1.0f);
  EXPECT_EQ(r.field<float>(w[1], 12), 2.0f);
  EXPECT_EQ(r.field<float>(w[1], 16), 640.0f);
  EXPECT_EQ(r.field<float>(w[1], 20), 480.0f);

  // Render targets: textures without views, only a depth target, too many.
  const void* two[2] = {colour0.p(), colour1.p()};
  // The list takes a reference for each texture it records. The count is kept here so that the
  // later checks measure only what the render target commands add.
  const size_t refs = r.list().refs.size();
  r("nvnCommandBufferSetRenderTargets", {2, two, nullptr, nullptr, nullptr});
  EXPECT_EQ(r.list().refs.size(), refs + 2);
  r("nvnCommandBufferSetRenderTargets", {0, nullptr, nullptr, depth.p(), nullptr});
  // The ninth entry is a different texture from the first eight, so it could be told apart if it
  // reached the record.
  const void* nine[9] = {colour0.p(), colour0.p(), colour0.p(), colour0.p(), colour0.p(),
                         colour0.p(), colour0.p(), colour0.p(), colour1.p()};
  r("nvnCommandBufferSetRenderTargets", {9, nine, nullptr, nullptr, nullptr});
  w = r.records();
  ASSERT_EQ(w.size(), 5u);
  // The record has the same size however many targets are set: 8 of header, 8 before the slots,
  // eight colour slots of 72, and one depth slot of 72, which makes 664. The depth slot therefore
  // starts at 8 + 8 * 72 = 584.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(w[i].op, 32u);
    EXPECT_EQ(w[i].length, 664u);
  }
  EXPECT_EQ(r.field<uint32_t>(w[2], 0), 2u);
  EXPECT_EQ(r.field<uint64_t>(w[2], 8), reinterpret_cast<uint64_t>(colour0.host));
  // Slots are 72 bytes apart, so the second colour target begins at payload offset 80. The record
  // holds the host object, not the address of the game's block.
  EXPECT_EQ(r.field<uint64_t>(w[2], 8 + 72), reinterpret_cast<uint64_t>(colour1.host));
  EXPECT_EQ(r.field<uint32_t>(w[2], 8 + 60), 0u) << "no view was passed";
  // The view starts 8 bytes into the slot. A missing view is left zero here, while ClearTexture
  // fills in a default one.
  EXPECT_EQ(r.field<uint32_t>(w[2], 8 + 8 + 28), 0u) << "a missing view stays zero";
  EXPECT_EQ(r.field<uint64_t>(w[2], 584), 0u);
  EXPECT_EQ(r.field<uint32_t>(w[3], 0), 0u);
  EXPECT_EQ(r.field<uint64_t>(w[3], 8), 0u);
  EXPECT_EQ(r.field<uint64_t>(w[3], 584), reinterpret_cast<uint64_t>(depth.host));
  EXPECT_EQ(r.field<uint32_t>(w[4], 0), 8u) << "clamped to eight targets";
  EXPECT_EQ(r.field<uint64_t>(w[4], 8 + 7 * 72), reinterpret_cast<uint64_t>(colour0.host));
  // Two colour targets, one depth target and the eight that survive the clamp. A texture bound
  // eight times takes eight references; the dropped ninth takes none.
  EXPECT_EQ(r.list().refs.size(), refs + 2 + 1 + 8);
}

TEST(NvnStateCommands, SmallStatesTakeTheirOwnShapes) {
  Recorder r;
  const uint8_t blend[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const float inner[2] = {3.0f, 5.0f};
  // Each row is one call and one word to look at in its record. A row with op 0 must record
  // nothing, and its remaining numbers are not read. Booleans are judged by their low byte: 0x101
  // is recorded as 1. Both render enable calls share op 31, but the conditional one is 24 bytes
  // long, not 16, and holds its address at offset 8.
  const struct {
    const char* name;
    std::vector<test::NvnArg> args;
    uint16_t op;
    uint32_t length;
    size_t offset;
    uint32_t expect;  // the u32 at offset
  } cases[] = {
      {"nvnCommandBufferBindBlendState", {blend}, 7, 40, 24, 8},  // bytes copied
      {"nvnCommandBufferBindBlendState", {nullptr}, 0, 0, 0, 0},
      {"nvnCommandBufferSetStencilMask", {1, 0x1ff}, 19, 24, 0, 2},
      {"nvnCommandBufferSetRasterizerDiscard", {0x101}, 26, 16, 0, 1},  // low byte
      {"nvnCommandBufferSetPrimitiveRestart", {0x100, 77}, 28, 16, 4, 77},
      {"nvnCommandBufferSetInnerTessellationLevels", {inner}, 30, 32, 12, 0},  // zeros after two levels
      {"nvnCommandBufferSetRenderEnable", {1}, 31, 16, 0, 1},
      {"nvnCommandBufferSetRenderEnableConditional", {2, 0x5000}, 31, 24, 8, 0x5000},
      {"nvnCommandBufferSetBlendColor", {nullptr}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The rows share one recording, so the count before the call tells whether this row added a
    // record.
    const uint32_t before = r.list().count;
    // These calls go through call, which does not add the buffer, so it is put in front here.
    std::vector<test::NvnArg> args{r.cmd.p()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r.call(c.name, args);
    const std::vector<Walked> w = r.records();
    if (c.op == 0) {
      EXPECT_EQ(r.list().count, before) << c.name << " with a null array";
      continue;
    }
    // Must stop the test on failure: the checks below read w.back(), which on an empty list would
    // be undefined.
    ASSERT_EQ(w.size(), before + 1u) << c.name;
    EXPECT_EQ(w.back().op, c.op) << c.name;
    EXPECT_EQ(w.back().length, c.length) << c.name;
    EXPECT_EQ(r.field<uint32_t>(w.back(), c.offset), c.expect) << c.name;
  }
}

// What the texture binds told the texture pipeline.
struct Noted {
  // Global because the hook is a plain function that carries no state of its own. Nothing here
  // clears it, and the test below counts its calls from zero.
  gpu::TexturePool* pool = nullptr;
  std::vector<uint64_t> handles;
  int calls = 0;
} g_noted;

// Copies the handles, replacing those of the previous call. The separate count shows whether a
// bind reached the hook at all, even when the same handles come again.
void note(gpu::TexturePool* pool, const uint64_t* handles, int count) {
  ++g_noted.calls;
  g_noted.pool = pool;
  g_noted.handles.assign(handles, handles + count);
}

TEST(NvnStateCommands, TextureBindsNoteTheirHandlesWithTheCurrentPool) {
  // Installed before the first bind, so that the bind without a pool is also seen not to arrive.
  front::detail::set_note_bound_for_test(note);
  Recorder r;
  Object<gpu::TexturePool> pool;
  const uint64_t handles[2] = {0x100005, 0x200007};
  r("nvnCommandBufferBindTextures", {0, 0, 2, handles});
  EXPECT_EQ(g_noted.calls, 0) << "no pool set yet";
  // The order matters: only binds recorded after this call have a pool to be noted with.
  r("nvnCommandBufferSetTexturePool", {pool.p()});
  r("nvnCommandBufferBindTextures", {1, 4, 2, handles});
  ASSERT_EQ(g_noted.calls, 1);
  EXPECT_EQ(g_noted.pool, pool.host);
  EXPECT_EQ(g_noted.handles, std::vector<uint64_t>(handles, handles + 2));
  r("nvnCommandBufferBindImages", {1, 4, 2, handles});
  EXPECT_EQ(g_noted.calls, 1) << "image binds are not noted";

  // Ending and beginning again gives the buffer a new list, and the pool set for the old one is
  // forgotten with it.
  r.g("nvnCommandBufferEndRecording", {r.cmd.p()});
  r.g("nvnCommandBufferBeginRecording", {r.cmd.p()});
  r("nvnCommandBufferBindTexture", {0, 0, uint64_t{0x100005}});
  EXPECT_EQ(g_noted.calls, 1) << "a new recording starts without a pool";
  // Without a pool only the note is left out; the bind itself is still recorded.
  EXPECT_EQ(r.records().size(), 1u);
  // Takes the hook out again, so that binds in later tests do not reach note.
  front::detail::set_note_bound_for_test(nullptr);
}

TEST(NvnWorkCommands, DrawsClearsAndCopiesRecordTheirPayloads) {
  test::LogCapture log;
  Recorder r;
  Object<gpu::Texture> texture, other;
  // Nothing is bound to this block, so it stands for a dead or wrong object.
  Block<64> invalid;

  r("nvnCommandBufferDrawArrays", {4, 0, 3});
  std::vector<Walked> w = r.records();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].op, 35u);
  EXPECT_EQ(w[0].length, 32u);
  // The first three words are the arguments of the call; the last three, 0, 1 and 0, are filled in
  // when a plain draw is recorded. Six words and the header make the 32 bytes.
  const uint32_t expect[6] = {4, 0, 3, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.field<uint32_t>(w[0], 4 * i), expect[i]) << "field " << i;
  EXPECT_EQ(r.list().draws, 1u);
  // It still adds a record: the two that are counted after the next call are the draw and this
  // one. Only the draw counter stays put.
  r("nvnCommandBufferDrawTexture", {uint64_t{9}, nullptr, nullptr});
  EXPECT_EQ(r.list().draws, 1u) << "DrawTexture is not a draw";

  r("nvnCommandBufferClearColor", {0, nullptr, 15});
  EXPECT_EQ(r.records().size(), 2u) << "a null colour records nothing";

  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  // The payload starts with a texture slot as in the render targets, with the view at 8 and the
  // has-view word at 60. The region takes 68 to 91, has-region is at 92, the layer argument 5 at
  // 96 and the colour from 100 on, so 104 is its second component.
  r("nvnCommandBufferClearTexture", {texture.p(), nullptr, nullptr, colour, 5});
  w = r.records();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].op, 41u);
  EXPECT_EQ(r.field<uint64_t>(w[2], 0), reinterpret_cast<uint64_t>(texture.host));
  EXPECT_EQ(r.field<uint32_t>(w[2], 60), 0u) << "has-view";
  EXPECT_EQ(r.field<uint32_t>(w[2], 8 + 28), 2u) << "the default view's swizzle";
  for (size_t at = 68; at < 92; at += 4) EXPECT_EQ(r.field<uint32_t>(w[2], at), 0u) << "region byte " << at;
  EXPECT_EQ(r.field<uint32_t>(w[2], 92), 0u) << "has-region";
  EXPECT_EQ(r.field<int32_t>(w[2], 96), 5);
  EXPECT_EQ(r.field<float>(w[2], 104), 0.5f);

  // Taken before a copy whose source is good and whose destination is not. Both ends have to be
  // checked before either is referenced, or the source would be left with a reference that no
  // record uses.
  const size_t refs = r.list().refs.size();
  r("nvnCommandBufferCopyTextureToTexture", {texture.p(), nullptr, nullptr, invalid.p(), nullptr, nullptr, 0});
  EXPECT_EQ(r.records().size(), 3u);
  EXPECT_EQ(r.list().refs.size(), refs) << "no reference for a copy not recorded";

  // Copies take the buffer's strides as they are when recorded.
  r.g("nvnCommandBufferSetCopyRowStride", {r.cmd.p(), int64_t{256}});
  const int32_t region[6] = {1, 2, 0, 8, 4, 1};
  // The buffer address fills the first 8 bytes, so the texture slot and what follows it are
  // shifted by 8. The region begins at 8 + 68, and its fourth number, the width 8, lies 12 bytes
  // further.
  r("nvnCommandBufferCopyBufferToTexture", {uint64_t{0x9000}, other.p(), nullptr, region, 3});
  w = r.records();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[3].op, 44u);
  EXPECT_EQ(r.field<uint64_t>(w[3], 0), 0x9000u);
  EXPECT_EQ(r.field<uint32_t>(w[3], 8 + 64), 3u) << "flags";
  EXPECT_EQ(r.field<int32_t>(w[3], 8 + 68 + 12), 8) << "region width";
  EXPECT_EQ(r.field<uint32_t>(w[3], 8 + 92), 1u) << "has-region";
  EXPECT_EQ(r.field<uint64_t>(w[3], 112), 256u);

  // Uniform updates: 64 KiB is the largest, larger ones are cut and warned.
  std::vector<uint8_t> data(65537, 0x3c);
  r("nvnCommandBufferUpdateUniformBuffer", {uint64_t{0x4000}, int64_t{65536}, int64_t{0}, int64_t{65536}, data.data()});
  EXPECT_EQ(log.count("UpdateUniformBuffer of"), 0u);
  r("nvnCommandBufferUpdateUniformBuffer", {uint64_t{0x4000}, int64_t{65536}, int64_t{0}, int64_t{65537}, data.data()});
  EXPECT_EQ(log.count("UpdateUniformBuffer of 65537 bytes clamped to 65536"), 1u);
  w = r.records();
  ASSERT_EQ(w.size(), 6u);
  // The exact and the clamped update give records of the same shape: 8 of header, 32 of fixed
  // fields and 65536 of data, copied into the list. The size at offset 24 is the clamped one, and
  // the last byte is at 32 + 65535.
  for (size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(w[i].op, 48u);
    EXPECT_EQ(w[i].length, 8u + 32u + 65536u);
    EXPECT_EQ(r.field<uint64_t>(w[i], 24), 65536u);
    EXPECT_EQ(r.field<uint8_t>(w[i], 32 + 65535), 0x3c);
  }
}

TEST(NvnWorkCommands, DebugGroupsRecordOnlyWithDebugLabels) {
  Recorder r;
  // Longer than the 255 characters a record keeps, so the cut can be seen.
  const std::string label(300, 'x');
  // Forced off and later on, so that the result does not depend on how the process was started.
  front::detail::set_debug_labels_for_test(0);
  r("nvnCommandBufferPushDebugGroup", {7, label.c_str()});
  r("nvnCommandBufferPopDebugGroup", {});
  EXPECT_EQ(r.list().count, 0u);

  front::detail::set_debug_labels_for_test(1);
  // Four calls give three records: the push with a null label is dropped, while both pops are
  // kept. So w[1] is already the first pop.
  r("nvnCommandBufferPushDebugGroupStatic", {7, label.c_str()});
  r("nvnCommandBufferPushDebugGroupGraphics", {8, nullptr});
  r("nvnCommandBufferPopDebugGroup", {});
  r("nvnCommandBufferPopDebugGroupCompute", {9});
  const std::vector<Walked> w = r.records();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].op, 68u);
  EXPECT_EQ(r.field<uint32_t>(w[0], 0), 7u);
  // The stored length is that of the cut text without its terminator. The text area is 256 bytes,
  // 255 characters and a zero, which gives 8 + 8 + 256 = 272 for the record.
  EXPECT_EQ(r.field<uint32_t>(w[0], 4), 255u);
  EXPECT_EQ(w[0].length, 8u + 8u + 256u);
  EXPECT_EQ(r.field<char>(w[0], 8 + 254), 'x');
  EXPECT_EQ(r.field<char>(w[0], 8 + 255), '\0');
  // This pop takes no id from the game and records 0; the compute variant passes its own.
  EXPECT_EQ(r.field<uint32_t>(w[1], 0), 0u);
  EXPECT_EQ(r.field<uint32_t>(w[2], 0), 9u);
  front::detail::set_debug_labels_for_test(-1);
}

TEST(NvnWorkCommands, AFencedSyncOutlivesTheGamesFinalize) {
  Recorder r;
  Object<gpu::Sync> sync;
  // Kept aside because after the unbind below the block no longer leads to the object.
  gpu::Sync* host = sync.host;
  Block<64> not_a_sync;
  r("nvnCommandBufferFenceSync", {not_a_sync.p(), 0, 0});
  EXPECT_EQ(r.list().count, 0u);
  r("nvnCommandBufferFenceSync", {sync.p(), 0x9115, 0});
  // Done while the record still points at the sync. If the list had not taken a reference, this
  // would free the object, and the reads of host below would touch freed memory.
  gpu::unbind_guest(sync.p());  // the game's finalize drops its reference
  const std::vector<Walked> w = r.records();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].op, 55u);
  EXPECT_EQ(r.field<uint64_t>(w[0], 0), reinterpret_cast<uint64_t>(host));
  EXPECT_EQ(r.field<uint32_t>(w[0], 8), 0x9115u);
  // One reference went with the block, so the one that is left must be the list's.
  EXPECT_EQ(host->refcount.load(), 1) << "the list's reference keeps it";
  EXPECT_EQ(host->kind, static_cast<int32_t>(gpu::Kind::sync));
}

TEST(NvnCommands, EntryPointsWithoutEffectLeaveListAndMemoryAlone) {
  Recorder r;
  // Gives the buffer memory to account for, so that a command which charged some would move the
  // usage values compared below.
  r.g("nvnCommandBufferAddCommandMemory", {r.cmd.p(), nullptr, int64_t{0}, int64_t{0x10000}});
  r.g("nvnCommandBufferAddControlMemory", {r.cmd.p(), nullptr, int64_t{0x1000}});
  // A real array, so a call that did follow its pointer arguments would find readable memory.
  const uint64_t handles[2] = {1, 2};
  const char* const names[] = {
      "nvnCommandBufferSetColorReductionEnable",  "nvnCommandBufferSetColorReductionThresholds",
      "nvnCommandBufferSetStencilCullCriteria",   "nvnCommandBufferSetCommandMemoryCallbackEnabled",
      "nvnCommandBufferSetViewportSwizzles",      "nvnCommandBufferSetConservativeRasterDilate",
      "nvnCommandBufferSetSubpixelPrecisionBias", "nvnCommandBufferSetShaderScratchMemory",
      "nvnCommandBufferSetProgramSubroutines",    "nvnCommandBufferSetTiledCacheAction",
      "nvnCommandBufferSetTiledCacheTileSize",    "nvnCommandBufferBindSeparateTexture",
      "nvnCommandBufferBindSeparateSampler",      "nvnCommandBufferBindSeparateTextures",
      "nvnCommandBufferBindSeparateSamplers",     "nvnCommandBufferSaveZCullData",
      "nvnCommandBufferRestoreZCullData",         "nvnCommandBufferInsertDebugMarkerStatic",
      "nvnCommandBufferInsertDebugMarkerDynamic", "nvnCommandBufferInsertDebugMarker",
      "nvnCommandBufferInsertCheckpointStatic",   "nvnCommandBufferInsertCheckpointDynamic",
      "nvnCommandBufferOverrideSubtileSize",
  };
  const uint64_t used = r.g("nvnCommandBufferGetCommandMemoryUsed", {r.cmd.p()});
  const uint64_t control = r.g("nvnCommandBufferGetControlMemoryUsed", {r.cmd.p()});
  for (const char* name : names) {
    // One set of arguments serves all the names, whatever their own parameters are, since none of
    // the calls is to act on them.
    r(name, {1, 2, handles, handles, 5});
    EXPECT_EQ(r.list().records.size(), 0u) << name;
    EXPECT_EQ(r.g("nvnCommandBufferGetCommandMemoryUsed", {r.cmd.p()}), used) << name;
    EXPECT_EQ(r.g("nvnCommandBufferGetControlMemoryUsed", {r.cmd.p()}), control) << name;
  }
}

TEST(NvnCommands, ABufferThatDoesNotRecordIgnoresEveryCommand) {
  Recorder r;
  r.g("nvnCommandBufferAddCommandMemory", {r.cmd.p(), nullptr, int64_t{0}, int64_t{0x10000}});
  r.g("nvnCommandBufferAddControlMemory", {r.cmd.p(), nullptr, int64_t{0x1000}});
  // One record, so that the ended list is not empty and a change to it would show against the
  // counts below.
  r("nvnCommandBufferSetViewport", {0, 0, 8, 8});
  const uint64_t handle = r.g("nvnCommandBufferEndRecording", {r.cmd.p()});
  ASSERT_NE(handle, 0u);
  // The reference keeps the ended list alive for the rest of the test, so it can be compared after
  // the buffer has let go of it.
  const Ref<CmdList> ended = gpu::handle_lookup(handle);
  ASSERT_TRUE(ended);
  const uint32_t count = ended->count;
  const size_t bytes = ended->records.size(), refs = ended->refs.size();
  // Read after EndRecording, so that the values compared in the loop include whatever the recorded
  // viewport and the end itself charged.
  const uint64_t used = r.g("nvnCommandBufferGetCommandMemoryUsed", {r.cmd.p()});
  const uint64_t control = r.g("nvnCommandBufferGetControlMemoryUsed", {r.cmd.p()});

  // Each would record, and charge the buffer's memory, while it records.
  Object<gpu::Texture> target;
  // The arguments are valid throughout; the state of the buffer is then the only reason for the
  // commands to do nothing.
  const void* targets[1] = {target.p()};
  const float colour[4] = {};
  const uint64_t ranges[2] = {0x1000, 0x100};
  const struct {
    const char* name;
    std::vector<test::NvnArg> args;
  } commands[] = {
      {"nvnCommandBufferDrawArrays", {r.cmd.p(), 4, 0, 3}},
      {"nvnCommandBufferClearColor", {r.cmd.p(), 0, colour, 15}},
      {"nvnCommandBufferSetViewport", {r.cmd.p(), 0, 0, 8, 8}},
      {"nvnCommandBufferBindVertexBuffers", {r.cmd.p(), 0, 1, ranges}},
      {"nvnCommandBufferSetRenderTargets", {r.cmd.p(), 1, targets, nullptr, nullptr, nullptr}},
  };
  for (const auto& c : commands) {
    r.call(c.name, c.args);
    // The loop looks at buffer() and at the ended list, because list() would dereference the empty
    // current_list.
    EXPECT_FALSE(r.buffer()->current_list) << c.name;
    EXPECT_EQ(ended->count, count) << c.name;
    EXPECT_EQ(ended->records.size(), bytes) << c.name;
    EXPECT_EQ(ended->refs.size(), refs) << c.name;
    EXPECT_EQ(r.g("nvnCommandBufferGetCommandMemoryUsed", {r.cmd.p()}), used) << c.name;
    EXPECT_EQ(r.g("nvnCommandBufferGetControlMemoryUsed", {r.cmd.p()}), control) << c.name;
  }
  // Recording again starts from nothing that came in meanwhile.
  r.g("nvnCommandBufferBeginRecording", {r.cmd.p()});
  ASSERT_TRUE(r.buffer()->current_list);
  EXPECT_EQ(r.list().count, 0u);
  // The references are checked besides the count: a render target command could have held its
  // texture without leaving a record.
  EXPECT_TRUE(r.list().refs.empty());

  Block<256> invalid;
  r.g("nvnCommandBufferDrawArrays", {invalid.p(), 4, 0, 3});  // not a command buffer: nothing
}

}  // namespace
}  // namespace zolt::nvn::front
