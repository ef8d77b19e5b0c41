// Bring-up and tear-down on lavapipe: every Vulkan object goes with the
// back end, a failed bring-up leaves nothing reachable or alive, and a
// second bring-up answers for the device it runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "gfx/vk_gauges.h"
#include "gpu_fixture.h"
#include "nvn/backend.h"
#include "nvn/gpu/format_guard.h"

namespace gpu = zolt::nvn::gpu;

namespace nvngpu {
namespace {

using zolt::gputest::Intercept;

// Exercises the life cycle of the back end against a real device. Tests take a snapshot of the
// Vulkan object gauges, bring the back end up or make that fail through intercepted creation
// calls, and expect the same snapshot afterwards. Others check what the gpu functions answer with
// no back end, and that a running one survives a second bring-up. The fixture tears the back end
// down after each test, whether or not the test did so itself.
std::map<std::string, int64_t> vk_gauges() {
  std::map<std::string, int64_t> out;
  for (zolt::GaugeCounter* g :
       {&zolt::vk_gauge_semaphores(), &zolt::vk_gauge_command_pools(), &zolt::vk_gauge_command_buffers(),
        &zolt::vk_gauge_query_pools(), &zolt::vk_gauge_descriptor_pools(), &zolt::vk_gauge_descriptor_sets(),
        &zolt::vk_gauge_buffers(), &zolt::vk_gauge_memory_allocs()})
    out[g->name()] = g->get();
  return out;
}

// One storage buffer for compute at binding 0. The caller owns the layout and destroys it. The
// check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
VkDescriptorSetLayout make_layout(zolt::gfx::Device& dev) {
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 1;
  info.pBindings = &binding;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateDescriptorSetLayout(dev.device, &info, nullptr, &layout), VK_SUCCESS);
  return layout;
}

class GpuBringUp : public zolt::gputest::GpuTest {
 protected:
  // The back end goes before the base fixture does. This also runs after tests that brought
  // nothing up or already tore it down, so tear_down has to accept having nothing to do.
  void TearDown() override {
    gpu::tear_down();
    GpuTest::TearDown();
  }
};

TEST_F(GpuBringUp, FiftyCyclesLeaveNoVulkanObjectBehind) {
  zolt::config_set("nvn", "submit_batch", "4");
  VkDescriptorSetLayout layout = make_layout(dev());
  Words words(dev(), 64);
  // Taken after Words and the layout exist, so what they hold is part of the baseline and does not
  // count as a leak.
  const auto before = vk_gauges();
  for (int i = 0; i < 50; ++i) {
    // Aspect keeping alternates from cycle to cycle, so a value left over from the previous back
    // end would show.
    ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, i % 2 == 0)) << "cycle " << i;
    EXPECT_TRUE(gpu::installed());
    EXPECT_EQ(gpu::keep_aspect(), i % 2 == 0);
    EXPECT_EQ(gpu::device(), &dev());
    // Work that leaves a descriptor pool, a staging buffer and a pending
    // deferred destroy for the tear-down to take.
    bool destroyed = false;
    const uint64_t s = gpu::queue_record([&](gpu::Frame& f) {
      EXPECT_NE(f.alloc_set(layout), VK_NULL_HANDLE);
      EXPECT_NE(f.staging(1000).buffer, VK_NULL_HANDLE);
      words.record(f.cmd, 0, static_cast<uint32_t>(f.serial));
    });
    // The callback writes to a local of this pass, so it has to run before the pass ends; the flag
    // is read only after tear_down, the latest point at which it may run.
    gpu::defer_destroy([&] { destroyed = true; });
    EXPECT_TRUE(gpu::wait_serial(s, 5 * kSecond));
    gpu::tear_down();
    EXPECT_TRUE(destroyed) << "cycle " << i;
    EXPECT_FALSE(gpu::installed());
    // Compared in each cycle, so a leak is reported where it first appears and not as a sum after
    // 50.
    EXPECT_EQ(vk_gauges(), before) << "cycle " << i;
  }
  vkDestroyDescriptorSetLayout(dev().device, layout, nullptr);
}

// The format guard answers for the device the back end runs on: before
// bring-up it has none and lets everything pass; lavapipe cannot blend RGB8.
TEST_F(GpuBringUp, TheFormatGuardAsksTheDeviceOfTheBackEnd) {
  EXPECT_TRUE(zolt::nvn::gpu::format_guard().blend_allowed(VK_FORMAT_R8G8B8_UNORM)) << "no device yet";
  ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true));
  EXPECT_FALSE(zolt::nvn::gpu::format_guard().blend_allowed(VK_FORMAT_R8G8B8_UNORM));
  EXPECT_TRUE(zolt::nvn::gpu::format_guard().blend_allowed(VK_FORMAT_R8G8B8A8_UNORM));
}

