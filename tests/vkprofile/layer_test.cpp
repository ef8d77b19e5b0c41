// The device-profile layer over lavapipe, with the validation layer above
// it: queries answer with the profile's values, a device asking for what
// the profile lacks is refused with its name, and validation checks against
// the profile's device.
#define VK_ENABLE_BETA_EXTENSIONS
#include <vulkan/vulkan.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lavapipe.h"

namespace {

constexpr const char* kLayers = "VK_LAYER_KHRONOS_validation:VK_LAYER_BRV_device_profile";
// The loader stacks the layers the environment names in the order it finds
// their manifests, the first closest to the application: validation's
// folder comes first, so validation sits above the profile.
constexpr const char* kLayerPath = "/usr/share/vulkan/explicit_layer.d:" BRV_PROFILE_LAYER_DIR;

// What on_message gathers for one Instance: the number of errors and their texts, one per line,
// for the tests to search.
struct Messages {
  int errors = 0;
  std::string text;
};

// `user` is the Messages given as pUserData. Returning VK_FALSE lets the Vulkan call that raised
// the message carry on, so a test sees the call's own result as well as the error.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                          void* user) {
  auto* m = static_cast<Messages*>(user);
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    ++m->errors;
    m->text += std::string(data->pMessage ? data->pMessage : "") + "\n";
  }
  return VK_FALSE;
}

// One instance on lavapipe, through the profile layer when `profile` is
// not empty, and its one physical device.
class Instance {
 public:
  // The loader takes its driver, layers and layer path from the environment, so all of it is set
  // before vkCreateInstance. These variables belong to the whole process, so the two branches also
  // undo each other's settings. After a failure only `result` tells what happened, and `physical`
  // stays null; tests check `result` before any query.
  explicit Instance(const std::string& profile) {
    setenv("VK_DRIVER_FILES", kLavapipeIcd, 1);
    setenv("VK_LAYER_PATH", kLayerPath, 1);
    if (profile.empty()) {
      unsetenv("VK_INSTANCE_LAYERS");
      unsetenv("BRV_DEVICE_PROFILE");
    } else {
      setenv("VK_INSTANCE_LAYERS", kLayers, 1);
      setenv("BRV_DEVICE_PROFILE", (std::string(BRV_PROFILES_DIR) + "/" + profile + ".json").c_str(), 1);
    }
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    messenger.pfnUserCallback = on_message;
    // The messenger keeps this address for as long as it lives, so an Instance must stay where it
    // was built and not be copied or moved.
    messenger.pUserData = &messages;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    // Chained here, the messenger also reports errors raised inside vkCreateInstance and
    // vkDestroyInstance, which the messenger object created later cannot cover. The bare instance
    // gets neither the chain nor the extension.
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, profile.empty() ? nullptr : &messenger};
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = profile.empty() ? 0 : 1;
    info.ppEnabledExtensionNames = extensions;
    result = vkCreateInstance(&info, nullptr, &instance);
    if (result != VK_SUCCESS) return;
    if (!profile.empty()) {
      // An extension's function is not exported by the loader, so it has to be fetched through the
      // instance.
      auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
      create(instance, &messenger, nullptr, &messenger_);
    }
    // Room for one device: the first one the loader lists is taken.
    uint32_t n = 1;
    vkEnumeratePhysicalDevices(instance, &n, &physical);
  }
  // The messenger is a child of the instance and goes first. Clearing the two variables keeps the
  // layers out of instances made later in the process; the driver and layer paths are left set.
  ~Instance() {
    if (messenger_) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      destroy(instance, messenger_, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
    unsetenv("VK_INSTANCE_LAYERS");
    unsetenv("BRV_DEVICE_PROFILE");
  }

  bool has_extension(const char* name) const {
    uint32_t n = 0;
    // The usual pair of calls: the first one fills in the count, the second the array sized from
    // it.
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> props(n);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, props.data());
    for (const VkExtensionProperties& p : props)
      if (std::strcmp(p.extensionName, name) == 0) return true;
    return false;
  }
  VkPhysicalDeviceFeatures features() const {
    VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    vkGetPhysicalDeviceFeatures2(physical, &f);
    return f.features;
  }
  VkPhysicalDeviceLimits limits() const {
    VkPhysicalDeviceProperties2 p{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    vkGetPhysicalDeviceProperties2(physical, &p);
    return p.properties.limits;
  }
  VkFormatFeatureFlags optimal(VkFormat format) const {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(physical, format, &p);
    return p.optimalTilingFeatures;
  }
  // Asks through the result alone whether a 2D, optimally tiled image of this format and usage is
  // possible; the properties returned are dropped.
  VkResult image(VkFormat format, VkImageUsageFlags usage) const {
    VkImageFormatProperties p{};
    return vkGetPhysicalDeviceImageFormatProperties(physical, format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, usage,
                                                    0, &p);
  }

  // A device with the features given and the extensions named, handed to
  // `use` while it lives.
  VkResult make_device(const VkPhysicalDeviceFeatures& features, std::vector<const char*> extensions,
                       const std::function<void(VkDevice)>& use = {}) {
    const float priority = 1.0f;
    // The family index is left at zero, so the one queue comes from family 0.
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.pEnabledFeatures = &features;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkDevice device = VK_NULL_HANDLE;
    const VkResult r = vkCreateDevice(physical, &info, nullptr, &device);
    // On refusal there is no device to destroy and `use` is not called. Otherwise the device lives
    // just until `use` returns, so `use` must destroy whatever it creates on it.
    if (r != VK_SUCCESS) return r;
    if (use) use(device);
    vkDestroyDevice(device, nullptr);
    return r;
  }

  // Stays a failure until vkCreateInstance has answered.
  VkResult result = VK_ERROR_INITIALIZATION_FAILED;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  Messages messages;

 private:
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
};

