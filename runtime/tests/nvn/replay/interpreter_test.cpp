// The interpreter: what each state record leaves in the guest state and in
// the draw-state groups, nesting through command handles, and lists whose
// records do not hold together.
#include <functional>
#include <set>
#include <string>

#include "core/config.h"
#include "core/ftrace.h"
#include "guest/kit.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/replay/unsupported.h"
#include "nvn/replay/replay_kit.h"

namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

using zolt::nvn::gpu::Program;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::test::CmdListBuilder;
using zolt::test::Payload;
using zolt::test::TargetBytes;

// Replays short command lists through run_list and checks what they leave behind: guest state
// fields, draw_dirty bits, unsupported-op counts and log lines. All of it lives in one shared
// render context, so the fixture resets that context before and after each test. The run helper
// first points the context at the fixture's own frame, then starts the list at depth 0.
// Table-driven tests replay many lists in one body, so they call reset_replay themselves at the
// top of each round.
class ReplayInterpreter : public ::testing::Test {
 protected:
  void SetUp() override { reset_replay(); }
  void TearDown() override { reset_replay(); }
  void run(const CmdListBuilder& b) {
    replay::render_context().replay.cur_frame = &host.frame;
    // The reference from make_list is a temporary that lives to the end of this statement, so the
    // list stays alive for the whole replay.
    replay::run_list(replay::render_context(), *make_list(b), 0);
  }
  HostFrame host;
};

// These are tags, not shaders: the tests only compare the addresses, so nothing replayed here may
// read through them.
const ShaderInfo* const kVertex = reinterpret_cast<const ShaderInfo*>(uintptr_t{0x100});
const ShaderInfo* const kCompute = reinterpret_cast<const ShaderInfo*>(uintptr_t{0x600});

// One row of the table: build fills the list, check looks at the guest state once it has been
// replayed.
struct StateCase {
  const char* name;
  std::function<void(CmdListBuilder&)> build;
  std::function<void()> check;
  // Compared for equality, so a record that dirties one group too many fails as surely as one that
  // misses a group.
  uint32_t dirty;  // draw_dirty after the list, from 0
};

