// The pipeline library on lavapipe: linked pipelines against whole ones
// and the CPU, part keys, deferral, failures, the workers' order, upgrades,
// stop and shutdown, the gate and the statistics. Part creations go
// through an intercept that can hold them, fail them and record them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "gfx/vk_gauges.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "nvn/pipeline/pipelines_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipes {
namespace {

using namespace std::chrono_literals;

// What one vkCreateGraphicsPipelines call made: "V", "P", "F", "O" for
// the parts, "link", "lto" for links, "whole" otherwise.
std::string kind_of(const VkGraphicsPipelineCreateInfo& info) {
  // Follows the pNext chain, and the first structure of either library type decides. A chain with
  // neither is an ordinary whole pipeline.
  for (auto* s = static_cast<const VkBaseInStructure*>(info.pNext); s; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT) {
      // The bits are tested one after the other and the output interface is what remains, so the
      // answer is exact for a call that makes a single part, as the tests expect.
      const auto flags = reinterpret_cast<const VkGraphicsPipelineLibraryCreateInfoEXT*>(s)->flags;
      if (flags & VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT) return "V";
      if (flags & VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT) return "P";
      if (flags & VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT) return "F";
      return "O";
    }
    // A link names its parts through this structure; the optimisation flag on the pipeline itself
    // tells the two kinds of link apart.
    if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR)
      return info.flags & VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT ? "lto" : "link";
  }
  return "whole";
}

// Shared by the test, the workers and the upgrade thread, with `mu` guarding the fields. One
// condition variable serves both directions: a held creation announces itself on it and is
// released through it.
struct Hooks {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // shader part creations wait while set
  int held = 0;       // part creations waiting now
  std::set<std::string> fail;  // kinds that fail
  std::vector<std::string> made;
  std::vector<VkShaderModule> fragment_parts;  // the module of each "F" in order
  std::vector<VkPipeline> destroyed;

  // Clears the flag under the lock, so a creation that is about to wait cannot miss the change,
  // and wakes all that are held.
  void release() {
    std::lock_guard hold_lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Answers false when fewer than `n` creations are held after ten seconds. The test uses `>=`
  // because more may have arrived by the time it wakes.
  bool wait_held(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return held >= n; });
  }
  // Counts the calls that were begun, including those held or made to fail, because a call is
  // recorded before either happens.
  size_t count(const std::string& kind) {
    std::lock_guard hold_lock(mu);
    return static_cast<size_t>(std::count(made.begin(), made.end(), kind));
  }
};
Hooks* g_hooks = nullptr;
PFN_vkCreateGraphicsPipelines g_real_create = nullptr;
PFN_vkDestroyPipeline g_real_destroy = nullptr;

// Records the call, holds it if asked, fails it if asked, and only then goes to the driver. The
// lock covers all but the last step, so real creations can run side by side.
VKAPI_ATTR VkResult VKAPI_CALL hooked_create(VkDevice d, VkPipelineCache c, uint32_t n,
                                             const VkGraphicsPipelineCreateInfo* info,
                                             const VkAllocationCallbacks* a, VkPipeline* out) {
  Hooks& h = *g_hooks;
  const std::string kind = kind_of(*info);
  {
    std::unique_lock lock(h.mu);
    h.made.push_back(kind);
    // Pushed under the same lock as "F" in `made`, so the n-th "F" there always belongs to the
    // n-th module here.
    if (kind == "F") h.fragment_parts.push_back(info->pStages[0].module);
    // Vertex input and output parts are never held. A draw can thus make its "V" while the workers
    // are stuck in shader parts, which the stop test uses as a sign.
    if ((kind == "P" || kind == "F") && h.hold) {
      ++h.held;
      h.cv.notify_all();
      // The wait gives up the lock, so other creations can be recorded meanwhile. It ends after
      // ten seconds even when nobody releases it.
      h.cv.wait_for(lock, 10s, [&] { return !h.hold; });
      --h.held;
    }
    // Looked up after the hold, so a kind added to `fail` during the wait counts too.
    if (h.fail.count(kind)) {
      *out = VK_NULL_HANDLE;
      // This result has the value -1, the number that the expected log lines show in brackets.
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
  }
  return g_real_create(d, c, n, info, a, out);
}

VKAPI_ATTR void VKAPI_CALL hooked_destroy(VkDevice d, VkPipeline p, const VkAllocationCallbacks* a) {
  {
    std::lock_guard hold(g_hooks->mu);
    // Noted before the driver's call, while the handle still stands for this pipeline and cannot
    // have been given out again.
    g_hooks->destroyed.push_back(p);
  }
  g_real_destroy(d, p, a);
}

struct Intercepts {
  // The hooks use `g_hooks` without a null check, so the Hooks object has to outlive them. The
  // tests declare it first, which destroys it last.
  explicit Intercepts(Hooks* h)
      : create(&vkCreateGraphicsPipelines, hooked_create), destroy(&vkDestroyPipeline, hooked_destroy) {
    g_hooks = h;
    g_real_create = create.real();
    g_real_destroy = destroy.real();
  }
  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> create;
  zolt::gputest::Intercept<PFN_vkDestroyPipeline> destroy;
};

// Gives the library a known starting point; a test then changes just what it is about. `gpl_ab` is
// not set here, so the test that uses it puts it back itself.
void gpl_settings(const char* threads, const char* upgrade) {
  zolt::config_set("nvn", "gpl", "1");
  zolt::config_set("nvn", "gpl_threads", threads);
  zolt::config_set("nvn", "gpl_upgrade", upgrade);
  zolt::config_set("nvn", "gpl_upgrade_threads", "1");
  zolt::config_set("nvn", "gpl_cold", "1");
  zolt::config_set("nvn", "gpl_lto", "0");
  zolt::config_set("nvn", "gpl_async", "1");
  zolt::config_set("nvn", "gpl_ab_pause", "0");
  zolt::config_set("nvn", "gpl_gate", "state");
}

class Gpl : public PipesTest {
 protected:
  void SetUp() override {
    PipesTest::SetUp();
    // With no worker threads parts are built at the draw and queued jobs stay queued, so the
    // counts are exact. Tests may still raise the number after bring_up(), because the library
    // reads its settings when it is first used.
    gpl_settings("0", "off");
    if (!dev().graphics_pipeline_library)
      GTEST_SKIP() << "the device offers no graphics pipeline libraries with independent interpolation";
    bring_up();
  }
  void TearDown() override {
    gpu::tear_down();
    gpl_settings("0", "off");
    // The present count is what the A/B and pause windows go by, so a value set by one test must
    // not carry over to the next.
    if (gpu::Counters* c = gpu::counters_if()) c->presents = 0;
    PipesTest::TearDown();
  }
  // A shader record that lives for the test (pointers key the programs).
  const ShaderInfo* keep(ShaderInfo s) { return &shaders_.emplace_back(std::move(s)); }
  // A pipeline from gpl_link() or build_graphics_pipeline() belongs to the caller. The direct
  // Vulkan call bypasses the gauge, so it is lowered here to keep the `vk.pipelines` count right.
  // Null is accepted, as a failed link gives nothing to destroy.
  void destroy(VkPipeline p) {
    if (!p) return;
    vkDestroyPipeline(gpu::vkdev(), p, nullptr);
    zolt::vk_gauge_pipelines().sub();
  }
  // A deque keeps its elements in place when it grows at the end, so the pointers that keep() has
  // handed out stay valid.
  std::deque<ShaderInfo> shaders_;
};

// Polls `done` for at most five seconds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more check after the last sleep, so a change during that sleep still counts.
  return done();
}

