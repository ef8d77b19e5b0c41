// One headless lavapipe device for a benchmark binary, made on first use
// and kept to the end of the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "gfx/vk_device.h"

namespace brv_bench {

// Before main: lavapipe only, on few threads.
inline const bool g_lavapipe_environment = [] {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  setenv("LP_NUM_THREADS", "2", 0);
  return true;
}();

inline zolt::gfx::Device& lavapipe_device() {
  static zolt::gfx::Device* d = [] {
    zolt::gfx::DeviceDesc desc;
    desc.app_name = "zolt-bench";
    desc.validation = 0;
    desc.headless = 1;
    std::string error;
    std::unique_ptr<zolt::gfx::Device> made = zolt::gfx::Device::create(desc, &error);
    if (!made) {
      std::fprintf(stderr, "no lavapipe device: %s\n", error.c_str());
      std::abort();
    }
    return made.release();
  }();
  return *d;
}

}  // namespace brv_bench
