// Module creation: the Float64 strip, the rewrites in order, the salt after
// the preamble, content identities, the plain-module cache and the ballot
// fix by vendor. Every rewritten module goes through spirv-val.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/gauge.h"
#include "gfx/vk_device.h"
#include "guest/kit.h"
#include "nvn/backend.h"
#include "nvn/shader_cache/spirv_passes.h"
#include "nvn/pipeline/pipeline_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipe {
namespace {

using Words = std::vector<uint32_t>;
using zolt::gputest::gauge;

constexpr uint32_t kOpSource = 3;
constexpr uint32_t kOpCapability = 17;

// Index of the first instruction with `opcode`, from word 5; 0 when none.
size_t find_op(const Words& w, uint32_t opcode, uint32_t operand = ~0u) {
  // A SPIR-V header takes five words. In the first word of an instruction the high half is its
  // length in words and the low half the opcode. A length of 0 ends the loop, which could not
  // advance past it.
  for (size_t i = 5; i < w.size() && (w[i] >> 16); i += w[i] >> 16)
    if ((w[i] & 0xFFFF) == opcode && (operand == ~0u || w[i + 1] == operand)) return i;
  // 0 can mean not found because no instruction starts inside the header.
  return 0;
}

// Drops `count` words from `at` on; at + count must not go past the end.
Words without(const Words& w, size_t at, size_t count) {
  Words out(w.begin(), w.begin() + static_cast<ptrdiff_t>(at));
  out.insert(out.end(), w.begin() + static_cast<ptrdiff_t>(at + count), w.end());
  return out;
}

Words with(const Words& w, size_t at, const Words& insert) {
  Words out = w;
  out.insert(out.begin() + static_cast<ptrdiff_t>(at), insert.begin(), insert.end());
  return out;
}

TEST(PipelineModuleWords, StripAndSaltTable) {
  const Words unused = load_spv("float64_unused.spvasm");
  const Words used = load_spv("float64_used.spvasm");
  const Words preamble = load_spv("preamble_id.spvasm");
  const Words header_only(preamble.begin(), preamble.begin() + 5);
  // Operand 10 is the Float64 capability. OpCapability is two words long, which is why the first
  // case below expects exactly two words fewer.
  const size_t cap = find_op(unused, kOpCapability, 10);
  // OpSource is the first debug instruction of this module, so the salt has to land just before
  // it: SPIR-V fixes the order of its sections.
  const size_t after_preamble = find_op(preamble, kOpSource);
  // Checked first, as an index of 0 would make the expected words wrong without any hint of the
  // cause.
  ASSERT_GT(cap, 0u);
  ASSERT_GT(after_preamble, 0u);

  // The salt is an OpSourceExtension, opcode 4, with the text packed four bytes to a word, lowest
  // byte first. "ab" and its NUL fit into 0x00006261, so the length is 2; "abcd" fills 0x64636261
  // and needs a zero word for the NUL, so the length is 3.
  const struct {
    const char* name;
    const Words& in;
    std::string salt;
    Words expected;
  } cases[] = {
      {"Float64 without a 64-bit type loses exactly that instruction", unused, "", without(unused, cap, 2)},
      {"Float64 with a 64-bit type stays", used, "", used},
      {"salt ab: two words after OpExtension and OpExecutionModeId", preamble, "ab",
       with(preamble, after_preamble, {0x00020004, 0x00006261})},
      {"salt abcd: the NUL takes a word of its own", preamble, "abcd",
       with(preamble, after_preamble, {0x00030004, 0x64636261, 0})},
      {"no salt, no change", preamble, "", preamble},
      {"a 5-word module is never salted", header_only, "ab", header_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::detail::ModuleSettings settings;
    settings.salt = c.salt;
    const Words out = pipeline::detail::module_words(c.in, "k", settings);
    EXPECT_EQ(out, c.expected);
    // A bare header has no memory model and is not a valid module, so that case is not put to the
    // validator.
    if (out.size() > 5) {
      EXPECT_TRUE(spirv_valid(out));
    }
  }
}

// Stand-in rewrites that answer fixed words and note what they were given.
struct FakePasses {
  Words base, reduced, init;  // empty: the pass declines
  std::vector<std::string> calls;
  std::vector<Words> seen;

  // The lambdas keep `this` and pointers to the answers. The object must stay in place for as long
  // as they are installed, and the answers are read when a pass is called.
  shader_cache::detail::SpirvPassStandIns install() {
    auto pass = [this](const char* name, const Words* answer) {
      return [this, name, answer](const Words& in, Words& out) {
        calls.push_back(name);
        seen.push_back(in);
        // A declining pass is still noted in `calls` and `seen`, and it leaves `out` alone.
        if (answer->empty()) return false;
        out = *answer;
        return true;
      };
    };
    shader_cache::detail::SpirvPassStandIns s;
    s.base_instance_from_c0 = pass("base", &base);
    s.reduced_precision = pass("reduced", &reduced);
    s.init_outputs = pass("init", &init);
    return s;
  }
};

TEST(PipelineModuleWords, EachRewriteWorksOnTheOutputOfTheOneBefore) {
  // This module uses a 64-bit type, so the Float64 strip leaves it as it is and the first rewrite
  // sees exactly these words. The other three are valid modules that serve as recognisable
  // answers.
  const Words original = load_spv("float64_used.spvasm");
  const Words vert = load_spv("plain.vert");
  const Words frag = load_spv("plain.frag");
  const Words comp = load_spv("fill.comp");
  // With all three on, base gets `original` and answers `vert`, reduced gets `vert` and answers
  // `frag`, init gets `frag` and answers `comp`. A rewrite switched off is missing from `calls`,
  // while one that declines is listed and passes on what it was given.
  const struct {
    const char* name;
    bool base, reduced, init;  // whether the stand-in answers
    bool reduced_on, init_on;  // the settings
    std::vector<std::string> calls;
    std::vector<const Words*> seen;
    const Words* result;
  } cases[] = {
      {"defaults: base instance, then init outputs", true, true, true, false, true, {"base", "init"},
       {&original, &vert}, &comp},
      {"reduced precision on, init outputs off", true, true, true, true, false, {"base", "reduced"},
       {&original, &vert}, &frag},
      {"all three in order", true, true, true, true, true, {"base", "reduced", "init"}, {&original, &vert, &frag},
       &comp},
      {"a declining rewrite leaves the words as they were", false, false, true, true, true,
       {"base", "reduced", "init"}, {&original, &original, &original}, &comp},
      {"nothing answers: the words stay", false, false, false, false, true, {"base", "init"},
       {&original, &original}, &original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePasses fake;
    if (c.base) fake.base = vert;
    if (c.reduced) fake.reduced = frag;
    if (c.init) fake.init = comp;
    shader_cache::detail::set_spirv_pass_stand_ins(fake.install());
    pipeline::detail::ModuleSettings settings;
    settings.reduced_precision = c.reduced_on;
    settings.init_outputs = c.init_on;
    const Words out = pipeline::detail::module_words(original, "k", settings);
    // Taken out before any check, since they refer to `fake`, which ends with this round.
    shader_cache::detail::set_spirv_pass_stand_ins({});
    EXPECT_EQ(fake.calls, c.calls);
    // Must stop on a mismatch, as the loop below indexes both lists.
    ASSERT_EQ(fake.seen.size(), c.seen.size());
    for (size_t i = 0; i < c.seen.size(); ++i) EXPECT_EQ(fake.seen[i], *c.seen[i]) << "call " << i;
    EXPECT_EQ(out, *c.result);
    EXPECT_TRUE(spirv_valid(out));
  }
}

TEST(PipelineModuleWords, BallotFixDecisionByTextAndVendor) {
  // An empty text acts like "auto" and turns the fix on for vendor 0x10DE. The words "on", "true"
  // and "1" force it on for any vendor, and the comparison is by exact case, so the other
  // spellings mean off.
  const struct {
    const char* text;
    uint32_t vendor;
    bool on;
  } cases[] = {
      {"auto", 0x10DE, true}, {"auto", 0x8086, false}, {"auto", 0x10005, false}, {"", 0x10DE, true},
      {"", 0x1002, false},    {"on", 0x1002, true},    {"true", 0, true},         {"1", 0, true},
      {"ON", 0x10DE, false},  {"Auto", 0x10DE, false}, {"off", 0x10DE, false},    {"yes", 0x10DE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" on " + std::to_string(c.vendor));
    EXPECT_EQ(shader_cache::ballot_fix_decision(c.text, c.vendor, 32).on, c.on);
  }
  // The line repeats the setting as it was written next to the decision, so a misspelt value such
  // as "ON" can be seen in the log.
  EXPECT_EQ(shader_cache::ballot_fix_decision("auto", 0x10DE, 32).line,
            "ballot_fix = auto (on, vendor 0x10de): warp-aggregated counters made per lane");
  EXPECT_EQ(shader_cache::ballot_fix_decision("ON", 0x10DE, 32).line,
            "ballot_fix = ON (off, vendor 0x10de): warp-aggregated counters left as translated");
}

using PipelineModules = PipelineTest;

TEST_F(PipelineModules, EqualFinalWordsShareAContentIdentityAndEachShaderItsModule) {
  bring_up();
  ShaderInfo a = record("00000000000000a1", shader_cache::ShaderStage::fragment);
  ShaderInfo b = record("00000000000000b2", shader_cache::ShaderStage::fragment);
  ShaderInfo c = record("00000000000000c3", shader_cache::ShaderStage::vertex);
  ShaderInfo empty = record("00000000000000e4", shader_cache::ShaderStage::fragment);
  a.spirv = b.spirv = load_spv("plain.frag");
  c.spirv = load_spv("plain.vert");
  const int64_t modules = gauge("nvn.shader_modules");
  const int64_t vk_modules = gauge("vk.shader_modules");

  const VkShaderModule ma = pipeline::shader_module(&a);
  const VkShaderModule mb = pipeline::shader_module(&b);
  const VkShaderModule mc = pipeline::shader_module(&c);
  ASSERT_TRUE(ma && mb && mc);
  // Equal words do not merge the modules: each shader keeps a handle of its own, and the equality
  // shows in the content identity.
  EXPECT_NE(ma, mb);
  EXPECT_EQ(pipeline::shader_module(&a), ma);
  EXPECT_EQ(pipeline::module_content_id(ma), pipeline::module_content_id(mb));
  // The identity is taken from the final words. With default settings nothing in this shader is
  // rewritten, so they equal the input.
  EXPECT_EQ(pipeline::module_content_id(ma), pipeline::detail::content_identity(a.spirv));
  EXPECT_NE(pipeline::module_content_id(mc), pipeline::module_content_id(ma));

  // A shader without SPIR-V fails once and is not tried again.
  EXPECT_EQ(pipeline::shader_module(&empty), VK_NULL_HANDLE);
  EXPECT_EQ(pipeline::shader_module(&empty), VK_NULL_HANDLE);
  EXPECT_EQ(pipeline::shader_module(nullptr), VK_NULL_HANDLE);
  // Four entries for three modules: the failure of `empty` is an entry too, while the null shader
  // makes none.
  EXPECT_EQ(gauge("nvn.shader_modules"), modules + 4);
  EXPECT_EQ(gauge("vk.shader_modules"), vk_modules + 3);

  const auto unknown = reinterpret_cast<VkShaderModule>(uintptr_t{0x1234});
  // A handle that the cache does not know is its own identity.
  EXPECT_EQ(pipeline::module_content_id(unknown), 0x1234u);

  pipeline::module_cache_clear();
  EXPECT_EQ(gauge("vk.shader_modules"), vk_modules);
  // After the clear the module is unknown again. The destroyed handle is used here as a number and
  // not given to Vulkan.
  EXPECT_EQ(pipeline::module_content_id(ma), reinterpret_cast<uint64_t>(ma));
}

TEST_F(PipelineModules, TheSaltAndTheStripReachTheModuleAndItsIdentity) {
  // Set before bring_up, so the back end starts with the salt in force.
  zolt::config_set("nvn", "spirv_salt", "ab");
  bring_up();
  const Words unused = load_spv("float64_unused.spvasm");
  ShaderInfo shader = record("0000000000000f64", shader_cache::ShaderStage::fragment);
  shader.spirv = unused;
  const VkShaderModule m = pipeline::shader_module(&shader);
  ASSERT_TRUE(m);
  pipeline::detail::ModuleSettings settings;
  settings.salt = "ab";
  const Words expected = pipeline::detail::module_words(unused, "k", settings);
  EXPECT_EQ(expected.size(), unused.size());  // two words out, two in
  // The strip and the salt cancel out in length, so a comparison of sizes would not notice if both
  // were missing; the identities do.
  EXPECT_EQ(pipeline::module_content_id(m), pipeline::detail::content_identity(expected));
  EXPECT_NE(pipeline::module_content_id(m), pipeline::detail::content_identity(unused));
}

zolt::gputest::Intercept<PFN_vkCreateShaderModule>* g_create_module = nullptr;
int g_module_calls = 0;
VKAPI_ATTR VkResult VKAPI_CALL refused_module(VkDevice, const VkShaderModuleCreateInfo*, const VkAllocationCallbacks*,
                                              VkShaderModule*) {
  ++g_module_calls;
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(PipelineModules, AModuleTheDriverRefusesIsLoggedOnceAndNotTriedAgain) {
  bring_up();
  ShaderInfo s = record("00000000000000d1", shader_cache::ShaderStage::fragment);
  s.spirv = load_spv("plain.frag");
  zolt::test::LogCapture log;
  zolt::gputest::Intercept<PFN_vkCreateShaderModule> create(&vkCreateShaderModule, refused_module);
  g_create_module = &create;
  g_module_calls = 0;
  EXPECT_EQ(pipeline::shader_module(&s), VK_NULL_HANDLE);
  EXPECT_EQ(pipeline::shader_module(&s), VK_NULL_HANDLE);
  // Two requests and one call to the driver: the refusal is remembered for this shader.
  EXPECT_EQ(g_module_calls, 1);
  EXPECT_EQ(log.count("vkCreateShaderModule failed (-1) for 00000000000000d1"), 1u);
}

// Lets module creations through two at a time (or after two seconds).
struct Pairing {
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals and is not lowered again, so the test can read from it afterwards how many
  // threads came.
  int inside = 0;
};
Pairing* g_pairing = nullptr;
PFN_vkCreateShaderModule g_real_paired = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL paired_module(VkDevice d, const VkShaderModuleCreateInfo* info,
                                             const VkAllocationCallbacks* a, VkShaderModule* out) {
  {
    // The lock is held just for the meeting, not for the real call, so both threads can go on to
    // create their modules together.
    std::unique_lock lock(g_pairing->mu);
    ++g_pairing->inside;
    g_pairing->cv.notify_all();
    // The second arrival finds the count at 2 and goes straight on, and its notify has woken the
    // first. If creation were serialised, the first would go on alone after two seconds and the
    // test would fail instead of hanging.
    g_pairing->cv.wait_for(lock, std::chrono::seconds(2), [] { return g_pairing->inside >= 2; });
  }
  return g_real_paired(d, info, a, out);
}

TEST_F(PipelineModules, TwoThreadsMakingOneModuleAtOnceKeepOneAndTheOtherIsDestroyed) {
  bring_up();
  ShaderInfo s = record("00000000000000f1", shader_cache::ShaderStage::fragment);
  s.spirv = load_spv("plain.frag");
  const int64_t modules = gauge("nvn.shader_modules");
  const int64_t vk_modules = gauge("vk.shader_modules");
  Pairing pairing;
  VkShaderModule got[2] = {};
  {
    zolt::gputest::Intercept<PFN_vkCreateShaderModule> create(&vkCreateShaderModule, paired_module);
    g_pairing = &pairing;
    // The real function is stored before the threads start, so they read it without a lock.
    g_real_paired = create.real();
    std::thread a([&] { got[0] = pipeline::shader_module(&s); });
    std::thread b([&] { got[1] = pipeline::shader_module(&s); });
    a.join();
    b.join();
  }
  EXPECT_EQ(pairing.inside, 2) << "both made the module at once, neither waiting for the other";
  ASSERT_TRUE(got[0]);
  // The thread that comes second to the cache must return the module already kept, not its own.
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(gauge("nvn.shader_modules"), modules + 1);
  EXPECT_EQ(gauge("vk.shader_modules"), vk_modules + 1) << "the second module is destroyed";
  // Destroying the surplus module must not drop the entry of the kept one; without it the identity
  // would fall back to the handle value.
  EXPECT_NE(pipeline::module_content_id(got[0]), reinterpret_cast<uint64_t>(got[0]))
      << "the kept module keeps its identity";
  pipeline::module_cache_clear();
  EXPECT_EQ(gauge("vk.shader_modules"), vk_modules);
}

TEST(PipelineStageBits, EachStageCodeMapsToItsVulkanStage) {
  // An unknown stage is expected to map to the vertex bit, so the function gives a usable bit for
  // each code in the table.
  const struct {
    ShaderStage stage;
    VkShaderStageFlagBits bit;
  } cases[] = {
      {shader_cache::ShaderStage::unknown, VK_SHADER_STAGE_VERTEX_BIT},
      {shader_cache::ShaderStage::vertex, VK_SHADER_STAGE_VERTEX_BIT},
      {shader_cache::ShaderStage::fragment, VK_SHADER_STAGE_FRAGMENT_BIT},
      {shader_cache::ShaderStage::compute, VK_SHADER_STAGE_COMPUTE_BIT},
      {shader_cache::ShaderStage::geometry, VK_SHADER_STAGE_GEOMETRY_BIT},
      {shader_cache::ShaderStage::tess_control, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT},
      {shader_cache::ShaderStage::tess_eval, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    EXPECT_EQ(pipeline::stage_bit(record("0000000000000000", c.stage)), c.bit);
  }
}

// The GPU's vendor as device creation reads it.
zolt::gputest::Intercept<PFN_vkGetPhysicalDeviceProperties>* g_props = nullptr;
uint32_t g_vendor = 0;
VKAPI_ATTR void VKAPI_CALL faked_vendor(VkPhysicalDevice gpu, VkPhysicalDeviceProperties* out) {
  // The real call fills the whole structure first; the vendor is then overwritten and all other
  // properties stay those of the actual GPU.
  g_props->real()(gpu, out);
  out->vendorID = g_vendor;
}

TEST(PipelineBallotFix, AutoFollowsTheDevicesVendorAndUpperCaseOnIsOff) {
  const Words words = load_spv("plain.frag");
  // Any valid module different from `words` will do. This one has an unused Float64 capability,
  // and its identity is expected unchanged below, so the strip must have run before the ballot
  // rewrite.
  const Words rewritten = load_spv("float64_unused.spvasm");
  const struct {
    const char* name;
    const char* setting;
    uint32_t vendor;
    bool runs;
  } cases[] = {
      {"auto on NVIDIA", "auto", 0x10DE, true},
      {"auto elsewhere", "auto", 0x1002, false},
      {"ON is not on", "ON", 0x10DE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zolt::test::LogCapture log;
    reset_pipeline_settings();
    zolt::config_set("nvn", "ballot_fix", c.setting);
    int ran = 0;
    shader_cache::detail::SpirvPassStandIns s;
    // Refers to `ran` and `rewritten`, so it is taken out again before the round ends. The two
    // counts go into the log line checked below.
    s.ballot_per_lane = [&](const Words&, Words& out, shader_cache::BallotRewrite& r) {
      ++ran;
      out = rewritten;
      r.ballots = 2;
      r.counters = 1;
      return true;
    };
    shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
    {
      // In place before the device is created, because the vendor is read at that point. That is
      // also why this test makes its own device for each round.
      zolt::gputest::Intercept<PFN_vkGetPhysicalDeviceProperties> props(&vkGetPhysicalDeviceProperties,
                                                                         faked_vendor);
      g_props = &props;
      g_vendor = c.vendor;
      std::string error;
      std::unique_ptr<zolt::gfx::Device> own = zolt::gfx::Device::create(zolt::gputest::headless_desc(true), &error);
      ASSERT_TRUE(own) << error;
      // Makes sure that the faked vendor reached the device, as otherwise the decision below would
      // rest on the real one.
      ASSERT_EQ(own->props.vendorID, c.vendor);
      ASSERT_TRUE(zolt::nvn::bring_up(*own, nullptr, nullptr, true));
      // Two shaders with one name: the rewrite runs for each of them, which gives 2 runs, while
      // the log line appears once for the name.
      ShaderInfo one = record("00000000000000b1", shader_cache::ShaderStage::fragment);
      ShaderInfo two = record("00000000000000b1", shader_cache::ShaderStage::fragment);
      one.spirv = two.spirv = words;
      const VkShaderModule m = pipeline::shader_module(&one);
      ASSERT_TRUE(pipeline::shader_module(&two));
      ASSERT_TRUE(m);
      EXPECT_EQ(pipeline::module_content_id(m), pipeline::detail::content_identity(c.runs ? rewritten : words));
      // The back end goes down while the device it was given still exists; `own` is destroyed at
      // the end of the block.
      gpu::tear_down();
      zolt::gputest::expect_no_new_validation_errors(*own, 0);
    }
    shader_cache::detail::set_spirv_pass_stand_ins({});
    EXPECT_EQ(ran, c.runs ? 2 : 0);
    char decided[160];
    // This is the part of the line that varies, up to the closing bracket. The vendor is written
    // with at least four hex digits, as in 0x10de.
    std::snprintf(decided, sizeof decided, "ballot_fix = %s (%s, vendor 0x%04x)", c.setting, c.runs ? "on" : "off",
                  c.vendor);
    EXPECT_EQ(log.count(decided), 1u);
    // Logged once per shader name.
    EXPECT_EQ(log.count("ballot_fix: shader 00000000000000b1: 2 ballots of 1 counter made per lane"),
              c.runs ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nvnpipe
