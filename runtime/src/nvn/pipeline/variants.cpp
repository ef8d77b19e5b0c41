// The stage modules of a key: the plain module where the shader fits the
// pipeline as translated, else a variant one of the SPIR-V rewrites made.
// Each variant is cached beside the plain modules under the same lock, and
// made outside it: one per key, the loser of a race drops its own.
#include <algorithm>
#include <bitset>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/tonemap_variant.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/pipeline_internal.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::pipeline {
namespace {

constexpr const char* kVariantsTag = "nvn.pipe";
// Compared with the SPIR-V size in bytes, so the limit is 65536 words. A larger fragment shader
// keeps its plain module.
constexpr size_t kToneMapMaxBytes = 262144;

// The flag decides who destroys the module. Losing it would either leak a variant or destroy a
// plain module that other pipelines still take from its own cache.
struct Owned {
  VkShaderModule module = VK_NULL_HANDLE;
  bool created = false;  // false: the plain module, which its own cache ends
};

struct XfbEntry {
  XfbVariant variant;
  bool created = false;
};

// Shared by the render thread and the background build workers, which both
// make modules, and read by the gauges: all under the module mutex.
std::unordered_map<const shader_cache::ShaderInfo*, XfbEntry> g_xfb;
// Keyed by the shader and the packed list of patches, as one producer needs a different module for
// each set of missing outputs and integer attributes. An ordered map, because the standard library
// has no hash for a pair or a vector.
std::map<std::pair<const shader_cache::ShaderInfo*, std::vector<uint32_t>>, Owned> g_producer;
std::unordered_map<const shader_cache::ShaderInfo*, Owned> g_no_output;
std::unordered_map<const shader_cache::ShaderInfo*, Owned> g_dual_source;
std::unordered_map<const shader_cache::ShaderInfo*, Owned> g_tonemap;

template <typename Fn>
int64_t locked_size(Fn fn) {
  std::lock_guard hold(detail::module_mutex());
  return static_cast<int64_t>(fn());
}

struct VariantGauges {
  VariantGauges() {
    gauge_register("nvn.shader_modules.variants", [] { return locked_size([] { return g_producer.size(); }); });
    gauge_register("nvn.shader_modules.dual_src", [] { return locked_size([] { return g_dual_source.size(); }); });
    gauge_register("nvn.shader_modules.no_out", [] { return locked_size([] { return g_no_output.size(); }); });
    gauge_register("nvn.shader_modules.xfb", [] { return locked_size([] { return g_xfb.size(); }); });
  }
  ~VariantGauges() {
    gauge_unregister("nvn.shader_modules.variants");
    gauge_unregister("nvn.shader_modules.dual_src");
    gauge_unregister("nvn.shader_modules.no_out");
    gauge_unregister("nvn.shader_modules.xfb");
  }
};
// Defined after the maps on purpose of order: objects in one unit are destroyed in reverse, so the
// gauges are unregistered before the maps they read are gone.
const VariantGauges g_variant_gauges;

// Does nothing once the device is gone, as there is then no device to pass to Vulkan; the maps can
// still be cleared after that.
void destroy_module(VkShaderModule module) {
  if (!module || !gpu::installed()) return;
  vkDestroyShaderModule(gpu::vkdev(), module, nullptr);
  vk_gauge_shader_modules().sub();
}

void drop_owned(const Owned& entry) {
  if (entry.created) detail::discard_module(entry.module);
}

// The entry of `key` in `cache`, made by `make` outside the module mutex.
template <typename Map, typename Make>
Owned made_once(Map& cache, const typename Map::key_type& key, Make make) {
  return detail::find_or_make<Owned>(
      [&]() -> const Owned* {
        auto it = cache.find(key);
        return it == cache.end() ? nullptr : &it->second;
      },
      make, [&](const Owned& made) { cache.emplace(key, made); }, drop_owned);
}

template <typename Map>
void clear_owned(Map& map) {
  for (auto& [key, entry] : map)
    if (entry.created) destroy_module(entry.module);
  map.clear();
}

// The code for a missing output's type: 1 signed, 2 unsigned, 0 for everything else, float
// included. It must stay below 4, as producer_module() packs it into two bits.
uint32_t scalar_kind(uint8_t component_type) {
  if (component_type == shader_cache::kScalarSigned) return 1;
  if (component_type == shader_cache::kScalarUnsigned) return 2;
  return 0;
}

// The number of locations an input or output covers. An array size of 0 means no array and still
// takes one location.
uint32_t span(const shader_cache::ShaderIo& io) { return std::max<uint32_t>(1, io.array_size); }

// A fragment variant from `pass`, cached in `cache`; the plain module when
// the pass declines (`declined` runs then).
template <typename Pass, typename Declined>
VkShaderModule fragment_variant(std::unordered_map<const shader_cache::ShaderInfo*, Owned>& cache, const shader_cache::ShaderInfo* fs,
                                Pass pass, Declined declined) {
  return made_once(cache, fs, [&] {
           shader_cache::SpirvWords out;
           // On success the entry owns a new module; on refusal it points at the plain one with
           // the flag off, so clearing the cache leaves that module alone.
           if (pass(fs->spirv, out)) return Owned{create_module(out, fs->key.c_str()), true};
           declined();
           return Owned{shader_module(fs), false};
         })
      .module;
}

// Has a map of its own, which hdr_variants_destroy() clears without touching the other variants.
VkShaderModule tonemap_module(const shader_cache::ShaderInfo* fs) {
  return made_once(g_tonemap, fs, [fs] {
           std::vector<uint32_t> out;
           if (gfx::hdr_tonemap_variant(fs->spirv, fs->key.c_str(), out))
             return Owned{create_module(out, fs->key.c_str()), true};
           return Owned{shader_module(fs), false};
         })
      .module;
}

// At most one rewrite is applied, in this order: private outputs, dual source, tone mapping. A key
// with dual-source blending therefore never gets the tone-mapped module, even while HDR is active.
VkShaderModule fragment_module(const GraphicsKey& key) {
  const shader_cache::ShaderInfo* fs = key.fs;
  if (key.outputs_private) return fragment_variant(g_no_output, fs, shader_cache::spirv_outputs_to_private, [] {});
  if (key.dual_source) {
    return fragment_variant(g_dual_source, fs, shader_cache::spirv_dual_source_output, [fs] {
      logf(LogLevel::warning, kVariantsTag,
           "%s: dual-source blending is on but the fragment shader has no second output; the unpatched module is "
           "used",
           fs->key.c_str());
    });
  }
  if (gfx::hdr_state().active && fs->spirv.size() * 4 <= kToneMapMaxBytes) return tonemap_module(fs);
  return shader_module(fs);
}

}  // namespace

