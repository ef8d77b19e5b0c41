// The ICD manifest that selects lavapipe for this processor.
#pragma once

#if defined(__aarch64__)
inline constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.aarch64.json";
#else
inline constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
#endif