// Rounds to the nearest byte after clamping: 0.25 gives 63.75 and so 64.
uint8_t unorm(float v) { return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.f), 1.f) * 255.f)); }

TEST_F(Gpl, ActivationTakesTheUpgradeModeAndThreadCounts) {
  const struct {
    const char* value;
    const char* line;
    // The number of upgrade threads expected: one for a mode that replaces linked pipelines, none
    // for the three ways to say off.
    size_t upgraders;
  } rows[] = {
      {"auto", "gpl_upgrade whole (auto, not Wine)", 1},
      {"AUTO", "gpl_upgrade whole (auto, not Wine)", 1},
      {"on", "gpl_upgrade whole (auto, not Wine)", 1},
      {"1", "gpl_upgrade whole (auto, not Wine)", 1},
      {"whole", "gpl_upgrade whole (set)", 1},
      {"lto", "gpl_upgrade lto (set)", 1},
      {"off", "gpl_upgrade off (set)", 0},
      {"0", "gpl_upgrade 0 (set)", 0},
      {"false", "gpl_upgrade false (set)", 0},
  };
  // Two workers in every row, so a change in the thread counts can only come from the upgrade
  // mode.
  zolt::config_set("nvn", "gpl_threads", "2");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    zolt::config_set("nvn", "gpl_upgrade", row.value);
    zolt::test::LogCapture log;
    // This call makes the library read its settings, start its threads and write the two log
    // lines.
    ASSERT_TRUE(pipeline::gpl_active());
    EXPECT_EQ(log.count(row.line), 1u);
    EXPECT_EQ(log.count(row.upgraders ? "pipeline libraries on: 2 background threads; linked pipelines are replaced by"
                                      : "replaced by nothing (gpl_upgrade is off)"),
              1u);
    EXPECT_EQ(pipeline::detail::gpl_threads().workers, 2u);
    EXPECT_EQ(pipeline::detail::gpl_threads().upgraders, row.upgraders);
    // Ends the threads and drops the decision, which lets the next row's setting be read.
    pipeline::gpl_shutdown();
    EXPECT_EQ(pipeline::detail::gpl_threads().workers, 0u);
  }
  zolt::config_set("nvn", "gpl", "0");
  zolt::test::LogCapture log;
  EXPECT_FALSE(pipeline::gpl_active());
  // Asked twice, while the line below must appear once: the answer "off" is remembered as well.
  EXPECT_FALSE(pipeline::gpl_active());
  EXPECT_EQ(log.count("pipeline libraries off ([nvn] gpl is false)"), 1u);
  EXPECT_EQ(pipeline::detail::gpl_threads().workers, 0u);
}

// Builds each state twice, whole and linked from parts, and holds both against each other and the
// linked one against the CPU as well. An error common to both builds would pass the first
// comparison, so the second is needed.
TEST_F(Gpl, ALinkedPipelineDrawsWhatTheWholeOneAndTheCpuDraw) {
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000001a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000001a2"));
  const ShaderInfo* gs = keep(shader("pass.geom", "00000000000001a3"));
  const float colours[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  using Cpu = std::array<uint8_t, 4> (*)(const float w[3]);
  // Captures nothing, which is what allows a lambda to become the plain function pointer in the
  // table.
  const Cpu vertex_colour = [](const float w[3]) {
    return std::array<uint8_t, 4>{unorm(w[0]), unorm(w[1]), unorm(w[2]), 255};
  };
  const struct Row {
    const char* name;
    void (*edit)(pipeline::GraphicsKey&);
    Cpu cpu;          // null: linked against whole only
    float depth = -1;  // inside the triangle, when >= 0
    bool geometry = false;
  } rows[] = {
      {"plain", [](pipeline::GraphicsKey&) {}, vertex_colour},
      {"blending keeps the target",
       [](pipeline::GraphicsKey& k) {
         // A source factor of zero and a destination factor of one leave the cleared black in
         // place, while alpha is taken from the shader: 0, 0, 0, 255.
         k.blend_enable[0] = 1;
         k.src_color[0] = VK_BLEND_FACTOR_ZERO;
         k.dst_color[0] = VK_BLEND_FACTOR_ONE;
         k.src_alpha[0] = VK_BLEND_FACTOR_ONE;
         k.dst_alpha[0] = VK_BLEND_FACTOR_ZERO;
         k.color_op[0] = k.alpha_op[0] = VK_BLEND_OP_ADD;
       },
       [](const float*) { return std::array<uint8_t, 4>{0, 0, 0, 255}; }},
      {"depth attachment", [](pipeline::GraphicsKey& k) { k.depth_format = VK_FORMAT_D32_SFLOAT; }, vertex_colour, 0.0f},
      {"minus one to one depth",
       [](pipeline::GraphicsKey& k) {
         k.depth_format = VK_FORMAT_D32_SFLOAT;
         // Depth from -1 to 1 is mapped as (z + 1) / 2. The triangle that gives 0 in the other
         // depth rows therefore gives 0.5 here.
         k.depth_minus_one_to_one = 1;
       },
       vertex_colour, 0.5f},
      {"depth clamp",
       [](pipeline::GraphicsKey& k) {
         k.depth_format = VK_FORMAT_D32_SFLOAT;
         k.depth_clamp = 1;
       },
       vertex_colour, 0.0f},
      {"line polygon mode", [](pipeline::GraphicsKey& k) { k.polygon_mode = VK_POLYGON_MODE_LINE; }, nullptr},
      {"instanced colours", [](pipeline::GraphicsKey& k) { k.instanced[1] = 1; },
       [](const float*) { return std::array<uint8_t, 4>{255, 0, 0, 255}; }},
      {"geometry shader", [](pipeline::GraphicsKey&) {}, vertex_colour, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected depth of 0.5 marks the one row that needs depth clip control. It is compared
    // exactly, which works because 0.5 has an exact float value.
    if (row.depth == 0.5f && !dev().depth_clip_control) continue;
    const pipeline::ProgramStages stages{vs, fs, row.geometry ? gs : nullptr, nullptr, nullptr, nullptr};
    const pipeline::ProgLayout* layout = pipeline::prog_layout(stages);
    ASSERT_TRUE(layout);
    pipeline::GraphicsKey key = triangle_key(vs, fs);
    if (row.geometry) key.gs = gs;
    row.edit(key);
    const VkPipeline whole = pipeline::build_graphics_pipeline(key, *layout);
    // No deferral flag is passed and the library still counts as loading, so the link builds its
    // missing parts on this thread.
    const VkPipeline linked = pipeline::gpl_link(key, *layout, nullptr, nullptr);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(linked);
    const std::vector<Stream> streams{positions(), {{colours, colours + 9}, 3}};
    const Target a = draw(dev(), whole, key, streams);
    const Target b = draw(dev(), linked, key, streams);
    // Compares all bytes, edges included: the same rasteriser drew both, so there is no margin to
    // allow for.
    EXPECT_EQ(a.rgba, b.rgba);
    EXPECT_EQ(a.depth, b.depth);
    int inside = 0, bad = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        float w[3];
        if (!weights(x, y, w, 0.02f)) continue;
        ++inside;
        // The line mode has no CPU function, since it covers only the edges of the triangle; its
        // row rests on the comparison of the two targets.
        if (row.cpu) {
          const std::array<uint8_t, 4> want = row.cpu(w);
          const uint8_t* p = &b.rgba[(y * kSize + x) * 4];
          for (size_t c = 0; c < 4; ++c)
            if (std::abs(int(p[c]) - int(want[c])) > 1 && bad++ < 5)
              ADD_FAILURE() << x << "," << y << " channel " << c << ": " << int(p[c]) << " want " << int(want[c]);
        }
        // The default of -1 switches this check off for rows without a depth attachment. `bad` is
        // shared with the colours, so five messages are the limit for both together.
        if (row.depth >= 0 && std::fabs(b.depth[y * kSize + x] - row.depth) > 1e-5f && bad++ < 5)
          ADD_FAILURE() << x << "," << y << " depth " << b.depth[y * kSize + x];
      }
    }
    EXPECT_GT(inside, 500);
    destroy(whole);
    destroy(linked);
  }
  // One link for each of the eight rows, or seven where the row with depth from -1 to 1 was passed
  // over.
  EXPECT_EQ(pipeline::gpl_stats().links, std::size(rows) - (dev().depth_clip_control ? 0 : 1));
}

