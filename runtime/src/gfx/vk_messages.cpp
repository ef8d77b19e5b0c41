// Validation messages into the log, their counters, and object names.
#include <cstring>

#include "core/log.h"
#include "gfx/vk_device_impl.h"

namespace zolt::gfx {
namespace {

constexpr const char* kVkMessagesTag = "vulkan";
constexpr const char* kClipCullId = "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710";

}  // namespace

namespace detail {

// Sorts each message into one of four counters and the log. `user` must be the device's Impl and
// must outlive the messenger. Every path returns VK_FALSE, which lets the Vulkan call that caused
// the message go on.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto& impl = *static_cast<Device::Impl*>(user);
  // Missing strings become empty ones, so the comparisons and the log calls below never see null.
  const char* id = data && data->pMessageIdName ? data->pMessageIdName : "";
  const char* text = data && data->pMessage ? data->pMessage : "";

  // The loader speaks through the same messenger; none of it is the game's fault.
  if (std::strncmp(id, "Loader Message", 14) == 0) {
    // Counted as information whatever its severity, so a loader error reaches neither the error
    // count nor first_error.
    impl.infos.fetch_add(1, std::memory_order_acq_rel);
    logf(LogLevel::debug, kVkMessagesTag, "%s: %s", id, text);
    return VK_FALSE;
  }
  // A false report of the layer for geometry shaders (validation layers #13414).
  if (std::strcmp(id, kClipCullId) == 0 && std::strstr(text, "VK_SHADER_STAGE_GEOMETRY_BIT")) {
    impl.infos.fetch_add(1, std::memory_order_acq_rel);
    logf(LogLevel::debug, kVkMessagesTag, "filtered (validation layers #13414): %s", text);
    return VK_FALSE;
  }

  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    // fetch_add returns the old value, so when several threads report errors at once only one of
    // them gets 0 and stores its text; later errors are counted and logged but do not replace it.
    if (impl.errors.fetch_add(1, std::memory_order_acq_rel) == 0) {
      // The atomic counter does not protect the string, which stats_of may be copying on another
      // thread.
      std::lock_guard hold(impl.first_error_mu);
      impl.first_error = std::string(id) + ": " + text;
    }
    logf(LogLevel::error, kVkMessagesTag, "%s: %s", id, text);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    impl.warnings.fetch_add(1, std::memory_order_acq_rel);
    logf(LogLevel::warning, kVkMessagesTag, "%s: %s", id, text);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
    impl.infos.fetch_add(1, std::memory_order_acq_rel);
    logf(LogLevel::debug, kVkMessagesTag, "%s: %s", id, text);
  } else {
    // Counted but not logged.
    impl.verbose.fetch_add(1, std::memory_order_acq_rel);
  }
  return VK_FALSE;
}

// Each counter is loaded on its own, so messages that arrive meanwhile may show in one and not in
// another. Only the string needs the mutex.
ValidationStats stats_of(const Device::Impl& impl) {
  ValidationStats s;
  s.errors = impl.errors.load(std::memory_order_acquire);
  s.warnings = impl.warnings.load(std::memory_order_acquire);
  s.infos = impl.infos.load(std::memory_order_acquire);
  s.verbose = impl.verbose.load(std::memory_order_acquire);
  std::lock_guard hold(impl.first_error_mu);
  s.first_error = impl.first_error;
  return s;
}

}  // namespace detail

ValidationStats Device::validation_stats() const { return detail::stats_of(*impl); }

void Device::set_name(VkObjectType type, uint64_t handle, const char* name) {
  // Names are a debugging aid: without a name, the setting or the extension's function this does
  // nothing, and the result of the driver call is ignored.
  if (!name || !debug_names || !vkSetDebugUtilsObjectNameEXT) return;
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name;
  vkSetDebugUtilsObjectNameEXT(device, &info);
}

}  // namespace zolt::gfx
