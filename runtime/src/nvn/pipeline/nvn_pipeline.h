// What every pipeline path shares: shader modules made from a translated
// shader's SPIR-V (with the rewrites the settings ask for) and their
// content identities, program layouts with identical ones sharing their
// Vulkan objects, the two uniform buffers that stand in for the console's
// constant banks, and the process's pipeline cache with its file.
//
// Modules, layouts and constant buffers are keyed by the ShaderInfo
// records' addresses: records live until back-end shutdown, and so do
// these (pipeline_shutdown ends them all).
#pragma once

#include <volk.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zolt::nvn::shader_cache {
struct ShaderInfo;
struct DescriptorBinding;
}

namespace zolt::nvn::pipeline {

// A program: slots 0 vertex, 1 fragment, 2 geometry, 3 tess control,
// 4 tess eval, 5 compute; null where a stage is absent.
using ProgramStages = std::array<const shader_cache::ShaderInfo*, 6>;

VkShaderStageFlagBits stage_bit(const shader_cache::ShaderInfo& shader);

// One merged descriptor binding of a program.
struct BindingDesc {
  uint32_t set = 0;
  uint32_t binding = 0;
  uint32_t type = 0;    // VkDescriptorType
  uint32_t stages = 0;  // every stage that declares it
  const shader_cache::ShaderInfo* shader = nullptr;  // the first that declared it
  int32_t index = -1;  // in that shader's reflected bindings
  int32_t slot = -1;   // that shader's program slot
  // That reflected binding, where the layout was made from the shaders (a
  // shader's reflection never changes once loaded); null: look it up.
  const shader_cache::DescriptorBinding* desc = nullptr;
};

// Dynamic uniform buffers of one program at most, whatever the device allows.
constexpr uint32_t kMaxDynamicUniforms = 16;

// Lives until pipeline_shutdown. The Vulkan handles belong to a layout
// shared by every program with the same bindings and push constants.
struct ProgLayout {
  std::array<VkDescriptorSetLayout, 4> set_layouts{};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  std::vector<BindingDesc> bindings;  // by (set, binding)
  std::array<uint8_t, 4> set_used{};
  // Sets holding a binding other than a combined image sampler: never
  // answered by their handles alone, so the replay builds them at once.
  std::array<uint8_t, 4> set_mixed{};
  // Sets of at most 32 bindings, each a combined image sampler or a uniform
  // buffer the program's own buffer bindings fill: their kept set is looked
  // up before any write is made.
  std::array<uint8_t, 4> set_plain{};
  // Uniform buffers of each set bound at a dynamic offset, one offset each
  // in binding order: a set's key leaves their offsets out, so draws that
  // read one buffer at different offsets share a set.
  std::array<uint8_t, 4> dynamic_uniforms{};
  uint32_t push_stages = 0;
  uint32_t push_size = 0;  // 0: no push-constant range
  uint8_t reads_c0 = 0;    // a graphics stage reads the driver bank
};

// Makes a module from `words` after the rewrites; null on failure (logged).
// `name` appears in log lines only. Not cached.
VkShaderModule create_module(const std::vector<uint32_t>& words, const char* name);
// The shader's plain module, made once; a failure is remembered as null.
VkShaderModule shader_module(const shader_cache::ShaderInfo* shader);
// Equal final words give equal identities; an unknown module answers its
// own handle value.
uint64_t module_content_id(VkShaderModule module);
// Destroys the cached modules and forgets every content identity.
void module_cache_clear();

// Finds or builds a program's layout; null when a Vulkan object could not
// be made (nothing is remembered, so a later call tries again).
const ProgLayout* prog_layout(const ProgramStages& stages);

// The shader's "nvn c1" buffer (its embedded constants), made at first use;
// null and size 0 when it cannot be made.
VkBuffer constant_data_buffer(const shader_cache::ShaderInfo* shader, uint64_t* size);
constexpr uint64_t kDriverConstantsBytes = 65536;
// The shared "nvn c0" bank; always writes 65,536 to `size`.
VkBuffer driver_constants_buffer(uint64_t* size);

// The process's pipeline cache, made at first use from the file named by
// [nvn] pipeline_cache; null on MoltenVK (unless [nvn]
// pipeline_cache_moltenvk) or when it cannot be made.
VkPipelineCache pipeline_cache_handle();
void ensure_cache();
// A pipeline was made through the cache; `slow` ones count toward the
// next save of a big cache.
void pipeline_cache_note_created(bool slow);
// Whether the background saver should save now.
bool pipeline_cache_dirty();
// Writes the cache file now (through a temporary file and a rename).
void pipeline_cache_save();
// Saves unless the cache file is big and too few slow pipelines gathered.
void pipeline_cache_flush();

namespace detail {

struct ModuleSettings {
  bool ballot_fix = false;
  bool reduced_precision = false;
  bool init_outputs = true;
  std::string salt;
};

struct Decision {
  bool on = false;
  std::string line;  // what deciding logs
};
Decision decide_cache_save(const std::string& configured, uint32_t vendor, bool wine);

// Module creation without the Vulkan call: the final words of `words`.
std::vector<uint32_t> module_words(const std::vector<uint32_t>& words, const char* name,
                                   const ModuleSettings& settings);
uint64_t content_identity(const std::vector<uint32_t>& words);

// The layout cache's key and hash, for benchmarks.
struct LayoutKeyHash {
  size_t operator()(const ProgramStages& key) const noexcept;
};
// The layout signature of a program's merged bindings and push range.
std::string layout_signature(const ProgLayout& layout);

// Tests: the module settings are read again at the next module; the
// once-per-process cache decisions (MoltenVK, saver switch) are taken again.
void forget_module_settings();
void forget_cache_decisions();

// The CPU mapping of a "nvn c1" or "nvn c0" buffer this layer made; null
// for any other buffer.
const void* bank_mapping(VkBuffer buffer);

struct CacheState {
  bool made = false;
  VkPipelineCache handle = VK_NULL_HANDLE;
  std::string path;
  bool big = false;
  bool dirty = false;
  uint32_t slow = 0;
};
CacheState cache_state();
// Tests: the rename of a save; null restores rename(2).
void set_cache_rename(int (*rename_fn)(const char* from, const char* to));

}  // namespace detail

}  // namespace zolt::nvn::pipeline

namespace zolt::platform {
// Which of Metal's shader-cache files the process uses; there is no Metal
// cache on this platform, so nothing to report.
void mac_metal_cache_report();
// The program's bundle identity; a process outside a bundle has none.
std::string program_identity();
}  // namespace zolt::platform