TEST_F(ReplayInterpreter, StateRecordsFillTheGuestStateAndDirtyTheirGroups) {
  replay::RenderContext& rc = replay::render_context();
  // Static, so that the lambdas below can name the textures without capturing them.
  static Ref<Texture> colour = make_texture(64, 64, 37, 1, 1);
  static Ref<Texture> depth = make_texture(64, 64, 51, 1, 2);
  const StateCase cases[] = {
      {"viewports first 14 count 4 keep the slots below 16",
       [](CmdListBuilder& b) {
         // Four entries from slot 14 would reach slot 17. Slots 14 and 15 are stored, the two
         // entries of nines are dropped, and the count stops at 16 instead of 18.
         b.viewports(14, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}, {9, 9, 9, 9}});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.viewports[14][0], 1);
         EXPECT_EQ(replay::render_context().guest.viewports[15][3], 8);
         EXPECT_EQ(replay::render_context().guest.viewport_count, 16u);
       },
       0x08},
      {"a later viewport at 0 never lowers the count",
       [](CmdListBuilder& b) {
         // The first bind ends at 14 + 2 = 16 and the second at 0 + 1 = 1. The count is the
         // highest end seen so far, so it stays 16.
         b.viewports(14, {{1, 1, 1, 1}, {1, 1, 1, 1}}).viewports(0, {{4, 4, 4, 4}});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.viewports[0][0], 4);
         EXPECT_EQ(replay::render_context().guest.viewport_count, 16u);
       },
       0x08},
      {"scissors past slot 15 are dropped",
       [](CmdListBuilder& b) {
         // The first entry lands in slot 15 and the second would need slot 16. The -1 must come
         // back as -1, so the origin is kept signed.
         b.scissors(15, {{-1, 2, 3, 4}, {7, 7, 7, 7}});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.scissors[15][0], -1);
         EXPECT_EQ(replay::render_context().guest.scissor_count, 16u);
       },
       0x08},
      {"transform-feedback buffers first 3 count 2 store slot 3 only",
       [](CmdListBuilder& b) {
         // The arguments are the buffer kind, the stage and the first slot; kind 0 is vertex, 1
         // uniform and 3 transform feedback. The second range would go to slot 4 and is dropped.
         b.bind_buffers(3, 0, 3, {{0x1000, 16}, {0x2000, 32}});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.xfb_buffers[3].address, 0x1000u);
         EXPECT_EQ(replay::render_context().guest.xfb_buffers[2].address, 0u);
       },
       0x02},
      {"vertex buffers dirty the vertex group",
       [](CmdListBuilder& b) {
         // Only 0xa000 fits, in slot 15; 0xb000 would need slot 16. Slot 14 is checked to show
         // that the range did not slide down to make room.
         b.bind_buffers(0, 0, 15, {{0xa000, 64}, {0xb000, 64}});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.vertex_buffers[15].address, 0xa000u);
         EXPECT_EQ(replay::render_context().guest.vertex_buffers[14].address, 0u);
       },
       0x04},
      {"a vertex bind that changes only its second range stores it",
       [](CmdListBuilder& b) {
         // Slot 0 gets the same range both times. A comparison that stopped at the first equal
         // range would leave slot 1 at 0xb000.
         b.bind_buffers(0, 0, 0, {{0xa000, 64}, {0xb000, 64}}).bind_buffers(0, 0, 0, {{0xa000, 64}, {0xc000, 32}});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.vertex_buffers[1].address, 0xc000u);
         EXPECT_EQ(replay::render_context().guest.vertex_buffers[1].size, 32u);
       },
       0x04},
      {"uniform buffers of stage 6 are ignored",
       [](CmdListBuilder& b) {
         // Stages run from 0 to 5, so the first record has nowhere to go. The second uses the last
         // valid stage, which also shows that the list carries on after the ignored one.
         b.bind_buffers(1, 6, 0, {{0xc000, 256}}).bind_buffers(1, 5, 1, {{0xd000, 256}});
       },
       [] { EXPECT_EQ(replay::render_context().guest.uniform_buffers[5][1].address, 0xd000u); }, 0x02},
      {"texture handles stop at slot 63, images at 15",
       [](CmdListBuilder& b) {
         // Handle 8 would need texture slot 64 and handle 10 image slot 16, so both are dropped.
         // The trailing true makes the second record bind images.
         b.bind_textures(1, 63, {7, 8}).bind_textures(0, 15, {9, 10}, true);
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.texture_handles[1][63], 7u);
         EXPECT_EQ(replay::render_context().guest.image_handles[0][15], 9u);
       },
       0x02},
      {"stencil face 0 changes nothing", [](CmdListBuilder& b) { b.stencil(0, 0, 9).stencil(2, 0, 1); },
       [] {
         // The first argument of stencil picks the value: 0 the reference, 1 the value mask, 2 the
         // write mask. The second holds the face bits, and with none set both faces keep their
         // defaults. The group is still dirtied, as the 0x40 below shows.
         EXPECT_EQ(replay::render_context().guest.stencil_ref[0], 0u);
         EXPECT_EQ(replay::render_context().guest.stencil_ref[1], 0u);
         EXPECT_EQ(replay::render_context().guest.stencil_write_mask[0], 0xffu);
       },
       0x40},
      {"stencil face 3 sets both, face 2 the back", [](CmdListBuilder& b) { b.stencil(1, 3, 0x0f).stencil(0, 2, 5); },
       [] {
         // Face bit 1 is index 0 and bit 2 is index 1, so 3 writes the mask 0x0f to both, while 2
         // writes the reference 5 to index 1 alone.
         EXPECT_EQ(replay::render_context().guest.stencil_value_mask[0], 0x0fu);
         EXPECT_EQ(replay::render_context().guest.stencil_value_mask[1], 0x0fu);
         EXPECT_EQ(replay::render_context().guest.stencil_ref[0], 0u);
         EXPECT_EQ(replay::render_context().guest.stencil_ref[1], 5u);
       },
       0x40},
      {"a null program under mask 0x20 clears only the compute stage",
       [](CmdListBuilder& b) { b.bind_program(nullptr, 0x20); },
       [] {
         // Mask bit n stands for stage n, so 0x20 is stage 5. The vertex stage was seeded before
         // the run and must survive.
         EXPECT_EQ(replay::render_context().guest.stage_shaders[0], kVertex);
         EXPECT_EQ(replay::render_context().guest.stage_shaders[5], nullptr);
       },
       0x07},
      {"render targets with count 0 keep only the depth entry",
       [](CmdListBuilder& b) {
         // The colour target is bound first so that there is something to drop. The second record
         // still carries its bytes, but a count of 0 means they must not be read as a target.
         b.render_targets(1, {TargetBytes{colour.get()}}, TargetBytes{depth.get()});
         b.render_targets(0, {TargetBytes{colour.get()}}, TargetBytes{depth.get()});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.color_count, 0u);
         EXPECT_FALSE(replay::render_context().guest.color_textures[0]);
         EXPECT_EQ(replay::render_context().guest.depth_texture.get(), depth.get());
         // The one reference left is the static's own. A count of 2 would mean that the guest
         // state still holds the texture.
         EXPECT_EQ(colour->refcount.load(), 1) << "the colour target's reference is dropped";
       },
       0x1ff},
      {"a view's layers give the target's first layer and count",
       [](CmdListBuilder& b) {
         TargetBytes t{colour.get(), true};
         t.view.layers = true;
         t.view.first_layer = 2;
         t.view.layer_count = 3;
         t.view.levels = true;
         t.view.base_level = 1;
         // The target itself is a plain 2D texture, so the layers 2 to 4 and level 1 checked below
         // can only come from the view.
         b.render_targets(1, {t});
       },
       [] {
         EXPECT_EQ(replay::render_context().guest.color_base_layers[0], 2u);
         EXPECT_EQ(replay::render_context().guest.color_layer_counts[0], 3u);
         EXPECT_EQ(replay::render_context().guest.color_levels[0], 1u);
         EXPECT_TRUE(replay::render_context().guest.color_has_view[0]);
       },
       0x1ff},
      {"render enable off, then the plain form on", [](CmdListBuilder& b) { b.render_enable(false); },
       [] { EXPECT_FALSE(replay::render_context().guest.render_enable); }, 0},
      {"conditional render enable, mode 1 with equal counters, disables",
       [](CmdListBuilder& b) { b.render_enable_if(1, 0x5000); },
       [] { EXPECT_FALSE(replay::render_context().guest.render_enable); }, 0},
      {"conditional render enable, mode 0 with equal counters, enables",
       [](CmdListBuilder& b) { b.render_enable(false).render_enable_if(0, 0x5000); },
       [] { EXPECT_TRUE(replay::render_context().guest.render_enable); }, 0},
      {"conditional render enable with an unknown counter enables",
       [](CmdListBuilder& b) { b.render_enable(false).render_enable_if(1, 0x9000); },
       [] { EXPECT_TRUE(replay::render_context().guest.render_enable); }, 0},
      {"primitive restart and line width dirty the rasteriser group",
       [](CmdListBuilder& b) { b.primitive_restart(true, 0xffff).line_width(2.5f); },
       [] {
         // Two different records each set their own fields here, yet they share the one dirty bit
         // 0x10.
         EXPECT_TRUE(replay::render_context().guest.primitive_restart);
         EXPECT_EQ(replay::render_context().guest.primitive_restart_index, 0xffffu);
         EXPECT_EQ(replay::render_context().guest.line_width, 2.5f);
       },
       0x10},
      {"depth ranges keep no count",
       [](CmdListBuilder& b) {
         b.depth_ranges(1, {{0.25f, 0.5f}});
       },
       [] {
         // Only range 1 is written: range 0 keeps its default far value of 1, and the viewport
         // count, which a viewport bind would raise, stays 0.
         EXPECT_EQ(replay::render_context().guest.depth_ranges[1][0], 0.25f);
         EXPECT_EQ(replay::render_context().guest.depth_ranges[0][1], 1.0f);
         EXPECT_EQ(replay::render_context().guest.viewport_count, 0u);
       },
       0x08},
      {"polygon state is decoded and dirties three groups", [](CmdListBuilder& b) { b.bind_polygon(0x04010102u); },
       [] {
         // The four expected values are the bytes of the packed word 0x04010102: 02 for the cull
         // face, 04 for the offset enables, and the two 01 bytes for front face and polygon mode.
         // The dirty value 0x91 is the three bits 0x80, 0x10 and 0x01.
         EXPECT_EQ(replay::render_context().guest.polygon.cull_face, 2u);
         EXPECT_EQ(replay::render_context().guest.polygon.front_face, 1u);
         EXPECT_EQ(replay::render_context().guest.polygon.polygon_mode, 1u);
         EXPECT_EQ(replay::render_context().guest.polygon.offset_enables, 4u);
       },
       0x91},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come before the seeding below, or it would wipe the shaders and counters
    // that the cases rely on.
    reset_replay();
    rc.guest.stage_shaders[0] = kVertex;
    rc.guest.stage_shaders[5] = kCompute;
    // The conditional cases name 0x5000 and compare it with the counter 16 bytes further on. Both
    // hold 5, so the pair is equal: mode 1 then disables and mode 0 enables. Nothing is stored for
    // 0x9000, which makes it the unknown counter.
    rc.replay.counter_values[0x5000] = 5;
    rc.replay.counter_values[0x5010] = 5;
    // A reset leaves the groups dirty, so the bits are cleared last; what is set afterwards came
    // from the list.
    rc.replay.draw_dirty = 0;
    CmdListBuilder b;
    c.build(b);
    run(b);
    c.check();
    EXPECT_EQ(rc.replay.draw_dirty, c.dirty);
  }
  // The last case leaves the two made-up shader addresses in the stage slots, so a fresh state
  // replaces them.
  replay::render_context().guest = replay::GState{};
}

