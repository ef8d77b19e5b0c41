// Shared by the texture pipeline's own units: the live set, the render
// scale and the seam through which tests answer image support questions.
#pragma once

#include <volk.h>

#include <functional>
#include <string>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/texture/tex_gpu.h"

namespace zolt::nvn::be::tex {

float render_scale_now();
// Drops one sharer; true when that was the last and the record left the
// set. False for a record that is not in the set.
bool live_release(TexGpu* gpu);
std::vector<TexGpu*> live_list();
void destroy_view_list(gfx::Device& device, const std::vector<VkImageView>& views);

namespace detail {
// Answers image support questions in place of the device while set.
using SupportFn = std::function<bool(const gfx::ImageDesc&, std::string*)>;
void set_support(SupportFn fn);
}  // namespace detail

}  // namespace zolt::nvn::be::tex
