// Device creation in its fixed order, destruction, the queue lock's users
// (one-off submissions, wait-idle) and the lost state.
#include "gfx/vk_device.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/gauge.h"
#include "core/keys.h"
#include "core/log.h"
#include "gfx/keys.h"
#include "gfx/vk_device_impl.h"
#include "gfx/vk_gauges.h"
#include "gfx/vk_loader.h"
#include "win/platform.h"
#include "window/platform.h"

namespace zolt::gfx {
namespace {

constexpr const char* kVkDeviceTag = "gfx";
// Optional: without this layer on the machine, DeviceBuilder::run logs a warning and goes on with
// validation off.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Extensions newer than the Vulkan headers of this build, with the two
// feature records among them.
constexpr const char* kKhrIndexTypeUint8 = "VK_KHR_index_type_uint8";
constexpr const char* kExtUnusedAttachments = "VK_EXT_dynamic_rendering_unused_attachments";
constexpr const char* kNvLowLatency2 = "VK_NV_low_latency2";
constexpr const char* kAmdAntiLag = "VK_AMD_anti_lag";
constexpr const char* kExtExternalMemoryMetal = "VK_EXT_external_memory_metal";
constexpr const char* kExtMetalObjects = "VK_EXT_metal_objects";
constexpr const char* kKhrPortabilitySubset = "VK_KHR_portability_subset";
constexpr const char* kKhrPortabilityEnumeration = "VK_KHR_portability_enumeration";
constexpr const char* kExtSwapchainColorspace = "VK_EXT_swapchain_colorspace";
// Looked up only for the memory layout log line; the device is created without it.
constexpr const char* kKhrPresentWait = "VK_KHR_present_wait";

// The driver reads this record through the feature chain by position, so the order and types of
// the fields have to match the Vulkan structure. The type number is cast because the enum of these
// headers has no name for it.
struct UnusedAttachmentsFeatures {
  VkStructureType sType = static_cast<VkStructureType>(1000499000);
  void* pNext = nullptr;
  VkBool32 dynamicRenderingUnusedAttachments = VK_FALSE;
};
// What a portability-subset driver does of the full API is a feature
// record of its own (fifteen flags), enabled as the driver reports it.
struct PortabilitySubsetFeatures {
  // The flags below follow the order of the Vulkan structure. read_features looks at four of them
  // by name, but all fifteen go back to device creation with the values the driver filled in.
  VkStructureType sType = static_cast<VkStructureType>(1000163000);
  void* pNext = nullptr;
  VkBool32 constantAlphaColorBlendFactors = VK_FALSE;
  VkBool32 events = VK_FALSE;
  VkBool32 imageViewFormatReinterpretation = VK_FALSE;
  VkBool32 imageViewFormatSwizzle = VK_FALSE;
  VkBool32 imageView2DOn3DImage = VK_FALSE;
  VkBool32 multisampleArrayImage = VK_FALSE;
  VkBool32 mutableComparisonSamplers = VK_FALSE;
  VkBool32 pointPolygons = VK_FALSE;
  VkBool32 samplerMipLodBias = VK_FALSE;
  VkBool32 separateStencilMaskRef = VK_FALSE;
  VkBool32 shaderSampleRateInterpolationFunctions = VK_FALSE;
  VkBool32 tessellationIsolines = VK_FALSE;
  VkBool32 tessellationPointMode = VK_FALSE;
  VkBool32 triangleFans = VK_FALSE;
  VkBool32 vertexAttributeAccessBeyondStride = VK_FALSE;
};
// Same layout rule as the records above: type, chain pointer, then the flag.
struct AntiLagFeatures {
  VkStructureType sType = static_cast<VkStructureType>(1000476000);
  void* pNext = nullptr;
  VkBool32 antiLag = VK_FALSE;
};

// Returns false so that a failing step can store its reason and leave in one statement, as in
// "return fail(why, ...)".
bool fail(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

// Null asks for what the loader and the drivers offer, a layer name for what that layer adds. A
// failed query gives an empty set, so callers treat everything as not offered instead of stopping.
std::set<std::string> instance_extensions(const char* layer) {
  std::set<std::string> names;
  uint32_t n = 0;
  if (vkEnumerateInstanceExtensionProperties(layer, &n, nullptr) != VK_SUCCESS) return names;
  std::vector<VkExtensionProperties> props(n);
  // Only negative results are errors. VK_INCOMPLETE is positive and can appear when the list grows
  // between the two calls; n then holds the number of entries written, which are still good to
  // use.
  if (vkEnumerateInstanceExtensionProperties(layer, &n, props.data()) < 0) return names;
  for (uint32_t i = 0; i < n; ++i) names.insert(props[i].extensionName);
  return names;
}

// Uses the same two-call pattern as instance_extensions; a failed query counts as the layer being
// absent.
bool has_layer(const char* name) {
  uint32_t n = 0;
  if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> props(n);
  if (vkEnumerateInstanceLayerProperties(&n, props.data()) < 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (std::strcmp(props[i].layerName, name) == 0) return true;
  return false;
}

// Every record chained into the feature query and into device creation:
// the core ones in a fixed order, then the extensions' ones, newest first.
struct FeatureChain {
  // Naming only the type value-initialises the rest of each record, so every flag starts at zero.
  // The records point at one another once linked, so this object has to stay where it is until the
  // device exists.
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
  VkPhysicalDeviceDepthClipControlFeaturesEXT clip_control{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
  VkPhysicalDeviceDepthClipEnableFeaturesEXT clip_enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT};
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
  VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
  UnusedAttachmentsFeatures unused;
  VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT};
  VkPhysicalDeviceIndexTypeUint8FeaturesEXT uint8{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT};
  VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT};
  VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
  VkPhysicalDevicePresentIdFeaturesKHR present_id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
  AntiLagFeatures anti_lag;
  PortabilitySubsetFeatures portability;
  VkPhysicalDeviceFaultFeaturesEXT fault{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};

  // The most recently added extension record, or null when there is none, which then simply ends
  // the chain after the 1.3 record.
  void* ext_head = nullptr;

  // Puts the record in front of those added before it. Adding the same record twice would break
  // the list: added twice in a row it would point at itself, and the driver would walk it without
  // end.
  template <typename T>
  void add(T& record) {
    record.pNext = ext_head;
    ext_head = &record;
  }
  // Hooks the core records together and hangs the extension list behind them. It copies ext_head
  // as it is now, so a record added afterwards would become the new head without being reachable
  // from f2.
  void link() {
    f2.pNext = &v11;
    v11.pNext = &v12;
    v12.pNext = &v13;
    v13.pNext = ext_head;
  }
};

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// "0:2048 MiB/0x1 1:..." and "0:heap0/0xf ...", each piece cut at 96 bytes.
std::string memory_layout_line(const VkPhysicalDeviceMemoryProperties& mem, const std::string& max_buffer,
                               bool present_wait, bool present_id) {
  std::string heaps, types;
  char piece[96];
  for (uint32_t i = 0; i < mem.memoryHeapCount; ++i) {
    // The shift turns bytes into whole MiB: a heap of 8589934592 bytes prints as 8192 MiB. Pieces
    // after the first start with a space.
    std::snprintf(piece, sizeof piece, "%s%u:%llu MiB/0x%x", i ? " " : "", i,
                  static_cast<unsigned long long>(mem.memoryHeaps[i].size >> 20), mem.memoryHeaps[i].flags);
    heaps += piece;
  }
  for (uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
    std::snprintf(piece, sizeof piece, "%s%u:heap%u/0x%x", i ? " " : "", i, mem.memoryTypes[i].heapIndex,
                  mem.memoryTypes[i].propertyFlags);
    types += piece;
  }
  return strf("vk: memory heaps %s; types %s; maxBufferSize %s; VK_KHR_present_wait %s; VK_KHR_present_id %s",
              heaps.c_str(), types.c_str(), max_buffer.c_str(), yes_no(present_wait), yes_no(present_id));
}

}  // namespace

// The initialisation steps; each failing step stops it with its reason.
struct DeviceBuilder {
  // Both references are borrowed: the builder lives only inside Device::create, which keeps the
  // device and the description alive around it. Results go straight into the device, so a step
  // that fails leaves behind whatever earlier steps made, for the destructor to release.
  Device& d;
  const DeviceDesc& desc;
  bool headless = false;
  std::string choice;
  // What was found on offer, by name. The two enabled lists below hold plain pointers instead, so
  // whatever is pushed there must outlive the create call; string literals and the platform's own
  // name array are used.
  std::set<std::string> instance_offers;
  std::set<std::string> device_offers;
  std::vector<const char*> layers;
  std::vector<const char*> instance_enabled;
  std::vector<const char*> device_enabled;
  FeatureChain chain;
  // This record, the enable value and the features record after it are tied together by pointers
  // in make_instance and passed to vkCreateInstance from here.
  VkDebugUtilsMessengerCreateInfoEXT messenger_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  VkValidationFeatureEnableEXT sync_validation = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  VkValidationFeaturesEXT validation_features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  bool validation_features_on = false;
  // Says that the extension was enabled, not that the feature works; read_features still checks
  // the reported feature and a property before the device claims it.
  bool gpl_on = false;
  bool low_latency_on = false;
  bool memory_budget_on = false;
  // When set, the driver implements only part of Vulkan and the portability record says which
  // parts. When clear, that record stays zero and must not be read as a list of missing features.
  bool portability_subset = false;

