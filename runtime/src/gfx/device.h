// The Vulkan device and the renderer that presents its frames.
#pragma once

#include "gfx/renderer.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"  // gpu_bytes_for_guard
