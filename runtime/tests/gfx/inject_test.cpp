// Device creation against injected answers (a loader below 1.3, no GPU,
// changed extension and property lists, checkpoint settings), and the lost
// state reached from each place that can see VK_ERROR_DEVICE_LOST.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "gfx/vk_device.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "window/platform.h"

namespace {

using zolt::gfx::Device;
using zolt::gputest::CreationRecorder;
using zolt::gputest::gauge;
using zolt::gputest::DeviceExtensionFake;
using zolt::gputest::headless_desc;
using zolt::gputest::Intercept;

// Two names for one capability: creation under either sets Device::index_type_uint8. The cases
// hide or add one name at a time to see which of them is enabled.
constexpr const char* kKhrUint8 = "VK_KHR_index_type_uint8";
constexpr const char* kExtUint8 = "VK_EXT_index_type_uint8";
constexpr const char* kLowLatency = "VK_NV_low_latency2";
constexpr const char* kNvCheckpoints = "VK_NV_device_diagnostic_checkpoints";
constexpr const char* kPortability = "VK_KHR_portability_subset";
// Looked for among the structure types in CreationRecorder::records, where a count of 1 or 0 tells
// whether the portability record was chained at creation.
constexpr auto kPortabilityFeatures = static_cast<VkStructureType>(1000163000);

// What one case changes in the driver's answers. The default values let all four fakes pass the
// real answer through. The table fills this by position, as in {0, false, false, true}, so a new
// field belongs at the end.
struct Knobs {
  uint32_t instance_version = 0;  // 0: the loader's own answer
  bool no_gpus = false;
  bool gpl_without_interpolation = false;
  bool no_tessellation_nor_msaa_storage = false;
};
// Vulkan entry points carry no user data, so the fakes read the current case from here. It has to
// be set before Device::create runs.
Knobs g_knobs;
// These four point at objects on the stack of InjectedAnswers and are how a fake reaches the real
// function. They are good only while that test body runs.
Intercept<PFN_vkEnumerateInstanceVersion>* g_version = nullptr;
Intercept<PFN_vkEnumeratePhysicalDevices>* g_physicals = nullptr;
Intercept<PFN_vkGetPhysicalDeviceProperties2>* g_props = nullptr;
Intercept<PFN_vkGetPhysicalDeviceFeatures2>* g_features = nullptr;

// The real call goes first because it fills the whole structure; features cleared before it would
// be overwritten by the driver's answer.
VKAPI_ATTR void VKAPI_CALL fake_features(VkPhysicalDevice gpu, VkPhysicalDeviceFeatures2* features) {
  g_features->real()(gpu, features);
  if (!g_knobs.no_tessellation_nor_msaa_storage) return;
  features->features.tessellationShader = VK_FALSE;
  features->features.shaderStorageImageMultisample = VK_FALSE;
}

// Success is returned along with the low version, so creation has to judge the number itself and
// cannot lean on the result code.
VKAPI_ATTR VkResult VKAPI_CALL fake_version(uint32_t* version) {
  if (!g_knobs.instance_version) return g_version->real()(version);
  *version = g_knobs.instance_version;
  return VK_SUCCESS;
}

// Answers the counting call and the filling call alike: a count of zero with VK_SUCCESS, and out
// left untouched. An empty list is thus no Vulkan error, and creation must notice it by the count.
VKAPI_ATTR VkResult VKAPI_CALL fake_physicals(VkInstance instance, uint32_t* count, VkPhysicalDevice* out) {
  if (!g_knobs.no_gpus) return g_physicals->real()(instance, count, out);
  *count = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_props(VkPhysicalDevice gpu, VkPhysicalDeviceProperties2* props) {
  g_props->real()(gpu, props);
  if (!g_knobs.gpl_without_interpolation) return;
  // Extension structures are found by walking pNext; VkBaseOutStructure gives the sType and pNext
  // that each of them begins with. If the caller did not chain the pipeline library properties,
  // nothing is changed.
  for (auto* s = static_cast<VkBaseOutStructure*>(props->pNext); s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT)
      reinterpret_cast<VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT*>(s)
          ->graphicsPipelineLibraryIndependentInterpolationDecoration = VK_FALSE;
}

// Does nothing when a window is already there, so the windowed cases share one. It returns void
// because the ASSERT macros leave the function they stand in with a plain return.
void ensure_window() {
  if (zolt::platform::has_window()) return;
  ASSERT_FALSE(zolt::gputest::XServer::get().display().empty());
  zolt::platform::WindowDesc desc;
  desc.width = 320;
  desc.height = 200;
  ASSERT_TRUE(zolt::platform::create_window(desc));
}

TEST(DeviceCreation, InjectedAnswers) {
  Intercept<PFN_vkEnumerateInstanceVersion> version(&vkEnumerateInstanceVersion, fake_version);
  Intercept<PFN_vkEnumeratePhysicalDevices> physicals(&vkEnumeratePhysicalDevices, fake_physicals);
  Intercept<PFN_vkGetPhysicalDeviceProperties2> props(&vkGetPhysicalDeviceProperties2, fake_props);
  Intercept<PFN_vkGetPhysicalDeviceFeatures2> features(&vkGetPhysicalDeviceFeatures2, fake_features);
  // Must come before the first Device::create: even a fake that changes nothing forwards through
  // its pointer.
  g_version = &version, g_physicals = &physicals, g_props = &props, g_features = &features;

  using Check = std::function<void(const Device*, const CreationRecorder&)>;
  const struct {
    const char* name;
    bool windowed;
    const char* checkpoints;  // [gfx] gpu_checkpoints; null: the default
    Knobs knobs;
    // Handed to DeviceExtensionFake. Hiding kExtUint8 and adding kKhrUint8, for example, leaves
    // the KHR name as the sole uint8 extension on offer.
    std::vector<std::string> hide, add;
    const char* error;  // null: the device is made
    // Each of these texts must be found exactly once in the log, so a message written twice fails
    // the case just as a missing one does.
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
    // Runs after a failed creation too, with a null Device, so the checks of failing cases may use
    // the recorder alone.
    Check check;
  } cases[] = {
      {"loader at 1.2", false, nullptr, {VK_API_VERSION_1_2, false, false}, {}, {},
       "Vulkan 1.3 is required; the loader offers less", {}, {}, [](const Device*, const CreationRecorder& r) {
         // The loader's version is judged before an instance is made, hence zero instances here
         // and one in the next case.
         EXPECT_EQ(r.instances, 0);
       }},
      {"no physical device", false, nullptr, {0, true, false}, {}, {}, "no Vulkan physical device", {}, {},
       [](const Device*, const CreationRecorder& r) {
         // Physical devices can be listed only through an instance, so one has been made by the
         // time the empty list is seen; no logical device follows.
         EXPECT_EQ(r.instances, 1);
         EXPECT_EQ(r.devices, 0);
       }},
      {"windowed GPU without VK_KHR_swapchain", true, nullptr, {}, {"VK_KHR_swapchain"}, {},
       "no usable Vulkan 1.3 GPU", {") NOT USABLE: no VK_KHR_swapchain"}, {"using GPU"}, nullptr},
      {"only the KHR uint8 name", false, nullptr, {}, {kExtUint8}, {kKhrUint8}, nullptr, {}, {},
       [](const Device* d, const CreationRecorder& r) {
         EXPECT_TRUE(r.device_has(kKhrUint8));
         EXPECT_FALSE(r.device_has(kExtUint8));
         EXPECT_TRUE(d->index_type_uint8);
       }},
      {"both uint8 names", false, nullptr, {}, {}, {kKhrUint8}, nullptr, {}, {},
       [](const Device* d, const CreationRecorder& r) {
         // The driver lists the EXT name itself and the fake adds the KHR one. With both on offer
         // EXT is enabled and KHR left out.
         EXPECT_TRUE(r.device_has(kExtUint8));
         EXPECT_FALSE(r.device_has(kKhrUint8));
         EXPECT_TRUE(d->index_type_uint8);
       }},
      {"GPL without independent interpolation", false, nullptr, {0, false, true}, {}, {}, nullptr,
       {"pipeline libraries: fast linking 1, independent interpolation decoration 0"}, {},
       [](const Device* d, const CreationRecorder& r) {
         // The extension is still enabled, but the Device flag stays false: fast linking alone is
         // not enough without independent interpolation decoration.
         EXPECT_TRUE(r.device_has("VK_EXT_graphics_pipeline_library"));
         EXPECT_FALSE(d->graphics_pipeline_library);
       }},
      {"the pipeline library alone enables neither", false, nullptr, {}, {"VK_EXT_graphics_pipeline_library"}, {},
       nullptr, {}, {"pipeline libraries:"}, [](const Device* d, const CreationRecorder& r) {
         // VK_KHR_pipeline_library is of use here only together with the hidden extension, so it
         // must be left out as well, and the log line about pipeline libraries must not appear.
         EXPECT_FALSE(r.device_has("VK_KHR_pipeline_library"));
         EXPECT_FALSE(d->graphics_pipeline_library);
       }},
      {"low latency without present id", true, nullptr, {}, {}, {kLowLatency}, nullptr, {"window surface"}, {},
       [](const Device* d, const CreationRecorder& r) {
         // The fake offers low latency with no present id beside it. Offering the name is
         // therefore not enough to have it enabled, and both flags stay false.
         EXPECT_FALSE(r.device_has(kLowLatency));
         EXPECT_FALSE(d->low_latency2 || d->present_id);
         // back() on an empty vector is undefined, so the test stops here if no extension was
         // recorded.
         ASSERT_FALSE(r.device_extensions.empty());
         EXPECT_EQ(r.device_extensions.back(), "VK_KHR_swapchain");
         EXPECT_TRUE(r.instance_has("VK_KHR_surface"));
       }},
      {"gpu_checkpoints ALL", false, "ALL", {}, {}, {}, nullptr,
       {"device-lost diagnostics: GPU checkpoints not offered (NVIDIA only) (stages 0), driver fault report not "
        "offered"},
       {"is not dispatch, all or off"}, [](const Device* d, const CreationRecorder&) {
         // Two values are kept apart: checkpoints_configured is the level asked for (ALL in
         // capitals still gives 2), and checkpoints is the level in effect, 0 since the driver
         // offers no such extension.
         EXPECT_EQ(d->checkpoints_configured, 2);
         EXPECT_EQ(d->checkpoints, 0);
       }},
      {"gpu_checkpoints bogus", false, "bogus", {}, {}, {}, nullptr,
       {"[gfx] gpu_checkpoints = 'bogus' is not dispatch, all or off: using dispatch"}, {},
       [](const Device* d, const CreationRecorder&) { EXPECT_EQ(d->checkpoints_configured, 1); }},
      {"gpu_checkpoints off leaves the extension out", false, "Off", {}, {}, {kNvCheckpoints}, nullptr,
       {"device-lost diagnostics: GPU checkpoints off ([gfx] gpu_checkpoints), driver fault report not offered"}, {},
       [](const Device* d, const CreationRecorder& r) {
         // The fake does offer the extension in this case, so its absence comes from the setting
         // and not from the driver.
         EXPECT_FALSE(r.device_has(kNvCheckpoints));
         EXPECT_EQ(d->checkpoints_configured, 0);
       }},
      {"the portability subset's features are chained with it", false, nullptr, {}, {}, {kPortability}, nullptr, {},
       {}, [](const Device* d, const CreationRecorder& r) {
         EXPECT_TRUE(r.device_has(kPortability));
         // Exactly one, because Vulkan does not allow the same structure type twice in a pNext
         // chain.
         EXPECT_EQ(std::count(r.records.begin(), r.records.end(), kPortabilityFeatures), 1);
         EXPECT_FALSE(d->triangle_fans) << "lavapipe answers nothing of the subset's record";
         EXPECT_FALSE(d->sampler_lod_bias);
         EXPECT_FALSE(d->image_view_2d_on_3d);
         EXPECT_FALSE(d->point_polygons);
       }},
      {"what the GPU cannot do is said once", false, nullptr, {0, false, false, true}, {}, {}, nullptr,
       {"this GPU cannot do: tessellation (patch draws are skipped), multisampled storage images"}, {},
       [](const Device* d, const CreationRecorder&) { EXPECT_FALSE(d->tessellation_shader); }},
      {"no portability subset, no record", false, nullptr, {}, {}, {}, nullptr, {}, {"this GPU cannot do"},
       [](const Device* d, const CreationRecorder& r) {
         // Without the subset extension there is no record to ask, and the four abilities count as
         // present. With the extension they follow the record, which is why the earlier
         // portability case expects all four to be false.
         EXPECT_EQ(std::count(r.records.begin(), r.records.end(), kPortabilityFeatures), 0);
         EXPECT_TRUE(d->triangle_fans);
         EXPECT_TRUE(d->sampler_lod_bias);
         EXPECT_TRUE(d->image_view_2d_on_3d);
         EXPECT_TRUE(d->point_polygons);
       }},
      {"checkpoints offered without their entry points", false, nullptr, {}, {}, {kNvCheckpoints}, nullptr,
       {"GPU checkpoints not offered (NVIDIA only)"}, {}, [](const Device* d, const CreationRecorder& r) {
         // The name is enabled as far as Device can tell, yet the functions behind it cannot be
         // had. nv_checkpoints records the first fact, while checkpoints falls to 0 so that no
         // missing function is called.
         EXPECT_TRUE(r.device_has(kNvCheckpoints));
         EXPECT_TRUE(d->nv_checkpoints);
         EXPECT_EQ(d->checkpoints, 0);
       }},
  };
  for (const auto& c : cases) {
    // Done before the log capture begins, so that lines about the window are not among those
    // counted for the case.
    if (c.windowed) ensure_window();
    zolt::test::LogCapture log;
    g_knobs = c.knobs;
    // The setting outlives a case, so the default is written out as well; otherwise a case with
    // null would inherit "ALL" or "bogus" from the one before.
    zolt::config_set("gfx", "gpu_checkpoints", c.checkpoints ? c.checkpoints : "dispatch");
    DeviceExtensionFake extensions;
    extensions.hide = c.hide;
    extensions.add = c.add;
    // Notes the names as Device asked for them, before the replacement below. That is why
    // device_has(kKhrUint8) can hold although the driver is given the EXT name.
    CreationRecorder rec;
    // Names the fakes offer that lavapipe lacks never reach it.
    rec.for_driver = {{kKhrUint8, kExtUint8}, {kLowLatency, ""}, {kNvCheckpoints, ""}, {kPortability, ""}};

    zolt::gfx::DeviceDesc desc = headless_desc(false);
    desc.headless = c.windowed ? 0 : 1;
    std::string error;
    // Declared last in the loop body, so the device is destroyed first, while the recorder, the
    // extension fake and the log capture still exist.
    std::unique_ptr<Device> d = Device::create(desc, &error);
    if (c.error) {
      EXPECT_FALSE(d) << c.name;
      // The caller's string holds the bare reason; the log holds the same reason behind a prefix,
      // once.
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_EQ(log.count(std::string("device creation failed: ") + c.error), 1u) << c.name;
    } else {
      // Ends the whole test, since the checks of successful cases dereference the device.
      ASSERT_TRUE(d) << c.name << ": " << error;
    }
    for (const std::string& line : c.logged) EXPECT_EQ(log.count(line), 1u) << c.name << ": " << line;
    for (const std::string& line : c.not_logged) EXPECT_EQ(log.count(line), 0u) << c.name << ": " << line;
    if (c.check) c.check(d.get(), rec);
  }
}

std::atomic<int> g_idle_calls{0};
Intercept<PFN_vkDeviceWaitIdle>* g_idle = nullptr;
// Counts the call and then forwards it, so the wait still takes place and only the number is
// observed.
VKAPI_ATTR VkResult VKAPI_CALL counted_idle(VkDevice device) {
  g_idle_calls.fetch_add(1);
  return g_idle->real()(device);
}

TEST(DeviceLoss, EightThreadsAtOnceMakeOneReportAndTheDeviceStops) {
  Intercept<PFN_vkDeviceWaitIdle> idle(&vkDeviceWaitIdle, counted_idle);
  g_idle = &idle;
  zolt::test::LogCapture log;
  std::unique_ptr<Device> d = Device::create(headless_desc(false), nullptr);
  ASSERT_TRUE(d);
  // An out-of-date swapchain and a timeout are ordinary results that a caller recovers from;
  // neither may set the lost flag.
  d->note_result(VK_ERROR_OUT_OF_DATE_KHR, "vkQueuePresentKHR");
  d->note_result(VK_TIMEOUT, "vkWaitSemaphores");
  EXPECT_FALSE(d->lost.load());

  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      // A starting gate: the threads spin until the eighth has raised the count to 8, so that the
      // calls below overlap as closely as possible. Without it an early thread could finish before
      // the last one exists.
      while (ready.load() < 8) {
      }
      d->note_result(VK_ERROR_DEVICE_LOST, "vkQueueSubmit2");
    });
  }
  // The log and the flag are read only after all eight have ended, so no report can still be on
  // its way.
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(d->lost.load());
  EXPECT_EQ(log.count("graphics device lost in vkQueueSubmit2 (VK_ERROR_DEVICE_LOST); stopping further GPU work"), 1u);

  bool recorded = false;
  // A lost device refuses before recording: the call returns false and the callback is not run.
  EXPECT_FALSE(d->submit_once([&](VkCommandBuffer) { recorded = true; }));
  EXPECT_FALSE(recorded);
  // Creation may have waited for idle itself, so the count is compared with its value here and not
  // with zero.
  const int before = g_idle_calls.load();
  d->wait_idle();
  d.reset();  // no idle wait on a lost device either
  EXPECT_EQ(g_idle_calls.load(), before);
  // The shorter text would match a loss line naming any call, so this also shows that the refused
  // submit, wait_idle and the teardown added no report.
  EXPECT_EQ(log.count("graphics device lost"), 1u);
}