  DeviceBuilder(Device& device, const DeviceDesc& description) : d(device), desc(description) {}
  bool run(std::string& why);

 private:
  bool instance_offered(const char* name) const { return instance_offers.count(name) != 0; }
  // Appends a device extension when `wanted` and the GPU offers it.
  bool enable(const char* name, bool wanted = true) {
    // The false result also keeps the caller from chaining the matching feature record, so the
    // names and the records handed to vkCreateDevice stay in step.
    if (!wanted || device_offers.count(name) == 0) return false;
    device_enabled.push_back(name);
    return true;
  }

  bool make_instance(std::string& why);
  bool choose_gpu(std::string& why);
  void pick_extensions();
  void read_features();
  void read_properties();
  bool make_device(std::string& why);
  void checkpoint_setup();
  bool make_allocator(std::string& why);
  void make_one_shot();
};

// Each step relies on those before it: the instance gives the surface, the surface takes part in
// choosing the GPU, and the GPU decides the extensions. Extensions come before features because
// they decide which records are queried, and features before properties because the device is then
// created with the queried records. Checkpoints and the allocator need the finished device. The
// first failure returns at once with its reason in why.
bool DeviceBuilder::run(std::string& why) {
  // A negative value in the description leaves the choice to the setting; 0 and 1 override it.
  // Headless follows the same rule, and an empty GPU name falls back to its setting too.
  const bool want_validation =
      desc.validation < 0 ? setting(keys::kGfxValidation) : desc.validation != 0;
  headless = desc.headless < 0 ? setting(keys::kGfxHeadless) : desc.headless != 0;
  choice = desc.gpu.empty() ? setting(keys::kGfxGpu) : desc.gpu;

  // Comes first, as the Vulkan calls below need the loader.
  if (!platform::mac_load_vulkan()) {
    return fail(why, std::string("no Vulkan loader found (") + zwin::vulkan_loader_file() +
                         " next to brv, or the Vulkan SDK)");
  }
  // A loader that has only Vulkan 1.0 lacks the version call, so a null pointer or a failed call
  // counts as 1.0. Any 1.3 patch level passes the test below, while 1.2 is refused.
  uint32_t version = VK_API_VERSION_1_0;
  if (!vkEnumerateInstanceVersion || vkEnumerateInstanceVersion(&version) != VK_SUCCESS) version = VK_API_VERSION_1_0;
  if (version < VK_API_VERSION_1_3) return fail(why, "Vulkan 1.3 is required; the loader offers less");
  if (!headless && !platform::has_window())
    return fail(why, "no platform window: create one (platform::create_window) or run headless");

  // Gathered before the instance is made, since make_instance asks for nothing optional that is
  // not in this set.
  instance_offers = instance_extensions(nullptr);
  if (want_validation) {
    if (has_layer(kValidationLayer)) {
      layers.push_back(kValidationLayer);
      // Set only once the layer is known to be installed. make_instance derives debug names and
      // the messenger from this flag, not from what was requested.
      d.validation = true;
      // The layer offers the validation features itself.
      for (const std::string& name : instance_extensions(kValidationLayer)) instance_offers.insert(name);
    } else {
      logf(LogLevel::warning, kVkDeviceTag, "validation requested but %s is not installed (Vulkan SDK): continuing without",
           kValidationLayer);
    }
  }
  if (!make_instance(why)) return false;

  if (!headless) {
    // The platform call hands the surface over as a plain 64-bit number, which is turned back into
    // a handle here. owns_surface makes the destructor give it back through the platform.
    uint64_t surface = 0;
    if (!platform::create_vulkan_surface(d.instance, &surface))
      return fail(why, "could not create the Vulkan surface for the window");
    d.surface = reinterpret_cast<VkSurfaceKHR>(surface);
    d.owns_surface = true;
  }
  if (!choose_gpu(why)) return false;
  // read_properties takes the allocation limit from these properties, and make_allocator the
  // device type.
  vkGetPhysicalDeviceProperties(d.physical, &d.props);

  pick_extensions();
  read_features();
  read_properties();
  // Pushed without asking the offered set: a window device is useless without a swapchain, so a
  // GPU lacking it should fail in vkCreateDevice rather than come up unable to present.
  if (!headless) device_enabled.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  if (!make_device(why)) return false;
  checkpoint_setup();
  if (!make_allocator(why)) return false;

  // Only logs; nothing here changes the device. The two present extensions are reported as offered
  // by the GPU, whether or not they were enabled.
  if (setting(keys::kDiagStutterLogs)) {
    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(d.physical, &mem);
    const std::string line =
        memory_layout_line(mem, std::to_string(d.max_buffer_size), device_offers.count(kKhrPresentWait) != 0,
                           device_offers.count(VK_KHR_PRESENT_ID_EXTENSION_NAME) != 0);
    logf(LogLevel::info, kVkDeviceTag, "%s", line.c_str());
  }
  // Has no result to check: without the pool or the fence the device still comes up, and
  // submit_once returns false.
  make_one_shot();
  logf(LogLevel::info, kVkDeviceTag, "device ready: %s, queue family %u, validation %s, %s", d.props.deviceName,
       d.queue_family, d.validation ? "on" : "off", headless ? "headless" : "window surface");
  return true;
}

// Collects the extensions, creates the instance and loads its functions through volk. The window's
// extensions are added without a check, the others only when offered.
bool DeviceBuilder::make_instance(std::string& why) {
  if (!headless) {
    uint32_t n = 0;
    const char* const* names = platform::vulkan_instance_extensions(&n);
    // The name list may come back null, in which case nothing is added.
    for (uint32_t i = 0; names && i < n; ++i) instance_enabled.push_back(names[i]);
  }
  VkInstanceCreateFlags flags = 0;
  // Without this extension and its flag the loader leaves portability drivers, such as MoltenVK on
  // macOS, out of the list of GPUs.
  if (instance_offered(kKhrPortabilityEnumeration)) {
    instance_enabled.push_back(kKhrPortabilityEnumeration);
    flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  }
  if (!headless && instance_offered(kExtSwapchainColorspace)) {
    instance_enabled.push_back(kExtSwapchainColorspace);
    d.swapchain_colorspace = true;
  }
  if (instance_offered(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
    instance_enabled.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // The extension is enabled even without validation, but object names and the messenger are
    // used only with it.
    d.debug_utils = true;
    d.debug_names = d.validation;
  }
  if (d.validation && instance_offered(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME)) {
    instance_enabled.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    validation_features_on = true;
  }

  messenger_info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messenger_info.pfnUserCallback = detail::debug_callback;
  // The callback receives the Impl object, which the Device constructor makes before any builder
  // step runs and which must outlive the instance's messages.
  messenger_info.pUserData = d.impl.get();
  validation_features.enabledValidationFeatureCount = 1;
  validation_features.pEnabledValidationFeatures = &sync_validation;
  // Puts the messenger behind the validation record, so that choosing the validation record as
  // head below brings both along.
  validation_features.pNext = &messenger_info;

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = desc.app_name.c_str();
  app.applicationVersion = 1;
  app.pEngineName = "zolt";
  app.engineVersion = 1;
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  // Exactly one head is picked: the validation record with the messenger behind it, the messenger
  // alone, or nothing.
  if (validation_features_on) {
    info.pNext = &validation_features;
  } else if (d.debug_names) {
    // A messenger object can only be made from an existing instance; chaining its description here
    // covers messages from vkCreateInstance and vkDestroyInstance as well.
    info.pNext = &messenger_info;
  }
  info.flags = flags;
  info.pApplicationInfo = &app;
  info.enabledLayerCount = static_cast<uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = static_cast<uint32_t>(instance_enabled.size());
  info.ppEnabledExtensionNames = instance_enabled.data();
  const VkResult r = vkCreateInstance(&info, nullptr, &d.instance);
  if (r != VK_SUCCESS) {
    // The destructor tests this handle, so it must be null after a failure.
    d.instance = VK_NULL_HANDLE;
    return fail(why, failed("vkCreateInstance", r));
  }
  // Fetches the instance-level functions. Until this has run, the GPU listing and the messenger
  // call below have no function pointers to go through.
  volkLoadInstance(d.instance);
  detail::volk_loaded();
  // A missing messenger is not an error: creation goes on and the handle stays null, which the
  // destructor skips.
  if (d.debug_names && vkCreateDebugUtilsMessengerEXT &&
      vkCreateDebugUtilsMessengerEXT(d.instance, &messenger_info, nullptr, &d.messenger) != VK_SUCCESS)
    d.messenger = VK_NULL_HANDLE;
  return true;
}

// Fills the device's GPU list and settles on one GPU and one of its queue families, used by every
// later step.
bool DeviceBuilder::choose_gpu(std::string& why) {
  uint32_t n = 0;
  if (vkEnumeratePhysicalDevices(d.instance, &n, nullptr) != VK_SUCCESS) n = 0;
  std::vector<VkPhysicalDevice> physicals(n);
  // As with the other lists, an incomplete answer is accepted. The resize below then drops the
  // entries that were not written, so no null handle reaches the probing.
  if (n && vkEnumeratePhysicalDevices(d.instance, &n, physicals.data()) < 0) n = 0;
  physicals.resize(n);
  if (physicals.empty()) return fail(why, "no Vulkan physical device");

  // The probes and d.gpus are read with the same index below, so their order must stay the same.
  // Headless runs pass a null surface here.
  const std::vector<detail::GpuProbe> probes = detail::list_gpus(physicals, d.surface, d.gpus);
  // Checked before choosing, so that a machine with GPUs but none usable fails with its own
  // message.
  bool any = false;
  for (const detail::GpuProbe& p : probes) any = any || p.usable;
  if (!any) return fail(why, "no usable Vulkan 1.3 GPU");

  bool ok = true;
  // ok turns false when the override matches no usable GPU. That is only a warning: the index
  // returned is still used, and the log calls it the default rule.
  const size_t at = detail::choose_gpu(d.gpus, choice, &ok);
  d.gpu_index = at;
  d.physical = probes[at].physical;
  d.queue_family = static_cast<uint32_t>(probes[at].queue_family);
  d.gpu_override_ok = ok;
  if (!ok) logf(LogLevel::warning, kVkDeviceTag, "gpu override '%s' matches no usable GPU: using the default", choice.c_str());
  logf(LogLevel::info, kVkDeviceTag, "using GPU %zu: %s%s", static_cast<size_t>(d.gpu_index), d.gpus[at].name.c_str(),
       !choice.empty() && ok ? " (override)" : " (default rule)");
  return true;
}

// Enables what the GPU offers and chains the feature record of each extension that has one, so
// that read_features queries exactly those. It has to finish before the chain is linked.
void DeviceBuilder::pick_extensions() {
  uint32_t n = 0;
  // If the query fails the offered set stays empty, every enable call returns false, and the
  // device is made without optional extensions.
  if (vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &n, nullptr) == VK_SUCCESS) {
    std::vector<VkExtensionProperties> props(n);
    if (vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &n, props.data()) >= 0)
      for (uint32_t i = 0; i < n; ++i) device_offers.insert(props[i].extensionName);
  }

