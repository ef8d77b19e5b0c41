// The walk's look-ahead reads the texture handles the next draws bind,
// draw by draw, and never past the list or a malformed record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "guest/cmd_list_builder.h"
#include "nvn/replay/lookahead.h"

namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

using zolt::test::CmdListBuilder;
using zolt::test::Payload;
using Groups = std::vector<std::vector<uint64_t>>;

// Builds a list for each case, hands its raw bytes to handles_ahead and compares the groups that
// come back, one per draw, with the expected handles. No replay state is involved: the reader gets
// only a begin and an end pointer. The helper appends a small draw and returns the builder, so
// binds can be chained before and after it.
CmdListBuilder& draw(CmdListBuilder& b) {
  return b.record(CmdListBuilder::kDrawArrays, Payload(24).u32(0, 4).i32(8, 3).i32(16, 1));
}

struct Case {
  const char* name;
  std::function<void(CmdListBuilder&)> build;
  Groups want;
};

TEST(LookAhead, ReadsTheHandlesEachOfTheNextDrawsBindsAndStopsWhereTheWalkWould) {
  const Case cases[] = {
      {"each of three draws its own binds; the fourth's are not read",
       [](CmdListBuilder& b) {
         draw(b.bind_textures(1, 0, {1}));
         draw(b.bind_textures(1, 0, {2}).bind_textures(0, 3, {3}));
         // A draw with no binds of its own still gets a group, an empty one; handles are not
         // carried over from the draw before.
         draw(b);
         draw(b.bind_textures(1, 0, {9}));
       },
       {{1}, {2, 3}, {}}},
      {"binds after the last draw make no group",
       [](CmdListBuilder& b) { draw(b.bind_textures(1, 0, {5})).bind_textures(1, 0, {6}); },
       {{5}}},
      {"images and other state are passed over",
       [](CmdListBuilder& b) { draw(b.nop().bind_textures(1, 0, {7}, true).line_width(2).bind_textures(1, 1, {8})); },
       {{8}}},
      {"a record longer than what is left ends the walk",
       [](CmdListBuilder& b) {
         draw(b.bind_textures(1, 0, {1})).record(CmdListBuilder::kNop, Payload(0), 4096);
         draw(b.bind_textures(1, 0, {2}));
       },
       {{1}}},
      {"a record shorter than its header ends the walk",
       [](CmdListBuilder& b) {
         draw(b.bind_textures(1, 0, {1})).raw({0, 0, 0, 0, 4, 0, 0, 0});
         draw(b.bind_textures(1, 0, {2}));
       },
       {{1}}},
      {"a bind counting more handles than its record holds",
       [](CmdListBuilder& b) {
         // The record claims five handles, but they start at byte 16 of a 24-byte payload, so (24
         // - 16) / 8 = 1 is really there. Only handle 4 may be read.
         draw(b.record(CmdListBuilder::kBindTextures, Payload(24).u32(0, 1).u32(8, 5).u64(16, 4)));
       },
       {{4}}},
      {"a group keeps its first eight handles",
       [](CmdListBuilder& b) { draw(b.bind_textures(1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})); },
       {{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"a long run of state without a draw is not walked to its end",
       [](CmdListBuilder& b) {
         // The 64 empty records use up what the walk is willing to step over, so neither the bind
         // nor the draw after them is reached.
         for (int i = 0; i < 64; ++i) b.nop();
         draw(b.bind_textures(1, 0, {3}));
       },
       {}},
  };
  for (const Case& c : cases) {
    CmdListBuilder b;
    c.build(b);
    const std::vector<uint8_t>& bytes = b.bytes();
    // The pointers go into the builder's own storage, so nothing may be added to it until the
    // groups have been read.
    const replay::AheadHandles got = replay::handles_ahead(bytes.data(), bytes.data() + bytes.size());
    Groups groups;
    for (uint32_t g = 0; g < got.count; ++g)
      groups.emplace_back(got.groups[g].handles, got.groups[g].handles + got.groups[g].count);
    EXPECT_EQ(groups, c.want) << c.name;
  }
}

}  // namespace
}  // namespace replaytest