// The epoch moves and the maps empty under one hold of the mutex, so no other holder sees one
// without the other. The tone-map variants stay; they have their own clear.
void detail::variant_caches_clear() {
  std::lock_guard hold(module_mutex());
  advance_module_epoch();
  for (auto& [shader, entry] : g_xfb)
    if (entry.created) destroy_module(entry.variant.module);
  g_xfb.clear();
  clear_owned(g_producer);
  clear_owned(g_no_output);
  clear_owned(g_dual_source);
}

void detail::hdr_variants_destroy() {
  std::lock_guard hold(module_mutex());
  advance_module_epoch();
  clear_owned(g_tonemap);
}

// Counts the variants really made; shaders the tone-map pass refused have entries with the flag
// off and are left out.
size_t detail::hdr_variant_count() {
  std::lock_guard hold(module_mutex());
  return static_cast<size_t>(
      std::count_if(g_tonemap.begin(), g_tonemap.end(), [](const auto& e) { return e.second.created; }));
}

// Lists the vertex attributes fed by an integer format while the shader declares the input as
// float, which Vulkan does not allow to be mixed. Transform feedback keys get none, as they use
// the unpatched vertex code as their source.
std::vector<shader_cache::SpvIntSlot> key_int_slots(const GraphicsKey& key) {
  std::vector<shader_cache::SpvIntSlot> slots;
  if (!key.vs || key.xfb || !key.attr_count) return slots;
  const uint32_t count = std::min<uint32_t>(key.attr_count, 16);
  for (uint32_t i = 0; i < count; ++i) {
    const KeyAttr& a = key.attrs[i];
    const auto format = static_cast<VkFormat>(a.format);
    if (!gpu::vk_format_is_integer(format)) continue;
    for (const shader_cache::ShaderIo& in : key.vs->reflection.inputs) {
      if (in.scalar != shader_cache::kScalarFloat) continue;
      // An input array covers several locations: one at location 2 with size 2 matches attributes
      // 2 and 3. A signed integer format at 3 then gives the slot {3, 1}.
      if (a.location < in.location || a.location >= in.location + span(in)) continue;
      slots.push_back({a.location, static_cast<uint8_t>(gpu::vk_format_is_signed_int(format) ? 1 : 0)});
      // One slot per attribute, even if several inputs share its location.
      break;
    }
  }
  return slots;
}