  if (enable(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME)) chain.add(chain.interlock);
  if (enable(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)) chain.add(chain.clip_control);
  if (enable(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME)) chain.add(chain.clip_enable);
  if (enable(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME)) chain.add(chain.border);
  if (enable(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME)) {
    chain.add(chain.eds3);
    d.extended_dynamic_state3 = true;
  }
  if (enable(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME)) chain.add(chain.vertex_input);
  if (enable(kExtUnusedAttachments)) chain.add(chain.unused);
  if (enable(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME)) chain.add(chain.xfb);
  // One record serves either name; the KHR name only without the EXT one.
  if (enable(VK_EXT_INDEX_TYPE_UINT8_EXTENSION_NAME) || enable(kKhrIndexTypeUint8)) chain.add(chain.uint8);
  if (enable(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)) chain.add(chain.feedback);
  // The graphics library extension depends on the other one, so both are enabled or neither.
  // Testing both names first avoids ending up with half of the pair.
  if (device_offers.count(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME) &&
      device_offers.count(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME)) {
    enable(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    enable(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
    chain.add(chain.gpl);
    gpl_on = true;
  }
  // Only useful with a window, so headless devices leave it off, as they do the present and
  // latency extensions below.
  d.hdr_metadata = enable(VK_EXT_HDR_METADATA_EXTENSION_NAME, !headless);
  const bool present_id_on = enable(VK_KHR_PRESENT_ID_EXTENSION_NAME, !headless);
  if (present_id_on) chain.add(chain.present_id);
  // Tied to present ids: without them it stays off even when the GPU offers it. read_features
  // later also requires the present id feature itself.
  low_latency_on = enable(kNvLowLatency2, !headless && present_id_on);
  if (enable(kAmdAntiLag, !headless)) chain.add(chain.anti_lag);
  // Vulkan requires this extension to be enabled whenever a device offers it, so it depends on no
  // setting.
  portability_subset = enable(kKhrPortabilitySubset);
  if (portability_subset) chain.add(chain.portability);
  // These extensions have no record in the chain; being enabled is all the device needs to know
  // about them.
  d.host_memory_import = enable(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
  d.push_descriptor = enable(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
  d.external_memory_metal = enable(kExtExternalMemoryMetal);
  d.metal_objects = enable(kExtMetalObjects);
  // The allocator's budgets come from the driver where it tells them.
  memory_budget_on = enable(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

  // Lowered first, so "ALL" works like "all". Off is 0, dispatch 1 and all 2; an unknown word is
  // reported and handled as dispatch.
  const std::string level = detail::lowered(setting(keys::kGfxGpuCheckpoints));
  if (level == "off") {
    d.checkpoints_configured = 0;
  } else if (level == "all") {
    d.checkpoints_configured = 2;
  } else {
    if (level != "dispatch")
      logf(LogLevel::warning, kVkDeviceTag, "[gfx] gpu_checkpoints = '%s' is not dispatch, all or off: using dispatch",
           level.c_str());
    d.checkpoints_configured = 1;
  }
  // With checkpoints set to off the extension is not enabled even where it is offered, so
  // checkpoint_setup makes no ring.
  d.nv_checkpoints = enable(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME, d.checkpoints_configured != 0);
  if (enable(VK_EXT_DEVICE_FAULT_EXTENSION_NAME)) chain.add(chain.fault);
}

// One chain serves both directions: the driver writes what it supports into it here, and
// make_device passes the same records back as what to enable. Any flag changed between the two
// calls therefore changes the device itself. The rest copies the results into the device's
// capability flags.
void DeviceBuilder::read_features() {
  chain.link();
  vkGetPhysicalDeviceFeatures2(d.physical, &chain.f2);
  // Everything else the GPU reports stays on and is enabled as it stands.
  chain.f2.features.robustBufferAccess = VK_FALSE;
  chain.v13.robustImageAccess = VK_FALSE;
  chain.fault.deviceFaultVendorBinary = VK_FALSE;
  // Forced on rather than copied from the answer, because the device reports both as present
  // below. Vulkan 1.3 requires both, so a conforming 1.3 driver accepts them.
  chain.v13.dynamicRendering = VK_TRUE;
  chain.v13.synchronization2 = VK_TRUE;

  const VkPhysicalDeviceFeatures& f = chain.f2.features;
  d.bc = f.textureCompressionBC;
  d.astc_ldr = f.textureCompressionASTC_LDR;
  d.etc2 = f.textureCompressionETC2;
  d.sampler_anisotropy = f.samplerAnisotropy;
  d.independent_blend = f.independentBlend;
  d.depth_clamp = f.depthClamp;
  d.fill_mode_non_solid = f.fillModeNonSolid;
  d.timeline_semaphore = chain.v12.timelineSemaphore;
  d.dynamic_rendering = true;
  d.synchronization2 = true;
  d.geometry_shader = f.geometryShader;
  d.tessellation_shader = f.tessellationShader;
  d.shader_float64 = f.shaderFloat64;
  d.shader_int64 = f.shaderInt64;
  d.dual_src_blend = f.dualSrcBlend;
  d.logic_op = f.logicOp;
  d.multi_viewport = f.multiViewport;
  d.depth_bounds = f.depthBounds;
  d.depth_bias_clamp = f.depthBiasClamp;
  d.wide_lines = f.wideLines;
  d.large_points = f.largePoints;
  d.image_cube_array = f.imageCubeArray;
  d.draw_parameters = chain.v11.shaderDrawParameters;
  d.mirror_clamp_to_edge = chain.v12.samplerMirrorClampToEdge;
  // Counts as available only when shaders may also index sampled images with values that differ
  // between invocations; the general flag alone is not enough.
  d.descriptor_indexing = chain.v12.descriptorIndexing && chain.v12.shaderSampledImageArrayNonUniformIndexing;
  d.host_query_reset = chain.v12.hostQueryReset;
  d.draw_indirect_count = chain.v12.drawIndirectCount;
  // A full driver has these four by definition. Only a portability driver is asked: with the
  // subset off, the record holds zeros and the first half of the test answers true.
  d.triangle_fans = !portability_subset || chain.portability.triangleFans;
  d.sampler_lod_bias = !portability_subset || chain.portability.samplerMipLodBias;
  d.image_view_2d_on_3d = !portability_subset || chain.portability.imageView2DOn3DImage;
  d.point_polygons = !portability_subset || chain.portability.pointPolygons;
  // Records of extensions that were not enabled are not chained and stay zero.
  d.fragment_interlock = chain.interlock.fragmentShaderPixelInterlock;
  d.depth_clip_control = chain.clip_control.depthClipControl;
  d.depth_clip_enable = chain.clip_enable.depthClipEnable;
  // Both are needed: custom colours, and the right to create the sampler without naming the image
  // format. A GPU with only the first counts as having none.
  d.custom_border_color = chain.border.customBorderColors && chain.border.customBorderColorWithoutFormat;
  d.vertex_input_dynamic_state = chain.vertex_input.vertexInputDynamicState;
  d.unused_attachments = chain.unused.dynamicRenderingUnusedAttachments;
  d.transform_feedback = chain.xfb.transformFeedback;
  d.index_type_uint8 = chain.uint8.indexTypeUint8;
  d.feedback_loop_layout = chain.feedback.attachmentFeedbackLoopLayout;
  d.occlusion_query = true;
  d.occlusion_query_precise = f.occlusionQueryPrecise;
  d.pipeline_statistics = f.pipelineStatisticsQuery;
  d.sparse_binding = f.sparseBinding;
  d.sparse_image2d = f.sparseResidencyImage2D;
  d.sparse_image3d = f.sparseResidencyImage3D;
  d.sparse_aliased = f.sparseResidencyAliased;
  d.present_id = chain.present_id.presentId;
  // The extension was enabled earlier, but the present id feature is known only now, so both are
  // combined here.
  d.low_latency2 = low_latency_on && d.present_id;
  d.anti_lag = chain.anti_lag.antiLag;
  d.device_fault = chain.fault.deviceFault;
  d.subgroup_size_control = chain.v13.subgroupSizeControl;
  // Kept in the implementation part instead of among the public flags.
  d.impl->storage_multisample = f.shaderStorageImageMultisample;

  // Whether queries on transform feedback work is a property, not a feature, so it takes a query
  // of its own, made only when the feature is there.
  if (d.transform_feedback) {
    VkPhysicalDeviceTransformFeedbackPropertiesEXT xfb{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &xfb};
    vkGetPhysicalDeviceProperties2(d.physical, &p2);
    d.transform_feedback_queries = xfb.transformFeedbackQueries;
  }
  if (gpl_on && chain.gpl.graphicsPipelineLibrary) {
    VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gpl{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &gpl};
    vkGetPhysicalDeviceProperties2(d.physical, &p2);
    // The final answer rests on independent interpolation decoration alone. Fast linking is logged
    // but does not affect it, so a GPU that has the feature without this property is treated as
    // having no pipeline libraries.
    d.graphics_pipeline_library = gpl.graphicsPipelineLibraryIndependentInterpolationDecoration;
    logf(LogLevel::info, kVkDeviceTag, "pipeline libraries: fast linking %d, independent interpolation decoration %d",
         static_cast<int>(gpl.graphicsPipelineLibraryFastLinking),
         static_cast<int>(gpl.graphicsPipelineLibraryIndependentInterpolationDecoration));
  }

  logf(LogLevel::info, kVkDeviceTag, "texture compression on this GPU: BC %s, ASTC-LDR %s, ETC2 %s", yes_no(d.bc),
       yes_no(d.astc_ldr), yes_no(d.etc2));
  logf(LogLevel::info, kVkDeviceTag,
       "features: geometry %d float64 %d int64 %d dualSrc %d logicOp %d multiViewport %d drawParams %d descIndexing %d "
       "interlock %d depthClipControl %d customBorder %d hostMemImport %d pushDesc %d feedbackLoop %d",
       d.geometry_shader, d.shader_float64, d.shader_int64, d.dual_src_blend, d.logic_op, d.multi_viewport,
       d.draw_parameters, d.descriptor_indexing, d.fragment_interlock, d.depth_clip_control, d.custom_border_color,
       d.host_memory_import, d.push_descriptor, d.feedback_loop_layout);

  // What the game may ask that this GPU cannot do, said once here rather
  // than found at the first draw that needs it.
  std::string cannot;
  // Adds a name only when the feature is missing, with a comma before all but the first. Lacking
  // tessellation and triangle fans gives "tessellation (patch draws are skipped), triangle fans
  // (fan draws are skipped)", and a full GPU leaves the text empty and logs nothing.
  const auto lacks = [&](bool missing, const char* what) {
    if (missing) cannot += (cannot.empty() ? "" : ", ") + std::string(what);
  };
  lacks(!d.tessellation_shader, "tessellation (patch draws are skipped)");
  lacks(!d.triangle_fans, "triangle fans (fan draws are skipped)");
  lacks(!d.transform_feedback, "transform feedback (sections capture nothing)");
  lacks(!f.shaderStorageImageMultisample, "multisampled storage images");
  lacks(!d.point_polygons, "point polygons (drawn filled)");
  lacks(!d.image_view_2d_on_3d, "2D views of 3D images (such views get the dummy)");
  lacks(!d.sampler_lod_bias, "sampler LOD bias (samplers are made unbiased)");
  if (!cannot.empty()) logf(LogLevel::warning, kVkDeviceTag, "this GPU cannot do: %s", cannot.c_str());
}

// Reads limits that the feature query does not give. It runs after pick_extensions, which decides
// whether host memory import is on.
void DeviceBuilder::read_properties() {
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
  VkPhysicalDeviceVulkan11Properties v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES};
  VkPhysicalDeviceVulkan13Properties v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES, &v11};
  // The host record joins the query only when its extension is enabled; otherwise the alignment is
  // stored as 0.
  if (d.host_memory_import) v11.pNext = &host;
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &v13};
  vkGetPhysicalDeviceProperties2(d.physical, &p2);
  d.host_pointer_alignment = d.host_memory_import ? host.minImportedHostPointerAlignment : 0;
  d.max_buffer_size = v13.maxBufferSize;
  d.subgroup_size = v11.subgroupSize;
  d.subgroup_ops = v11.subgroupSupportedOperations;
  d.subgroup_min = v13.minSubgroupSize;
  d.subgroup_max = v13.maxSubgroupSize;
  d.subgroup_required_stages = v13.requiredSubgroupSizeStages;
  // Comes from the properties read in run, not from the query above.
  d.max_allocations = d.props.limits.maxMemoryAllocationCount;
  logf(LogLevel::info, kVkDeviceTag, "subgroups: %u wide (%u..%u), size control %d, a size can be required for stages 0x%x",
       d.subgroup_size, d.subgroup_min, d.subgroup_max, d.subgroup_size_control, d.subgroup_required_stages);
}

// Creates the device with a single queue of the chosen family, then loads its functions and
// fetches that queue.
bool DeviceBuilder::make_device(std::string& why) {
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = d.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  // The feature chain goes in as the extension pointer, so pEnabledFeatures stays null; Vulkan
  // does not allow both at once.
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &chain.f2};
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<uint32_t>(device_enabled.size());
  info.ppEnabledExtensionNames = device_enabled.data();
  const VkResult r = vkCreateDevice(d.physical, &info, nullptr, &d.device);
  if (r != VK_SUCCESS) {
    // Leaves a null handle, so the destructor skips every call that needs a device.
    d.device = VK_NULL_HANDLE;
    return fail(why, failed("vkCreateDevice", r));
  }
  // Points the Vulkan functions straight at this device's driver. Functions of device extensions
  // are null afterwards if the device does not have them, which checkpoint_setup relies on.
  volkLoadDevice(d.device);
  detail::volk_loaded();
  platform::mac_metal_tune();
  vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &n, families.data());
  // How many bits of a timestamp are valid on this queue family; 0 means that it has no
  // timestamps.
  if (d.queue_family < n) d.timestamp_bits = families[d.queue_family].timestampValidBits;
  return true;
}

