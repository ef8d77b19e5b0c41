// The back end on lavapipe with textures made by hand, and recorders that
// see what the texture pipeline asks of Vulkan while they live.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "nvn/texture/tex_internal.h"
#include "tex_fixture.h"

namespace viewtest {

namespace front = zolt::nvn::front;
namespace tex = zolt::nvn::texture::tex;
using gpu::Ref;
using gpu::Texture;
using zolt::gputest::Intercept;

// NVN formats used here besides the fixture's.
constexpr int kR8 = 1, kR32F = 10, kR32UI = 11, kRG32I = 24, kBC1 = 65, kAstc4x4 = 121;

struct ViewsTest : textest::TexTest {
  void SetUp() override {
    TexTest::SetUp();
    bring_up();
  }
  // A texture with no host storage (its image holds whatever the GPU made).
  Texture* gpu_only(zolt::nvn::gpu::TextureBuilderInfo info) { return keep(textest::make_texture(info, nullptr)); }
  Texture* with_storage(zolt::nvn::gpu::TextureBuilderInfo info, uint8_t* storage) {
    return keep(textest::make_texture(info, storage));
  }
};

inline zolt::nvn::gpu::TextureBuilderInfo shaped(int target, int width, int height, int depth, int levels, int format) {
  zolt::nvn::gpu::TextureBuilderInfo i = textest::info2d(width, height, format, target);
  i.depth = depth;
  i.levels = levels;
  return i;
}

// Every image view made while it lives, with its create info.
class ViewRecorder {
 public:
  ViewRecorder() : hook_(&vkCreateImageView, &ViewRecorder::fake) { current() = this; }
  ~ViewRecorder() { current() = nullptr; }
  std::vector<VkImageViewCreateInfo> made;
  std::vector<VkImageViewUsageCreateInfo> usages;  // sType 0 where none was chained

 private:
  static ViewRecorder*& current() {
    static ViewRecorder* r = nullptr;
    return r;
  }
  static VkResult VKAPI_CALL fake(VkDevice d, const VkImageViewCreateInfo* info, const VkAllocationCallbacks* a,
                                  VkImageView* out) {
    ViewRecorder* r = current();
    r->made.push_back(*info);
    VkImageViewUsageCreateInfo u{};
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext)
      if (p->sType == VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO)
        u = *reinterpret_cast<const VkImageViewUsageCreateInfo*>(p);
    r->usages.push_back(u);
    return r->hook_.real()(d, info, a, out);
  }
  Intercept<PFN_vkCreateImageView> hook_;
};

}  // namespace viewtest
