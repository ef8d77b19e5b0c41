/*
 * Turns translated SPIR-V into Vulkan shader modules, and a program's six shader slots into its
 * descriptor set layouts, pipeline layout and constant-bank buffers. Words pass through a chain of
 * rewrites before a module is made, and an identity hashed from the final words is kept beside the
 * handle. A layout lookup first probes a lock-free table; a miss takes the layout mutex, merges
 * the stages' bindings and shares Vulkan objects between programs with equal signatures. Caches
 * are keyed by shader address, so a ShaderInfo must outlive what is cached for it. Modules,
 * layouts, banks and settings have separate locks and separate teardown functions.
 */
#include "nvn/pipeline/nvn_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/driver_banks.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/pipeline/pipeline_internal.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/spirv_passes.h"

namespace zolt::nvn::pipeline {
namespace {

constexpr const char* kNvnPipelineTag = "nvn.pipe";

// SPIR-V opcode and capability numbers. An instruction's first word holds its opcode in the low 16
// bits and its length in words in the high 16.
constexpr uint32_t kOpSourceExtension = 4;
constexpr uint32_t kOpExtension = 10;
constexpr uint32_t kOpExtInstImport = 11;
constexpr uint32_t kOpMemoryModel = 14;
constexpr uint32_t kOpEntryPoint = 15;
constexpr uint32_t kOpExecutionMode = 16;
constexpr uint32_t kOpCapability = 17;
constexpr uint32_t kOpTypeFloat = 22;
constexpr uint32_t kOpFunction = 54;
constexpr uint32_t kOpExecutionModeId = 331;
constexpr uint32_t kCapabilityFloat64 = 10;
// Magic, version, generator, id bound and schema come before the first instruction, so the scans
// start at word 5.
constexpr size_t kHeaderWords = 5;

// ---- modules -------------------------------------------------------------

// Guards the module caches, never a module's making: the render thread
// links while workers patch and create modules for other programs.
std::recursive_mutex g_module_mu;
std::unordered_map<const shader_cache::ShaderInfo*, VkShaderModule> g_modules;  // null: a remembered failure
// Moves on at every clear, so a module made across a clear is not stored
// in the emptied caches (its maker throws it away and looks again).
uint64_t g_module_epoch = 0;

std::mutex g_settings_mu;
// Empty until the first module asks; forget_module_settings empties it again so the settings are
// read anew.
std::optional<detail::ModuleSettings> g_settings;

// Module ids for the logs, from whichever thread makes a module.
std::mutex g_id_mu;
// Maps a live module to the hash of the words it was made from, after the rewrites and the salt.
std::unordered_map<VkShaderModule, uint64_t> g_ids;

// Once per shader per process, whichever thread makes its module.
std::mutex g_ballot_log_mu;
std::unordered_set<std::string> g_ballot_logged;

// ---- layouts -------------------------------------------------------------

struct SharedLayout {
  // The handles are owned by the entry in g_shared. Each ProgLayout holds plain copies, so
  // destroying them through a ProgLayout would pull them from under other programs.
  std::array<VkDescriptorSetLayout, 4> set_layouts{};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
};

// Complete before it is published and unchanged afterwards, which is what lets readers use it
// without a lock. prog_layout hands out the address of the layout inside, so an entry must stay
// put on the heap while the owning vector grows.
struct LayoutEntry {
  ProgramStages key{};
  ProgLayout layout;
};

// Open addressing, read without a lock: slots only ever go from null to an
// entry, a full table is replaced by a bigger copy, and entries and old
// tables stay until shutdown, when no reader is left.
struct LayoutTable {
  // The capacity must be a power of two, as mask is used to wrap the probe index: 64 slots give
  // mask 63. Relaxed stores are enough here because the table is still private; publishing its
  // pointer with release order makes the nulls visible.
  explicit LayoutTable(size_t capacity)
      : mask(capacity - 1), slots(new std::atomic<const LayoutEntry*>[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  }
  size_t mask;
  std::unique_ptr<std::atomic<const LayoutEntry*>[]> slots;
};

// Program layouts are shared by the render thread, the build workers and the prewarm; tables are never freed while in
// use.
std::mutex g_layout_mu;
// What readers follow; null before the first layout and after layouts_destroy. Ownership stays
// with g_layout_tables.
std::atomic<LayoutTable*> g_layout_table{nullptr};
std::vector<std::unique_ptr<LayoutTable>> g_layout_tables;  // the last one is current
std::vector<std::unique_ptr<LayoutEntry>> g_layout_entries;
// Keyed by layout_signature, so programs built from different shaders but with the same bindings
// and push range use one set of Vulkan objects.
std::unordered_map<std::string, SharedLayout> g_shared;

// ---- constant banks ------------------------------------------------------

struct ConstantBuffer {
  gfx::Buffer buffer;
  // The rounded size of the buffer, not the shader's own byte count.
  uint64_t size = 0;
};
// Constant banks and the driver bank are made once per shader for every thread that builds.
std::mutex g_bank_mu;
std::unordered_map<const shader_cache::ShaderInfo*, ConstantBuffer> g_constant_buffers;
gfx::Buffer g_driver_bank;
// Set before the attempt to make the bank, so a failure is remembered as a null buffer until
// constant_banks_destroy resets it.
bool g_driver_bank_made = false;

// ---- gauges --------------------------------------------------------------

// Made from whichever thread builds first.
GaugeCounter g_const_buffers{"nvn.const_buffers"};
GaugeCounter g_const_buffer_bytes{"nvn.const_buffers.bytes"};

struct PipelineGauges {
  PipelineGauges() {
    // Made now, not first under the layout or module lock: making one takes
    // the gauge registry's lock, which the callbacks below are called under.
    vk_gauge_pipeline_layouts();
    vk_gauge_descriptor_set_layouts();
    vk_gauge_shader_modules();
    gauge_register("nvn.pipeline_layouts", [] {
      std::lock_guard hold(g_layout_mu);
      return static_cast<int64_t>(g_layout_entries.size());
    });
    gauge_register("nvn.shared_layouts", [] {
      std::lock_guard hold(g_layout_mu);
      return static_cast<int64_t>(g_shared.size());
    });
    gauge_register("nvn.shader_modules", [] {
      std::lock_guard hold(g_module_mu);
      return static_cast<int64_t>(g_modules.size());
    });
  }
  ~PipelineGauges() {
    gauge_unregister("nvn.pipeline_layouts");
    gauge_unregister("nvn.shared_layouts");
    gauge_unregister("nvn.shader_modules");
  }
};
// Defined after the mutexes and maps its callbacks read, so at exit it is destroyed first and the
// gauges are unregistered while those objects still exist.
const PipelineGauges g_gauges;

uint32_t vendor_id() { return gpu::installed() ? gpu::device()->props.vendorID : 0; }

// Settles the module settings once and returns a copy, so a caller keeps a consistent set even if
// they are forgotten meanwhile. The lock is held through the reading, which keeps two threads from
// both deciding and logging.
detail::ModuleSettings module_settings() {
  std::lock_guard hold(g_settings_mu);
  if (g_settings) return *g_settings;
  detail::ModuleSettings s;
  const std::string ballot = setting(keys::kNvnBallotFix);
  // Without a device the vendor and the subgroup size are both passed as 0. create_module checks
  // for the device before it asks for settings, so its first call decides with real values.
  const shader_cache::BallotFixDecision d = shader_cache::ballot_fix_decision(ballot, vendor_id(), gpu::installed() ? gpu::device()->subgroup_size : 0);
  logf(LogLevel::info, kNvnPipelineTag, "%s", d.line.c_str());
  if (!d.wide_line.empty()) logf(LogLevel::info, kNvnPipelineTag, "%s", d.wide_line.c_str());
  s.ballot_fix = d.on;
  s.reduced_precision = setting(keys::kNvnReducedPrecision);
  s.init_outputs = setting(keys::kNvnInitOutputs);
  s.salt = setting(keys::kNvnSpirvSalt);
  g_settings = std::move(s);
  return *g_settings;
}

// A null name becomes "?", so unnamed shaders share one log line between them. The lock covers the
// set alone and is released before logging.
void log_ballot_once(const char* name, const shader_cache::BallotRewrite& r) {
  const std::string key = name ? name : "?";
  {
    std::lock_guard hold(g_ballot_log_mu);
    if (!g_ballot_logged.insert(key).second) return;
  }
  logf(LogLevel::info, kNvnPipelineTag, "ballot_fix: shader %s: %d ballot%s of %d counter%s made per lane", key.c_str(),
       static_cast<int>(r.ballots), r.ballots == 1 ? "" : "s", static_cast<int>(r.counters),
       r.counters == 1 ? "" : "s");
}

// The words without a Float64 capability that no 64-bit float type needs
// (a translator leftover some drivers refuse); a copy of them otherwise.
// Capabilities and types all come before the first function, so the scan
// ends there.
std::vector<uint32_t> strip_float64(const std::vector<uint32_t>& words) {
  const size_t n = words.size();
  if (n <= kHeaderWords) return words;
  // Zero can mean "not found" because instructions start at word 5.
  size_t capability = 0;
  bool has_f64 = false;
  for (size_t i = kHeaderWords; i < n;) {
    const uint32_t count = words[i] >> 16;
    const uint32_t op = words[i] & 0xFFFF;
    // A zero length would leave the index where it is and loop for ever, so malformed words end
    // the scan.
    if (count == 0 || op == kOpFunction) break;
    if (op == kOpCapability && i + 1 < n && words[i + 1] == kCapabilityFloat64) capability = i;
    if (op == kOpTypeFloat && i + 2 < n && words[i + 2] == 64) has_f64 = true;
    i += count;
  }
  if (!capability || has_f64) return words;
  std::vector<uint32_t> out;
  // OpCapability is two words long. With the capability at word 7 of 100, words 0 to 6 and 9 to 99
  // are kept, 98 in all.
  out.reserve(n - 2);
  out.insert(out.end(), words.begin(), words.begin() + static_cast<ptrdiff_t>(capability));
  out.insert(out.end(), words.begin() + static_cast<ptrdiff_t>(capability + 2), words.end());
  return out;
}

// The instructions SPIR-V's module layout puts ahead of the debug section. OpSourceExtension
// belongs to that section, so insert_salt has to step over these first.
bool in_preamble(uint32_t op) {
  switch (op) {
    case kOpExtension:
    case kOpExtInstImport:
    case kOpMemoryModel:
    case kOpEntryPoint:
    case kOpExecutionMode:
    case kOpCapability:
    case kOpExecutionModeId:
      return true;
    default:
      return false;
  }
}

// An OpSourceExtension with the salt, right after the preamble, so equal
// shaders give different module bytes for different salts.
void insert_salt(std::vector<uint32_t>& words, const std::string& salt) {
  size_t at = kHeaderWords;
  while (at < words.size()) {
    const uint32_t count = words[at] >> 16;
    if (count == 0 || !in_preamble(words[at] & 0xFFFF)) break;
    // Clamped so that a last instruction claiming more words than remain cannot push the insertion
    // point past the end.
    at = std::min(words.size(), at + count);
  }
  // One word for the opcode, then the string with its terminating zero, padded to whole words.
  // Three characters need 1 + 7/4 = 2 words; four need 1 + 8/4 = 3, the last one being all zero.
  // Characters are packed lowest byte first.
  const size_t count = 1 + (salt.size() + 4) / 4;
  std::vector<uint32_t> insert(count, 0);
  insert[0] = static_cast<uint32_t>(count << 16) | kOpSourceExtension;
  for (size_t i = 0; i < salt.size(); ++i)
    insert[1 + i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(salt[i])) << (8 * (i % 4));
  words.insert(words.begin() + static_cast<ptrdiff_t>(at), insert.begin(), insert.end());
}

// ---- layouts -------------------------------------------------------------

const ProgLayout* find_layout(const ProgramStages& key) {
  const LayoutTable* t = g_layout_table.load(std::memory_order_acquire);
  if (!t) return nullptr;
  // Linear probing from the hashed slot. The loop ends because the table is kept at most half
  // full, so a null slot is always reached. The acquire load pairs with the release store in
  // place, so an entry that is seen is seen complete.
  for (size_t i = detail::LayoutKeyHash{}(key) & t->mask;; i = (i + 1) & t->mask) {
    const LayoutEntry* e = t->slots[i].load(std::memory_order_acquire);
    if (!e) return nullptr;
    if (e->key == key) return &e->layout;
  }
}

// Needs a free slot and a single writer: the caller holds the layout mutex, which is why the
// search can read relaxed. It does not look for duplicates; prog_layout has already checked for
// the key under the same mutex.
void place(LayoutTable& t, const LayoutEntry* e) {
  size_t i = detail::LayoutKeyHash{}(e->key) & t.mask;
  while (t.slots[i].load(std::memory_order_relaxed)) i = (i + 1) & t.mask;
  t.slots[i].store(e, std::memory_order_release);
}

// Under the layout mutex; the table stays at most half full.
const ProgLayout* publish_layout(std::unique_ptr<LayoutEntry> entry) {
  LayoutTable* t = g_layout_table.load(std::memory_order_relaxed);
  const size_t live = g_layout_entries.size() + 1;
  // Counts the entry about to be added. With 64 slots the 32nd entry still fits (64 is not above
  // 64), and the 33rd moves everything to 128 slots.
  if (!t || live * 2 > t->mask + 1) {
    auto bigger = std::make_unique<LayoutTable>(t ? (t->mask + 1) * 2 : 64);
    for (const auto& e : g_layout_entries) place(*bigger, e.get());
    t = bigger.get();
    g_layout_tables.push_back(std::move(bigger));
    // Published once the old entries are in. A reader still on the former table can at worst miss
    // the new entry; prog_layout then looks again under the mutex.
    g_layout_table.store(t, std::memory_order_release);
  }
  // Stored after the copy loop above, so a growing table does not receive the new entry twice.
  g_layout_entries.push_back(std::move(entry));
  const LayoutEntry* e = g_layout_entries.back().get();
  place(*t, e);
  return &e->layout;
}

// Reads the count from the shader that first declared the binding. A reflected count of 0 is
// treated as one descriptor.
uint32_t reflected_count(const BindingDesc& b) {
  const uint32_t count = b.shader->reflection.bindings[static_cast<size_t>(b.index)].count;
  return std::max<uint32_t>(1, count);
}

// Also cleans up a half-made layout, since null handles are skipped. Handles are nulled as they
// go, so a second call does nothing.
void destroy_shared(VkDevice dev, SharedLayout& s) {
  if (s.pipeline_layout) {
    vkDestroyPipelineLayout(dev, s.pipeline_layout, nullptr);
    vk_gauge_pipeline_layouts().sub();
  }
  for (VkDescriptorSetLayout& l : s.set_layouts) {
    if (!l) continue;
    vkDestroyDescriptorSetLayout(dev, l, nullptr);
    vk_gauge_descriptor_set_layouts().sub();
    l = VK_NULL_HANDLE;
  }
  s.pipeline_layout = VK_NULL_HANDLE;
}

// Null when a Vulkan object could not be made; whatever was made goes again.
std::optional<SharedLayout> make_shared_layout(const ProgLayout& layout) {
  const VkDevice dev = gpu::vkdev();
  SharedLayout s;
  // A set without bindings still gets an empty layout, so that array index and set number agree in
  // the pipeline layout, which always takes four.
  for (uint32_t set = 0; set < 4; ++set) {
    std::vector<VkDescriptorSetLayoutBinding> list;
    for (const BindingDesc& b : layout.bindings) {
      if (b.set != set) continue;
      list.push_back({b.binding, static_cast<VkDescriptorType>(b.type), reflected_count(b), b.stages, nullptr});
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<uint32_t>(list.size());
    info.pBindings = list.empty() ? nullptr : list.data();
    if (vkCreateDescriptorSetLayout(dev, &info, nullptr, &s.set_layouts[set]) != VK_SUCCESS) {
      // Nulled so that destroy_shared does not treat the output of a failed call as a live handle.
      s.set_layouts[set] = VK_NULL_HANDLE;
      logf(LogLevel::error, kNvnPipelineTag, "descriptor set layout %d failed", static_cast<int>(set));
      destroy_shared(dev, s);
      return std::nullopt;
    }
    vk_gauge_descriptor_set_layouts().add();
  }
  VkPushConstantRange range{layout.push_stages, 0, layout.push_size};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = 4;
  info.pSetLayouts = s.set_layouts.data();
  // Vulkan does not accept a push constant range of size zero, so a program without push constants
  // passes no range.
  info.pushConstantRangeCount = layout.push_size ? 1 : 0;
  info.pPushConstantRanges = layout.push_size ? &range : nullptr;
  if (vkCreatePipelineLayout(dev, &info, nullptr, &s.pipeline_layout) != VK_SUCCESS) {
    s.pipeline_layout = VK_NULL_HANDLE;
    logf(LogLevel::error, kNvnPipelineTag, "pipeline layout failed");
    destroy_shared(dev, s);
    return std::nullopt;
  }
  vk_gauge_pipeline_layouts().add();
  return s;
}

// Single uniform buffers become dynamic, in set and binding order, up to
// the device's limit for a whole pipeline layout; the rest stay plain.
void make_uniforms_dynamic(ProgLayout& layout) {
  const int64_t device = gpu::installed() ? gpu::device()->props.limits.maxDescriptorSetUniformBuffersDynamic : 0;
  // The smallest of three limits wins. With 8 left and ten single uniform buffers, the first eight
  // become dynamic and the last two stay plain.
  int64_t left = std::min<int64_t>({device, setting(keys::kNvnDynamicUniforms, device), kMaxDynamicUniforms});
  for (BindingDesc& b : layout.bindings) {
    if (left == 0) break;
    // Arrays are passed over: Vulkan wants a dynamic offset for each array element, while the
    // count below adds one per binding.
    if (b.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || reflected_count(b) != 1) continue;
    b.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    layout.dynamic_uniforms[b.set] += 1;
    left -= 1;
  }
}

// The merged bindings, push range and reads_c0 of a program.
ProgLayout merge_program(const ProgramStages& stages) {
  ProgLayout layout;
  for (int slot = 0; slot < 6; ++slot) {
    const shader_cache::ShaderInfo* s = stages[static_cast<size_t>(slot)];
    if (!s) continue;
    const uint32_t bit = stage_bit(*s);
    const std::vector<shader_cache::DescriptorBinding>& list = s->reflection.bindings;
    for (size_t i = 0; i < list.size(); ++i) {
      const shader_cache::DescriptorBinding& d = list[i];
      // The per-set arrays have four places, so bindings in higher sets are left out, as are those
      // the shader does not use.
      if (!d.used || d.set > 3) continue;
      // The shader in the last slot does not set this flag, even when it declares the driver bank.
      if (slot < 5 && d.meaning == shader_cache::BindingMeaning::driver_bank) layout.reads_c0 = 1;
      auto same = std::find_if(layout.bindings.begin(), layout.bindings.end(),
                               [&](const BindingDesc& b) { return b.set == d.set && b.binding == d.binding; });
      if (same != layout.bindings.end()) {
        // The first slot to declare a binding supplies its type, count and description; later
        // slots just add their stage bit. Set 1, binding 0 declared in slots 0 and 4 gives one
        // record with two stage bits.
        same->stages |= bit;
        continue;
      }
      // Keeps pointers to the shader and into its reflection list, so neither may move or go away
      // while the layout is in use.
      layout.bindings.push_back({d.set, d.binding, d.type, bit, s, static_cast<int32_t>(i), slot, &d});
    }
  }
  // Both the choice of dynamic uniforms and the signature follow this order, so it must come
  // first. Vulkan also consumes dynamic offsets by set and then by binding.
  std::sort(layout.bindings.begin(), layout.bindings.end(), [](const BindingDesc& a, const BindingDesc& b) {
    return a.set != b.set ? a.set < b.set : a.binding < b.binding;
  });
  for (const BindingDesc& b : layout.bindings) layout.set_used[b.set] = 1;
  make_uniforms_dynamic(layout);
  std::array<uint32_t, 4> in_set{};
  std::array<bool, 4> other{};
  for (const BindingDesc& b : layout.bindings) {
    in_set[b.set] += 1;
    if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
    layout.set_mixed[b.set] = 1;
    // Some uniform buffers have just been turned dynamic, so both types have to be accepted here.
    const bool uniform = b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    if (!(uniform && b.desc && b.desc->meaning == shader_cache::BindingMeaning::uniform_buffer)) other[b.set] = true;
  }
  // True for a set of 1 to 32 bindings made up of combined image samplers and ordinary uniform
  // buffers. A set with 33 bindings, a storage buffer or a driver bank gets false.
  for (size_t set = 0; set < 4; ++set) layout.set_plain[set] = in_set[set] != 0 && in_set[set] <= 32 && !other[set];
  if (stages[0] && stages[0]->push_constant_bytes) {
    layout.push_stages = stage_bit(*stages[0]);
    layout.push_size = stages[0]->push_constant_bytes;
  }
  for (size_t slot = 1; slot < 6; ++slot) {
    const shader_cache::ShaderInfo* s = stages[slot];
    if (!s || !s->push_constant_bytes) continue;
    layout.push_stages |= stage_bit(*s);
    // The stages share one range from offset 0, as long as the largest need: 16 bytes in one stage
    // and 64 in another give 64 bytes visible to both.
    layout.push_size = std::max(layout.push_size, s->push_constant_bytes);
  }
  return layout;
}

// Fixed width, lowest byte first. The result is binary and may hold zero bytes, so it must be
// handled by length and not as a C string.
void append_u32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  out.append(bytes, 4);
}

}  // namespace

void detail::constant_banks_destroy() {
  std::lock_guard hold(g_bank_mu);
  // With the back end gone the records are still dropped and the gauges reset, but no Vulkan call
  // is made.
  gfx::Device* dev = gpu::installed() ? gpu::device() : nullptr;
  for (auto& [shader, c] : g_constant_buffers)
    if (dev) dev->destroy_buffer(c.buffer);
  g_constant_buffers.clear();
  if (dev && g_driver_bank.buffer) dev->destroy_buffer(g_driver_bank);
  g_driver_bank = {};
  g_driver_bank_made = false;
  g_const_buffers.set(0);
  g_const_buffer_bytes.set(0);
}

// Frees tables and entries that lock-free readers may be using, so it must run once no thread can
// call prog_layout or still holds a pointer from it.
void detail::layouts_destroy() {
  std::lock_guard hold(g_layout_mu);
  g_layout_table.store(nullptr, std::memory_order_release);
  g_layout_tables.clear();
  g_layout_entries.clear();
  if (gpu::installed())
    for (auto& [signature, shared] : g_shared) destroy_shared(gpu::vkdev(), shared);
  g_shared.clear();
}

VkShaderStageFlagBits stage_bit(const shader_cache::ShaderInfo& shader) {
  switch (shader.stage) {
    case shader_cache::ShaderStage::fragment:
      return VK_SHADER_STAGE_FRAGMENT_BIT;
    case shader_cache::ShaderStage::compute:
      return VK_SHADER_STAGE_COMPUTE_BIT;
    case shader_cache::ShaderStage::geometry:
      return VK_SHADER_STAGE_GEOMETRY_BIT;
    case shader_cache::ShaderStage::tess_control:
      return VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
    case shader_cache::ShaderStage::tess_eval:
      return VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    // A stage not listed above counts as vertex.
    default:
      return VK_SHADER_STAGE_VERTEX_BIT;
  }
}

std::vector<uint32_t> detail::module_words(const std::vector<uint32_t>& words, const char* name,
                                           const ModuleSettings& settings) {
  std::vector<uint32_t> cur = strip_float64(words);
  std::vector<uint32_t> out;
  // Each pass reads cur, writes out and reports whether it changed anything. A change makes out
  // the input of the next pass; otherwise cur stands. Clearing out gives the next pass an empty
  // buffer either way.
  auto step = [&](bool changed) {
    if (changed) cur.swap(out);
    out.clear();
  };
  step(shader_cache::spirv_base_instance_from_c0(cur, out));
  if (settings.ballot_fix) {
    shader_cache::BallotRewrite rewrite;
    const bool changed = shader_cache::spirv_ballot_per_lane(cur, out, rewrite);
    if (changed) log_ballot_once(name, rewrite);
    step(changed);
  }
  if (settings.reduced_precision) step(shader_cache::spirv_reduced_precision(cur, out));
  if (settings.init_outputs) step(shader_cache::spirv_init_outputs(cur, out));
  // Applied last, to the words the other passes have settled. Six words is the header plus at
  // least one word of instructions.
  if (!settings.salt.empty() && cur.size() >= 6) insert_salt(cur, settings.salt);
  return cur;
}

// Seeded with the word count, then xor and multiply for each word, so both length and order affect
// the result. It is a 64-bit hash, so equal values suggest equal words but do not prove it.
uint64_t detail::content_identity(const std::vector<uint32_t>& words) {
  uint64_t h = (static_cast<uint64_t>(words.size()) * 0x9E3779B97F4A7C15ull) ^ 0x14650FB0739D0383ull;
  for (const uint32_t w : words) {
    h ^= w;
    h *= 0x100000001B3ull;
  }
  return h;
}

// Makes a new module on each call; the caller owns it and gives it back through discard_module,
// which also drops its id. Returns null after logging when there is no device, no words or the
// driver refuses.
VkShaderModule create_module(const std::vector<uint32_t>& words, const char* name) {
  const char* shown = name ? name : "?";
  if (!gpu::installed()) {
    logf(LogLevel::error, kNvnPipelineTag, "no shader module for %s: the back end is not running", shown);
    return VK_NULL_HANDLE;
  }
  if (words.empty()) {
    logf(LogLevel::error, kNvnPipelineTag, "no shader module for %s: it has no SPIR-V", shown);
    return VK_NULL_HANDLE;
  }
  const std::vector<uint32_t> final_words = detail::module_words(words, name, module_settings());
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = final_words.size() * 4;
  info.pCode = final_words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  const VkResult r = vkCreateShaderModule(gpu::vkdev(), &info, nullptr, &module);
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kNvnPipelineTag, "vkCreateShaderModule failed (%d) for %s", static_cast<int>(r), shown);
    return VK_NULL_HANDLE;
  }
  vk_gauge_shader_modules().add();
  const uint64_t id = detail::content_identity(final_words);
  std::lock_guard hold_ids(g_id_mu);
  // Assigns instead of inserting, because the driver may reuse the handle value of a destroyed
  // module and the new id has to win.
  g_ids[module] = id;
  return module;
}