// Gives the module of `producer` with outputs added for what the consumer reads and it does not
// write, and with integer vertex attributes patched. A null consumer asks for the integer patch
// alone, and a null producer gives a null handle.
VkShaderModule producer_module(const shader_cache::ShaderInfo* producer, const shader_cache::ShaderInfo* consumer,
                               const std::vector<shader_cache::SpvIntSlot>& int_slots) {
  if (!producer) return VK_NULL_HANDLE;
  std::vector<shader_cache::SpvOutputSlot> missing;
  if (consumer) {
    std::bitset<64> written;
    // Marks the locations the producer writes. Locations from 64 up are ignored on both sides,
    // which keeps every index inside the bitset.
    for (const shader_cache::ShaderIo& out : producer->reflection.outputs)
      for (uint32_t l = out.location; l < out.location + span(out) && l < 64; ++l) written.set(l);
    for (const shader_cache::ShaderIo& in : consumer->reflection.inputs) {
      for (uint32_t l = in.location; l < in.location + span(in) && l < 64; ++l) {
        if (written.test(l)) continue;
        // Marking the location here keeps inputs that share it from adding it twice; the first one
        // sets the type. With outputs at 0 and 1 and an input array covering 1 to 3, locations 2
        // and 3 are missing.
        written.set(l);
        missing.push_back({l, scalar_kind(in.scalar)});
      }
    }
  }
  if (missing.empty() && int_slots.empty()) return shader_module(producer);

  std::vector<uint32_t> words;
  words.reserve(missing.size() + int_slots.size());
  // Packs location and type into one word: location 5, unsigned, gives 22. With locations below 64
  // these words stay under 256 and cannot collide with the attribute words below.
  for (const shader_cache::SpvOutputSlot& m : missing) words.push_back(m.location * 4 + m.kind);
  // The top bit marks an attribute word: location 3, signed, gives 0x80000007. Without the mark,
  // equal numbers from the two lists could select the wrong module.
  for (const shader_cache::SpvIntSlot& s : int_slots) words.push_back(0x80000000u | s.location * 2 | s.is_signed);

  const auto key = std::make_pair(producer, std::move(words));
  return made_once(g_producer, key, [&]() -> Owned {
           const char* name = producer->key.c_str();
           // Works on a copy, as the shader's own words serve as the source for its other
           // variants.
           shader_cache::SpirvWords cur = producer->spirv;
           if (!int_slots.empty()) {
             shader_cache::SpirvWords out;
             // The empty entry gives a null module, on which resolve_stage_modules() returns
             // false; there is no fall back to the plain module here.
             if (!shader_cache::spirv_int_attributes(cur, int_slots, out)) {
               logf(LogLevel::error, kVariantsTag,
                    "%s: the integer vertex attributes could not be patched in; draws with this shader are skipped",
                    name);
               return {};
             }
             if (missing.empty()) return {create_module(out, name), true};
             // The output pass must start from the patched words, or the new module would lose the
             // integer attributes.
             cur.swap(out);
           }
           shader_cache::SpirvWords out;
           const char* suffix = "";
           // A geometry shader first tries to copy the missing values from its input vertices. If
           // that pass refuses, or for any other stage, the outputs are added by the general pass.
           if (producer->stage == shader_cache::ShaderStage::geometry &&
               shader_cache::spirv_gs_passthrough(cur, missing, out)) {
             suffix = " (copied from the input vertices)";
           } else if (!shader_cache::spirv_add_outputs(cur, missing, out)) {
             logf(LogLevel::warning, kVariantsTag,
                  "%s: the %zu varyings the next stage reads could not be added; the unpatched module is used", name,
                  missing.size());
             return {shader_module(producer), false};
           }
           const Owned made{create_module(out, name), true};
           if (log_enabled(LogLevel::debug))
             logf(LogLevel::debug, kVariantsTag, "%s: %zu outputs added for the next stage%s", name, missing.size(),
                  suffix);
           return made;
         })
      .module;
}