Intercept<PFN_vkQueueSubmit>* g_submit = nullptr;
Intercept<PFN_vkWaitForFences>* g_wait = nullptr;
// Names the one call that is to report the loss. Text equal to none of the three names lets all of
// them answer truthfully. The fakes compare contents, not pointers.
const char* g_lose_in = "";

// Returns without submitting, so nothing reaches the queue and the fence is never signalled; a
// caller that waited on it after this failure would hang.
VKAPI_ATTR VkResult VKAPI_CALL losing_submit(VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
  if (std::string(g_lose_in) == "vkQueueSubmit") return VK_ERROR_DEVICE_LOST;
  return g_submit->real()(q, n, s, f);
}
VKAPI_ATTR VkResult VKAPI_CALL losing_wait(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t t) {
  const VkResult r = g_wait->real()(d, n, f, all, t);  // the work itself finishes
  return std::string(g_lose_in) == "vkWaitForFences" ? VK_ERROR_DEVICE_LOST : r;
}
// The real wait runs first, so the device is in fact idle when the loss is reported.
VKAPI_ATTR VkResult VKAPI_CALL losing_idle(VkDevice d) {
  const VkResult r = g_idle->real()(d);
  return std::string(g_lose_in) == "vkDeviceWaitIdle" ? VK_ERROR_DEVICE_LOST : r;
}