// Supplies find_or_make with four steps: look up, make, store and discard. The lookup answers with
// a pointer to the stored handle, so a remembered failure (a pointer to a null handle) differs
// from a shader not seen yet (a null pointer).
VkShaderModule shader_module(const shader_cache::ShaderInfo* shader) {
  if (!shader) return VK_NULL_HANDLE;
  return detail::find_or_make<VkShaderModule>(
      [shader]() -> const VkShaderModule* {
        auto it = g_modules.find(shader);
        return it == g_modules.end() ? nullptr : &it->second;
      },
      [shader] { return create_module(shader->spirv, shader->key.c_str()); },
      [shader](VkShaderModule made) { g_modules.emplace(shader, made); }, detail::discard_module);
}

void detail::discard_module(VkShaderModule module) {
  if (!module) return;
  {
    std::lock_guard hold(g_id_mu);
    // Erased before the module is destroyed. Afterwards the driver could give the same handle to
    // another thread, and its fresh id would be the one removed.
    g_ids.erase(module);
  }
  if (!gpu::installed()) return;
  vkDestroyShaderModule(gpu::vkdev(), module, nullptr);
  vk_gauge_shader_modules().sub();
}

// Takes no lock; the epoch is a plain integer, so callers need module_mutex held here and in
// advance_module_epoch.
uint64_t detail::module_epoch() { return g_module_epoch; }
void detail::advance_module_epoch() { ++g_module_epoch; }