// Makes the vertex shader's transform feedback module on first use. When the rewrite refuses, the
// entry keeps its default variant, and callers test the module handle to tell.
XfbVariant xfb_variant(const shader_cache::ShaderInfo* vertex) {
  if (!vertex) return {};
  auto make = [vertex] {
    shader_cache::SpirvWords out;
    std::vector<shader_cache::SpvXfbOutput> outputs;
    uint32_t stride = 0;
    XfbEntry entry;
    if (shader_cache::spirv_add_xfb(vertex->spirv, out, outputs, stride)) {
      entry.variant = {create_module(out, vertex->key.c_str()), stride};
      entry.created = true;
      std::string list;
      for (const shader_cache::SpvXfbOutput& o : outputs) {
        char item[48];
        // An item such as " loc3x4@16" reads as location 3, four components, offset 16.
        std::snprintf(item, sizeof item, " loc%ux%u@%u", o.location, o.components, o.offset);
        list += item;
      }
      logf(LogLevel::info, kVariantsTag, "%s: transform feedback variant, %u bytes per vertex:%s", vertex->key.c_str(),
           stride, list.c_str());
    } else {
      logf(LogLevel::warning, kVariantsTag, "%s: no transform feedback variant could be made (no Location outputs?)",
           vertex->key.c_str());
    }
    return entry;
  };
  return detail::find_or_make<XfbEntry>(
             [vertex]() -> const XfbEntry* {
               auto it = g_xfb.find(vertex);
               return it == g_xfb.end() ? nullptr : &it->second;
             },
             make, [vertex](const XfbEntry& made) { g_xfb.emplace(vertex, made); },
             [](const XfbEntry& made) {
               if (made.created) detail::discard_module(made.variant.module);
             })
      .variant;
}

// Not a plain lookup: the first call for a shader makes the variant. Zero means there is none.
uint32_t xfb_stride(const shader_cache::ShaderInfo* vertex) {
  if (!vertex) return 0;
  const XfbVariant v = xfb_variant(vertex);
  return v.module ? v.stride : 0;
}

// Fills the slots 0 vs, 1 fs, 2 gs, 3 tcs, 4 tes, with null for stages the key lacks. On false
// some slots may already be filled, so the array must not be used. The handles belong to the
// module caches, and the caller must not destroy them.
bool resolve_stage_modules(const GraphicsKey& key, StageModules* out) {
  StageModules& m = *out;
  m.fill(VK_NULL_HANDLE);
  // A transform feedback key uses its vertex shader alone; the other stages of the key are not
  // looked at.
  if (key.xfb) {
    m[0] = xfb_variant(key.vs).module;
    return m[0] != VK_NULL_HANDLE;
  }
  // The last stage before the fragment shader: gs if present, else tes, else vs. It alone is
  // matched against the fragment inputs.
  const shader_cache::ShaderInfo* producer = key.gs ? key.gs : key.tes ? key.tes : key.vs;
  const std::vector<shader_cache::SpvIntSlot> ints = key_int_slots(key);
  static const std::vector<shader_cache::SpvIntSlot> kNone;

  const shader_cache::ShaderInfo* const front[2] = {key.vs, key.gs};
  const int front_slot[2] = {0, 2};
  for (int i = 0; i < 2; ++i) {
    const shader_cache::ShaderInfo* s = front[i];
    if (!s) continue;
    VkShaderModule& slot = m[static_cast<size_t>(front_slot[i])];
    // The integer slots describe vertex attributes, so they go along when the producer is the
    // vertex shader itself and never to a geometry shader.
    if (s == producer && key.fs)
      slot = producer_module(s, key.fs, s == key.vs ? ints : kNone);
    else if (s == key.vs)
      slot = ints.empty() ? shader_module(s) : producer_module(s, nullptr, ints);
    else
      slot = shader_module(s);
    if (!slot) return false;
  }
  // A key without a fragment shader is valid and leaves slot 1 null; a null module for a shader
  // that is there fails the whole key.
  if (key.fs && !(m[1] = fragment_module(key))) return false;
  if (key.tcs && !(m[3] = shader_module(key.tcs))) return false;
  if (key.tes) {
    // A tes followed by a gs is not the producer, and takes its plain module.
    m[4] = key.tes == producer && key.fs ? producer_module(key.tes, key.fs, kNone) : shader_module(key.tes);
    if (!m[4]) return false;
  }
  return true;
}

}  // namespace zolt::nvn::pipeline
