// The entry table's shape and the signature check that binds an
// implementation to a row.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/replace.h"
#include "guest/kit.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

// The object type of a row, by the longest name prefix.
std::string run_of(const char* name) {
  static const char* const kPrefixes[] = {
      "DeviceBuilder", "Device",        "QueueBuilder", "Queue",           "WindowBuilder",    "Window",
      "Program",       "MemoryPoolBuilder", "MemoryPool", "TexturePool",   "SamplerPool",      "BufferBuilder",
      "Buffer",        "TextureBuilder", "TextureView",  "Texture",         "SamplerBuilder",   "Sampler",
      "BlendState",    "ColorState",    "ChannelMaskState", "MultisampleState", "PolygonState", "DepthStencilState",
      "VertexAttribState", "VertexStreamState", "CommandBuffer", "Sync", "EventBuilder", "Event", "BootstrapLoader"};
  // A name can match several prefixes: nvnDeviceBuilder matches both Device and DeviceBuilder.
  // Only a strictly longer match replaces the best one, so the order of the list does not matter.
  // The comparison skips the leading nvn, and a name with no match gives an empty string.
  std::string best;
  for (const char* p : kPrefixes) {
    if (std::strncmp(name + 3, p, std::strlen(p)) == 0 && std::strlen(p) > best.size()) best = p;
  }
  return best;
}

TEST(NvnTable, HoldsTheKnownRunsThenTheFurtherNamesInByteOrder) {
  ASSERT_EQ(entry_count(), 544u);
  std::set<std::string> names;
  size_t known = 0;
  for (size_t i = 0; i < entry_count(); ++i) {
    const Entry& e = entry_at(i);
    names.insert(e.name);
    if (e.source & 1) ++known;
    // Looking a name up must lead back to its own row. With the set's size checked below, this
    // shows that no name occurs twice.
    EXPECT_EQ(entry_index(e.name), static_cast<int>(i)) << e.name;
  }
  EXPECT_EQ(names.size(), 544u);
  EXPECT_EQ(known, 479u);

  // These are runs of neighbouring rows, not totals, so a type appears again where the table comes
  // back to it, as Queue does. The counts add up to 478, and a row moved or inserted among them
  // changes this list.
  const std::vector<std::pair<std::string, int>> expected = {
      {"DeviceBuilder", 2},     {"Device", 27},          {"Queue", 5},           {"QueueBuilder", 9},
      {"Queue", 8},             {"WindowBuilder", 7},    {"Window", 9},          {"Program", 4},
      {"MemoryPoolBuilder", 7}, {"MemoryPool", 10},      {"TexturePool", 8},     {"SamplerPool", 8},
      {"BufferBuilder", 6},     {"Buffer", 11},          {"TextureBuilder", 40}, {"TextureView", 14},
      {"Texture", 30},          {"SamplerBuilder", 24},  {"Sampler", 15},        {"BlendState", 15},
      {"ColorState", 7},        {"ChannelMaskState", 3}, {"MultisampleState", 23}, {"PolygonState", 9},
      {"DepthStencilState", 13}, {"VertexAttribState", 5}, {"VertexStreamState", 5}, {"CommandBuffer", 124},
      {"Program", 1},           {"CommandBuffer", 14},   {"Sync", 3},            {"Queue", 1},
      {"Sync", 1},              {"Queue", 1},            {"EventBuilder", 2},    {"Event", 4},
      {"CommandBuffer", 2},     {"BootstrapLoader", 1}};
  std::vector<std::pair<std::string, int>> runs;
  for (size_t i = 0; i < 478; ++i) {
    const std::string run = run_of(entry_at(i).name);
    // A row with the same type as the one before lengthens the run; a different type starts a new
    // one.
    if (!runs.empty() && runs.back().first == run) {
      ++runs.back().second;
    } else {
      runs.emplace_back(run, 1);
    }
  }
  EXPECT_EQ(runs, expected);
  EXPECT_STREQ(entry_at(5).name, "nvnDeviceGetProcAddress");
  EXPECT_STREQ(entry_at(477).name, "nvnBootstrapLoader");
  // The runs before this one add up to 466, so row 466 is the first Queue run of a single entry.
  EXPECT_EQ(entry_at(466).name, std::string("nvnQueueFenceSync"));

  // The further names: ascending byte order, unknown classes but one.
  for (size_t i = 478; i < 544; ++i) {
    const Entry& e = entry_at(i);
    // Row 478 starts the sorted part, so it is not compared with row 477, which belongs to the
    // runs.
    if (i > 478) {
      EXPECT_LT(std::strcmp(entry_at(i - 1).name, e.name), 0) << e.name;
    }
    if (std::strcmp(e.name, "nvnLoadCProcs") == 0) {
      EXPECT_EQ(static_cast<char>(e.result), 'v');
      EXPECT_STREQ(e.args, "pp");
    } else {
      // A question mark stands for classes that are not known. The signature check lets any
      // implementation through for such a row.
      EXPECT_EQ(static_cast<char>(e.result), '?') << e.name;
      EXPECT_STREQ(e.args, "?") << e.name;
    }
  }
  EXPECT_STREQ(entry_at(478).name, "nvnBufferBuilderGetDevice");
  EXPECT_STREQ(entry_at(543).name, "nvnWindowSetNumActiveTextures");
}