uint64_t module_content_id(VkShaderModule module) {
  {
    std::lock_guard hold(g_id_mu);
    if (auto it = g_ids.find(module); it != g_ids.end()) return it->second;
  }
  // A module without a recorded id is known by its handle value, which means nothing beyond this
  // process. A null module gives 0.
  return reinterpret_cast<uint64_t>(module);
}

std::recursive_mutex& detail::module_mutex() { return g_module_mu; }

void module_cache_clear() {
  std::lock_guard hold(g_module_mu);
  // Advanced under the same lock that empties the maps, so a thread that made a module meanwhile
  // can tell that its caches were cleared.
  detail::advance_module_epoch();
  detail::variant_caches_clear();
  for (auto& [shader, module] : g_modules) {
    if (!module || !gpu::installed()) continue;
    vkDestroyShaderModule(gpu::vkdev(), module, nullptr);
    vk_gauge_shader_modules().sub();
  }
  g_modules.clear();
  std::lock_guard hold_ids(g_id_mu);
  g_ids.clear();
}

// Each stage's pointer times its own odd constant (the six products do not
// wait on each other), summed, then a finaliser that carries every bit into
// every other: the table indexes by the low bits, and pointers differ most
// in their middle and high bits.
size_t pipeline::detail::LayoutKeyHash::operator()(const ProgramStages& key) const noexcept {
  static constexpr uint64_t kStage[6] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                         0xD6E8FEB86659FD93ull, 0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull};
  uint64_t h = 0;
  // The constant depends on the slot, so the same shaders in different slots hash differently. An
  // empty slot adds nothing.
  for (size_t i = 0; i < key.size(); ++i) h += reinterpret_cast<uintptr_t>(key[i]) * kStage[i];
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// Describes what make_shared_layout passes to Vulkan, so it must be taken after merging, when
// types are final and bindings sorted. Each binding takes 16 bytes and each set ends in a bar,
// even an empty one: a single binding in set 1 without push constants gives 20 bytes. A push range
// adds 9.
std::string detail::layout_signature(const ProgLayout& layout) {
  std::string out;
  out.reserve(layout.bindings.size() * 16 + 16);
  for (uint32_t set = 0; set < 4; ++set) {
    for (const BindingDesc& b : layout.bindings) {
      if (b.set != set) continue;
      append_u32(out, b.binding);
      append_u32(out, b.type);
      append_u32(out, reflected_count(b));
      append_u32(out, b.stages);
    }
    out.push_back('|');
  }
  if (layout.push_size) {
    out.push_back('P');
    append_u32(out, layout.push_stages);
    append_u32(out, layout.push_size);
  }
  return out;
}