// Decides what the device-lost report can draw on and logs it. It must follow make_device, as it
// tests function pointers that are loaded there.
void DeviceBuilder::checkpoint_setup() {
  uint64_t stages = 0;
  if (d.nv_checkpoints) {
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties2(d.physical, &n, nullptr);
    std::vector<VkQueueFamilyCheckpointProperties2NV> checkpoint(
        n, VkQueueFamilyCheckpointProperties2NV{VK_STRUCTURE_TYPE_QUEUE_FAMILY_CHECKPOINT_PROPERTIES_2_NV});
    std::vector<VkQueueFamilyProperties2> families(n, VkQueueFamilyProperties2{VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2});
    // Each family record points at the checkpoint record with the same index, so the driver fills
    // both in one call. Neither vector may grow after this, or the pointers would dangle.
    for (uint32_t i = 0; i < n; ++i) families[i].pNext = &checkpoint[i];
    vkGetPhysicalDeviceQueueFamilyProperties2(d.physical, &n, families.data());
    if (d.queue_family < n) stages = checkpoint[d.queue_family].checkpointExecutionStageMask;
    d.impl->ring = std::make_unique<CheckpointRing>();
    // Turned on only when both calls were really loaded. Otherwise checkpoints keeps its earlier
    // value while nv_checkpoints stays set, so the two flags answer different questions.
    if (vkCmdSetCheckpointNV && vkGetQueueCheckpointData2NV) d.checkpoints = d.checkpoints_configured;
  }
  const char* fault = d.device_fault ? "on" : "not offered";
  // Switched off by setting is logged apart from not offered, so that a reader of the log can tell
  // a choice from a limit of the GPU.
  if (d.checkpoints_configured == 0) {
    logf(LogLevel::info, kVkDeviceTag,
         "device-lost diagnostics: GPU checkpoints off ([gfx] gpu_checkpoints), driver fault report %s", fault);
    return;
  }
  const char* what = d.checkpoints == 0   ? "not offered (NVIDIA only)"
                     : d.checkpoints == 2 ? "before every dispatch and draw"
                                          : "before every dispatch";
  logf(LogLevel::info, kVkDeviceTag, "device-lost diagnostics: GPU checkpoints %s (stages %#llx), driver fault report %s", what,
       static_cast<unsigned long long>(stages), fault);
}