TEST(NvnTable, LooksUpNamesAndClampsRows) {
  EXPECT_EQ(entry_index(nullptr), -1);
  EXPECT_EQ(entry_index("nvnNoSuchEntry"), -1);
  EXPECT_EQ(entry_index(""), -1);
  // Row 544 is one past the end and yields row 0, as does the largest size_t. A caller cannot tell
  // this from a real row 0, so an index from entry_index must be checked for -1 before it is used
  // here.
  EXPECT_STREQ(entry_at(544).name, entry_at(0).name);
  EXPECT_STREQ(entry_at(~size_t{0}).name, entry_at(0).name);
}

// Serves as an implementation that can be recognised by its address. It would leave 0x5EED in x0,
// where the logging stub leaves 0.
void marker(Ctx* ctx) { ctx->x[0] = 0x5EED; }

TEST(NvnTable, SignatureCheckAcceptsOnlyAgreeingClasses) {
  test::LogCapture log;
  // The entries must be installed before anything is registered, because the refused cases expect
  // to find a logging stub behind the thunk.
  install();
  const struct {
    const char* what;
    const char* name;
    char result;
    // One letter for each argument, in order. The cases show an S in the table taking l, or p as a
    // result, while a missing argument or another class is refused. A p result where the table
    // says v passes for two named entries only.
    const char* args;
    bool accepted;
  } cases[] = {
      {"l for an S argument", "nvnCommandBufferBindSeparateTexture", 'v', "piil", true},
      {"l for an S result", "nvnDeviceGetSeparateSamplerHandle", 'l', "pi", true},
      {"p for an S result", "nvnTextureGetMemoryPool", 'p', "p", true},
      {"an argument short", "nvnDeviceGetInteger", 'v', "pi", false},
      {"i for a p argument", "nvnQueueSubmitCommands", 'v', "pii", false},
      {"f for an i argument", "nvnCommandBufferSetSampleMask", 'v', "pf", false},
      {"p for v, first of the two", "nvnMemoryPoolBuilderGetMemory", 'p', "p", true},
      {"p for v, second of the two", "nvnCommandBufferGetMemoryCallbackData", 'p', "p", true},
      {"p for v elsewhere: wrong marshalling", "nvnDeviceFinalize", 'p', "p", false},
      {"anything for unknown classes", "nvnQueueBuilderGetMemory", 'x', "fffffffff", true},
      {"a name outside the table", "nvnNoSuchEntry", 'v', "p", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abi::register_checked(c.name, marker, c.result, c.args), c.accepted) << c.what;
    // The return value alone is not enough: a refused implementation must also not have been
    // bound.
    const bool bound = hle_lookup(c.name) == marker;
    EXPECT_EQ(bound, c.accepted) << c.what;
    // A name outside the table has no row, so the call through its address is left out for it.
    if (entry_index(c.name) >= 0 && !c.accepted) {
      // The logging stub stays behind the thunk.
      Ctx ctx = test::make_ctx();
      // A value other than 0 goes in first, so the 0 afterwards shows that the stub set the
      // result.
      ctx.x[0] = 0x1234;
      test::call(ctx, hle_address(c.name));
      EXPECT_EQ(ctx.x[0], 0u) << c.what;
    }
  }
  EXPECT_EQ(log.count("implementation of nvnDeviceGetInteger has classes v(pi) but the table says v(pip)"), 1u);
  EXPECT_EQ(log.count("implementation of nvnDeviceFinalize has classes p(p) but the table says v(p)"), 1u);
  EXPECT_EQ(log.count("implementation of nvnNoSuchEntry: not an NVN entry point of the table"), 1u);
  // Six of the cases above are accepted, and each adds one implementation to the count.
  EXPECT_EQ(implemented_count(), 2u + 6u);
}

// The host function's own types give the classes the check compares.
int32_t typed_getter(const void*, int32_t, float, int64_t, uint8_t) { return 0; }
// Never called for their results: these functions exist so that Thunk can read their parameter and
// return types.
float typed_float(double) { return 0; }
void* typed_pointer() { return nullptr; }

TEST(NvnTable, ThunkClassesComeFromTheHostTypes) {
  EXPECT_EQ(abi::Thunk<&typed_getter>::kResult, 'i');
  // The letters follow the parameters in order: pointer p, int32_t i, float f, int64_t l, and
  // uint8_t is i again, as it shares the class of the 32-bit integer.
  EXPECT_STREQ(abi::Thunk<&typed_getter>::kArgs, "pifli");
  EXPECT_EQ(abi::Thunk<&typed_float>::kResult, 'f');
  EXPECT_STREQ(abi::Thunk<&typed_float>::kArgs, "d");
  EXPECT_EQ(abi::Thunk<&typed_pointer>::kResult, 'p');
  // A function without parameters gives an empty string, not a null pointer.
  EXPECT_STREQ(abi::Thunk<&typed_pointer>::kArgs, "");
}

}  // namespace
}  // namespace zolt::nvn::front