// States the one-target draw cannot show: they must still link with the
// validation layer quiet, and make parts of their own.
TEST_F(Gpl, TwoBlendedTargetsAndFourSamplesLinkCleanly) {
  const ShaderInfo* vs = keep(shader("tri.vert", "0000000000000ea1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "0000000000000ea2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey two = triangle_key(vs, fs);
  two.color_count = 2;
  two.color_formats[1] = VK_FORMAT_R8G8B8A8_UNORM;
  for (int t = 0; t < 2; ++t) {
    two.blend_enable[t] = 1;
    two.src_color[t] = two.src_alpha[t] = VK_BLEND_FACTOR_SRC_ALPHA;
    two.dst_color[t] = two.dst_alpha[t] = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    two.color_op[t] = two.alpha_op[t] = VK_BLEND_OP_ADD;
    two.write_mask[t] = 0xF;
  }
  two.depth_format = two.stencil_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  pipeline::GraphicsKey msaa = triangle_key(vs, fs);
  // The sample count and alpha to coverage belong to the output part, so this key needs another
  // one of those and nothing else new.
  msaa.samples = 4;
  msaa.alpha_to_coverage = 1;
  for (const pipeline::GraphicsKey* key : {&two, &msaa}) {
    const VkPipeline p = pipeline::gpl_link(*key, *layout, nullptr, nullptr);
    EXPECT_TRUE(p);
    destroy(p);
  }
  const pipeline::GplStats s = pipeline::gpl_stats();
  EXPECT_EQ(s.links, 2u);
  // Vertex input, pre-raster and fragment part are made once for both keys, the output part once
  // for each: 3 + 2.
  EXPECT_EQ(s.parts_at_draw, 5u) << "two output parts, the rest shared";
}

// Needs no device: the pointers and handles are made-up numbers that go into the keys as values.
// The exact layout matters because two keys with equal bytes share a part.
TEST(GplKeys, PartKeysHoldTheirStateByteForByte) {
  pipeline::GraphicsKey k = triangle_key(nullptr, nullptr);
  k.vs = reinterpret_cast<const ShaderInfo*>(0x10);
  k.fs = reinterpret_cast<const ShaderInfo*>(0x20);
  k.instanced[1] = 1;
  k.depth_format = VK_FORMAT_D32_SFLOAT;
  k.polygon_mode = VK_POLYGON_MODE_LINE;
  k.depth_clamp = 1;
  k.alpha_to_coverage = 1;
  k.blend_enable[0] = 1;
  k.logic_op = 3;
  pipeline::StageModules m{};
  m[0] = reinterpret_cast<VkShaderModule>(0x1111);  // unknown modules answer their handle
  m[1] = reinterpret_cast<VkShaderModule>(0x2222);
  pipeline::ProgLayout layout;
  layout.pipeline_layout = reinterpret_cast<VkPipelineLayout>(0x3333);
  const std::array<std::string, 4> keys = pipeline::detail::gpl_part_keys(k, m, layout);

  // Builds the expected key: zeros, the tag in byte 0, then 32-bit words at the given offsets. The
  // offsets are not aligned, hence the memcpy.
  auto bytes = [](std::initializer_list<std::pair<size_t, uint32_t>> words, size_t size, char tag) {
    std::string s(size, '\0');
    s[0] = tag;
    for (auto [at, v] : words) std::memcpy(&s[at], &v, 4);
    return s;
  };
  // The attribute count is at 1 and attribute i starts at 9 + 8 * i, with its format four bytes
  // further on: the first at 9 and 13, the second at 17 and 21.
  std::string v = bytes({{1, 2}, {9, 0}, {13, VK_FORMAT_R32G32_SFLOAT}, {17, 0x0101}, {21, VK_FORMAT_R32G32B32_SFLOAT}},
                        161, 'V');
  v[17] = 1, v[18] = 1;  // location 1, binding 1
  // One byte per binding starts at 137, after room for 16 attributes (9 + 16 * 8), so binding 1 is
  // at 138.
  v[138] = 1;            // binding 1 per instance
  v[153] = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  EXPECT_EQ(keys[0], v);
  // Handles take eight bytes each. These are small numbers, so writing the low word is enough and
  // the rest stays zero.
  std::string p = bytes({{1, 0x1111}, {17, 0x3333}}, 33, 'P');
  p[25] = VK_POLYGON_MODE_LINE, p[26] = 1, p[27] = 0;
  EXPECT_EQ(keys[1], p);
  // Just the module and the pipeline layout, so all raster, blend and target states share one
  // fragment part.
  EXPECT_EQ(keys[2], bytes({{1, 0x2222}, {9, 0x3333}}, 17, 'F'));
  std::string o = bytes({{1, VK_FORMAT_R8G8B8A8_UNORM}, {33, 1}, {37, VK_FORMAT_D32_SFLOAT}, {45, 1}}, 121, 'O');
  o[49] = 1;    // blend enable of target 0
  o[105] = 0xF;  // write mask of target 0
  // The logic operation and alpha to coverage, both set in the key above; like the sample count,
  // they belong to the output part.
  o[114] = 3, o[115] = 1;
  EXPECT_EQ(keys[3], o);
  EXPECT_EQ(keys[0].size() + keys[1].size() + keys[2].size() + keys[3].size(), 161u + 33 + 17 + 121);

  // Pairs that must share a part, or must not.
  const struct {
    const char* name;
    // Index into the four keys: 0 vertex input, 1 pre-raster, 2 fragment, 3 output.
    size_t part;
    void (*edit)(pipeline::GraphicsKey&);
    // State in slots past a count must not reach the key, or pipelines that behave the same would
    // each build a part of their own.
    bool shared;
  } pairs[] = {
      {"a blend entry past the target count", 3, [](pipeline::GraphicsKey& x) { x.blend_enable[5] = 1; }, true},
      {"an attribute past the count", 0, [](pipeline::GraphicsKey& x) { x.attrs[7] = {9, 2, 4, 37}; }, true},
      {"a colour format past the count", 3, [](pipeline::GraphicsKey& x) { x.color_formats[3] = 44; }, true},
      {"the fragment state leaves the vertex input alone", 0, [](pipeline::GraphicsKey& x) { x.samples = 4; }, true},
      {"one raster byte", 1, [](pipeline::GraphicsKey& x) { x.depth_minus_one_to_one = 1; }, false},
      {"one colour format", 3, [](pipeline::GraphicsKey& x) { x.color_formats[0] = VK_FORMAT_B8G8R8A8_UNORM; }, false},
      {"samples", 3, [](pipeline::GraphicsKey& x) { x.samples = 4; }, false},
      {"zero samples are one", 3, [](pipeline::GraphicsKey& x) { x.samples = 0; }, true},
      {"an attribute format", 0, [](pipeline::GraphicsKey& x) { x.attrs[1].format = VK_FORMAT_R32_SINT; }, false},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    pipeline::GraphicsKey other = k;
    pair.edit(other);
    // Only the part named in the row is compared; an edit may well change another one.
    EXPECT_EQ(pipeline::detail::gpl_part_keys(other, m, layout)[pair.part] == keys[pair.part], pair.shared);
  }
}

// During play a draw must not wait for a build. The link declines, sets the flag and queues what
// is missing, and a later draw finds the parts ready.
TEST_F(Gpl, DuringPlayADrawMissingPartsDefersAndQueuesEachPartOnce) {
  zolt::config_set("nvn", "gpl_threads", "1");
  Hooks hooks;
  Intercepts intercepts(&hooks);
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000002a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000002a2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(vs, fs);
  pipeline::detail::gpl_set_gate_for_test(true);
  // Keeps the worker inside its first shader part, so the second draw is certain to come before
  // the parts are done.
  hooks.hold = true;

  bool deferred = false;
  // Handing in the flag is what permits the link to decline; null together with a set flag means
  // "not yet", not a failure.
  EXPECT_FALSE(pipeline::gpl_link(key, *layout, nullptr, &deferred));
  EXPECT_TRUE(deferred);
  pipeline::GplStats s = pipeline::gpl_stats();
  EXPECT_EQ(s.draws_deferred, 1u);
  EXPECT_EQ(s.exact_parts_queued, 4u);
  ASSERT_TRUE(hooks.wait_held(1)) << "the worker starts the first exact job";

  EXPECT_FALSE(pipeline::gpl_link(key, *layout, nullptr, &deferred));
  EXPECT_TRUE(deferred);
  s = pipeline::gpl_stats();
  EXPECT_EQ(s.draws_deferred, 2u);
  EXPECT_EQ(s.exact_parts_queued, 4u) << "no part is queued twice";
  // The second draw found its parts already on their way and is counted for that; the first one
  // had just queued them.
  EXPECT_EQ(s.deferred_in_progress, 1u);

  hooks.release();
  // Both conditions are needed: four parts finished on the worker, and no job left that could
  // still add to `made`.
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().parts_ahead == 4 && pipeline::gpl_stats().pending_jobs == 0; }));
  const size_t parts = hooks.made.size();
  const VkPipeline linked = pipeline::gpl_link(key, *layout, nullptr, &deferred);
  EXPECT_TRUE(linked);
  EXPECT_FALSE(deferred);
  // The single new call is the link itself, so no part was built a second time.
  EXPECT_EQ(hooks.made.size(), parts + 1) << "the ready parts link without building";
  EXPECT_EQ(hooks.made.back(), "link");
  EXPECT_EQ(pipeline::gpl_stats().parts_at_draw, 0u);
  destroy(linked);

  // While loading the draw waits and builds its new part at once.
  pipeline::detail::gpl_set_gate_for_test(false);
  // The colour format is in the output part's key alone. The other three parts are reused and one
  // is built at the draw.
  key.color_formats[0] = VK_FORMAT_B8G8R8A8_UNORM;
  const VkPipeline loading = pipeline::gpl_link(key, *layout, nullptr, &deferred);
  EXPECT_TRUE(loading);
  EXPECT_FALSE(deferred);
  EXPECT_EQ(pipeline::gpl_stats().parts_at_draw, 1u);
  EXPECT_EQ(pipeline::gpl_stats().draws_deferred, 2u);
  destroy(loading);
}

