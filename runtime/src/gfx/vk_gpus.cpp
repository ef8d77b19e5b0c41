// The GPU list and the GPU choice.
#include <cctype>
#include <cstring>

#include "core/log.h"
#include "gfx/vk_device_impl.h"

namespace zolt::gfx {
namespace {

constexpr const char* kVkGpusTag = "gfx";
// Contains a character no device name has, so it never matches one.
constexpr const char* kNoGpu = "\n(no such GPU number)";

// Type outweighs memory in pick_gpu: a discrete GPU with 4 GiB beats an integrated one with 16
// GiB. CPU devices and unknown types share the lowest rank.
int rank(uint32_t type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_OTHER:
      return 1;
    default:
      return 0;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The largest `vram` among candidates of one type, the earlier on ties.
bool largest_of_type(const std::vector<GpuCandidate>& c, uint32_t type, size_t* at) {
  // The first match is taken without comparing against c[*at], whose entry may be of another type.
  // When nothing matches, *at keeps the caller's value.
  bool found = false;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].type != type) continue;
    if (!found || c[i].vram > c[*at].vram) *at = i;
    found = true;
  }
  return found;
}

uint64_t largest_local_heap(const VkPhysicalDeviceMemoryProperties& mem) {
  uint64_t best = 0;
  for (uint32_t i = 0; i < mem.memoryHeapCount; ++i)
    if ((mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && mem.memoryHeaps[i].size > best)
      best = mem.memoryHeaps[i].size;
  return best;
}

bool offers_swapchain(VkPhysicalDevice gpu) {
  uint32_t n = 0;
  if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> exts(n);
  // Only negative results are errors. VK_INCOMPLETE is positive and means the list grew between
  // the two calls; the entries that did fit are still searched, and n then holds how many were
  // written.
  if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, exts.data()) < 0) return false;
  exts.resize(n);
  for (const VkExtensionProperties& e : exts)
    if (std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0) return true;
  return false;
}

// Takes the first family that has both graphics and compute and, when a surface is given, can
// present to it. Without a surface the present check is skipped. Returns -1 when no family fits.
int32_t pick_queue_family(VkPhysicalDevice gpu, VkSurfaceKHR surface) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, families.data());
  constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  for (uint32_t i = 0; i < n; ++i) {
    if ((families[i].queueFlags & kWanted) != kWanted) continue;
    if (surface) {
      VkBool32 present = VK_FALSE;
      if (vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface, &present) != VK_SUCCESS || !present) continue;
    }
    return static_cast<int32_t>(i);
  }
  return -1;
}

// The first failed check's reason, or empty.
std::string unusable_reason(const GpuInfo& info, VkPhysicalDevice gpu, VkSurfaceKHR surface, int32_t* family) {
  // The version check has to come first, because the Vulkan 1.3 feature struct chained below means
  // something only to a device of that version. *family is written only once the checks before it
  // have passed.
  if (info.api_version < VK_API_VERSION_1_3) return "Vulkan 1.3 not supported";
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v13};
  vkGetPhysicalDeviceFeatures2(gpu, &f2);
  if (!v13.dynamicRendering || !v13.synchronization2) return "dynamic rendering / synchronization2 missing";
  if (surface && !offers_swapchain(gpu)) return "no VK_KHR_swapchain";
  *family = pick_queue_family(gpu, surface);
  if (*family < 0) return surface ? "no queue family that draws and presents" : "no graphics+compute queue";
  return {};
}

}  // namespace

// Works out the default first: highest rank, then most memory, then earliest in the list. A choice
// that matches nothing sets ok to false and still returns that default, so the caller can warn and
// go on. An empty list returns 0 with ok true, so callers must check for emptiness themselves.
size_t pick_gpu(const std::vector<GpuCandidate>& candidates, const char* choice, bool* ok) {
  if (ok) *ok = true;
  if (candidates.empty()) return 0;
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    const int r = rank(candidates[i].type), b = rank(candidates[best].type);
    if (r > b || (r == b && candidates[i].vram > candidates[best].vram)) best = i;
  }
  if (!choice || !*choice) return best;

  const std::string text = detail::lowered(choice);
  size_t at = 0;
  bool matched = false;
  if (text == "discrete") {
    matched = largest_of_type(candidates, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, &at);
  } else if (text == "integrated") {
    matched = largest_of_type(candidates, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, &at);
  } else if (text.size() <= 2 && is_digit(text[0])) {
    matched = text.size() == 1 || is_digit(text[1]);
    // Cannot throw, as the text starts with a digit and has at most two characters. "12" gives 12,
    // while "4x" parses as 4 but was already marked as no match above. A number past the end of
    // the list also counts as no match.
    at = static_cast<size_t>(std::stoul(text));
    matched = matched && at < candidates.size();
  } else {
    // The first name containing the text wins, whatever its rank or memory. A number of three or
    // more digits also lands here and is searched for as part of a name.
    for (size_t i = 0; i < candidates.size() && !matched; ++i) {
      if (detail::lowered(candidates[i].name).find(text) != std::string::npos) {
        at = i;
        matched = true;
      }
    }
  }
  if (matched) return at;
  if (ok) *ok = false;
  return best;
}