TEST_F(ReplayInterpreter, VertexStateCountsShrinkToTheLastBind) {
  replay::RenderContext& rc = replay::render_context();
  CmdListBuilder b;
  Payload many(8);
  many.u32(0, 20);
  // Each attribute is one packed word: format in the low bits, stream from bit 8, offset from bit
  // 14. For i = 15 that unpacks to offset 15, stream 2 and format 30, the values checked below.
  for (uint32_t i = 0; i < 20; ++i) many.u32(8 + 4 * i, (i << 14) | (2u << 8) | 30u);
  b.record(CmdListBuilder::kBindVertexAttribs, many);
  run(b);
  // The record counts 20 attributes, but the state has 16 slots, so the last four are dropped.
  EXPECT_EQ(rc.guest.vertex_attrib_count, 16u);
  EXPECT_EQ(rc.guest.vertex_attribs[15].offset, 15u);
  EXPECT_EQ(rc.guest.vertex_attribs[15].stream, 2);
  EXPECT_EQ(rc.guest.vertex_attribs[15].format, 30u);

  CmdListBuilder again;
  // Unlike the viewport count, this one follows the latest bind, so two attributes after sixteen
  // leave 2. A count that only grew would keep feeding old attributes to later draws.
  again.record(CmdListBuilder::kBindVertexAttribs, Payload(16).u32(0, 2));
  run(again);
  EXPECT_EQ(rc.guest.vertex_attrib_count, 2u);
  EXPECT_EQ(rc.replay.draw_dirty & 0x05, 0x05u);
}