TEST(DeviceLoss, EachPlaceThatSeesTheLossNamesItself) {
  Intercept<PFN_vkQueueSubmit> submit(&vkQueueSubmit, losing_submit);
  Intercept<PFN_vkWaitForFences> wait(&vkWaitForFences, losing_wait);
  Intercept<PFN_vkDeviceWaitIdle> idle(&vkDeviceWaitIdle, losing_idle);
  // Set before the first device is made, because the fakes forward through these pointers even
  // while no loss is asked for.
  g_submit = &submit, g_wait = &wait, g_idle = &idle;
  const struct {
    const char* lose_in;
    bool one_shot;  // seen by submit_once, else by wait_idle
    const char* label;
  } cases[] = {
      {"vkQueueSubmit", true, "vkQueueSubmit (one-shot)"},
      {"vkWaitForFences", true, "vkWaitForFences (one-shot)"},
      {"vkDeviceWaitIdle", false, "vkDeviceWaitIdle"},
  };
  for (const auto& c : cases) {
    // Creation has to see truthful answers; the loss is switched on only once the device exists.
    g_lose_in = "";
    zolt::test::LogCapture log;
    std::unique_ptr<Device> d = Device::create(headless_desc(false), nullptr);
    ASSERT_TRUE(d);
    g_lose_in = c.lose_in;
    if (c.one_shot) {
      int recorded = 0;
      EXPECT_FALSE(d->submit_once([&](VkCommandBuffer) { ++recorded; })) << c.lose_in;
      // Unlike on a device already lost, the callback has run once: the loss is met at the submit
      // or at the wait, both of which come after recording.
      EXPECT_EQ(recorded, 1) << c.lose_in;
      // The failing path must give its command buffer back too, or this gauge would stay above
      // zero.
      EXPECT_EQ(gauge("vk.command_buffers"), 0) << c.lose_in;
    } else {
      d->wait_idle();
    }
    EXPECT_TRUE(d->lost.load()) << c.lose_in;
    EXPECT_EQ(log.count(std::string("graphics device lost in ") + c.label + " (VK_ERROR_DEVICE_LOST)"), 1u)
        << c.lose_in;
    // Whichever call noticed the loss, the next submit is refused.
    EXPECT_FALSE(d->submit_once([](VkCommandBuffer) {})) << c.lose_in;
    // Truthful answers again for the teardown, which runs while the three intercepts are still in
    // place.
    g_lose_in = "";
    d.reset();
  }
}

}  // namespace