TEST_F(Gpl, KeysTheLibraryCannotLinkAnswerAtOnceWithoutCounting) {
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000003a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000003a2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  // In play, so that a null answer for any of these keys could have been a deferral; the cleared
  // flag shows that it was not.
  pipeline::detail::gpl_set_gate_for_test(true);
  const struct {
    const char* name;
    void (*edit)(pipeline::GraphicsKey&);
  } rows[] = {
      {"tessellation", [](pipeline::GraphicsKey& k) { k.patch_points = 3; }},
      {"transform feedback", [](pipeline::GraphicsKey& k) { k.xfb = 1; }},
      {"feedback loop", [](pipeline::GraphicsKey& k) { k.feedback_loop = 1; }},
      {"no fragment shader", [](pipeline::GraphicsKey& k) { k.fs = nullptr; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pipeline::GraphicsKey key = triangle_key(vs, fs);
    row.edit(key);
    // Starts as true, so the check below proves that the call wrote false and did not just leave
    // the flag alone.
    bool deferred = true;
    EXPECT_FALSE(pipeline::gpl_link(key, *layout, nullptr, &deferred));
    EXPECT_FALSE(deferred);
  }
  const pipeline::GplStats s = pipeline::gpl_stats();
  EXPECT_EQ(s.draws_deferred + s.links + s.link_failures + s.exact_parts_queued, 0u);
}

// The switch-off is for a driver on which linking never works. The first pass links once and then
// fails as often as the second, yet keeps the library on.
TEST_F(Gpl, SixteenFailedLinksWithoutASuccessSwitchTheLibraryOff) {
  Hooks hooks;
  Intercepts intercepts(&hooks);
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000004a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000004a2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  const pipeline::GraphicsKey key = triangle_key(vs, fs);

  for (const bool one_success : {true, false}) {
    SCOPED_TRACE(one_success ? "one success first" : "never linked");
    zolt::test::LogCapture log;
    if (one_success) {
      const VkPipeline p = pipeline::gpl_link(key, *layout, nullptr, nullptr);
      EXPECT_TRUE(p);
      destroy(p);
    }
    // Only the links fail. The parts are still made, so each attempt gets as far as the link call.
    hooks.fail = {"link"};
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(pipeline::gpl_link(key, *layout, nullptr, nullptr));
    EXPECT_EQ(pipeline::gpl_active(), one_success);
    EXPECT_EQ(log.count("pipeline libraries never linked on this driver: switched off"), one_success ? 0u : 1u);
    // Each failure writes its own line, in both passes.
    EXPECT_EQ(log.count("linking the parts failed (-1)"), 16u);
    hooks.fail.clear();
    // Drops the counts and the decision, so the second pass starts as if nothing had ever been
    // linked.
    pipeline::gpl_shutdown();
  }
}

TEST_F(Gpl, AFailedPartIsNeverBuiltAgain) {
  Hooks hooks;
  Intercepts intercepts(&hooks);
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000005a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000005a2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  const pipeline::GraphicsKey key = triangle_key(vs, fs);
  hooks.fail = {"O"};
  zolt::test::LogCapture log;
  EXPECT_FALSE(pipeline::gpl_link(key, *layout, nullptr, nullptr));
  EXPECT_EQ(log.count("pipeline part (fragment output part) failed (-1)"), 1u);
  // From here on the driver would make the part, so a count that stays at 1 shows that the failure
  // itself is remembered.
  hooks.fail.clear();
  EXPECT_FALSE(pipeline::gpl_link(key, *layout, nullptr, nullptr));
  EXPECT_EQ(hooks.count("O"), 1u);
  // Without all four parts there is nothing to link, so the link call is never reached.
  EXPECT_EQ(hooks.count("link"), 0u);
  // Both attempts count as failed links, although the second touched no driver call. Two is far
  // from the sixteen that switch the library off.
  EXPECT_EQ(pipeline::gpl_stats().link_failures, 2u);
  EXPECT_TRUE(pipeline::gpl_active());
}

// A draw that is waiting matters more than a program in use, and that one more than a guess. One
// worker makes the order visible as a single sequence.
TEST_F(Gpl, WorkersTakeExactThenHotThenPrebuildThenColdNewestFirst) {
  zolt::config_set("nvn", "gpl_threads", "1");
  Hooks hooks;
  Intercepts intercepts(&hooks);
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000006a1"));
  const char* frags[] = {"tri.frag", "value.frag", "extra.frag", "nothing.frag", "dual.frag"};
  std::vector<const ShaderInfo*> fs;
  // Five fragment shaders with different code, their keys ending in 0 to 4. Each has its own
  // module, by which its part is recognised later.
  for (int i = 0; i < 5; ++i) fs.push_back(keep(shader(frags[i], ("00000000000006b" + std::to_string(i)).c_str())));
  for (const ShaderInfo* f : fs) ASSERT_TRUE(pipeline::prog_layout(program(vs, f)));

  // The first cold program's fragment part holds the worker while the
  // rest is queued.
  hooks.hold = true;
  auto stages = [&](const ShaderInfo* f) { return program(vs, f); };
  pipeline::gpl_program(stages(fs[0]).data(), false);
  // The worker has to be inside a job before the rest is queued, or it could take some of the jobs
  // before the more urgent ones exist.
  ASSERT_TRUE(hooks.wait_held(1));
  pipeline::gpl_program(stages(fs[1]).data(), false);  // cold
  pipeline::gpl_program(stages(fs[2]).data(), false);  // cold, newer
  // The job builds nothing and only leaves its name in the list. It runs on the worker, hence the
  // lock.
  pipeline::detail::gpl_queue_prebuild([&] {
    std::lock_guard hold(hooks.mu);
    hooks.made.push_back("prebuild");
  });
  pipeline::program_bound(stages(fs[3]).data());  // hot
  pipeline::program_bound(stages(fs[3]).data());  // bound again: queued once
  const pipeline::ProgLayout* layout = pipeline::prog_layout(stages(fs[4]));
  pipeline::GraphicsKey key = triangle_key(vs, fs[4]);
  pipeline::detail::gpl_set_gate_for_test(true);
  bool deferred = false;
  // A deferred draw queues exact jobs, the most urgent kind, so this program goes first although
  // it came last.
  EXPECT_FALSE(pipeline::gpl_link(key, *layout, nullptr, &deferred));
  ASSERT_TRUE(deferred);
  hooks.release();
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().pending_jobs == 0; }));

  // Fragment parts and the prebuild job in the order they ran. The held
  // job was the first cold program's pre-raster part (cold is newest
  // first), so its fragment part comes last.
  std::vector<std::string> seen;
  {
    std::lock_guard hold(hooks.mu);
    size_t next = 0;
    for (const std::string& kind : hooks.made) {
      if (kind == "prebuild") seen.push_back(kind);
      if (kind != "F") continue;
      // Moves on with each "F", matching or not, to stay in step with `made`.
      const VkShaderModule m = hooks.fragment_parts[next++];
      for (size_t i = 0; i < fs.size(); ++i)
        if (m == pipeline::shader_module(fs[i])) seen.push_back("fs" + std::to_string(i));
    }
  }
  // Exact, then hot, then the prebuild job, then the cold programs with the newest first.
  EXPECT_EQ(seen, (std::vector<std::string>{"fs4", "fs3", "prebuild", "fs2", "fs1", "fs0"}));
  const pipeline::GplStats s = pipeline::gpl_stats();
  // The second bind raises `bound_programs` to 2 but not this one, so the program was queued just
  // once. The three cold programs are counted in `new_programs` instead.
  EXPECT_EQ(s.new_bound_programs, 1u);
  EXPECT_EQ(s.bound_programs, 2u);
  EXPECT_EQ(s.new_programs, 3u);
  EXPECT_EQ(s.keyfile_queued, 1u);
  EXPECT_EQ(s.keyfile_run, 1u);
}

