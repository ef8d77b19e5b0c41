// Program layouts (merged bindings, push ranges, shared Vulkan layouts,
// retries after a failure) and the two constant banks read back through
// their mappings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nvn/pipeline/pipeline_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipe {
namespace {

using zolt::gputest::gauge;
using zolt::nvn::shader_cache::BindingMeaning;

constexpr uint32_t kUbo = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
// Shaders declare uniform buffers as plain kUbo, and the merged layout is expected to turn a
// single buffer within the limit into kDynamic. A kUbo left in an expected row therefore marks a
// buffer that was not turned.
constexpr uint32_t kDynamic = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
constexpr uint32_t kSampler = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr uint32_t kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr uint32_t kV = VK_SHADER_STAGE_VERTEX_BIT;
constexpr uint32_t kF = VK_SHADER_STAGE_FRAGMENT_BIT;
constexpr uint32_t kC = VK_SHADER_STAGE_COMPUTE_BIT;

using PipelineLayouts = PipelineTest;

// The layout table indexes by the hash's low bits, and the stage pointers
// differ mostly in their middle and high bits: every bit of every stage
// must reach every bit of the hash. Each input bit is flipped over many
// programs (half of them of two stages, the common case); each output bit
// must flip for about half of them.
TEST(LayoutKeyHash, EveryStageBitReachesEveryHashBit) {
  // With 64 programs a good output bit flips about 32 times with a standard deviation of 4, so the
  // bounds 12 and 52 lie five deviations out. The room is needed because 6 * 64 * 64 = 24576 pairs
  // of input and output bits are checked in one run.
  constexpr int kPrograms = 64;
  // The fixed seed gives the same programs on each run, so a failure can be repeated. The values
  // are cast to pointers that point at nothing, so the hash may use their bits but must not follow
  // them.
  std::mt19937_64 rng(7);
  std::vector<pipeline::ProgramStages> programs(kPrograms);
  for (int n = 0; n < kPrograms; ++n)
    for (size_t slot = 0; slot < 6; ++slot)
      programs[n][slot] = slot < 2 || n % 2 ? reinterpret_cast<const shader_cache::ShaderInfo*>(rng()) : nullptr;
  const pipeline::detail::LayoutKeyHash hash;
  for (size_t slot = 0; slot < 6; ++slot) {
    for (int bit = 0; bit < 64; ++bit) {
      int flips[64] = {};
      for (const pipeline::ProgramStages& program : programs) {
        pipeline::ProgramStages flipped = program;
        // In a program of two stages, flipping a bit of an empty slot turns null into a pointer
        // with that one bit set, so the change from an absent stage to a present one is covered
        // too.
        flipped[slot] = reinterpret_cast<const shader_cache::ShaderInfo*>(reinterpret_cast<uintptr_t>(program[slot]) ^
                                                                          (uint64_t{1} << bit));
        const uint64_t changed = static_cast<uint64_t>(hash(program) ^ hash(flipped));
        // A one in `changed` marks a hash bit in which the two results differ; flips[out] adds
        // these up over the programs for the one input bit under test.
        for (int out = 0; out < 64; ++out) flips[out] += static_cast<int>((changed >> out) & 1);
      }
      for (int out = 0; out < 64; ++out) {
        ASSERT_GE(flips[out], 12) << "stage " << slot << " bit " << bit << " reaches hash bit " << out << " too seldom";
        // The upper bound matters as much as the lower: an output bit that flips in nearly every
        // program just follows the input bit, as a plain xor of the pointers would, and the
        // patterns of the addresses would survive into the table index.
        ASSERT_LE(flips[out], kPrograms - 12) << "stage " << slot << " bit " << bit << " hash bit " << out;
      }
    }
  }
}

TEST_F(PipelineLayouts, ProgramsWithIdenticalBindingsShareTheirVulkanLayouts) {
  bring_up();
  const std::vector<DescriptorBinding> vb = {binding(0, 0, kUbo)};
  // The arguments are set, binding and type, then whether the shader uses the binding and its
  // array count. The sampler is an array of 4, which must show up in the signature below.
  const std::vector<DescriptorBinding> fb = {binding(0, 0, kUbo), binding(1, 2, kSampler, true, 4)};
  // The last argument is the size of the push constants in bytes. v1 and v2 differ in name and
  // address but not in bindings or push size, and the same goes for f1 and f2.
  ShaderInfo v1 = record("00000000000000a1", shader_cache::ShaderStage::vertex, vb, 16);
  ShaderInfo f1 = record("00000000000000a2", shader_cache::ShaderStage::fragment, fb);
  ShaderInfo v2 = record("00000000000000b1", shader_cache::ShaderStage::vertex, vb, 16);
  ShaderInfo f2 = record("00000000000000b2", shader_cache::ShaderStage::fragment, fb);
  // The gauges are read before the first request, so the checks below compare differences and do
  // not depend on what existed already.
  const int64_t layouts = gauge("nvn.pipeline_layouts");
  const int64_t shared = gauge("nvn.shared_layouts");
  const int64_t vk_layouts = gauge("vk.pipeline_layouts");

  const pipeline::ProgLayout* one = pipeline::prog_layout({&v1, &f1, nullptr, nullptr, nullptr, nullptr});
  const pipeline::ProgLayout* two = pipeline::prog_layout({&v2, &f2, nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE(one && two);
  // A ProgLayout belongs to one set of stage pointers, so two programs get two objects. The Vulkan
  // handles inside them are what equal bindings share.
  EXPECT_NE(one, two);
  EXPECT_EQ(one->pipeline_layout, two->pipeline_layout);
  EXPECT_EQ(one->set_layouts, two->set_layouts);
  for (VkDescriptorSetLayout l : one->set_layouts) EXPECT_TRUE(l);  // empty sets included
  // Two programs add two layouts, but one shared entry and one VkPipelineLayout: the second
  // program finds the first one's handles.
  EXPECT_EQ(gauge("nvn.pipeline_layouts"), layouts + 2);
  EXPECT_EQ(gauge("nvn.shared_layouts"), shared + 1);
  EXPECT_EQ(gauge("vk.pipeline_layouts"), vk_layouts + 1);
  // Asking again with the same pointers gives the same object and leaves the count where it was.
  EXPECT_EQ(pipeline::prog_layout({&v1, &f1, nullptr, nullptr, nullptr, nullptr}), one);
  EXPECT_EQ(gauge("nvn.pipeline_layouts"), layouts + 2);

  // The signature, built by hand: set 0 {0, dynamic UBO, 1, V|F}, set 1
  // {2, sampler, 4, F}, empty sets 2 and 3, the push range {V, 16}.
  std::string expected;
  // Each number goes in as its four raw bytes in host order, so the signature is binary and must
  // be compared by length and content, not as a C string.
  auto u32 = [&](uint32_t v) { expected.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0), u32(kDynamic), u32(1), u32(kV | kF), expected += '|';
  // The first of the three bars closes set 1 and the other two close the empty sets 2 and 3; P
  // opens the push range. The whole string is 16 + 1 + 16 + 4 + 8 = 45 bytes.
  u32(2), u32(kSampler), u32(4), u32(kF), expected += "|||P";
  u32(kV), u32(16);
  EXPECT_EQ(pipeline::detail::layout_signature(*one), expected);
}

// One merged binding as a row of the table. `slot` is the program stage whose shader the entry
// must refer to; for a binding that several stages use it is the lowest of them.
struct Expected {
  uint32_t set, binding, type, stages;
  int32_t slot;
};

TEST_F(PipelineLayouts, MergedBindingsAndPushRangesTable) {
  bring_up();
  DescriptorBinding c0 = binding(0, 5, kUbo);
  c0.meaning = shader_cache::BindingMeaning::driver_bank;
  // shaders[i] is placed in the program at slots[i], so both lists must have the same length. Slot
  // 0 is vertex, 1 fragment and 5 compute.
  struct Case {
    const char* name;
    std::vector<ShaderInfo> shaders;  // in slot order of `slots`
    std::vector<int> slots;
    std::vector<Expected> bindings;
    std::array<uint8_t, 4> set_used;
    uint32_t push_stages, push_size;
    uint8_t reads_c0;
    const char* dynamic_limit = nullptr;  // [nvn] dynamic_uniforms; null: the device's
  };
  // The list is completed before the loop takes addresses of the shaders inside it, so the
  // pointers handed to prog_layout are not moved by a later push_back.
  std::vector<Case> cases;
  // The fragment shader lists binding 1 before binding 0, yet the merged list runs 0, 1. The
  // shared entry refers to slot 0, since the vertex shader brought it in first.
  cases.push_back({"a binding of both stages is listed once with both bits",
                   {record("0000000000000001", shader_cache::ShaderStage::vertex, {binding(0, 1, kUbo)}),
                    record("0000000000000002", shader_cache::ShaderStage::fragment, {binding(0, 1, kUbo), binding(0, 0, kSampler)})},
                   {0, 1},
                   {{0, 0, kSampler, kF, 1}, {0, 1, kDynamic, kV | kF, 0}},
                   {1, 0, 0, 0},
                   0,
                   0,
                   0});
  // Of the six bindings four remain: (4, 0) goes for its set and (0, 1) because it is unused. Set
  // 2 stays empty, which gives set_used {1, 1, 0, 1}.
  cases.push_back({"set 4 and unused bindings are left out, the rest sorted by set and binding",
                   {record("0000000000000003", shader_cache::ShaderStage::fragment,
                           {binding(4, 0, kUbo), binding(0, 1, kUbo, false), binding(3, 0, kUbo), binding(0, 3, kUbo),
                            binding(1, 7, kSampler), binding(0, 2, kUbo)})},
                   {1},
                   {{0, 2, kDynamic, kF, 1}, {0, 3, kDynamic, kF, 1}, {1, 7, kSampler, kF, 1}, {3, 0, kDynamic, kF, 1}},
                   {1, 1, 0, 1},
                   0,
                   0,
                   0});
  // A stage with a push size of 0 must not add its bit, so the vertex stage is missing from the
  // range.
  cases.push_back({"only the fragment has push constants",
                   {record("0000000000000004", shader_cache::ShaderStage::vertex),
                    record("0000000000000005", shader_cache::ShaderStage::fragment, {}, 16)},
                   {0, 1},
                   {},
                   {0, 0, 0, 0},
                   kF,
                   16,
                   0});
  cases.push_back({"push ranges merge to the larger size",
                   {record("0000000000000006", shader_cache::ShaderStage::vertex, {}, 8),
                    record("0000000000000007", shader_cache::ShaderStage::fragment, {}, 16)},
                   {0, 1},
                   {},
                   {0, 0, 0, 0},
                   kV | kF,
                   16,
                   0});
  // The driver bank is listed like any other uniform buffer and turned dynamic; its meaning shows
  // up just in reads_c0.
  cases.push_back({"a graphics stage reading the driver bank",
                   {record("0000000000000008", shader_cache::ShaderStage::fragment, {c0})},
                   {1},
                   {{0, 5, kDynamic, kF, 1}},
                   {1, 0, 0, 0},
                   0,
                   0,
                   1});
  // The bank at (0, 5) is still listed for compute, but the flag stays 0. The storage buffer keeps
  // its type and takes nothing from the dynamic limit.
  cases.push_back({"a compute shader's driver bank does not count",
                   {record("0000000000000009", shader_cache::ShaderStage::compute, {c0, binding(0, 1, kStorage)}, 4)},
                   {5},
                   {{0, 1, kStorage, kC, 5}, {0, 5, kDynamic, kC, 5}},
                   {1, 0, 0, 0},
                   kC,
                   4,
                   0});
  // The limit of 2 is spent in sorted order, not in the shader's order: (0, 1) takes the first
  // place, the array at (0, 2) stays plain and takes none, (0, 4) takes the second, and (1, 0)
  // comes too late although the shader lists it first.
  cases.push_back({"past the limit, and arrays, uniform buffers stay plain",
                   {record("000000000000000a", shader_cache::ShaderStage::fragment,
                           {binding(1, 0, kUbo), binding(0, 4, kUbo), binding(0, 2, kUbo, true, 2), binding(0, 1, kUbo)})},
                   {1},
                   {{0, 1, kDynamic, kF, 1}, {0, 2, kUbo, kF, 1}, {0, 4, kDynamic, kF, 1}, {1, 0, kUbo, kF, 1}},
                   {1, 1, 0, 0},
                   0,
                   0,
                   0,
                   "2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set after bring_up and before the request, so the layout has to honour the value at this
    // point. The loop does not put the old value back, which is why the case with a limit stands
    // last; a case added after it would run under the same limit.
    if (c.dynamic_limit) zolt::config_set("nvn", "dynamic_uniforms", c.dynamic_limit);
    // The empty braces make every slot null, so stages that the case does not name count as
    // absent.
    pipeline::ProgramStages stages{};
    for (size_t i = 0; i < c.shaders.size(); ++i) stages[static_cast<size_t>(c.slots[i])] = &c.shaders[i];
    const pipeline::ProgLayout* l = pipeline::prog_layout(stages);
    ASSERT_TRUE(l);
    // This must stop the test on a mismatch, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(l->bindings.size(), c.bindings.size());
    for (size_t i = 0; i < c.bindings.size(); ++i) {
      const pipeline::BindingDesc& got = l->bindings[i];
      const Expected& want = c.bindings[i];
      EXPECT_EQ(got.set, want.set) << i;
      EXPECT_EQ(got.binding, want.binding) << i;
      EXPECT_EQ(got.type, want.type) << i;
      EXPECT_EQ(got.stages, want.stages) << i;
      EXPECT_EQ(got.slot, want.slot) << i;
      // An assert as well, since the next line reads through got.shader.
      ASSERT_EQ(got.shader, stages[static_cast<size_t>(want.slot)]) << i;
      // `index` counts in the shader's own binding list, not in the merged one. In the case with
      // set 4, the first merged entry (0, 2) is the last binding the shader was given.
      const DescriptorBinding& origin = got.shader->reflection.bindings[static_cast<size_t>(got.index)];
      EXPECT_EQ(origin.set, want.set) << i;
      EXPECT_EQ(origin.binding, want.binding) << i;
    }
    EXPECT_EQ(l->set_used, c.set_used);
    std::array<uint8_t, 4> dynamic{};
    // The expected number of dynamic buffers per set is worked out from the rows; the case with
    // the limit gives {2, 0, 0, 0}.
    for (const Expected& b : c.bindings) dynamic[b.set] += b.type == kDynamic;
    EXPECT_EQ(l->dynamic_uniforms, dynamic);
    EXPECT_EQ(l->push_stages, c.push_stages);
    EXPECT_EQ(l->push_size, c.push_size);
    EXPECT_EQ(l->reads_c0, c.reads_c0);
    EXPECT_TRUE(l->pipeline_layout);
  }
}

// Each fake fails its own n-th call (from 1; 0 never).
struct Flaky {
  int fail_at = 0;
  int calls = 0;
  // The test is for equality, so one call fails and later ones go through. That is what lets a
  // retry succeed without resetting the counter.
  bool fails() { return ++calls == fail_at; }
};
// Vulkan entry points carry no user data, so the fakes find their counters and the real functions
// through these globals.
Flaky g_pl_flaky, g_sl_flaky;
zolt::gputest::Intercept<PFN_vkCreatePipelineLayout>* g_pipeline_layout = nullptr;
zolt::gputest::Intercept<PFN_vkCreateDescriptorSetLayout>* g_set_layout = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL flaky_pipeline_layout(VkDevice d, const VkPipelineLayoutCreateInfo* info,
                                                     const VkAllocationCallbacks* a, VkPipelineLayout* out) {
  // The error is returned without creating anything or writing to `out`, so whatever the caller
  // made earlier for this layout is the caller's to destroy.
  if (g_pl_flaky.fails()) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return g_pipeline_layout->real()(d, info, a, out);
}
VKAPI_ATTR VkResult VKAPI_CALL flaky_set_layout(VkDevice d, const VkDescriptorSetLayoutCreateInfo* info,
                                                const VkAllocationCallbacks* a, VkDescriptorSetLayout* out) {
  if (g_sl_flaky.fails()) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return g_set_layout->real()(d, info, a, out);
}

TEST_F(PipelineLayouts, AFailedLayoutCachesNothingLeaksNothingAndTheNextCallSucceeds) {
  bring_up();
  ShaderInfo f = record("00000000000000f1", shader_cache::ShaderStage::fragment, {binding(0, 0, kUbo)});
  const pipeline::ProgramStages stages{nullptr, &f, nullptr, nullptr, nullptr, nullptr};
  // A set layout that fails on call 3 leaves the ones for sets 0 and 1 already made. A pipeline
  // layout is created from finished set layouts, so its failure comes after them. Both cases thus
  // need a clean-up, at different depths.
  const struct {
    const char* name;
    int pipeline_layout_fails, set_layout_fails;
  } cases[] = {{"the pipeline layout fails once", 1, 0}, {"set layout 2 fails once", 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each round, because the round before tore the back end down and brought it up
    // again.
    const int64_t layouts = gauge("nvn.pipeline_layouts");
    const int64_t shared = gauge("nvn.shared_layouts");
    const int64_t vk_sets = gauge("vk.descriptor_set_layouts");
    const int64_t vk_layouts = gauge("vk.pipeline_layouts");
    // The second number sets the call counter back to 0, so that fail_at counts from this round's
    // first call.
    g_pl_flaky = {c.pipeline_layout_fails, 0};
    g_sl_flaky = {c.set_layout_fails, 0};
    {
      // The block ends the life of both intercepts before tear_down. The two pointers are set
      // before the first request because the fakes forward through them.
      zolt::gputest::Intercept<PFN_vkCreatePipelineLayout> pl(&vkCreatePipelineLayout, flaky_pipeline_layout);
      zolt::gputest::Intercept<PFN_vkCreateDescriptorSetLayout> sl(&vkCreateDescriptorSetLayout, flaky_set_layout);
      g_pipeline_layout = &pl;
      g_set_layout = &sl;
      // The failed request must give null and leave all four gauges where they were: neither a
      // cached entry nor a stray Vulkan object may remain.
      EXPECT_EQ(pipeline::prog_layout(stages), nullptr);
      EXPECT_EQ(gauge("nvn.pipeline_layouts"), layouts);
      EXPECT_EQ(gauge("nvn.shared_layouts"), shared);
      EXPECT_EQ(gauge("vk.descriptor_set_layouts"), vk_sets);
      EXPECT_EQ(gauge("vk.pipeline_layouts"), vk_layouts);
      // The same program again, with the fakes still in place. The counters are now past fail_at,
      // so success here shows that the failure was not remembered.
      const pipeline::ProgLayout* l = pipeline::prog_layout(stages);
      ASSERT_TRUE(l);
      EXPECT_EQ(gauge("nvn.pipeline_layouts"), layouts + 1);
      EXPECT_EQ(gauge("nvn.shared_layouts"), shared + 1);
    }
    // The next round needs an empty cache. If the shared layout of this round were still there,
    // the same bindings would find it and the fakes would not be called at all.
    gpu::tear_down();
    EXPECT_EQ(gauge("nvn.pipeline_layouts"), 0);
    EXPECT_EQ(gauge("vk.descriptor_set_layouts"), vk_sets);
    EXPECT_EQ(gauge("vk.pipeline_layouts"), vk_layouts);
    bring_up();
  }
}

TEST_F(PipelineLayouts, ThreadsAskingAtOnceGetOneLayoutPerProgram) {
  bring_up();
  // Enough programs that the lookup table grows while others read it.
  constexpr size_t kPrograms = 300;
  std::vector<ShaderInfo> shaders;
  shaders.reserve(kPrograms);
  // The shaders share a name and differ by address, so they make 300 programs, while i % 3 yields
  // just three different sets of bindings.
  for (size_t i = 0; i < kPrograms; ++i)
    shaders.push_back(record("00000000000000aa", shader_cache::ShaderStage::fragment, {binding(0, static_cast<uint32_t>(i % 3), kUbo)}));
  const int64_t layouts = gauge("nvn.pipeline_layouts");
  // Each thread writes to its own row, sized beforehand, so the results need no lock.
  std::vector<std::vector<const pipeline::ProgLayout*>> got(4, std::vector<const pipeline::ProgLayout*>(kPrograms));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (size_t n = 0; n < kPrograms; ++n) {
        constexpr size_t kStep[] = {1, 7, 11, 13};  // coprime to kPrograms: a different order per thread
        // As 300 = 2 * 2 * 3 * 5 * 5 shares no factor with the steps, each thread visits each
        // program exactly once. With step 7 the order is 0, 7, 14 and so on, and n = 43 reaches
        // 301 % 300 = 1.
        const size_t i = (n * kStep[t]) % kPrograms;
        got[t][i] = pipeline::prog_layout({nullptr, &shaders[i], nullptr, nullptr, nullptr, nullptr});
      }
    });
  for (std::thread& th : threads) th.join();
  for (size_t i = 0; i < kPrograms; ++i) {
    ASSERT_TRUE(got[0][i]) << i;
    for (size_t t = 1; t < got.size(); ++t) EXPECT_EQ(got[t][i], got[0][i]) << i;
    EXPECT_EQ(got[0][i]->bindings.at(0).binding, i % 3) << i;
  }
  // 1200 requests must leave 300 layouts: a thread that loses the race for a program may not leave
  // a second one behind or count it.
  EXPECT_EQ(gauge("nvn.pipeline_layouts"), layouts + static_cast<int64_t>(kPrograms));
  EXPECT_EQ(gauge("nvn.shared_layouts"), 3);
}

using PipelineBanks = PipelineTest;

TEST_F(PipelineBanks, ConstantDataBuffersHoldTheDataThenZeros) {
  bring_up();
  // Data size and expected buffer size. 256 is the least, so 10 and 0 bytes both give 256, an
  // exact 256 stays, and 1000 grows to 1008, the next multiple of 16.
  const struct {
    size_t bytes;
    uint64_t size;
  } cases[] = {{10, 256}, {1000, 1008}, {0, 256}, {256, 256}};
  std::vector<ShaderInfo> shaders;
  // The buffers are looked up by shader address and `s` is a reference into this vector, so the
  // elements must not move as more are added.
  shaders.reserve(std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ShaderInfo& s = shaders.emplace_back(record("00000000000000c1", shader_cache::ShaderStage::fragment));
    // The bytes run 1, 8, 15 and so on, wrapping past 255. They start above zero, so data can be
    // told from the zeros that fill the rest.
    for (size_t i = 0; i < c.bytes; ++i) s.constant_data.push_back(static_cast<uint8_t>(i * 7 + 1));
    const int64_t count = gauge("nvn.const_buffers");
    const int64_t bytes = gauge("nvn.const_buffers.bytes");
    // 1 is not a size any case expects, so a call that fails to write `size` is noticed.
    uint64_t size = 1;
    const VkBuffer buffer = pipeline::constant_data_buffer(&s, &size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(size, c.size);
    const auto* mapped = static_cast<const uint8_t*>(pipeline::detail::bank_mapping(buffer));
    ASSERT_TRUE(mapped);
    std::vector<uint8_t> expected(c.size, 0);
    // An empty vector may return a null data pointer, which memcpy does not allow even for a
    // length of 0.
    if (c.bytes != 0) std::memcpy(expected.data(), s.constant_data.data(), c.bytes);
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + c.size), expected);
    EXPECT_EQ(gauge("nvn.const_buffers"), count + 1);
    EXPECT_EQ(gauge("nvn.const_buffers.bytes"), bytes + static_cast<int64_t>(c.size));
    EXPECT_EQ(pipeline::constant_data_buffer(&s, &size), buffer);
    EXPECT_EQ(gauge("nvn.const_buffers"), count + 1);
  }
  uint64_t size = 1;
  // A null shader is a valid question with the answer no buffer and size 0; the 1 above must be
  // overwritten.
  EXPECT_EQ(pipeline::constant_data_buffer(nullptr, &size), VK_NULL_HANDLE);
  EXPECT_EQ(size, 0u);
  gpu::tear_down();
  EXPECT_EQ(gauge("nvn.const_buffers"), 0);
  EXPECT_EQ(gauge("nvn.const_buffers.bytes"), 0);
}

TEST_F(PipelineBanks, TheDriverBankHolds64At0x610AndZerosElsewhere) {
  uint64_t size = 0;
  EXPECT_EQ(pipeline::driver_constants_buffer(&size), VK_NULL_HANDLE);  // no back end yet
  // The size is reported even while there is no buffer, so a caller has to test the handle and not
  // the size.
  EXPECT_EQ(size, 65536u);
  bring_up();
  // Back to 0, so that the 65536 checked below cannot be left over from the earlier call.
  size = 0;
  const VkBuffer bank = pipeline::driver_constants_buffer(&size);
  ASSERT_TRUE(bank);
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(pipeline::driver_constants_buffer(&size), bank);
  const auto* mapped = static_cast<const uint8_t*>(pipeline::detail::bank_mapping(bank));
  ASSERT_TRUE(mapped);
  std::vector<uint8_t> expected(65536, 0);
  // The bits 0x42800000 hold the exponent 0x85 = 133 and no fraction, so the value is 2 to the
  // power 133 - 127 = 6.
  const uint8_t scale[4] = {0x00, 0x00, 0x80, 0x42};  // 64.0f, little-endian
  std::memcpy(expected.data() + 0x610, scale, 4);
  // The whole bank is compared, so a stray value at any other offset fails too.
  EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 65536), expected);
}

}  // namespace
}  // namespace nvnpipe
