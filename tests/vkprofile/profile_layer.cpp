// A test-only Vulkan layer that makes the driver below it look like the
// device of a profile file (BRV_DEVICE_PROFILE): the extensions, features,
// limits and format capabilities the profile lacks are taken out of every
// answer, and a device asking for one of them is refused with a message
// naming it. It sits below the validation layer, so validation checks the
// application against the profile's device, not the driver's.
//
// What the profile cannot take away without changing how the driver draws
// (subgroup width, timestamp period, memory types) stays the driver's.
#define VK_ENABLE_BETA_EXTENSIONS
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vk_tables.inc"

#if defined(__GNUC__)
// Default visibility keeps the negotiation entry point findable by name in a library built with
// hidden symbols. The rest of the layer sits in an unnamed namespace and reaches the loader
// through function pointers.
#define BRV_LAYER_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define BRV_LAYER_EXPORT extern "C"
#endif

namespace {

using nlohmann::json;

constexpr const char* kLayerName = "VK_LAYER_BRV_device_profile";
constexpr const char* kPortabilitySubset = VK_KHR_PORTABILITY_SUBSET_EXTENSION_NAME;

// One record's members that the profile switches off, by member name.
using Switches = std::map<std::string, bool>;

// Feature bits a listed format may keep, per tiling and for buffers. A zero field leaves the
// format no use of that kind, whatever the driver reports.
struct FormatMask {
  VkFormatFeatureFlags linear = 0, optimal = 0, buffer = 0;
};

// Parsed form of the profile file. Extensions missing from the set are withheld, while features,
// limits and formats the file does not mention keep the driver's values.
struct Profile {
  // Set as the last step of load_profile(), so a file that fails halfway leaves it false and
  // CreateInstance refuses to go on.
  bool loaded = false;
  std::string name;
  std::string error;
  uint32_t api_version = VK_API_VERSION_1_3;
  std::set<std::string> extensions;
  std::map<std::string, Switches> features;  // record name -> member -> offered
  // Keyed by the member names of VkPhysicalDeviceLimits, exactly as BRV_CLAMP spells them; a key
  // that matches no clamped member has no effect.
  json limits = json::object();
  uint32_t min_vertex_stride_alignment = 4;
  std::map<VkFormat, FormatMask> formats;
};

// Read again at each instance, so one process may try several profiles.
Profile g_profile;

// Entry points of the next layer or driver, fetched once in CreateInstance. The hooks call through
// these pointers; asking for the same functions from the top of the chain would lead back into
// this layer.
struct InstanceData {
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkGetInstanceProcAddr gipa = nullptr;
  PFN_vkDestroyInstance destroy = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties enum_extensions = nullptr;
  PFN_vkGetPhysicalDeviceFeatures features = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 features2 = nullptr;
  PFN_vkGetPhysicalDeviceProperties properties = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 properties2 = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties format = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties2 format2 = nullptr;
  PFN_vkGetPhysicalDeviceImageFormatProperties image_format = nullptr;
  PFN_vkGetPhysicalDeviceImageFormatProperties2 image_format2 = nullptr;
};

// Two pointers are enough here: vkDestroyDevice is the one device function whose call this layer
// must follow, and other names are passed down through gdpa.
struct DeviceData {
  PFN_vkGetDeviceProcAddr gdpa = nullptr;
  PFN_vkDestroyDevice destroy = nullptr;
};

// Guards both maps and g_last_instance. It is not recursive, so calls into the next layer are made
// after it has been released.
std::mutex g_mu;
std::map<void*, InstanceData> g_instances;
std::map<void*, DeviceData> g_devices;
// Fallback for instance_of() when a handle's key is not in the map. It points into g_instances, so
// DestroyInstance has to move it before erasing the entry it refers to.
InstanceData* g_last_instance = nullptr;

// The first word of a dispatchable Vulkan handle is the loader's dispatch table pointer. An
// instance and its physical devices share that pointer, so a VkPhysicalDevice finds the entry
// stored under its VkInstance. The handle must be non-null and still alive.
void* key(const void* handle) { return *static_cast<void* const*>(handle); }

// The pointer stays usable after the lock is dropped because std::map does not move its nodes; it
// ends with the DestroyInstance of that entry. The result is null when the key is unknown and no
// instance is left.
InstanceData* instance_of(const void* handle) {
  std::lock_guard hold(g_mu);
  auto it = g_instances.find(key(handle));
  return it != g_instances.end() ? &it->second : g_last_instance;
}

void say(const char* text) {
  std::fprintf(stderr, "%s (%s): %s\n", kLayerName, g_profile.name.c_str(), text);
  std::fflush(stderr);
}

// ---- the profile file ----

const std::map<std::string, VkFormatFeatureFlags>& feature_bits() {
  // These are the spellings a profile may use for format features. A driver bit without a row here
  // cannot be named by a profile, so it is cleared for every format the profile lists.
  static const std::map<std::string, VkFormatFeatureFlags> bits = {
      {"SAMPLED_IMAGE", VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT},
      {"STORAGE_IMAGE", VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT},
      {"STORAGE_IMAGE_ATOMIC", VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT},
      {"UNIFORM_TEXEL_BUFFER", VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT},
      {"STORAGE_TEXEL_BUFFER", VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT},
      {"STORAGE_TEXEL_BUFFER_ATOMIC", VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_ATOMIC_BIT},
      {"VERTEX_BUFFER", VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT},
      {"COLOR_ATTACHMENT", VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT},
      {"COLOR_ATTACHMENT_BLEND", VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT},
      {"DEPTH_STENCIL_ATTACHMENT", VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT},
      {"BLIT_SRC", VK_FORMAT_FEATURE_BLIT_SRC_BIT},
      {"BLIT_DST", VK_FORMAT_FEATURE_BLIT_DST_BIT},
      {"SAMPLED_IMAGE_FILTER_LINEAR", VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT},
      {"TRANSFER_SRC", VK_FORMAT_FEATURE_TRANSFER_SRC_BIT},
      {"TRANSFER_DST", VK_FORMAT_FEATURE_TRANSFER_DST_BIT},
      {"SAMPLED_IMAGE_FILTER_MINMAX", VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_MINMAX_BIT},
  };
  return bits;
}

// Format names of the core formats, VK_FORMAT_UNDEFINED (0) to 184.
VkFormat format_named(const std::string& name) {
  static const std::map<std::string, VkFormat> named = {
      {"VK_FORMAT_R8G8B8_UNORM", VK_FORMAT_R8G8B8_UNORM},
      {"VK_FORMAT_R8G8B8_SRGB", VK_FORMAT_R8G8B8_SRGB},
      {"VK_FORMAT_B8G8R8_UNORM", VK_FORMAT_B8G8R8_UNORM},
      {"VK_FORMAT_B8G8R8_SRGB", VK_FORMAT_B8G8R8_SRGB},
      {"VK_FORMAT_R16G16B16_UNORM", VK_FORMAT_R16G16B16_UNORM},
      {"VK_FORMAT_R16G16B16_SFLOAT", VK_FORMAT_R16G16B16_SFLOAT},
      {"VK_FORMAT_R32G32B32_SFLOAT", VK_FORMAT_R32G32B32_SFLOAT},
      {"VK_FORMAT_R64_SFLOAT", VK_FORMAT_R64_SFLOAT},
      {"VK_FORMAT_R64G64_SFLOAT", VK_FORMAT_R64G64_SFLOAT},
      {"VK_FORMAT_R64G64B64_SFLOAT", VK_FORMAT_R64G64B64_SFLOAT},
      {"VK_FORMAT_R64G64B64A64_SFLOAT", VK_FORMAT_R64G64B64A64_SFLOAT},
      {"VK_FORMAT_D16_UNORM_S8_UINT", VK_FORMAT_D16_UNORM_S8_UINT},
      {"VK_FORMAT_D24_UNORM_S8_UINT", VK_FORMAT_D24_UNORM_S8_UINT},
      {"VK_FORMAT_X8_D24_UNORM_PACK32", VK_FORMAT_X8_D24_UNORM_PACK32},
      {"VK_FORMAT_D32_SFLOAT", VK_FORMAT_D32_SFLOAT},
      {"VK_FORMAT_D32_SFLOAT_S8_UINT", VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"VK_FORMAT_R32G32B32A32_SFLOAT", VK_FORMAT_R32G32B32A32_SFLOAT},
      {"VK_FORMAT_R32_SFLOAT", VK_FORMAT_R32_SFLOAT},
      {"VK_FORMAT_E5B9G9R9_UFLOAT_PACK32", VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},
      {"VK_FORMAT_B10G11R11_UFLOAT_PACK32", VK_FORMAT_B10G11R11_UFLOAT_PACK32},
      {"VK_FORMAT_A2B10G10R10_UNORM_PACK32", VK_FORMAT_A2B10G10R10_UNORM_PACK32},
      {"VK_FORMAT_R4G4_UNORM_PACK8", VK_FORMAT_R4G4_UNORM_PACK8},
      {"VK_FORMAT_B4G4R4A4_UNORM_PACK16", VK_FORMAT_B4G4R4A4_UNORM_PACK16},
      {"VK_FORMAT_R5G6B5_UNORM_PACK16", VK_FORMAT_R5G6B5_UNORM_PACK16},
      {"VK_FORMAT_A1R5G5B5_UNORM_PACK16", VK_FORMAT_A1R5G5B5_UNORM_PACK16},
      {"VK_FORMAT_R8G8B8A8_UNORM", VK_FORMAT_R8G8B8A8_UNORM},
      {"VK_FORMAT_B8G8R8A8_UNORM", VK_FORMAT_B8G8R8A8_UNORM},
  };
  auto it = named.find(name);
  return it == named.end() ? VK_FORMAT_UNDEFINED : it->second;
}

// Ors the named bits together. An unknown name yields 0 and fills `error`; an empty list also
// yields 0 but is valid, so the caller must look at `error` and not at the mask.
VkFormatFeatureFlags mask_of(const json& names, std::string& error) {
  VkFormatFeatureFlags mask = 0;
  for (const json& n : names) {
    auto it = feature_bits().find(n.get<std::string>());
    if (it == feature_bits().end()) {
      error = "unknown format feature " + n.get<std::string>();
      return 0;
    }
    mask |= it->second;
  }
  return mask;
}

// Reads major and minor and sets the patch to 0: both "1.2" and "1.2.198" become 1.2.0. A part
// that cannot be read keeps its default, so "1" gives 1.0.
uint32_t version_of(const std::string& text) {
  unsigned major = 1, minor = 0;
  std::sscanf(text.c_str(), "%u.%u", &major, &minor);
  return VK_MAKE_API_VERSION(0, major, minor, 0);
}

// Fills g_profile from the file named by the environment. Each failure leaves through an early
// return with `error` set and `loaded` false; CreateInstance prints that text.
void load_profile() {
  // Starting from the defaults keeps extensions, switches or an error of an earlier instance's
  // profile from mixing with the new one.
  g_profile = Profile{};
  Profile& p = g_profile;
  const char* path = std::getenv("BRV_DEVICE_PROFILE");
  if (!path || !*path) {
    p.error = "BRV_DEVICE_PROFILE names no profile file";
    return;
  }
  std::ifstream in(path);
  if (!in) {
    p.error = std::string("cannot read the profile file ") + path;
    return;
  }
  try {
    // The arguments ask for no callback, for exceptions on bad syntax, and for comments in the
    // file to be skipped, so profiles may carry notes.
    const json j = json::parse(in, nullptr, true, true);
    // "name", "apiVersion", "extensions" and "features" are mandatory: at() throws when a key is
    // missing and the catch below turns that into the error text. "limits", "portability" and
    // "formats" may be left out.
    p.name = j.at("name").get<std::string>();
    p.api_version = version_of(j.at("apiVersion").get<std::string>());
    for (const json& e : j.at("extensions")) p.extensions.insert(e.get<std::string>());
    for (const auto& [record, members] : j.at("features").items())
      for (const auto& [member, on] : members.items()) p.features[record][member] = on.get<bool>();
    if (j.contains("limits")) p.limits = j.at("limits");
    if (j.contains("portability"))
      p.min_vertex_stride_alignment = j.at("portability").value("minVertexInputBindingStrideAlignment", 4u);
    if (j.contains("formats")) {
      for (const auto& [name, f] : j.at("formats").items()) {
        const VkFormat format = format_named(name);
        if (format == VK_FORMAT_UNDEFINED) {
          p.error = "unknown format " + name;
          return;
        }
        // A listed format must give all three lists, even if empty, since at() throws on a missing
        // one.
        FormatMask m;
        m.linear = mask_of(f.at("linearTilingFeatures"), p.error);
        m.optimal = mask_of(f.at("optimalTilingFeatures"), p.error);
        m.buffer = mask_of(f.at("bufferFeatures"), p.error);
        // mask_of() reports through p.error, which was empty on entry, so one test after the three
        // calls covers them all, and no partly built mask is stored.
        if (!p.error.empty()) return;
        p.formats[format] = m;
      }
    }
  } catch (const std::exception& e) {
    p.error = std::string("profile file ") + path + ": " + e.what();
    return;
  }
  p.loaded = true;
}

const Profile& profile() { return g_profile; }

// The default is the reverse of offers(): an extension the profile does not list is absent,
// whereas a feature it does not list keeps the driver's answer.
bool offers_extension(const char* name) { return profile().extensions.count(name) != 0; }

// Whether the profile offers a record's member (unnamed members keep the
// driver's answer).
bool offers(const char* record, const char* member) {
  const auto& f = profile().features;
  auto r = f.find(record);
  if (r == f.end()) return true;
  auto m = r->second.find(member);
  return m == r->second.end() || m->second;
}

// ---- features ----

const char* ext_record_extension(VkStructureType type, const char** record) {
#define BRV_EXT_CASE(name, stype, ext) \
  case stype:                          \
    *record = #name;                   \
    return ext;
  switch (static_cast<int>(type)) {
    BRV_EXT_FEATURE_RECORDS(BRV_EXT_CASE)
    default:
      return nullptr;
  }
#undef BRV_EXT_CASE
}

// The VkBool32 members of an extension's feature record follow sType and pNext.
VkBool32* bools_of(VkBaseOutStructure* s) {
  return reinterpret_cast<VkBool32*>(reinterpret_cast<char*>(s) + sizeof(VkBaseOutStructure));
}

// Derives the number of members from the record's size: with a 16-byte header, a 24-byte record
// gives (24 - 16) / 4 = 2. Records in the table must therefore hold nothing but VkBool32 after the
// header. Unlisted types give 0.
size_t bool_count(VkStructureType type) {
#define BRV_EXT_SIZE(name, stype, ext) \
  case stype:                          \
    return (sizeof(name) - sizeof(VkBaseOutStructure)) / sizeof(VkBool32);
  switch (static_cast<int>(type)) {
    BRV_EXT_FEATURE_RECORDS(BRV_EXT_SIZE)
    default:
      return 0;
  }
#undef BRV_EXT_SIZE
}

// Works on what the driver has already written and can just clear members. A true in the profile
// does not turn on something the driver reports as false.
void filter_core10(VkPhysicalDeviceFeatures& f) {
#define BRV_CUT(m) \
  if (!offers("VkPhysicalDeviceFeatures", #m)) f.m = VK_FALSE;
  BRV_FEATURES_CORE10(BRV_CUT)
#undef BRV_CUT
}

// Expects a chain the driver has already filled, since it edits the answers in place. The core
// records are cut member by member, extension records as a whole.
void filter_chain(void* next) {
  for (auto* s = static_cast<VkBaseOutStructure*>(next); s; s = s->pNext) {
    switch (s->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES: {
        auto& f = *reinterpret_cast<VkPhysicalDeviceVulkan11Features*>(s);
#define BRV_CUT(m) \
  if (!offers("VkPhysicalDeviceVulkan11Features", #m)) f.m = VK_FALSE;
        BRV_FEATURES_CORE11(BRV_CUT)
#undef BRV_CUT
        break;
      }
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES: {
        auto& f = *reinterpret_cast<VkPhysicalDeviceVulkan12Features*>(s);
#define BRV_CUT(m) \
  if (!offers("VkPhysicalDeviceVulkan12Features", #m)) f.m = VK_FALSE;
        BRV_FEATURES_CORE12(BRV_CUT)
#undef BRV_CUT
        break;
      }
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES: {
        auto& f = *reinterpret_cast<VkPhysicalDeviceVulkan13Features*>(s);
#define BRV_CUT(m) \
  if (!offers("VkPhysicalDeviceVulkan13Features", #m)) f.m = VK_FALSE;
        BRV_FEATURES_CORE13(BRV_CUT)
#undef BRV_CUT
        break;
      }
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PORTABILITY_SUBSET_FEATURES_KHR: {
        // The driver below has no portability subset: the profile answers.
        auto& f = *reinterpret_cast<VkPhysicalDevicePortabilitySubsetFeaturesKHR*>(s);
        // Without the extension every member becomes false. With it, members the profile does not
        // mention become true, because offers() answers true for them; a profile has to list each
        // restriction it wants.
        const bool subset = offers_extension(kPortabilitySubset);
#define BRV_SET(m) f.m = subset && offers("VkPhysicalDevicePortabilitySubsetFeaturesKHR", #m) ? VK_TRUE : VK_FALSE;
        BRV_PORTABILITY_FEATURES(BRV_SET)
#undef BRV_SET
        break;
      }
      default: {
        const char* record = nullptr;
        const char* ext = ext_record_extension(s->sType, &record);
        // Records the table does not know, and records of offered extensions, pass through as the
        // driver filled them. Member switches the profile gives for an extension's record are not
        // consulted here.
        if (!ext || offers_extension(ext)) break;
        // The extension is withheld, so the whole record must read as unsupported; otherwise an
        // application could see a feature whose extension it cannot enable.
        std::fill_n(bools_of(s), bool_count(s->sType), VK_FALSE);
        break;
      }
    }
  }
}

// The first member a creation record asks for that the profile lacks, or "".
std::string refused_feature(const VkPhysicalDeviceFeatures* f10, const void* next) {
  if (f10) {
#define BRV_ASK(m) \
  if (f10->m && !offers("VkPhysicalDeviceFeatures", #m)) return #m;
    BRV_FEATURES_CORE10(BRV_ASK)
#undef BRV_ASK
  }
  for (auto* s = static_cast<const VkBaseInStructure*>(next); s; s = s->pNext) {
    switch (s->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2: {
        // The recursion covers just the embedded core features. It passes null for the chain
        // because this loop already walks the records after this one.
        const std::string why = refused_feature(&reinterpret_cast<const VkPhysicalDeviceFeatures2*>(s)->features, nullptr);
        if (!why.empty()) return why;
        break;
      }
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES: {
        const auto& f = *reinterpret_cast<const VkPhysicalDeviceVulkan11Features*>(s);
#define BRV_ASK(m) \
  if (f.m && !offers("VkPhysicalDeviceVulkan11Features", #m)) return #m;
        BRV_FEATURES_CORE11(BRV_ASK)
#undef BRV_ASK
        break;
      }
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES: {
        const auto& f = *reinterpret_cast<const VkPhysicalDeviceVulkan12Features*>(s);
#define BRV_ASK(m) \
  if (f.m && !offers("VkPhysicalDeviceVulkan12Features", #m)) return #m;
        BRV_FEATURES_CORE12(BRV_ASK)
#undef BRV_ASK
        break;
      }
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES: {
        const auto& f = *reinterpret_cast<const VkPhysicalDeviceVulkan13Features*>(s);
#define BRV_ASK(m) \
  if (f.m && !offers("VkPhysicalDeviceVulkan13Features", #m)) return #m;
        BRV_FEATURES_CORE13(BRV_ASK)
#undef BRV_ASK
        break;
      }
      default: {
        const char* record = nullptr;
        const char* ext = ext_record_extension(s->sType, &record);
        // An offered extension may have any of its features requested here; what the driver itself
        // lacks is left for the driver to reject.
        if (!ext || offers_extension(ext)) break;
        const auto* b = reinterpret_cast<const VkBool32*>(reinterpret_cast<const char*>(s) + sizeof(VkBaseInStructure));
        for (size_t i = 0; i < bool_count(s->sType); ++i)
          if (b[i]) return std::string(record) + " (of " + ext + ")";
        break;
      }
    }
  }
  return "";
}

// ---- limits ----

template <typename T>
T less_capable(const char* name, T driver, T wanted) {
  const std::string n = name;
  // Alignments, granularities and the lowest offsets: the larger is the
  // stricter; everything else is a maximum, a count or a precision.
  const bool larger_is_stricter = n.find("Alignment") != std::string::npos ||
                                  n.find("Granularity") != std::string::npos || n == "nonCoherentAtomSize" ||
                                  n == "minTexelOffset" || n == "minTexelGatherOffset" ||
                                  n == "minInterpolationOffset";
  return larger_is_stricter ? std::max(driver, wanted) : std::min(driver, wanted);
}

// `type` is the member's declared type: VkBool32 and the sample-count masks
// narrow by their bits.
template <typename T>
void clamp_limit(const char* type, const char* name, T* value, int count) {
  const json& limits = profile().limits;
  // A limit the profile does not give stays the driver's.
  if (!limits.contains(name)) return;
  const json& want = limits.at(name);
  const std::string n = name;
  if (count == 1) {
    const std::string t = type;
    // Masks need an AND, not a minimum. With driver counts 1|4 (5) and profile counts 1|2 (3), the
    // minimum 3 would promise 2 samples, which the driver lacks; 5 & 3 = 1 leaves what both
    // support.
    if (t == "VkBool32" || t == "VkSampleCountFlags") {
      value[0] = static_cast<T>(static_cast<uint64_t>(value[0]) & want.get<uint64_t>());
    } else {
      value[0] = less_capable(name, value[0], want.get<T>());
    }
    return;
  }
  // Pairs such as pointSizeRange are low and high ends: driver [0.125, 255] with profile [1, 64]
  // gives [1, 64]. Single values with "Range" in their name, such as maxUniformBufferRange, were
  // dealt with above as plain maxima.
  if (n.find("Range") != std::string::npos && count == 2) {
    // A range narrows from both ends.
    value[0] = std::max(value[0], want.at(0).get<T>());
    value[1] = std::min(value[1], want.at(1).get<T>());
    return;
  }
  // Other arrays, such as maxComputeWorkGroupCount, hold one maximum per element and narrow
  // element by element. The profile's array needs at least `count` values, since at() throws past
  // its end.
  for (int i = 0; i < count; ++i) value[i] = std::min(value[i], want.at(i).get<T>());
}

void clamp_properties(VkPhysicalDeviceProperties& p) {
  // Packed versions compare as numbers with the major part highest. A driver at 1.3.280 under a
  // "1.3" profile reports 1.3.0, and a driver older than the profile keeps its own version.
  p.apiVersion = std::min(p.apiVersion, profile().api_version);
  VkPhysicalDeviceLimits& l = p.limits;
// The cast turns the address of a single member or of an array member into a pointer to its first
// element, so one template serves both; `count` tells them apart.
#define BRV_CLAMP(type, m, count) clamp_limit<type>(#type, #m, reinterpret_cast<type*>(&l.m), count);
  BRV_LIMITS(BRV_CLAMP)
#undef BRV_CLAMP
}

// The value is assigned rather than clamped because this record too is the profile's own answer.
// Other records in the chain are left as the driver filled them.
void fill_property_chain(void* next) {
  for (auto* s = static_cast<VkBaseOutStructure*>(next); s; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PORTABILITY_SUBSET_PROPERTIES_KHR)
      reinterpret_cast<VkPhysicalDevicePortabilitySubsetPropertiesKHR*>(s)->minVertexInputBindingStrideAlignment =
          profile().min_vertex_stride_alignment;
  }
}

// ---- formats ----

void mask_format(VkFormat format, VkFormatProperties& p) {
  auto it = profile().formats.find(format);
  if (it == profile().formats.end()) return;
  p.linearTilingFeatures &= it->second.linear;
  p.optimalTilingFeatures &= it->second.optimal;
  p.bufferFeatures &= it->second.buffer;
}

// Applies the same masks to VkFormatProperties3, so that the newer query cannot show bits that
// mask_format() has removed from the older one.
void mask_format_chain(VkFormat format, void* next) {
  auto it = profile().formats.find(format);
  if (it == profile().formats.end()) return;
  for (auto* s = static_cast<VkBaseOutStructure*>(next); s; s = s->pNext) {
    if (s->sType != VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3) continue;
    auto& p3 = *reinterpret_cast<VkFormatProperties3*>(s);
    // The 64-bit flags keep only the bits the 32-bit mask names.
    p3.linearTilingFeatures &= it->second.linear;
    p3.optimalTilingFeatures &= it->second.optimal;
    p3.bufferFeatures &= it->second.buffer;
  }
}

// Whether the profile's format features allow an image of this use.
bool image_allowed(VkFormat format, VkImageTiling tiling, VkImageUsageFlags usage) {
  auto it = profile().formats.find(format);
  if (it == profile().formats.end()) return true;
  // Every tiling other than linear is judged by the optimal mask.
  const VkFormatFeatureFlags f = tiling == VK_IMAGE_TILING_LINEAR ? it->second.linear : it->second.optimal;
  // No features at all means no image of this tiling, even for a usage that none of the tests
  // below looks at, such as transfer alone.
  if (f == 0) return false;
  if ((usage & VK_IMAGE_USAGE_SAMPLED_BIT) && !(f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) return false;
  if ((usage & VK_IMAGE_USAGE_STORAGE_BIT) && !(f & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) return false;
  if ((usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) && !(f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) return false;
  if ((usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) && !(f & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
    return false;
  return true;
}

// ---- entry points ----

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* alloc,
                                              VkInstance* out) {
  // Must come before anything else: every later answer reads the profile, and a bad one has to
  // fail here, before an instance exists below that would need destroying.
  load_profile();
  if (!profile().loaded) {
    std::fprintf(stderr, "%s: %s\n", kLayerName, profile().error.c_str());
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto* link = const_cast<VkLayerInstanceCreateInfo*>(static_cast<const VkLayerInstanceCreateInfo*>(info->pNext));
  // The loader puts its link record somewhere in the pNext chain. The sType test has to come
  // first, because `function` is a valid field just in the loader's own record type.
  while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
    link = const_cast<VkLayerInstanceCreateInfo*>(static_cast<const VkLayerInstanceCreateInfo*>(link->pNext));
  if (!link) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  // Advancing the list lets the next layer find its own entry at the head. The pointer for this
  // layer must be read before this, and the step must precede the call down.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  // vkCreateInstance is looked up with a null instance because none exists yet.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  const VkResult r = create(info, alloc, out);
  if (r != VK_SUCCESS) return r;

  InstanceData d;
  d.instance = *out;
  d.gipa = gipa;
// Lookups use the new instance, so they can run just after the call down has succeeded.
#define BRV_GET(field, type, name) d.field = reinterpret_cast<type>(gipa(*out, name));
  BRV_GET(destroy, PFN_vkDestroyInstance, "vkDestroyInstance")
  BRV_GET(enum_extensions, PFN_vkEnumerateDeviceExtensionProperties, "vkEnumerateDeviceExtensionProperties")
  BRV_GET(features, PFN_vkGetPhysicalDeviceFeatures, "vkGetPhysicalDeviceFeatures")
  BRV_GET(features2, PFN_vkGetPhysicalDeviceFeatures2, "vkGetPhysicalDeviceFeatures2")
  BRV_GET(properties, PFN_vkGetPhysicalDeviceProperties, "vkGetPhysicalDeviceProperties")
  BRV_GET(properties2, PFN_vkGetPhysicalDeviceProperties2, "vkGetPhysicalDeviceProperties2")
  BRV_GET(format, PFN_vkGetPhysicalDeviceFormatProperties, "vkGetPhysicalDeviceFormatProperties")
  BRV_GET(format2, PFN_vkGetPhysicalDeviceFormatProperties2, "vkGetPhysicalDeviceFormatProperties2")
  BRV_GET(image_format, PFN_vkGetPhysicalDeviceImageFormatProperties, "vkGetPhysicalDeviceImageFormatProperties")
  BRV_GET(image_format2, PFN_vkGetPhysicalDeviceImageFormatProperties2, "vkGetPhysicalDeviceImageFormatProperties2")
#undef BRV_GET
  std::lock_guard hold(g_mu);
  g_instances[key(*out)] = d;
  // Takes the address of the stored copy, not of the local `d`, which ends with this function.
  g_last_instance = &g_instances[key(*out)];
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* alloc) {
  if (!instance) return;
  PFN_vkDestroyInstance destroy = nullptr;
  {
    // The key is read from the handle itself, so the lookup must happen before the instance is
    // destroyed. `destroy` is copied out because erasing the entry frees the record that holds it.
    std::lock_guard hold(g_mu);
    auto it = g_instances.find(key(instance));
    if (it == g_instances.end()) return;
    destroy = it->second.destroy;
    if (g_last_instance == &it->second) g_last_instance = nullptr;
    g_instances.erase(it);
    // Keeps the fallback usable while other instances live; which one it picks follows the map's
    // key order, not creation order.
    if (!g_last_instance && !g_instances.empty()) g_last_instance = &g_instances.begin()->second;
  }
  destroy(instance, alloc);
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice pd, const char* layer,
                                                                  uint32_t* count, VkExtensionProperties* props) {
  // This layer brings no device extensions of its own, so a query by its name gets an empty list.
  // Queries for another layer are passed on unfiltered; the profile applies to the device's own
  // list.
  if (layer && std::strcmp(layer, kLayerName) == 0) {
    *count = 0;
    return VK_SUCCESS;
  }
  InstanceData* d = instance_of(pd);
  if (layer) return d->enum_extensions(pd, layer, count, props);
  // The full list is fetched even when the caller just wants a count, as the number depends on
  // which names survive the filter.
  uint32_t n = 0;
  VkResult r = d->enum_extensions(pd, nullptr, &n, nullptr);
  if (r != VK_SUCCESS) return r;
  std::vector<VkExtensionProperties> all(n);
  r = d->enum_extensions(pd, nullptr, &n, all.data());
  // VK_INCOMPLETE is positive and passes this test: if the list grew between the two calls, the
  // entries that fitted are used. The resize below drops unused slots if it shrank.
  if (r < 0) return r;
  all.resize(n);
  std::vector<VkExtensionProperties> kept;
  for (const VkExtensionProperties& e : all)
    if (offers_extension(e.extensionName)) kept.push_back(e);
  // The portability subset is the profile's own answer, not the driver's.
  if (offers_extension(kPortabilitySubset) &&
      std::none_of(kept.begin(), kept.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, kPortabilitySubset) == 0;
      })) {
    VkExtensionProperties e{};
    std::snprintf(e.extensionName, sizeof e.extensionName, "%s", kPortabilitySubset);
    e.specVersion = VK_KHR_PORTABILITY_SUBSET_SPEC_VERSION;
    kept.push_back(e);
  }
  if (!props) {
    *count = static_cast<uint32_t>(kept.size());
    return VK_SUCCESS;
  }
  // Follows Vulkan's two-call pattern: with room for 2 and 5 kept, 2 are copied, *count becomes 2
  // and the result is VK_INCOMPLETE.
  const uint32_t copied = std::min<uint32_t>(*count, static_cast<uint32_t>(kept.size()));
  std::copy_n(kept.begin(), copied, props);
  *count = copied;
  return copied < kept.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures(VkPhysicalDevice pd, VkPhysicalDeviceFeatures* f) {
  instance_of(pd)->features(pd, f);
  filter_core10(*f);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice pd, VkPhysicalDeviceFeatures2* f) {
  // The driver fills the record and its chain first; filtering earlier would be overwritten. The
  // property and format queries below keep the same order.
  instance_of(pd)->features2(pd, f);
  filter_core10(f->features);
  filter_chain(f->pNext);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice pd, VkPhysicalDeviceProperties* p) {
  instance_of(pd)->properties(pd, p);
  clamp_properties(*p);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice pd, VkPhysicalDeviceProperties2* p) {
  instance_of(pd)->properties2(pd, p);
  clamp_properties(p->properties);
  fill_property_chain(p->pNext);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice pd, VkFormat format,
                                                              VkFormatProperties* p) {
  instance_of(pd)->format(pd, format, p);
  mask_format(format, *p);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties2(VkPhysicalDevice pd, VkFormat format,
                                                               VkFormatProperties2* p) {
  instance_of(pd)->format2(pd, format, p);
  mask_format(format, p->formatProperties);
  mask_format_chain(format, p->pNext);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties(VkPhysicalDevice pd, VkFormat format,
                                                                      VkImageType type, VkImageTiling tiling,
                                                                      VkImageUsageFlags usage, VkImageCreateFlags flags,
                                                                      VkImageFormatProperties* p) {
  // A refused image does not reach the driver, and *p stays unwritten. Limits the driver returns
  // for an allowed image, such as its maximum extent, are passed on as they are.
  if (!image_allowed(format, tiling, usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  return instance_of(pd)->image_format(pd, format, type, tiling, usage, flags, p);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties2(VkPhysicalDevice pd,
                                                                       const VkPhysicalDeviceImageFormatInfo2* info,
                                                                       VkImageFormatProperties2* p) {
  if (!image_allowed(info->format, info->tiling, info->usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  return instance_of(pd)->image_format2(pd, info, p);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* alloc) {
  if (!device) return;
  PFN_vkDestroyDevice destroy = nullptr;
  {
    // As in DestroyInstance, the key is read and the pointer saved while the handle is alive, and
    // the call down is made without the lock.
    std::lock_guard hold(g_mu);
    auto it = g_devices.find(key(device));
    if (it == g_devices.end()) return;
    destroy = it->second.destroy;
    g_devices.erase(it);
  }
  destroy(device, alloc);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* alloc, VkDevice* out) {
  // Both checks run before the loader's link is touched and before the driver is called, so a
  // refusal leaves no device and no advanced chain behind. Extensions are checked first, so a
  // request that fails both ways is reported by its extension.
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    if (!offers_extension(info->ppEnabledExtensionNames[i])) {
      const std::string text = std::string("vkCreateDevice refused: extension ") + info->ppEnabledExtensionNames[i] +
                               " is not offered by this device";
      say(text.c_str());
      return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
  }
  const std::string feature = refused_feature(info->pEnabledFeatures, info->pNext);
  if (!feature.empty()) {
    const std::string text = "vkCreateDevice refused: feature " + feature + " is not offered by this device";
    say(text.c_str());
    return VK_ERROR_FEATURE_NOT_PRESENT;
  }

  auto* link = const_cast<VkLayerDeviceCreateInfo*>(static_cast<const VkLayerDeviceCreateInfo*>(info->pNext));
  while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
    link = const_cast<VkLayerDeviceCreateInfo*>(static_cast<const VkLayerDeviceCreateInfo*>(link->pNext));
  if (!link) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
  // The link record lives in the caller's pNext chain, which `down` shares, so the next layer sees
  // this step although it receives the copied create info.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  InstanceData* d = instance_of(pd);
  // vkCreateDevice is an instance-level function, so it is looked up with the instance that owns
  // the physical device.
  auto create = reinterpret_cast<PFN_vkCreateDevice>(gipa(d->instance, "vkCreateDevice"));

  // The driver below has no portability subset to enable: it is the
  // profile's, and its limits are kept above this layer.
  std::vector<const char*> names;
  // The list is rebuilt because the caller's array is const. `names` holds borrowed pointers and
  // must outlive the call to create(), as `down` points at its storage.
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    const char* name = info->ppEnabledExtensionNames[i];
    if (std::strcmp(name, kPortabilitySubset) != 0) names.push_back(name);
  }
  VkDeviceCreateInfo down = *info;
  down.enabledExtensionCount = static_cast<uint32_t>(names.size());
  down.ppEnabledExtensionNames = names.data();
  const VkResult r = create(pd, &down, alloc, out);
  if (r != VK_SUCCESS) return r;
  DeviceData dev;
  dev.gdpa = gdpa;
  // Fetched through the next layer's lookup with the new device, so DestroyDevice continues down
  // the chain instead of calling itself.
  dev.destroy = reinterpret_cast<PFN_vkDestroyDevice>(gdpa(*out, "vkDestroyDevice"));
  std::lock_guard hold(g_mu);
  g_devices[key(*out)] = dev;
  return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
  // These two names must resolve to this layer: the first keeps later lookups coming through here,
  // the second lets DestroyDevice drop the map entry. Other device functions resolve straight to
  // the layer below, so drawing calls do not pass through this code.
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
  if (std::strcmp(name, "vkDestroyDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(DestroyDevice);
  PFN_vkGetDeviceProcAddr next = nullptr;
  {
    std::lock_guard hold(g_mu);
    auto it = g_devices.find(key(device));
    if (it == g_devices.end()) return nullptr;
    next = it->second.gdpa;
  }
  return next(device, name);
}

// Declared ahead because kHooks lists this function while its body searches kHooks.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name);

// Pairs a Vulkan command name with this layer's replacement. Functions are stored under the
// generic PFN_vkVoidFunction type, and the caller casts them back to their real signature.
struct Hook {
  const char* name;
  PFN_vkVoidFunction fn;
};

#define BRV_HOOK(n, f) {n, reinterpret_cast<PFN_vkVoidFunction>(f)}
// A command missing here bypasses the profile, so each further query that reveals features, limits
// or formats needs a row. The KHR names share the core functions, as the commands and their
// structures are aliases.
const Hook kHooks[] = {
    BRV_HOOK("vkGetInstanceProcAddr", GetInstanceProcAddr),
    BRV_HOOK("vkCreateInstance", CreateInstance),
    BRV_HOOK("vkDestroyInstance", DestroyInstance),
    BRV_HOOK("vkEnumerateDeviceExtensionProperties", EnumerateDeviceExtensionProperties),
    BRV_HOOK("vkGetPhysicalDeviceFeatures", GetPhysicalDeviceFeatures),
    BRV_HOOK("vkGetPhysicalDeviceFeatures2", GetPhysicalDeviceFeatures2),
    BRV_HOOK("vkGetPhysicalDeviceFeatures2KHR", GetPhysicalDeviceFeatures2),
    BRV_HOOK("vkGetPhysicalDeviceProperties", GetPhysicalDeviceProperties),
    BRV_HOOK("vkGetPhysicalDeviceProperties2", GetPhysicalDeviceProperties2),
    BRV_HOOK("vkGetPhysicalDeviceProperties2KHR", GetPhysicalDeviceProperties2),
    BRV_HOOK("vkGetPhysicalDeviceFormatProperties", GetPhysicalDeviceFormatProperties),
    BRV_HOOK("vkGetPhysicalDeviceFormatProperties2", GetPhysicalDeviceFormatProperties2),
    BRV_HOOK("vkGetPhysicalDeviceFormatProperties2KHR", GetPhysicalDeviceFormatProperties2),
    BRV_HOOK("vkGetPhysicalDeviceImageFormatProperties", GetPhysicalDeviceImageFormatProperties),
    BRV_HOOK("vkGetPhysicalDeviceImageFormatProperties2", GetPhysicalDeviceImageFormatProperties2),
    BRV_HOOK("vkGetPhysicalDeviceImageFormatProperties2KHR", GetPhysicalDeviceImageFormatProperties2),
    BRV_HOOK("vkCreateDevice", CreateDevice),
    BRV_HOOK("vkGetDeviceProcAddr", GetDeviceProcAddr),
    BRV_HOOK("vkDestroyDevice", DestroyDevice),
};
#undef BRV_HOOK

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
  // The table is searched before the null check because vkCreateInstance has to be found while no
  // instance exists.
  for (const Hook& h : kHooks)
    if (std::strcmp(h.name, name) == 0) return h.fn;
  if (!instance) return nullptr;
  // Names that are not hooked go to the next layer, so the application gets that function
  // directly. With no known instance the answer is null.
  InstanceData* d = instance_of(instance);
  return d ? d->gipa(instance, name) : nullptr;
}

}  // namespace

// First call the loader makes into the library. It hands over the two lookup functions, through
// which all other hooks are found.
BRV_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* v) {
  if (!v || v->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) return VK_ERROR_INITIALIZATION_FAILED;
  // Version 2 of the loader interface is the one that passes entry points through this structure,
  // so an older loader is turned away. A newer one, offering say 5, is answered with 2, and both
  // sides then use that.
  if (v->loaderLayerInterfaceVersion < 2) return VK_ERROR_INITIALIZATION_FAILED;
  v->loaderLayerInterfaceVersion = 2;
  v->pfnGetInstanceProcAddr = GetInstanceProcAddr;
  v->pfnGetDeviceProcAddr = GetDeviceProcAddr;
  // Null tells the loader that the layer adds no physical-device commands unknown to it; the
  // hooked ones are found through GetInstanceProcAddr.
  v->pfnGetPhysicalDeviceProcAddr = nullptr;
  return VK_SUCCESS;
}