TEST_F(ReplayInterpreter, AProgramBindsTheStagesItsMaskNames) {
  replay::RenderContext& rc = replay::render_context();
  // Three stages are filled though the mask names one, so an executor that copied the whole
  // program would show up in slots 1 and 5.
  Ref<Program> program = zolt::nvn::gpu::make_ref<Program>();
  program->stages[0] = kVertex;
  program->stages[1] = reinterpret_cast<const ShaderInfo*>(uintptr_t{0x200});
  program->stages[5] = kCompute;
  CmdListBuilder b;
  b.bind_program(program.get(), 0x01);
  run(b);
  EXPECT_EQ(rc.guest.stage_shaders[0], kVertex);
  EXPECT_EQ(rc.guest.stage_shaders[1], nullptr) << "the fragment bit was not set";
  EXPECT_EQ(rc.guest.stage_shaders[5], nullptr);
}

TEST_F(ReplayInterpreter, OpcodesPastTheTableAreNotedAndTheListGoesOn) {
  CmdListBuilder b;
  // Each unknown record is stepped over by the length in its header, even when its payload is
  // empty. The line width after them proves that the walk found the next record.
  b.record(70, Payload(8)).record(0xffff, Payload(0)).line_width(3.0f);
  run(b);
  // Both opcodes are counted under the single name "?", which is why the table test below refuses
  // that name for a real opcode.
  EXPECT_EQ(replay::detail::unsupported_count("?"), 2u);
  EXPECT_EQ(replay::render_context().guest.line_width, 3.0f);
}