// The local desc hides the builder's member of the same name; nothing from the device description
// is used here.
bool DeviceBuilder::make_allocator(std::string& why) {
  AllocatorDesc desc;
  desc.physical = d.physical;
  desc.device = d.device;
  desc.memory_budget = memory_budget_on;
  const VkResult r = Allocator::create(desc, &d.impl->allocator);
  if (r != VK_SUCCESS) return fail(why, failed("vmaCreateAllocator", r));
  // A borrowed pointer: the object belongs to impl, and the destructor clears both together.
  d.allocator = d.impl->allocator.get();
  register_vma_gauges(d.allocator, d.props.deviceType);
  return true;
}

// Makes the one command pool and the one fence that all submit_once calls share. The fence starts
// unsignalled, as a submission requires, and each gauge is raised only for an object that was
// made.
void DeviceBuilder::make_one_shot() {
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The buffers are short-lived and go back to the pool after each use, which the transient flag
  // tells the driver.
  pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = d.queue_family;
  if (vkCreateCommandPool(d.device, &pool, nullptr, &d.impl->one_shot_pool) == VK_SUCCESS) {
    vk_gauge_command_pools().add();
  } else {
    d.impl->one_shot_pool = VK_NULL_HANDLE;
  }
  VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vkCreateFence(d.device, &fence, nullptr, &d.impl->one_shot_fence) == VK_SUCCESS) {
    vk_gauge_fences().add();
  } else {
    d.impl->one_shot_fence = VK_NULL_HANDLE;
  }
}