TEST_F(Gpl, ColdJobsWaitWhenColdIsOffAndWorkersRestInEvenPauseWindows) {
  zolt::config_set("nvn", "gpl_threads", "1");
  Hooks hooks;
  Intercepts intercepts(&hooks);
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000007a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000007a2"));
  const ShaderInfo* fs2 = keep(shader("value.frag", "00000000000007a3"));

  zolt::config_set("nvn", "gpl_cold", "0");
  // Makes the library decide now, with the cold jobs switched off.
  ASSERT_TRUE(pipeline::gpl_active());
  pipeline::gpl_program(program(vs, fs).data(), false);
  // Nothing is expected to happen, so there is no event to wait for; the pause gives a worker the
  // time to do it wrongly.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hooks.count("F"), 0u);
  // One fragment and one pre-raster job. They stay in the queue but do not count as pending, so
  // code that waits for zero pending jobs still gets there.
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.cold_queue"), 2);
  EXPECT_EQ(pipeline::gpl_stats().pending_jobs, 0u) << "cold jobs no worker takes are not pending";
  pipeline::gpl_shutdown();

  zolt::config_set("nvn", "gpl_cold", "1");
  zolt::config_set("nvn", "gpl_ab_pause", "100");
  // Drops what was decided before, so that the pause setting is read again.
  pipeline::detail::forget_gpl_decisions();
  // The window is the present count divided by 100: 50 falls in window 0, which rests, and 150 in
  // window 1, which works.
  gpu::counters()->presents = 50;
  zolt::test::LogCapture log;
  pipeline::gpl_program(program(vs, fs2).data(), false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hooks.count("F"), 0u) << "presents 0 to 99 rest";
  gpu::counters()->presents = 150;
  EXPECT_TRUE(eventually([&] { return hooks.count("F") == 1; })) << "presents 100 to 199 work";
  // The line names the start of the window, 0, and not the present at which it was noticed, 50.
  EXPECT_EQ(log.count("ab: present 0 starts a window with the compile threads resting"), 1u);
  EXPECT_EQ(log.count("ab: present 100 starts a window with the compile threads working"), 1u);
}

