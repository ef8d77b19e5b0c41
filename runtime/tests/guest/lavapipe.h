// The ICD manifest that selects lavapipe for this processor, and the
// system's Vulkan loader for it.
#pragma once

#if defined(__aarch64__)
inline constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.aarch64.json";
inline constexpr const char* kSystemVulkanLoader = "/usr/lib/aarch64-linux-gnu/libvulkan.so.1";
#else
inline constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
inline constexpr const char* kSystemVulkanLoader = "/usr/lib/x86_64-linux-gnu/libvulkan.so.1";
#endif