// The implementation part has to exist before the builder runs, since the steps write into it and
// the debug callback gets its address.
Device::Device() : impl(std::make_unique<Impl>()) {}

// Returns a ready device or null, never a half-built one. On failure the reason is logged and, if
// error is not null, copied there; the partly built device is then destroyed on return.
std::unique_ptr<Device> Device::create(const DeviceDesc& desc, std::string* error) {
  std::unique_ptr<Device> d(new Device());
  std::string why;
  DeviceBuilder builder(*d, desc);
  if (builder.run(why)) return d;
  logf(LogLevel::error, kVkDeviceTag, "device creation failed: %s", why.c_str());
  if (error) *error = why;
  return nullptr;
}

// Also runs for a device whose creation stopped halfway, so each handle is tested before use. The
// order is the reverse of creation: objects of the device and its memory go before the device, and
// the surface and the messenger before the instance.
Device::~Device() {
  // Waits so that nothing is destroyed while the GPU still uses it. A lost device is not waited
  // for.
  if (device && !lost.load(std::memory_order_acquire)) vkDeviceWaitIdle(device);
  if (impl->one_shot_fence) {
    vkDestroyFence(device, impl->one_shot_fence, nullptr);
    vk_gauge_fences().sub();
  }
  if (impl->one_shot_pool) {
    vkDestroyCommandPool(device, impl->one_shot_pool, nullptr);
    vk_gauge_command_pools().sub();
  }
  if (allocator) {
    // The gauges were registered with this allocator, so they are removed before it is freed.
    unregister_vma_gauges();
    allocator = nullptr;
    impl->allocator.reset();
  }
  if (device) vkDestroyDevice(device, nullptr);
  if (surface && owns_surface) platform::destroy_vulkan_surface(instance, reinterpret_cast<uint64_t>(surface));
  // Kept until after the device is gone, so messages about destroying it still arrive.
  if (messenger) vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
  if (instance) vkDestroyInstance(instance, nullptr);
}