const ProgLayout* prog_layout(const ProgramStages& stages) {
  if (const ProgLayout* hit = find_layout(stages)) return hit;
  std::lock_guard hold(g_layout_mu);
  // Another thread may have published this program between the first look and the lock.
  if (const ProgLayout* hit = find_layout(stages)) return hit;
  if (!gpu::installed()) return nullptr;

  auto entry = std::make_unique<LayoutEntry>();
  entry->key = stages;
  entry->layout = merge_program(stages);
  const std::string signature = detail::layout_signature(entry->layout);
  auto shared = g_shared.find(signature);
  if (shared == g_shared.end()) {
    std::optional<SharedLayout> made = make_shared_layout(entry->layout);
    // Nothing is stored on failure, so the next request for this program tries again.
    if (!made) return nullptr;
    shared = g_shared.emplace(signature, *made).first;
  }
  entry->layout.set_layouts = shared->second.set_layouts;
  entry->layout.pipeline_layout = shared->second.pipeline_layout;
  // The handles must be filled in before this call, as other threads can read the entry as soon as
  // it is placed.
  return publish_layout(std::move(entry));
}

// Returns the shader's constant data in a buffer made on first use and kept until
// constant_banks_destroy. On failure it returns null with size 0 and caches nothing, so a later
// call tries again.
VkBuffer constant_data_buffer(const shader_cache::ShaderInfo* shader, uint64_t* size) {
  *size = 0;
  if (!shader || !gpu::installed()) return VK_NULL_HANDLE;
  std::lock_guard hold(g_bank_mu);
  if (auto it = g_constant_buffers.find(shader); it != g_constant_buffers.end()) {
    *size = it->second.size;
    return it->second.buffer.buffer;
  }
  const uint64_t bytes = shader->constant_data.size();
  // Rounded up to 16 bytes with a floor of 256: 300 bytes become 304, while 20 or none become 256.
  const uint64_t buffer_size = std::max<uint64_t>(256, (bytes + 15) & ~uint64_t{15});
  gfx::Device& dev = *gpu::device();
  gfx::Buffer buffer;
  if (dev.create_buffer(buffer_size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                        gfx::MemoryUse::Upload, &buffer, "nvn c1") != VK_SUCCESS ||
      !buffer.mapped) {
    if (buffer.buffer) dev.destroy_buffer(buffer);
    return VK_NULL_HANDLE;
  }
  // Clears the padding too, so reads past the shader's data but inside the buffer give zero.
  std::memset(buffer.mapped, 0, buffer_size);
  if (bytes) std::memcpy(buffer.mapped, shader->constant_data.data(), bytes);
  dev.flush_buffer(buffer);
  g_constant_buffers.emplace(shader, ConstantBuffer{buffer, buffer_size});
  g_const_buffers.add();
  g_const_buffer_bytes.add(static_cast<int64_t>(buffer_size));
  *size = buffer_size;
  return buffer.buffer;
}

