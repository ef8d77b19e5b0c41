// The real headless device on lavapipe: its log lines, its capability
// flags, what it asks of Vulkan, the GPU setting, one-off submissions under
// the queue lock, and the validation messages with their counters.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "gfx/vk_device_impl.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"

namespace {

using zolt::gfx::Device;
using zolt::gputest::CreationRecorder;
using zolt::gputest::gauge;
using zolt::gputest::headless_desc;
using zolt::gputest::Intercept;

// The log capture opens before the device is fetched, because the start-up lines counted below can
// land in it only if they are logged while it is alive. The counts ask for exactly one of each
// line, so a line logged twice fails as surely as a missing one.
TEST(VulkanDevice, HeadlessLavapipeComesUpWithItsCapabilities) {
  zolt::test::LogCapture log;
  Device& d = zolt::gputest::device();

  EXPECT_EQ(log.count("gfx: GPU 0: llvmpipe (LLVM "), 1u);
  EXPECT_EQ(log.count(" bits) (cpu, Vulkan 1.3."), 1u);
  EXPECT_EQ(log.count("NOT USABLE"), 0u);
  EXPECT_EQ(log.count("using GPU 0: llvmpipe"), 1u);
  EXPECT_EQ(log.count("(default rule)"), 1u);
  // Lavapipe's subgroups are as wide as the build machine's vectors: eight
  // floats of AVX2, four of NEON.
#if defined(__aarch64__)
  constexpr uint32_t kSubgroup = 4;
#else
  constexpr uint32_t kSubgroup = 8;
#endif
  // With eight lanes the line checked next reads "subgroups: 8 wide (8..8), size control 1":
  // default, smallest and largest width are the same number here.
  const std::string width = std::to_string(kSubgroup);
  EXPECT_EQ(log.count("subgroups: " + width + " wide (" + width + ".." + width + "), size control 1"), 1u);
  EXPECT_EQ(log.count("texture compression on this GPU: BC yes, ASTC-LDR no, ETC2 no"), 1u);
  EXPECT_EQ(log.count("vk: memory heaps 0:"), 1u);
  EXPECT_EQ(log.count("device-lost diagnostics: GPU checkpoints not offered (NVIDIA only)"), 1u);
  EXPECT_EQ(log.count("device ready: llvmpipe"), 1u);
  const std::vector<std::string> lines = log.lines();
  // Both pieces must sit on the same line. Two separate counts would also pass if the GPU name and
  // the queue family came from different messages, so the lines are searched one by one.
  bool ready = false;
  for (const std::string& line : lines)
    ready = ready || (line.find("device ready: llvmpipe") != std::string::npos &&
                      line.find(", queue family 0, validation on, headless") != std::string::npos);
  EXPECT_TRUE(ready);

  // A flag read from the wrong record, or a feature record left out of the
  // chain, shows here.
  const struct {
    // Printed when a row fails, since the two booleans alone would not say which flag is wrong.
    const char* name;
    bool value;
    bool expected;
  } flags[] = {
      {"graphics_pipeline_library", d.graphics_pipeline_library, true},
      {"transform_feedback", d.transform_feedback, true},
      {"transform_feedback_queries", d.transform_feedback_queries, true},
      {"bc", d.bc, true},
      {"index_type_uint8", d.index_type_uint8, true},
      {"timeline_semaphore", d.timeline_semaphore, true},
      {"host_memory_import", d.host_memory_import, true},
      {"push_descriptor", d.push_descriptor, true},
      {"depth_clip_control", d.depth_clip_control, true},
      {"custom_border_color", d.custom_border_color, true},
      {"extended_dynamic_state3", d.extended_dynamic_state3, true},
      {"vertex_input_dynamic_state", d.vertex_input_dynamic_state, true},
      {"feedback_loop_layout", d.feedback_loop_layout, true},
      {"debug_utils", d.debug_utils, true},
      {"dynamic_rendering", d.dynamic_rendering, true},
      {"synchronization2", d.synchronization2, true},
      {"tessellation_shader", d.tessellation_shader, true},
      {"draw_indirect_count", d.draw_indirect_count, true},
      {"triangle_fans", d.triangle_fans, true},
      {"sampler_lod_bias", d.sampler_lod_bias, true},
      {"image_view_2d_on_3d", d.image_view_2d_on_3d, true},
      {"point_polygons", d.point_polygons, true},
      {"astc_ldr", d.astc_ldr, false},
      {"sparse_binding", d.sparse_binding, false},
      {"depth_bounds", d.depth_bounds, false},
      {"low_latency2", d.low_latency2, false},
      {"present_id", d.present_id, false},
      {"hdr_metadata", d.hdr_metadata, false},
      {"swapchain_colorspace", d.swapchain_colorspace, false},
      {"nv_checkpoints", d.nv_checkpoints, false},
      {"external_memory_metal", d.external_memory_metal, false},
  };
  // EXPECT rather than ASSERT, so one run reports every flag that differs.
  for (const auto& f : flags) EXPECT_EQ(f.value, f.expected) << f.name;
  EXPECT_EQ(d.timestamp_bits, 64u);
  EXPECT_EQ(d.subgroup_size, kSubgroup);
  EXPECT_EQ(d.subgroup_min, kSubgroup);
  EXPECT_EQ(d.subgroup_max, kSubgroup);
  EXPECT_EQ(d.host_pointer_alignment, 4096u);
  // One byte short of 4 GiB, the largest value that 32 bits hold.
  EXPECT_EQ(d.max_buffer_size, 0xFFFFFFFFull);
  // The two fields differ on purpose: the configuration asks for checkpoints (1), but this GPU
  // does not offer them, so the value in effect is 0. It agrees with the "not offered" log line
  // above.
  EXPECT_EQ(d.checkpoints, 0);
  EXPECT_EQ(d.checkpoints_configured, 1);
  EXPECT_TRUE(d.validation && d.debug_names);
  EXPECT_NE(d.messenger, VK_NULL_HANDLE);
  // A headless device has no window, so there is no surface to hold and none to destroy.
  EXPECT_EQ(d.surface, VK_NULL_HANDLE);
  EXPECT_FALSE(d.owns_surface);
  // ASSERT, because gpus[0] is read below and an empty list must end the test first.
  ASSERT_EQ(d.gpus.size(), 1u);
  EXPECT_EQ(d.gpu_index, 0u);
  EXPECT_TRUE(d.gpu_override_ok);
  EXPECT_EQ(d.gpus[0].type, static_cast<uint32_t>(VK_PHYSICAL_DEVICE_TYPE_CPU));
  // Bringing the device up must itself be valid Vulkan use. The first error text is printed, as a
  // bare count would not say what the layer objected to.
  EXPECT_EQ(d.validation_stats().errors, 0u) << d.validation_stats().first_error;
}

// Makes a device of its own while a recorder is in place, then compares what creation asked for
// with the expected lists. The recorder has to be constructed before Device::create, or the calls
// would be over before it could see them.
TEST(VulkanDevice, HeadlessCreationAsksForTheTableInOrderAndNoWindowExtension) {
  CreationRecorder rec;
  std::string error;
  std::unique_ptr<Device> d = Device::create(headless_desc(true), &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(rec.instances, 1);
  // Compares the whole list, so an additional layer fails too.
  EXPECT_EQ(rec.instance_layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
  // The validation features come from the layer's own list.
  EXPECT_TRUE(rec.instance_has("VK_EXT_validation_features"));
  EXPECT_TRUE(rec.instance_has("VK_EXT_debug_utils"));
  for (const char* window : {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_swapchain_colorspace"})
    EXPECT_FALSE(rec.instance_has(window)) << window;

  // Every extension lavapipe offers of the table, in the table's order.
  const std::vector<std::string> expected = {
      "VK_EXT_depth_clip_control",         "VK_EXT_depth_clip_enable",
      "VK_EXT_custom_border_color",        "VK_EXT_extended_dynamic_state3",
      "VK_EXT_vertex_input_dynamic_state", "VK_EXT_transform_feedback",
      "VK_EXT_index_type_uint8",           "VK_EXT_attachment_feedback_loop_layout",
      "VK_EXT_graphics_pipeline_library",  "VK_KHR_pipeline_library",
      "VK_EXT_external_memory_host",       "VK_KHR_push_descriptor",
  };
  // Vector equality checks names, order and length together: an extension that is missing, added
  // or moved fails here.
  EXPECT_EQ(rec.device_extensions, expected);

  // Exactly five members change; everything else lavapipe reports is on.
  VkPhysicalDeviceFeatures reported{};
  vkGetPhysicalDeviceFeatures(d->physical, &reported);
  // Guards the next check: if the driver did not report robustBufferAccess at all, finding it off
  // in the request would prove nothing about the device code switching it off.
  ASSERT_TRUE(reported.robustBufferAccess);
  EXPECT_FALSE(rec.features.robustBufferAccess);
  EXPECT_FALSE(rec.features13.robustImageAccess);
  EXPECT_TRUE(rec.features13.dynamicRendering && rec.features13.synchronization2);
  EXPECT_TRUE(rec.features.geometryShader && rec.features.textureCompressionBC && rec.features.shaderInt64);
  EXPECT_EQ(d->validation_stats().errors, 0u) << d->validation_stats().first_error;
}

// Covers both ways to name a GPU, part of its name or its index, each with a hit and a miss. "3"
// misses because this machine lists a single GPU, whose index is 0. A miss is no error: creation
// succeeds on the default GPU, and gpu_override_ok and one warning tell of it.
TEST(VulkanDevice, GpuSettingPicksByNameOrWarnsAndKeepsTheDefault) {
  const struct {
    const char* setting;
    bool ok;
    const char* logged;
  } cases[] = {
      {"LLVM", true, " (override)"},
      {"0", true, " (override)"},
      {"nvidia", false, "gpu override 'nvidia' matches no usable GPU: using the default"},
      {"3", false, "gpu override '3' matches no usable GPU: using the default"},
  };
  for (const auto& c : cases) {
    zolt::test::LogCapture log;
    // Set before Device::create, which chooses the GPU.
    zolt::config_set("gfx", "gpu", c.setting);
    std::string error;
    std::unique_ptr<Device> d = Device::create(headless_desc(false), &error);
    ASSERT_TRUE(d) << c.setting << ": " << error;
    EXPECT_EQ(d->gpu_override_ok, c.ok) << c.setting;
    EXPECT_EQ(d->gpu_index, 0u);
    EXPECT_EQ(log.count(c.logged), 1u) << c.setting;
    // The opposite marker must be absent: an accepted setting may not also report the default
    // rule, and a rejected one may not claim an override.
    EXPECT_EQ(log.count(c.ok ? "(default rule)" : "(override)"), 0u) << c.setting;
  }
}

TEST(VulkanDevice, ValidationOffMakesNoMessengerCountsNothingAndNamesNothing) {
  // Static because the lambda below becomes a plain Vulkan function pointer and so cannot capture
  // a local. The count runs on across both devices of this test.
  static int names = 0;
  // The comma operator counts the call and then yields VK_SUCCESS; the real naming function is not
  // called.
  Intercept<PFN_vkSetDebugUtilsObjectNameEXT> count_names(
      &vkSetDebugUtilsObjectNameEXT,
      [](VkDevice, const VkDebugUtilsObjectNameInfoEXT*) -> VkResult { return ++names, VK_SUCCESS; });
  std::unique_ptr<Device> d = Device::create(headless_desc(false), nullptr);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->validation || d->debug_names);
  // The extension is still available without validation; what is off is debug_names, the decision
  // to use it.
  EXPECT_TRUE(d->debug_utils);
  EXPECT_EQ(d->messenger, VK_NULL_HANDLE);
  // A real handle and a real name, so the switched-off debug_names is what keeps the count at 0.
  d->set_name(VK_OBJECT_TYPE_QUEUE, reinterpret_cast<uint64_t>(d->queue), "queue");
  EXPECT_EQ(names, 0);
  const zolt::gfx::ValidationStats s = d->validation_stats();
  EXPECT_EQ(s.errors + s.warnings + s.infos + s.verbose, 0u);
  EXPECT_EQ(s.first_error, "");

  // Releases the first device before the second is made. With the assignment alone, create would
  // run while the old device was still alive, since unique_ptr drops its old object after the new
  // one exists.
  d.reset();
  d = Device::create(headless_desc(true), nullptr);
  ASSERT_TRUE(d);
  d->set_name(VK_OBJECT_TYPE_QUEUE, reinterpret_cast<uint64_t>(d->queue), "queue");
  d->set_name(VK_OBJECT_TYPE_QUEUE, reinterpret_cast<uint64_t>(d->queue), nullptr);
  // One call out of two: the null name was dropped before it reached Vulkan.
  EXPECT_EQ(names, 1);
}

// Adds nothing to its base; it gives these tests a suite name of their own, and dev() is
// inherited.
class OneShot : public zolt::gputest::GpuTest {};

// Four threads make 25 submissions each, 100 in all, while a fifth waits for idle. Vulkan requires
// the caller to synchronize access to a queue, for submitting as well as for waiting on the
// device, so the device has to serialize these calls itself.
TEST_F(OneShot, SubmissionsFromManyThreadsRunAndFreeTheirCommandBuffers) {
  Device& d = dev();
  // Read before the threads start: one pool and one fence exist at this point.
  EXPECT_EQ(gauge("vk.command_pools"), 1);
  EXPECT_EQ(gauge("vk.fences"), 1);
  // recorded counts callbacks that ran, ran counts submissions reported as successful. Keeping
  // them apart shows whether a loss happened while recording or while submitting.
  std::atomic<int> recorded{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const bool ok = d.submit_once([&](VkCommandBuffer cmd) {
          // A full memory barrier gives each command buffer a real command without needing any
          // resource. The structs may live on the stack, as Vulkan reads them during the call.
          VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
          barrier.srcStageMask = barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
          barrier.srcAccessMask = barrier.dstAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT;
          VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
          dep.memoryBarrierCount = 1;
          dep.pMemoryBarriers = &barrier;
          vkCmdPipelineBarrier2(cmd, &dep);
          recorded.fetch_add(1);
        });
        ran.fetch_add(ok ? 1 : 0);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) d.wait_idle();
  });
  // The threads hold references to locals of this test, and the totals are final only after every
  // one has ended.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 100);
  EXPECT_EQ(ran.load(), 100);
  // All 100 command buffers must be gone again, or the gauge would show how many leaked.
  EXPECT_EQ(gauge("vk.command_buffers"), 0);
  EXPECT_FALSE(d.lost.load());
}

TEST_F(OneShot, ARecordingThatThrowsSubmitsNothingAndLeavesNothingBehind) {
  Device& d = dev();
  // The exception has to reach the caller unchanged in type, after the command buffer has been
  // released on the way out.
  EXPECT_THROW(d.submit_once([](VkCommandBuffer) { throw std::runtime_error("recording failed"); }),
               std::runtime_error);
  EXPECT_EQ(gauge("vk.command_buffers"), 0);
  // An empty recording is valid. Its success shows the device still accepts work after the throw.
  EXPECT_TRUE(d.submit_once([](VkCommandBuffer) {}));
}

// Messages straight into the callback, as the layer and the loader send them.
TEST(ValidationMessages, CountedBySeverityWithTwoKnownReportsFiltered) {
  constexpr auto kError = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  constexpr auto kWarning = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  constexpr auto kInfo = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
  constexpr auto kVerbose = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT;
  constexpr const char* kClipCull = "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710";
  const struct {
    const char* name;
    // Severities are flag bits and may come combined: the row with kError | kWarning expects one
    // error and no warning, so the higher severity decides.
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    const char* id;  // null: no callback data at all
    const char* text;
    uint64_t errors, warnings, infos, verbose;
    char level;        // the log line's level letter
    const char* line;  // the message it logs ("" for none)
  } cases[] = {
      {"loader error is info", kError, "Loader Message", "loader: no ICD", 0, 0, 1, 0, 'D',
       "Loader Message: loader: no ICD"},
      {"clip/cull for geometry filtered", kError, kClipCull, "stage VK_SHADER_STAGE_GEOMETRY_BIT over", 0, 0, 1, 0, 'D',
       "filtered (validation layers #13414): stage VK_SHADER_STAGE_GEOMETRY_BIT over"},
      {"clip/cull for vertex counts", kError, kClipCull, "stage VK_SHADER_STAGE_VERTEX_BIT over", 1, 0, 0, 0, 'E',
       "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710: stage VK_SHADER_STAGE_VERTEX_BIT over"},
      {"error", kError, "VUID-x", "bad", 1, 0, 0, 0, 'E', "VUID-x: bad"},
      {"warning", kWarning, "W-1", "slow", 0, 1, 0, 0, 'W', "W-1: slow"},
      {"error with a warning bit", static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(kError | kWarning), "VUID-y",
       "both", 1, 0, 0, 0, 'E', "VUID-y: both"},
      {"info", kInfo, "I-1", "note", 0, 0, 1, 0, 'D', "I-1: note"},
      {"verbose", kVerbose, "V-1", "chatter", 0, 0, 0, 1, 0, ""},
      {"no callback data", kError, nullptr, nullptr, 1, 0, 0, 0, 'E', ": "},
  };
  for (const auto& c : cases) {
    zolt::test::LogCapture log;
    // A fresh Impl for each row starts its counters at zero, so the expected numbers are absolute.
    Device::Impl impl;
    VkDebugUtilsMessengerCallbackDataEXT data{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    data.pMessageIdName = c.id;
    data.pMessage = c.text;
    // VK_FALSE tells the layer to let the Vulkan call proceed; VK_TRUE would abort it. The row
    // with a null id passes a null data pointer and still counts one error, logged as ": " with
    // both halves empty.
    EXPECT_EQ(zolt::gfx::detail::debug_callback(c.severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
                                                c.id ? &data : nullptr, &impl),
              VK_FALSE);
    const zolt::gfx::ValidationStats s = zolt::gfx::detail::stats_of(impl);
    EXPECT_EQ(s.errors, c.errors) << c.name;
    EXPECT_EQ(s.warnings, c.warnings) << c.name;
    EXPECT_EQ(s.infos, c.infos) << c.name;
    EXPECT_EQ(s.verbose, c.verbose) << c.name;
    const std::vector<std::string> lines = log.lines();
    // Verbose messages are counted but not logged, so there is no line to take apart and the row
    // ends here.
    if (*c.line == 0) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // "[<seconds> <level> t<thread> <name>] vulkan: <message>"
    const size_t at = lines[0].find("] vulkan: ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << lines[0];
    // rfind searches backwards from the end of the prefix, so a similar text inside the message
    // cannot match. For level E the prefix has to contain " E t".
    EXPECT_NE(lines[0].rfind(std::string(" ") + c.level + " t", at), std::string::npos) << c.name << ": " << lines[0];
    // The separator "] vulkan: " is 10 characters long, so the message itself starts at position
    // at + 10.
    EXPECT_EQ(lines[0].substr(at + 10), c.line) << c.name;
  }
}

// Later errors are often consequences of the first, so the counter goes on to 2 while the kept
// text stays with "VUID-first".
TEST(ValidationMessages, TheFirstOfTwoErrorsIsKept) {
  Device::Impl impl;
  VkDebugUtilsMessengerCallbackDataEXT data{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  for (const char* id : {"VUID-first", "VUID-second"}) {
    data.pMessageIdName = id;
    data.pMessage = "text";
    zolt::gfx::detail::debug_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &data, &impl);
  }
  const zolt::gfx::ValidationStats s = zolt::gfx::detail::stats_of(impl);
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(s.first_error, "VUID-first: text");
}

}  // namespace