namespace detail {

std::string lowered(std::string s) {
  // The cast to unsigned char matters for UTF-8 names: std::tolower is undefined for negative
  // values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* type_name(uint32_t type) {
  // Indexed by the VkPhysicalDeviceType value, so the order is fixed: 2 is discrete, 4 is cpu.
  static const char* const kNames[] = {"other", "integrated", "discrete", "virtual", "cpu"};
  return type < 5 ? kNames[type] : "?";
}

// Appends one entry to gpus and one probe for each physical device, in the same order. Unusable
// GPUs are kept with their reason, so the numbers shown in the log stay the same whether or not a
// device passes the checks.
std::vector<GpuProbe> list_gpus(const std::vector<VkPhysicalDevice>& physicals, VkSurfaceKHR surface,
                                std::vector<GpuInfo>& gpus) {
  std::vector<GpuProbe> probes;
  for (VkPhysicalDevice gpu : physicals) {
    VkPhysicalDeviceProperties p{};
    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceProperties(gpu, &p);
    vkGetPhysicalDeviceMemoryProperties(gpu, &mem);
    GpuInfo info;
    info.index = static_cast<uint32_t>(gpus.size());
    info.name = p.deviceName;
    info.vendor_id = p.vendorID;
    info.device_id = p.deviceID;
    info.type = static_cast<uint32_t>(p.deviceType);
    info.api_version = p.apiVersion;
    info.driver_version = p.driverVersion;
    info.vram = largest_local_heap(mem);

    GpuProbe probe;
    probe.physical = gpu;
    // Reads info.api_version, so it has to follow the assignments above.
    probe.reason = unusable_reason(info, gpu, surface, &probe.queue_family);
    probe.usable = info.usable = probe.reason.empty();
    gpus.push_back(info);
    probes.push_back(probe);

    logf(LogLevel::info, kVkGpusTag, "GPU %u: %s (%s, Vulkan %u.%u.%u, driver 0x%08x, %.1f GiB)%s%s", info.index,
         info.name.c_str(), type_name(info.type), VK_API_VERSION_MAJOR(info.api_version),
         VK_API_VERSION_MINOR(info.api_version), VK_API_VERSION_PATCH(info.api_version), info.driver_version,
         static_cast<double>(info.vram) / static_cast<double>(1ull << 30), info.usable ? "" : " NOT USABLE: ",
         probe.reason.c_str());
  }
  return probes;
}

// Only usable GPUs become candidates, so positions are translated both ways. If GPU 0 is unusable
// and 1 and 2 are usable, the choice "2" becomes candidate position "1", pick_gpu returns 1 and
// numbers[1] gives back 2.
size_t choose_gpu(const std::vector<GpuInfo>& gpus, const std::string& choice, bool* ok) {
  std::vector<GpuCandidate> candidates;
  std::vector<size_t> numbers;  // candidate position -> position in gpus
  for (size_t i = 0; i < gpus.size(); ++i) {
    if (!gpus[i].usable) continue;
    candidates.push_back({gpus[i].name, gpus[i].type, gpus[i].vram});
    numbers.push_back(i);
  }
  // One or two characters starting with a digit name a GPU by its number,
  // which becomes that GPU's candidate position.
  std::string text = lowered(choice);
  if (!text.empty() && text.size() <= 2 && is_digit(text[0])) {
    const size_t n = is_digit(text.back()) ? std::stoul(text) : static_cast<size_t>(text[0] - '0');
    // Stays in place when the number belongs to no usable GPU. Being longer than two characters
    // and not starting with a digit, it goes to the name search in pick_gpu, fails there and
    // clears ok. Passing the number through unchanged could select a different GPU that happens to
    // sit at that position.
    text = kNoGpu;
    for (size_t c = 0; c < numbers.size(); ++c)
      if (gpus[numbers[c]].index == n) text = std::to_string(c);
  }
  const size_t picked = pick_gpu(candidates, text.c_str(), ok);
  // With no usable GPU this returns 0 and ok stays true, so the result alone does not show that a
  // GPU was found.
  return numbers.empty() ? 0 : numbers[picked];
}

}  // namespace detail
}  // namespace zolt::gfx