// Holds the queue lock because Vulkan demands that no other thread uses the queue during this
// wait; submissions from other threads stall until it ends. Results other than a lost device are
// not passed on.
void Device::wait_idle() {
  if (lost.load(std::memory_order_acquire)) return;
  std::lock_guard hold(queue_mutex);
  if (vkDeviceWaitIdle(device) != VK_ERROR_DEVICE_LOST) return;
  bool expected = false;
  // Several threads may see the loss at once. Only the one that changes the flag from false to
  // true writes the report.
  if (lost.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) report_lost("vkDeviceWaitIdle");
}

// Gives results from Vulkan calls one way into the lost state; anything but a lost device is
// ignored. The label names the call in the report, which is written for the first loss only.
void Device::note_result(VkResult result, const char* label) {
  if (result != VK_ERROR_DEVICE_LOST) return;
  bool expected = false;
  if (lost.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) report_lost(label);
}

// Records commands through the callback, submits them and blocks until the GPU has finished. True
// means the work has completed. False without a call to record means the device is lost, has no
// pool or fence, or could not provide a command buffer.
bool Device::submit_once(void (*record)(VkCommandBuffer cmd, void* user), void* user) {
  if (lost.load(std::memory_order_acquire) || !impl->one_shot_pool || !impl->one_shot_fence) return false;
  // Held to the end, as the pool and the fence serve one submission at a time. It is taken before
  // the queue lock, and record runs while it is held.
  std::lock_guard one_shot(impl->one_shot_mu);

  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = impl->one_shot_pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(device, &alloc, &cmd) != VK_SUCCESS) return false;
  vk_gauge_command_buffers().add();

  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // Carries the result of the latest step from here on; each later step runs only if it is still a
  // success.
  VkResult submitted = vkBeginCommandBuffer(cmd, &begin);
  // Stays at this value when the wait is never reached.
  VkResult waited = VK_NOT_READY;
  if (submitted == VK_SUCCESS) {
    try {
      record(cmd, user);
    } catch (...) {
      // Nothing was submitted: the buffer goes back and the error travels on.
      vkFreeCommandBuffers(device, impl->one_shot_pool, 1, &cmd);
      vk_gauge_command_buffers().sub();
      throw;
    }
    submitted = vkEndCommandBuffer(cmd);
  }
  if (submitted == VK_SUCCESS) {
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // Covers just the submit call, so other threads can use the queue while this one waits for its
    // fence.
    std::lock_guard queue_lock(queue_mutex);
    submitted = vkQueueSubmit(queue, 1, &submit, impl->one_shot_fence);
  }
  if (submitted == VK_SUCCESS) {
    waited = vkWaitForFences(device, 1, &impl->one_shot_fence, VK_TRUE, UINT64_MAX);
    note_result(waited, "vkWaitForFences (one-shot)");
  } else {
    // A failed begin or end also arrives here under this label, but note_result acts only on a
    // lost device.
    note_result(submitted, "vkQueueSubmit (one-shot)");
  }
  // The next call needs the fence unsignalled. On a lost device this is skipped, since later calls
  // return before they reach it.
  if (!lost.load(std::memory_order_acquire)) vkResetFences(device, 1, &impl->one_shot_fence);
  vkFreeCommandBuffers(device, impl->one_shot_pool, 1, &cmd);
  vk_gauge_command_buffers().sub();
  return submitted == VK_SUCCESS && waited == VK_SUCCESS;
}

}  // namespace zolt::gfx