// The rows every part of the walk is expanded from: a row without a name, a
// length or an executor would leave its opcode to the unknown-opcode path.
TEST(ReplayOpTable, EveryOpcodeHasANameALengthAndAnExecutor) {
  using zolt::nvn::gpu::kOpCount;
  using zolt::nvn::gpu::kOps;
  // Unsupported records are counted by name, so two opcodes sharing one would be added together.
  std::set<std::string> names;
  for (int op = 0; op < kOpCount; ++op) {
    const char* name = zolt::nvn::gpu::op_name(static_cast<zolt::nvn::gpu::Op>(op));
    // An assert, not an expect, because the name goes into a std::string further down, and
    // building one from null is undefined.
    ASSERT_NE(name, nullptr) << op;
    EXPECT_STRNE(name, "?") << op;
    EXPECT_TRUE(names.insert(name).second) << name << " names two opcodes";
    // A record can't be shorter than its 8-byte header, and lengths go in steps of 8, so a smaller
    // or odd minimum could not describe a real record.
    EXPECT_GE(kOps[op].min_length, 8u) << name;
    EXPECT_EQ(kOps[op].min_length % 8, 0u) << name;
    EXPECT_NE(replay::op_executor(static_cast<uint16_t>(op)), nullptr) << name << " has no executor";
  }
  // The first index past the table and the largest 16-bit opcode must both give null instead of
  // reading beyond the table.
  EXPECT_EQ(replay::op_executor(static_cast<uint16_t>(kOpCount)), nullptr);
  EXPECT_EQ(replay::op_executor(0xffff), nullptr);
}

TEST_F(ReplayInterpreter, EqualTargetsKeepTheEpochOnlyInExactMode) {
  replay::RenderContext& rc = replay::render_context();
  Ref<Texture> a = make_texture(64, 64, 37, 1, 1);
  // Same size and format as the first texture, so only the identity of the object tells the two
  // apart.
  Ref<Texture> other = make_texture(64, 64, 37, 1, 2);
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "every bind");
    reset_replay();
    zolt::config_set("nvn", "epoch_exact", exact ? "1" : "0");
    CmdListBuilder first;
    first.render_targets(1, {TargetBytes{a.get()}});
    run(first);
    const uint64_t epoch = rc.replay.set_epoch;
    run(first);
    // Binding the same target again moves the epoch from, say, 7 to 8 when every bind counts, but
    // leaves it at 7 in exact mode. The changed target below then gives 9 or 8.
    EXPECT_EQ(rc.replay.set_epoch, exact ? epoch : epoch + 1);
    CmdListBuilder changed;
    changed.render_targets(1, {TargetBytes{other.get()}});
    run(changed);
    EXPECT_EQ(rc.replay.set_epoch, exact ? epoch + 1 : epoch + 2);
  }
  // The setting outlives the reset, so it is put back for the tests that follow.
  zolt::config_set("nvn", "epoch_exact", "0");
}

TEST_F(ReplayInterpreter, AListCallingItselfReplaysNineLevelsAndWarnsOnce) {
  zolt::test::LogCapture log;
  Ref<CmdList> list = zolt::nvn::gpu::make_ref<CmdList>();
  // The list is registered while still empty, because its own record needs the handle. The
  // finished bytes are copied in afterwards.
  const uint64_t handle = zolt::nvn::gpu::handle_register(list);
  CmdListBuilder b;
  // DrawTexture is counted as unsupported each time it is met, so its count tells how many levels
  // were replayed. The second handle belongs to no list and tests the other warning.
  b.record(CmdListBuilder::kDrawTexture, Payload(40)).call_commands({handle, 0xdead0});
  std::memcpy(list->records.grow(b.bytes().size()), b.bytes().data(), b.bytes().size());
  replay::render_context().replay.cur_frame = &host.frame;
  replay::run_list(replay::render_context(), *list, 0);
  EXPECT_EQ(replay::detail::unsupported_count("DrawTexture"), 9u) << "depths 0 to 8";
  replay::run_list(replay::render_context(), *list, 0);
  EXPECT_EQ(replay::detail::unsupported_count("DrawTexture"), 18u);
  // Both replays run into the depth limit, yet the line is logged once. A list that calls itself
  // every frame would otherwise flood the log.
  EXPECT_EQ(log.count("CallCommands nesting too deep"), 1u);
  EXPECT_EQ(log.count("CallCommands of an unknown handle skipped"), 1u);
  list->records.clear();  // the list no longer names itself
  zolt::nvn::gpu::handle_release(handle);
}

struct Malformed {
  const char* name;
  std::function<void(CmdListBuilder&)> bad;
};