// No worker runs in this test, so nothing is taken from the queues and their lengths can be
// checked exactly.
TEST_F(Gpl, NewRasterStatesAndProgramsQueueTheirJobs) {
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000008a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000008a2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  // Two raster states beside the default one.
  pipeline::GraphicsKey key = triangle_key(vs, fs);
  destroy(pipeline::gpl_link(key, *layout, nullptr, nullptr));
  key.polygon_mode = VK_POLYGON_MODE_LINE;
  destroy(pipeline::gpl_link(key, *layout, nullptr, nullptr));
  // The default state, the one of the first link and the line mode. This number sets how many
  // pre-raster jobs a new program gets.
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.rasters"), 3);
  EXPECT_EQ(pipeline::gpl_stats().jobs_queued, 0u) << "no recent programs to queue for";

  ShaderInfo single = bare("00000000000008b0", shader_cache::ShaderStage::vertex);
  // A deque, because the library tells these programs apart by the addresses of their records,
  // which must not move as more are added.
  std::deque<ShaderInfo> records;
  // A program with one stage lacks the other half of a pipeline, so it is counted and nothing is
  // queued for it.
  const pipeline::ProgramStages only_vertex{&single, nullptr, nullptr, nullptr, nullptr, nullptr};
  pipeline::gpl_program(only_vertex.data(), false);
  pipeline::GplStats s = pipeline::gpl_stats();
  EXPECT_EQ(s.single_stage, 1u);
  EXPECT_EQ(s.jobs_queued, 0u);

  // One more than the 512 recent programs that are remembered, so the oldest has to drop out. The
  // records repeat the same two keys and still count as 513 programs.
  for (int i = 0; i < 513; ++i) {
    ShaderInfo& v = records.emplace_back(bare("00000000000008c0", shader_cache::ShaderStage::vertex));
    ShaderInfo& f = records.emplace_back(bare("00000000000008c1", shader_cache::ShaderStage::fragment));
    pipeline::gpl_program(program(&v, &f).data(), false);
    if (i == 0) {
      EXPECT_EQ(pipeline::gpl_stats().jobs_queued, 4u) << "one fragment and three pre-raster jobs";
    }
  }
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.recent_programs"), 512);
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.programs_seen"), 513);
  // Four jobs each, 2052 in all: dropping out of the recent list does not take a program's jobs
  // from the queue.
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.cold_queue"), 513 * 4);

  // A covered program queues nothing, not even when bound later.
  ShaderInfo& cv = records.emplace_back(bare("00000000000008d0", shader_cache::ShaderStage::vertex));
  ShaderInfo& cf = records.emplace_back(bare("00000000000008d1", shader_cache::ShaderStage::fragment));
  // The last argument marks the program as covered already, so its parts are not worth a job.
  pipeline::gpl_program(program(&cv, &cf).data(), true);
  pipeline::program_bound(program(&cv, &cf).data());
  s = pipeline::gpl_stats();
  EXPECT_EQ(s.covered_programs, 1u);
  EXPECT_EQ(s.jobs_queued, 513u * 4);
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.covered_programs"), 1);
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.hot_programs"), 0);

  // A new raster state re-queues the 512 recent programs only.
  key.depth_minus_one_to_one = 1;
  destroy(pipeline::gpl_link(key, *layout, nullptr, nullptr));
  // One pre-raster job for each remembered program, 2052 + 512 = 2564. The fragment parts do not
  // depend on the raster state and are not queued again.
  EXPECT_EQ(pipeline::gpl_stats().jobs_queued, 513u * 4 + 512);
}

// Links a key through the graphics cache, lets the upgrade finish and
// draws with what the next lookup answers.
TEST_F(Gpl, UpgradesAreSwappedInAtTheNextLookupAndDrawTheSame) {
  const ShaderInfo* vs = keep(shader("tri.vert", "00000000000009a1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "00000000000009a2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  const float colours[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::vector<Stream> streams{positions(), {{colours, colours + 9}, 3}};
  for (const char* mode : {"whole", "lto"}) {
    SCOPED_TRACE(mode);
    Hooks hooks;
    Intercepts intercepts(&hooks);
    // The back end came up with upgrades off, so it is taken down and brought up again for each
    // mode, this time under the hooks.
    gpu::tear_down();
    zolt::config_set("nvn", "gpl_upgrade", mode);
    bring_up();
    // Asked for again because the tear-down ended the pipelines that the earlier layout belonged
    // to.
    layout = pipeline::prog_layout(program(vs, fs));
    pipeline::GraphicsKey key = triangle_key(vs, fs);
    // Goes through the graphics cache, not gpl_link() directly: the cache entry is what holds the
    // linked pipeline and the upgrade that is to replace it.
    const VkPipeline linked = pipeline::graphics_pipeline(key, *layout);
    ASSERT_TRUE(linked);
    ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().upgrades_built == 1; }));
    EXPECT_EQ(hooks.count(std::string(mode) == "lto" ? "lto" : "whole"), 1u);
    // A finished upgrade takes effect at a lookup, so this call both swaps it in and answers it.
    const VkPipeline upgraded = pipeline::graphics_pipeline(key, *layout);
    ASSERT_TRUE(upgraded);
    EXPECT_NE(upgraded, linked);
    EXPECT_EQ(pipeline::gpl_stats().upgrades_taken, 1u);
    {
      std::lock_guard hold(hooks.mu);
      EXPECT_EQ(std::count(hooks.destroyed.begin(), hooks.destroyed.end(), linked), 0)
          << "the old pipeline waits for the GPU";
    }
    // The replaced pipeline can still be drawn with, because commands recorded earlier may use it;
    // it is not destroyed at the swap.
    EXPECT_EQ(draw(dev(), linked, key, streams).rgba, draw(dev(), upgraded, key, streams).rgba);
    gpu::tear_down();
    // Checked while the hooks are still in place. Exactly one destruction rules out both a leak
    // and a double destroy.
    std::lock_guard hold(hooks.mu);
    EXPECT_EQ(std::count(hooks.destroyed.begin(), hooks.destroyed.end(), linked), 1);
  }
}

TEST_F(Gpl, AbModeAlternatesByPresentWindowsAndFailedUpgradesKeepTheLink) {
  Hooks hooks;
  Intercepts intercepts(&hooks);
  gpu::tear_down();
  // The settings and the forgotten decision come before bring_up(), so the run starts in A/B mode.
  zolt::config_set("nvn", "gpl_upgrade", "whole");
  zolt::config_set("nvn", "gpl_ab", "50");
  pipeline::detail::forget_gpl_decisions();
  bring_up();
  const ShaderInfo* vs = keep(shader("tri.vert", "0000000000000aa1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "0000000000000aa2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(vs, fs);
  const VkPipeline linked = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(linked);
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().upgrades_built == 1; }));
  // The window is the present count divided by 50: 10 falls in window 0, 60 in 1 and 120 in 2.
  // Even windows show the linked pipeline, the odd one the upgrade.
  gpu::counters()->presents = 10;
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), linked) << "presents 0 to 49";
  gpu::counters()->presents = 60;
  const VkPipeline other = pipeline::graphics_pipeline(key, *layout);
  EXPECT_NE(other, linked) << "presents 50 to 99";
  gpu::counters()->presents = 120;
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), linked);
  {
    std::lock_guard hold(hooks.mu);
    // A/B mode goes back to the linked pipeline later, so the swap must keep both alive.
    EXPECT_TRUE(hooks.destroyed.empty());
  }

  // A whole build that fails leaves the linked pipeline in use.
  zolt::config_set("nvn", "gpl_ab", "0");
  hooks.fail = {"whole"};
  // Another colour format makes a new cache entry, whose parts and link succeed while its whole
  // build fails.
  key.color_formats[0] = VK_FORMAT_B8G8R8A8_UNORM;
  const VkPipeline second = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().upgrades_failed == 1; }));
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), second);
  // Asked again because the first lookup has by now dealt with the failed upgrade, and the answer
  // must not change after that.
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), second);
  EXPECT_EQ(pipeline::gpl_stats().upgrades_taken, 1u);

  // A pending upgrade changes nothing.
  VkPipeline current = linked, alternate = VK_NULL_HANDLE;
  // Fresh and unfinished, so the call must leave all three arguments as they were and the upgrade
  // still waiting.
  auto pending = std::make_shared<pipeline::PipeUpgrade>();
  pipeline::gpl_take_upgrade(current, alternate, pending);
  EXPECT_EQ(current, linked);
  EXPECT_FALSE(alternate);
  EXPECT_TRUE(pending);

  // With A/B on, an entry that has nothing current (a background build)
  // serves the upgrade instead of keeping it as an alternate it never uses.
  zolt::config_set("nvn", "gpl_ab", "50");
  VkPipeline none = VK_NULL_HANDLE, kept = VK_NULL_HANDLE;
  auto finished = std::make_shared<pipeline::PipeUpgrade>();
  finished->pipeline = second;
  // State 1 marks the upgrade as finished. It comes after the handle, since a reader that sees it
  // goes on to use the pipeline.
  finished->state = 1;
  pipeline::gpl_take_upgrade(none, kept, finished);
  EXPECT_EQ(none, second);
  EXPECT_FALSE(kept);
  // The pointer is cleared once the upgrade is taken, so a later lookup cannot take it again. The
  // handle in it is borrowed from the cache entry above.
  EXPECT_FALSE(finished);
  zolt::config_set("nvn", "gpl_ab", "0");
}