TEST_F(GpuBringUp, WithoutABackEndEverythingAnswersAtOnce) {
  ASSERT_FALSE(gpu::installed());
  bool ran = false;
  // The job is dropped, not run on the calling thread, unlike the deferred destroy below, which
  // runs at once because nothing could still be using the object.
  gpu::run_on_render_thread([&] { ran = true; });
  EXPECT_FALSE(ran);
  // True even with a timeout of 0: a caller waiting for a serial must not hang when nothing will
  // ever complete it.
  EXPECT_TRUE(gpu::wait_serial(7, 0));
  EXPECT_TRUE(gpu::serial_done(7, gpu::PollKind::poll));
  EXPECT_EQ(gpu::poll_readback_serial(7, nullptr), 2);
  EXPECT_EQ(gpu::completed_serial(), 0u);
  EXPECT_FALSE(gpu::keep_aspect());
  EXPECT_EQ(gpu::renderer(), nullptr);
  bool destroyed = false;
  gpu::defer_destroy([&] { destroyed = true; });
  EXPECT_TRUE(destroyed);
  // Serials keep counting up without a back end, so callers can still store and compare them.
  const uint64_t a = gpu::submit({});
  EXPECT_EQ(gpu::submit({}), a + 1);
  EXPECT_EQ(gpu::last_serial(), a + 1);
}

// No back end is brought up here, so the clock has to work without one. The upper bound leaves an
// hour, and the last check allows equal readings but no step back.
TEST_F(GpuBringUp, TimestampStartsAtOneSecond) {
  const uint64_t t = gpu::timestamp_ns();
  EXPECT_GE(t, 1000000000ull);
  EXPECT_LT(t, 1000000000ull + 3600 * kSecond);
  EXPECT_GE(gpu::timestamp_ns(), t);
}

// A device that fails one creation on demand.
std::atomic<int> g_fail_at{-1};
// Counts pool creations from 0. The call whose number equals g_fail_at fails, and -1 matches none.
std::atomic<int> g_calls{0};
Intercept<PFN_vkCreateCommandPool>* g_pool_real = nullptr;

// Fails one call and passes the others on, so bring-up breaks off with part of its pools made: at
// slot 17, seventeen exist and have to be released. g_pool_real must be set before the first call
// arrives.
VKAPI_ATTR VkResult VKAPI_CALL failing_pool(VkDevice d, const VkCommandPoolCreateInfo* i,
                                            const VkAllocationCallbacks* a, VkCommandPool* out) {
  if (g_calls.fetch_add(1) == g_fail_at.load()) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return g_pool_real->real()(d, i, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL failing_semaphore(VkDevice, const VkSemaphoreCreateInfo*, const VkAllocationCallbacks*,
                                                 VkSemaphore*) {
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(GpuBringUp, AFailedBringUpLeavesNothingReachableOrAlive) {
  const auto before = vk_gauges();
  {
    // The block ends this interception before the pool cases start, which need semaphore creation
    // to work again.
    Intercept<PFN_vkCreateSemaphore> sem(&vkCreateSemaphore, failing_semaphore);
    EXPECT_FALSE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true));
    EXPECT_FALSE(gpu::installed());
    EXPECT_EQ(vk_gauges(), before);
  }
  // The first, a middle and a late creation. Slot 35 takes a bring-up that makes at least 36
  // command pools; with fewer, nothing would fail and the EXPECT_FALSE below would not hold.
  for (int slot : {0, 17, 35}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    Intercept<PFN_vkCreateCommandPool> pool(&vkCreateCommandPool, failing_pool);
    g_pool_real = &pool;
    g_calls = 0;
    g_fail_at = slot;
    EXPECT_FALSE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true));
    EXPECT_FALSE(gpu::installed());
    EXPECT_EQ(gpu::gpu_if(), nullptr);
    EXPECT_EQ(vk_gauges(), before);
    g_fail_at = -1;
  }
  // A device without timeline semaphores never gets a back end.
  dev().timeline_semaphore = false;
  EXPECT_FALSE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true));
  // Put back before the last bring-up, which has to succeed on this same device.
  dev().timeline_semaphore = true;
  EXPECT_FALSE(gpu::installed());
  EXPECT_EQ(vk_gauges(), before);
  // And the device is still good for one.
  ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true));
  gpu::finish();
}

TEST_F(GpuBringUp, ASecondBringUpAnswersForTheDeviceItRunsOn) {
  ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true));
  // Success here means that a back end already runs on this device; the new arguments are not
  // taken over, so aspect keeping stays true.
  EXPECT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, false));
  EXPECT_TRUE(gpu::keep_aspect()) << "the second bring-up changed the running back end";

  std::string error;
  std::unique_ptr<zolt::gfx::Device> other = zolt::gfx::Device::create(zolt::gputest::headless_desc(false), &error);
  ASSERT_TRUE(other) << error;
  // Another device is refused, and the running back end keeps its own.
  EXPECT_FALSE(zolt::nvn::bring_up(*other, nullptr, nullptr, true));
  EXPECT_EQ(gpu::device(), &dev());
  // Destroyed while the entry points still belong to it, before they are switched back.
  other.reset();
  // Device creation points the process's Vulkan entry points at the newest
  // device: point them back.
  volkLoadInstance(dev().instance);
  // Has to follow volkLoadInstance, which fills the same global pointers with instance-level
  // versions and would overwrite the direct ones for this device.
  volkLoadDevice(dev().device);

  Words words(dev(), 4);
  // Real work through the reloaded entry points shows that the first back end still runs.
  const uint64_t s = gpu::queue_record([&](gpu::Frame& f) { words.record(f.cmd, 1, 0xabcd); });
  ASSERT_TRUE(gpu::wait_serial(s, 5 * kSecond));
  EXPECT_EQ(words.read(1), 0xabcdu);
}

}  // namespace
}  // namespace nvngpu