// One bank shared by the shaders. Unlike constant_data_buffer, it reports the full size even when
// it returns null, so callers must test the handle.
VkBuffer driver_constants_buffer(uint64_t* size) {
  *size = kDriverConstantsBytes;
  if (!gpu::installed()) return VK_NULL_HANDLE;
  std::lock_guard hold(g_bank_mu);
  if (g_driver_bank_made) return g_driver_bank.buffer;
  g_driver_bank_made = true;
  gfx::Device& dev = *gpu::device();
  gfx::Buffer buffer;
  if (dev.create_buffer(kDriverConstantsBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                        gfx::MemoryUse::Upload, &buffer, "nvn c0") != VK_SUCCESS ||
      !buffer.mapped) {
    if (buffer.buffer) dev.destroy_buffer(buffer);
    return VK_NULL_HANDLE;
  }
  std::memset(buffer.mapped, 0, kDriverConstantsBytes);
  const float scale = 64.0f;
  // The one value written; the rest of the bank stays zero.
  std::memcpy(static_cast<uint8_t*>(buffer.mapped) + gpu::kGraphicsScaleOffset, &scale, sizeof scale);
  dev.flush_buffer(buffer);
  g_driver_bank = buffer;
  return buffer.buffer;
}

// Finds the CPU address of a bank by comparing handles, one by one for the shader banks. Null
// means the buffer is not one of these banks; an address is good until constant_banks_destroy.
const void* detail::bank_mapping(VkBuffer buffer) {
  if (!buffer) return nullptr;
  std::lock_guard hold(g_bank_mu);
  if (g_driver_bank.buffer == buffer) return g_driver_bank.mapped;
  for (const auto& [shader, c] : g_constant_buffers)
    if (c.buffer.buffer == buffer) return c.buffer.mapped;
  return nullptr;
}

// Affects modules made from now on; cached ones keep the words they were built with until
// module_cache_clear. The two locks are taken in turn, not nested.
void detail::forget_module_settings() {
  {
    std::lock_guard hold(g_settings_mu);
    g_settings.reset();
  }
  std::lock_guard hold_log(g_ballot_log_mu);
  g_ballot_logged.clear();
}

}  // namespace zolt::nvn::pipeline