// Three kinds of thread meet here: workers inside the driver, a draw waiting for their part, and a
// stop. The stop has to free the draw at once, but can join the workers only when the driver
// returns.
TEST_F(Gpl, StopWhileAPartBuildsReleasesWaitersAndJoinsEveryThread) {
  zolt::config_set("nvn", "gpl_threads", "2");
  zolt::config_set("nvn", "gpl_upgrade", "whole");
  Hooks hooks;
  Intercepts intercepts(&hooks);
  const ShaderInfo* vs = keep(shader("tri.vert", "0000000000000ba1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "0000000000000ba2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  // Taken before any part exists, as the level to which the gauge must return after shutdown.
  const int64_t pipelines = zolt::gputest::gauge("vk.pipelines");
  hooks.hold = true;
  pipeline::program_bound(program(vs, fs).data());
  // One worker is in the pre-raster part and the other in the fragment part, both of which the
  // draw below needs.
  ASSERT_TRUE(hooks.wait_held(2)) << "both workers build";
  EXPECT_EQ(pipeline::detail::gpl_threads().workers, 2u);
  EXPECT_EQ(pipeline::detail::gpl_threads().upgraders, 1u);

  // A draw while loading waits for the fragment part a worker builds.
  VkPipeline waited = reinterpret_cast<VkPipeline>(1);
  pipeline::GraphicsKey key = triangle_key(vs, fs);
  key.depth_clamp = key.depth_minus_one_to_one = 1;  // the raster state the workers build
  std::thread drawer([&] { waited = pipeline::gpl_link(key, *layout, nullptr, nullptr); });
  // The workers make only shader parts here, so a "V" can only come from the drawing thread and
  // shows that it has begun its link.
  const bool drawing = eventually([&] { return hooks.count("V") == 1; });
  // After its vertex input the draw has to reach the wait for a worker's part, which no hook
  // reports.
  std::this_thread::sleep_for(50ms);
  // On a thread of its own, because stopping joins the workers and they are still held.
  std::thread stopper([] { pipeline::gpl_stop(); });
  // Joined before the release: the draw must get away while the part it waited for is still
  // unfinished.
  drawer.join();
  EXPECT_TRUE(drawing);
  // `waited` began as a non-null value, so null proves that the link returned and answered
  // nothing.
  EXPECT_EQ(waited, VK_NULL_HANDLE) << "a waiter gets nothing once the library stops";
  if (waited) destroy(waited);
  // Must come before the join of the stopping thread, which is itself waiting for the held
  // workers.
  hooks.release();
  stopper.join();
  EXPECT_EQ(pipeline::detail::gpl_threads().workers + pipeline::detail::gpl_threads().upgraders, 0u);
  // Stopped: nothing more is queued.
  pipeline::gpl_program(program(vs, fs).data(), false);
  // The program set after the stop was turned away; the earlier one was bound, which is counted
  // elsewhere.
  EXPECT_EQ(pipeline::gpl_stats().new_programs, 0u);
  zolt::test::LogCapture log;
  pipeline::gpl_shutdown();
  EXPECT_EQ(zolt::gputest::gauge("vk.pipelines"), pipelines) << "every part is destroyed";
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.parts"), 0);
  EXPECT_EQ(log.count("pipeline libraries: 0 pipelines linked"), 1u);

  // A run without links or parts logs no summary.
  zolt::test::LogCapture quiet;
  // Starts the library again after the shutdown, with nothing drawn or queued before the next one.
  ASSERT_TRUE(pipeline::gpl_active());
  pipeline::gpl_shutdown();
  EXPECT_EQ(quiet.count("pipelines linked ("), 0u);
}

// Holds the first module creation that comes while armed, inside the
// driver's call, until opened.
struct ModuleGate {
  std::mutex mu;
  std::condition_variable cv;
  // `holding` stays true once it is set, so one creation is caught and those after it pass.
  bool armed = false, holding = false, open = false;
};
ModuleGate* g_gate = nullptr;
PFN_vkCreateShaderModule g_real_create_module = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL gated_module(VkDevice d, const VkShaderModuleCreateInfo* info,
                                            const VkAllocationCallbacks* a, VkShaderModule* out) {
  {
    std::unique_lock lock(g_gate->mu);
    if (g_gate->armed && !g_gate->holding) {
      g_gate->holding = true;
      g_gate->cv.notify_all();
      // Waiting lets go of `mu`, so another thread's module creation can get through while this
      // one is stuck.
      g_gate->cv.wait_for(lock, 10s, [] { return g_gate->open; });
    }
  }
  return g_real_create_module(d, info, a, out);
}

// A link may wait for parts it needs itself, but a slow module of some other program must not hold
// up the render thread.
TEST_F(Gpl, ALinkWaitsForNoWorkerMakingAnotherProgramsModule) {
  const ShaderInfo* other = keep(shader("tri.vert", "0000000000000fa1"));
  const ShaderInfo* vs = keep(shader("tri.vert", "0000000000000fa2"));
  const ShaderInfo* fs = keep(shader("tri.frag", "0000000000000fa3"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  ModuleGate gate;
  zolt::gputest::Intercept<PFN_vkCreateShaderModule> create(&vkCreateShaderModule, gated_module);
  g_gate = &gate;
  g_real_create_module = create.real();
  // Armed last, when the hook is in place and the layout is made, so the creation caught is the
  // one on the worker thread.
  gate.armed = true;

  // A worker stuck making another program's module...
  std::thread worker([&] { pipeline::shader_module(other); });
  bool held = false;
  {
    std::unique_lock lock(gate.mu);
    // Kept in a variable and checked after the joins. An ASSERT here would leave the function with
    // a running thread, and destroying that ends the process.
    held = gate.cv.wait_for(lock, 10s, [&] { return gate.holding; });
  }
  // ...while the render thread links a program of its own.
  std::atomic<bool> linked{false};
  VkPipeline p = VK_NULL_HANDLE;
  std::thread drawer([&] {
    p = pipeline::gpl_link(triangle_key(vs, fs), *layout, nullptr, nullptr);
    linked.store(true);
  });
  // Allows five seconds, less than the ten of the gate, so a link that depends on the held module
  // is still seen as late.
  const bool in_time = eventually([&] { return linked.load(); });
  {
    std::lock_guard hold(gate.mu);
    // Opened before both joins, since the first thread cannot finish until then, and the second
    // could not either if the link did wait.
    gate.open = true;
  }
  gate.cv.notify_all();
  drawer.join();
  worker.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(in_time) << "the link waited for the worker's module";
  EXPECT_TRUE(p);
  destroy(p);
  // The module that was held is now ready and is answered by this lookup.
  EXPECT_TRUE(pipeline::shader_module(other)) << "the held module was made all the same";
}

// Workers build before any draw has told them the vertex formats. The shader gives the location
// and the last draw the sign; with both, a part built ahead has the key that a real draw asks for.
TEST_F(Gpl, PredictedIntegerInputsPickTheVariantOfARealDraw) {
  const ShaderInfo* vs = keep(shader("bits.vert", "0000000000000da1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "0000000000000da2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey drawn = triangle_key(vs, fs);
  // An integer format at location 2, for which resolving the stages picks the integer variant of
  // the vertex shader.
  drawn.attrs[1] = {2, 1, 0, VK_FORMAT_R32_SINT};
  drawn.depth_clamp = drawn.depth_minus_one_to_one = 1;  // the raster state workers build first
  // The link stores the sign of this attribute, so it has to come before the prediction.
  const VkPipeline p = pipeline::gpl_link(drawn, *layout, nullptr, nullptr);
  ASSERT_TRUE(p);
  destroy(p);

  // Starts without attributes, as a worker's key does, so what is found in it afterwards was
  // predicted.
  pipeline::GraphicsKey predicted{};
  predicted.vs = vs;
  predicted.fs = fs;
  predicted.samples = 1;
  pipeline::predict_int_attributes(predicted);
  ASSERT_EQ(predicted.attr_count, 1u);
  EXPECT_EQ(predicted.attrs[0].location, 2u);
  EXPECT_EQ(predicted.attrs[0].format, uint32_t{VK_FORMAT_R32_SINT}) << "the sign of the last linked draw";
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.pred_cache"), 1);
  // The raster state is in the pre-raster key too and has to match before the two keys can be
  // compared.
  predicted.depth_clamp = predicted.depth_minus_one_to_one = 1;
  pipeline::StageModules a, b;
  ASSERT_TRUE(pipeline::resolve_stage_modules(drawn, &a));
  ASSERT_TRUE(pipeline::resolve_stage_modules(predicted, &b));
  EXPECT_EQ(a[0], b[0]);
  EXPECT_NE(a[0], pipeline::shader_module(vs)) << "the integer variant, not the plain module";
  // Index 1 is the pre-raster part. Equal keys mean that the draw would find the part built from
  // the prediction.
  EXPECT_EQ(pipeline::detail::gpl_part_keys(drawn, a, *layout)[1], pipeline::detail::gpl_part_keys(predicted, b, *layout)[1]);
  pipeline::GraphicsKey without = triangle_key(vs, fs);
  pipeline::predict_int_attributes(without);
  // Two attributes of its own and one predicted.
  EXPECT_EQ(without.attr_count, 3u) << "appended after the key's own attributes";
}

TEST_F(Gpl, TheGateFollowsTheLatchOrARecentPresent) {
  // The tests around this one set the gate by hand; this puts the real rule back in charge.
  pipeline::detail::gpl_gate_use_real();
  const struct {
    const char* value;
    // Only the exact word "time" selects the clock. Another case or a longer word falls back to
    // the latch, as the second and third rows show.
    bool time;
  } modes[] = {{"state", false}, {"Time", false}, {"timer", false}, {"time", true}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.value);
    zolt::config_set("nvn", "gpl_gate", m.value);
    pipeline::detail::forget_gpl_decisions();
    zolt::test::LogCapture log;
    EXPECT_FALSE(pipeline::gpl_gate_open()) << "closed before the first present and latch";
    EXPECT_EQ(log.count(m.time ? "loading gate: a present in the last 100 ms ([nvn] gpl_gate = time)"
                               : "loading gate: frame detector, latched per submission"),
              1u);
    // Each mode is given the other one's signal as well: the latch must not open a gate that goes
    // by time, nor a present one that goes by the latch.
    pipeline::gpl_latch_play(true);
    EXPECT_EQ(pipeline::gpl_gate_open(), !m.time);
    pipeline::gpl_latch_play(false);
    pipeline::gpl_note_presents(7);
    EXPECT_EQ(pipeline::gpl_gate_open(), m.time);
    if (!m.time) continue;
    // The same count again does not count as a present: the gate closes.
    const auto start = std::chrono::steady_clock::now();
    // Repeats the old count for 150 ms, longer than the 100 ms a present keeps the gate open. Had
    // the repeats counted as presents, it would still be open.
    while (std::chrono::steady_clock::now() - start < 150ms) {
      pipeline::gpl_note_presents(7);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(pipeline::gpl_gate_open());
    // A changed count is a new present and opens the gate again.
    pipeline::gpl_note_presents(8);
    EXPECT_TRUE(pipeline::gpl_gate_open());
  }
  pipeline::detail::forget_gpl_decisions();
}

// Makes every shader module 60 ms slower.
PFN_vkCreateShaderModule g_real_slow_module = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL slow_module(VkDevice d, const VkShaderModuleCreateInfo* info,
                                           const VkAllocationCallbacks* a, VkShaderModule* out) {
  std::this_thread::sleep_for(60ms);
  return g_real_slow_module(d, info, a, out);
}

// The time of a link is meant to show what the caller waited, so it has to include the shader
// modules made on the way to the parts.
TEST_F(Gpl, TheLinkTimeRunsFromTheCallsEntryThroughItsModules) {
  const ShaderInfo* vs = keep(shader("tri.vert", "0000000000000da1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "0000000000000da2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  // Declared outside the block, so the slow hook is gone before the checks while the pipeline is
  // still at hand.
  VkPipeline p = VK_NULL_HANDLE;
  {
    zolt::gputest::Intercept<PFN_vkCreateShaderModule> create(&vkCreateShaderModule, slow_module);
    g_real_slow_module = create.real();
    // The first use of both shaders, so their two modules are made inside this call and add up to
    // at least 120 ms.
    p = pipeline::gpl_link(triangle_key(vs, fs), *layout, nullptr, nullptr);
  }
  ASSERT_TRUE(p);
  destroy(p);
  const pipeline::GplStats s = pipeline::gpl_stats();
  EXPECT_EQ(s.links, 1u);
  // Both modules were made inside the call, 60 ms each.
  EXPECT_GE(s.link_ms, 120.0);
}

TEST_F(Gpl, ProgressLinesAppearOnlyWhenSomethingMoved) {
  const ShaderInfo* vs = keep(shader("tri.vert", "0000000000000ca1"));
  const ShaderInfo* fs = keep(shader("tri.frag", "0000000000000ca2"));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(vs, fs));
  ASSERT_TRUE(layout);
  zolt::test::LogCapture log;
  // Before the library has decided whether it is on there is nothing to report, and asking must
  // not log a line.
  pipeline::gpl_progress_log();
  EXPECT_EQ(log.count("libraries so far"), 0u) << "not decided yet";
  const VkPipeline p = pipeline::gpl_link(triangle_key(vs, fs), *layout, nullptr, nullptr);
  ASSERT_TRUE(p);
  destroy(p);
  pipeline::gpl_progress_log();
  // Nothing has moved since the call above, so the progress line must still be found just once.
  pipeline::gpl_progress_log();
  EXPECT_EQ(log.count("libraries so far: 1 pipelines linked"), 1u);
  // There are no workers, so all four parts of the one link were built at the draw.
  EXPECT_EQ(log.count("parts built ahead 0 (0 ms on workers), at the draw 4"), 1u);
  EXPECT_EQ(log.count("libraries ahead: programs set 0"), 1u);
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.parts"), 4);
  EXPECT_GE(zolt::gputest::gauge("nvn.gpl.pred_cache"), 0);
  // Shutdown writes the totals once more under a heading of its own, which is why the two counts
  // do not mix.
  pipeline::gpl_shutdown();
  EXPECT_EQ(log.count("pipeline libraries: 1 pipelines linked"), 1u);
  // The default raster state and that of the one key linked here. No program was set, since the
  // link was made directly.
  EXPECT_EQ(log.count("; 0 programs set, 2 raster variants"), 1u);
}

}  // namespace
}  // namespace nvnpipes