// `profile` is both the stem of the JSON file and the suffix of the test's name, so it may hold
// only characters googletest accepts in names. `portability_subset` says whether the profile is
// expected to offer that extension.
struct Case {
  const char* profile;
  bool portability_subset;
};

class ProfileLayer : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileLayer, QueriesAnswerWithTheProfileNotWithTheDriver) {
  VkPhysicalDeviceFeatures driver_features{};
  VkPhysicalDeviceLimits driver_limits{};
  VkFormatFeatureFlags driver_d24s8 = 0;
  bool driver_xfb = false;
  {
    // The driver's own answers are recorded first, without layers. The block ends the bare
    // instance before the profiled one changes the environment.
    Instance bare("");
    ASSERT_EQ(bare.result, VK_SUCCESS);
    driver_features = bare.features();
    driver_limits = bare.limits();
    driver_d24s8 = bare.optimal(VK_FORMAT_D24_UNORM_S8_UINT);
    driver_xfb = bare.has_extension(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME);
  }
  // What the profile removes is there on lavapipe.
  ASSERT_TRUE(driver_features.geometryShader && driver_features.wideLines && driver_features.shaderFloat64 &&
              driver_features.logicOp);
  // Without these preconditions the checks below could pass on a driver that lacks the features
  // anyway, and would prove nothing about the layer.
  ASSERT_GT(driver_limits.lineWidthRange[1], 1.0f);
  ASSERT_TRUE(driver_xfb);
  ASSERT_NE(driver_d24s8 & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT, 0u);

  Instance in(GetParam().profile);
  ASSERT_EQ(in.result, VK_SUCCESS);
  const VkPhysicalDeviceFeatures f = in.features();
  EXPECT_FALSE(f.geometryShader);
  EXPECT_FALSE(f.wideLines);
  EXPECT_FALSE(f.shaderFloat64);
  EXPECT_FALSE(f.logicOp);
  EXPECT_FALSE(f.sparseResidencyImage2D);
  // What it keeps stays the driver's.
  EXPECT_EQ(f.textureCompressionBC, driver_features.textureCompressionBC);
  EXPECT_EQ(f.depthClamp, driver_features.depthClamp);

  const VkPhysicalDeviceLimits l = in.limits();
  EXPECT_EQ(l.lineWidthRange[0], 1.0f);
  EXPECT_EQ(l.lineWidthRange[1], 1.0f);
  // A profile can only narrow a limit, so the expected value is the smaller one: a driver with 32
  // gives 31, a driver with 16 stays at 16.
  EXPECT_EQ(l.maxVertexInputAttributes, std::min(31u, driver_limits.maxVertexInputAttributes));
  EXPECT_EQ(l.maxGeometryOutputVertices, 0u);
  // For an alignment the stricter value is the larger one, hence max: a driver's 4 becomes 16,
  // while 64 would stay 64.
  EXPECT_EQ(l.minStorageBufferOffsetAlignment, std::max<VkDeviceSize>(16, driver_limits.minStorageBufferOffsetAlignment));

  EXPECT_FALSE(in.has_extension(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME));
  EXPECT_FALSE(in.has_extension(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME));
  EXPECT_TRUE(in.has_extension(VK_KHR_SWAPCHAIN_EXTENSION_NAME));
  EXPECT_EQ(in.has_extension(VK_KHR_PORTABILITY_SUBSET_EXTENSION_NAME), GetParam().portability_subset);

  EXPECT_EQ(in.optimal(VK_FORMAT_D24_UNORM_S8_UINT), 0u);
  // The image query has to agree with the format's empty feature flags. The RGBA8 query after it
  // is the control, showing that the layer does not refuse every format.
  EXPECT_EQ(in.image(VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT),
            VK_ERROR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(in.image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT), VK_SUCCESS);

  // The extension feature record of what the profile lacks reads all off.
  VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT};
  VkPhysicalDevicePortabilitySubsetFeaturesKHR subset{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PORTABILITY_SUBSET_FEATURES_KHR,
                                                      &xfb};
  // Set beforehand so that a layer which leaves the record untouched fails the check below. The
  // transform feedback record starts at zero, so there the check catches a value let through from
  // the driver.
  subset.triangleFans = VK_TRUE;
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &subset};
  vkGetPhysicalDeviceFeatures2(in.physical, &f2);
  EXPECT_FALSE(xfb.transformFeedback);
  EXPECT_FALSE(subset.triangleFans);
  EXPECT_EQ(subset.events, GetParam().portability_subset);
  EXPECT_EQ(in.messages.errors, 0) << in.messages.text;
}