TEST_F(ReplayInterpreter, RecordsThatDoNotHoldTogetherEndTheListWithOneWarning) {
  // The large counts aim at the size check. A viewport takes 16 bytes, so 0x10000000 of them make
  // 2^32 bytes, which would wrap to 0 in 32 bits and pass for an empty array. The buffer case is
  // the plain one: it counts two ranges in a record with no room for them.
  const Malformed cases[] = {
      {"zero length", [](CmdListBuilder& b) { b.raw({0, 0, 0, 0, 0, 0, 0, 0}); }},
      {"a length shorter than its header", [](CmdListBuilder& b) { b.raw({0, 0, 0, 0, 4, 0, 0, 0}); }},
      {"a length past the list's end", [](CmdListBuilder& b) { b.record(CmdListBuilder::kSetLineWidth, Payload(8), 4096); }},
      {"a header cut by the list's end", [](CmdListBuilder& b) { b.raw({22, 0, 0, 0}); }},
      {"a record shorter than its opcode's payload",
       [](CmdListBuilder& b) { b.record(CmdListBuilder::kSetRenderTargets, Payload(8)); }},
      {"a viewport count past the record",
       [](CmdListBuilder& b) { b.record(CmdListBuilder::kSetViewports, Payload(24).u32(0, 0).u32(4, 0x10000000)); }},
      {"a handle count past the record",
       [](CmdListBuilder& b) { b.record(CmdListBuilder::kCallCommands, Payload(16).u32(0, 0xffffffffu)); }},
      {"a buffer count past the record",
       [](CmdListBuilder& b) { b.record(CmdListBuilder::kBindBuffers, Payload(16).u32(12, 2)); }},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    reset_replay();
    zolt::test::LogCapture log;
    CmdListBuilder b;
    // The widths on either side of the bad record act as markers: 2 shows that the records before
    // it were applied, and 4 would show that the walk went past it.
    b.line_width(2.0f);
    c.bad(b);
    // A record past the bad one must not replay.
    b.line_width(4.0f);
    run(b);
    // The second replay stops at the same place but must not log the warning again.
    run(b);
    EXPECT_EQ(replay::render_context().guest.line_width, 2.0f);
    EXPECT_EQ(log.count("is malformed: the rest of the list is skipped"), 1u);
  }
}

TEST_F(ReplayInterpreter, AListEndsWithoutAWarningOnlyAtTheEndOfARecord) {
  const struct {
    const char* name;
    bool stray_bytes;
    size_t warnings;
  } cases[] = {
      {"the last record ends the list", false, 0},
      {"four stray bytes after the last record", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_replay();
    zolt::test::LogCapture log;
    CmdListBuilder b;
    b.line_width(2.0f);
    // Four bytes can't hold an 8-byte header. The whole record before them has already been
    // applied, so the width is still 2 and only the warning count differs.
    if (c.stray_bytes) b.raw({22, 0, 0, 0});
    run(b);
    EXPECT_EQ(replay::render_context().guest.line_width, 2.0f);
    EXPECT_EQ(log.count("is malformed: the rest of the list is skipped"), c.warnings);
  }
}

TEST_F(ReplayInterpreter, OpProfilingCountsEachRecordOnceAndDrawsApart) {
  replay::RenderContext& rc = replay::render_context();
  // The inner list has one state record and one draw, and the outer list adds a line width and the
  // call, which makes four records in all.
  Ref<CmdList> inner = make_list(CmdListBuilder().line_width(2).record(CmdListBuilder::kDrawArrays, Payload(24)));
  const uint64_t handle = zolt::nvn::gpu::handle_register(inner);
  zolt::ft::g_on.store(1);
  rc.replay.rp_window_start = 1;
  run(CmdListBuilder().line_width(1).call_commands({handle}));
  // Copied out before profiling is switched off, so the checks can run after everything has been
  // put back.
  const uint32_t ops = rc.replay.rp_counts[replay::kRpOp], tails = rc.replay.rp_counts[replay::kRpTail],
                 leads = rc.replay.rp_counts[replay::kRpOpIn];
  zolt::ft::g_on.store(0);
  rc.replay.rp_window_start = 0;
  zolt::nvn::gpu::handle_release(handle);
  EXPECT_EQ(ops, 3u) << "two line widths and the call";
  EXPECT_EQ(tails, 1u) << "the draw";
  // One for each record at either level: the three ops plus the draw.
  EXPECT_EQ(leads, 4u);
}

TEST_F(ReplayInterpreter, AListWithNoRecordsLeavesTheStateAlone) {
  run(CmdListBuilder{});
  // The reset leaves every group dirty, and an empty list must neither clear those bits nor count
  // anything as unsupported.
  EXPECT_EQ(replay::render_context().replay.draw_dirty, replay::kDrawDirtyAll);
  EXPECT_EQ(replay::detail::unsupported_total(), 0u);
}

}  // namespace
}  // namespace replaytest