// Starts from a device that is accepted, then changes one thing at a time, so each refusal can be
// put down to that change: first one feature, then one extension.
TEST_P(ProfileLayer, ADeviceAskingForWhatTheProfileLacksIsRefusedByName) {
  Instance in(GetParam().profile);
  ASSERT_EQ(in.result, VK_SUCCESS);
  const VkPhysicalDeviceFeatures offered = in.features();
  std::vector<const char*> extensions;
  // Vulkan requires a device to enable this extension whenever the physical device offers it;
  // leaving it out would be a validation error and spoil the count of 0 expected below.
  if (GetParam().portability_subset) extensions.push_back(VK_KHR_PORTABILITY_SUBSET_EXTENSION_NAME);
  // The validation layer above sees the profile's device: an image of a
  // format lavapipe has and the profile lacks is an error.
  VkResult image = VK_NOT_READY;
  // Remains -1 if the callback never runs, which makes the comparison with 0 below fail.
  int errors_before_image = -1;
  EXPECT_EQ(in.make_device(offered, extensions,
                           [&](VkDevice device) {
                             // Taken after the device is made, so errors from creating the device
                             // are told apart from the one the image should raise.
                             errors_before_image = in.messages.errors;
                             VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
                             info.imageType = VK_IMAGE_TYPE_2D;
                             info.format = VK_FORMAT_D24_UNORM_S8_UINT;
                             info.extent = {16, 16, 1};
                             info.mipLevels = 1;
                             info.arrayLayers = 1;
                             info.samples = VK_SAMPLE_COUNT_1_BIT;
                             info.tiling = VK_IMAGE_TILING_OPTIMAL;
                             info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
                             VkImage made = VK_NULL_HANDLE;
                             image = vkCreateImage(device, &info, nullptr, &made);
                             // The call may still succeed, since on_message does not stop it and
                             // lavapipe supports the format. The test therefore judges by the
                             // error raised and not by the result, but has to free the image.
                             if (image == VK_SUCCESS) vkDestroyImage(device, made, nullptr);
                           }),
            VK_SUCCESS);
  EXPECT_EQ(errors_before_image, 0) << in.messages.text;
  EXPECT_GT(in.messages.errors, errors_before_image) << "image " << image;
  EXPECT_NE(in.messages.text.find("VK_FORMAT_D24_UNORM_S8_UINT"), std::string::npos) << in.messages.text;

  VkPhysicalDeviceFeatures geometry = offered;
  geometry.geometryShader = VK_TRUE;
  // The profile layer's reason is looked for on stderr and not among the messenger's messages. The
  // capture covers just this one call.
  testing::internal::CaptureStderr();
  const VkResult refused = in.make_device(geometry, extensions);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, VK_ERROR_FEATURE_NOT_PRESENT);
  EXPECT_NE(said.find("feature geometryShader is not offered"), std::string::npos) << said;

  // The loader checks the extensions against the list this layer answers
  // and refuses first, naming the extension.
  std::vector<const char*> with_xfb = extensions;
  with_xfb.push_back(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME);
  // Drops the image error, so the text found below can only come from the next call. The
  // assignment resets the object in place, and the messenger's pointer to it stays valid.
  in.messages = {};
  EXPECT_EQ(in.make_device(offered, with_xfb), VK_ERROR_EXTENSION_NOT_PRESENT);
  EXPECT_NE(in.messages.text.find("VK_EXT_transform_feedback not supported"), std::string::npos) << in.messages.text;
}

// Runs both tests above once per profile, with the profile's name as the suffix in place of an
// index.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileLayer,
                         ::testing::Values(Case{"moltenvk", true}, Case{"kosmickrisp", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.profile); });

// Sets the environment by hand because Instance builds its path from the profiles folder and
// cannot name a file outside that pattern. Validation is left out, so the profile layer is the
// only one requested.
TEST(ProfileLayerFile, AnInstanceWithoutAReadableProfileIsRefused) {
  setenv("VK_DRIVER_FILES", kLavapipeIcd, 1);
  setenv("VK_LAYER_PATH", kLayerPath, 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_BRV_device_profile", 1);
  setenv("BRV_DEVICE_PROFILE", "/nonexistent/profile.json", 1);
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  testing::internal::CaptureStderr();
  const VkResult r = vkCreateInstance(&info, nullptr, &instance);
  const std::string said = testing::internal::GetCapturedStderr();
  // Done before the checks, since no Instance destructor clears these variables here and a later
  // test would otherwise inherit the unreadable profile.
  unsetenv("VK_INSTANCE_LAYERS");
  unsetenv("BRV_DEVICE_PROFILE");
  // Frees the instance if it was created after all; the check that follows then reports the
  // failure.
  if (r == VK_SUCCESS) vkDestroyInstance(instance, nullptr);
  EXPECT_EQ(r, VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_NE(said.find("cannot read the profile file /nonexistent/profile.json"), std::string::npos) << said;
}

}  // namespace
