// What every GPU test shares: lavapipe chosen by its manifest with its
// threads pinned, one headless validated device per test process, a
// fixture that fails a test whose work raised a validation error, an
// intercept that swaps one Vulkan entry point, and an X server of its own
// for the windowed road.
//
// Vulkan entry points are process-wide (volk), so a test either uses the
// shared device or makes its own, one at a time.
#pragma once

#include "lavapipe.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gfx/vk_device.h"

namespace zolt::gputest {

constexpr const char* kLavapipeManifest = kLavapipeIcd;

// Headless on lavapipe, validation on or off, the GPU choice left empty.
gfx::DeviceDesc headless_desc(bool validation);

// The process's shared device: headless, validation (with synchronization
// validation) on; made on first use, kept until the process ends.
gfx::Device& device();

// The value of the named gauge (vk.fences and the like), -1 when absent.
int64_t gauge(const char* name);

// Fails the test when the validation layer reported an error on `device`
// since `errors_before` (its validation_stats().errors then).
void expect_no_new_validation_errors(const gfx::Device& device, uint64_t errors_before);

// A test on the shared device that fails when its work raised a
// validation error.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  gfx::Device& dev() { return *device_; }

 private:
  gfx::Device* device_ = nullptr;
  uint64_t errors_before_ = 0;
};

namespace detail {
void intercept_add(void** slot, void* fake, void** real);
void intercept_remove(void** slot);
}  // namespace detail

// Swaps the volk entry point in `slot` for `fake` while it lives, also
// across the loads device creation does; real() is what it replaced (the
// driver's entry point, for a fake that changes its answer).
template <typename Pfn>
class Intercept {
 public:
  Intercept(Pfn* slot, Pfn fake) : slot_(slot) {
    detail::intercept_add(reinterpret_cast<void**>(slot_), reinterpret_cast<void*>(fake),
                          reinterpret_cast<void**>(&real_));
  }
  ~Intercept() { detail::intercept_remove(reinterpret_cast<void**>(slot_)); }
  Intercept(const Intercept&) = delete;
  Intercept& operator=(const Intercept&) = delete;
  Pfn real() const { return real_; }

 private:
  Pfn* slot_;
  Pfn real_ = nullptr;
};

// Records what device creation asks of Vulkan while it lives: the layers
// and extensions of the instance and of the device, and the features
// passed to vkCreateDevice. Names in `for_driver` are renamed (or, renamed
// to "", dropped) before the driver sees them: a fake may offer an
// extension the driver lacks.
class CreationRecorder {
 public:
  CreationRecorder();
  ~CreationRecorder();
  bool instance_has(const std::string& name) const;
  bool device_has(const std::string& name) const;

  int instances = 0;
  int devices = 0;
  std::vector<std::string> instance_layers;
  std::vector<std::string> instance_extensions;
  std::vector<std::string> device_extensions;
  VkPhysicalDeviceFeatures features{};
  VkPhysicalDeviceVulkan13Features features13{};
  std::vector<VkStructureType> records;  // every record chained, in order
  std::vector<std::pair<std::string, std::string>> for_driver;

  Intercept<PFN_vkCreateInstance> create_instance;
  Intercept<PFN_vkCreateDevice> create_device;
};

// Changes the device extension list every GPU answers while it lives.
class DeviceExtensionFake {
 public:
  DeviceExtensionFake();
  ~DeviceExtensionFake();
  std::vector<std::string> hide;
  std::vector<std::string> add;

  Intercept<PFN_vkEnumerateDeviceExtensionProperties> enumerate;
};

// An X server of its own, started on first use and ended with the
// process; DISPLAY points at it. display() is empty when it did not start.
class XServer {
 public:
  static XServer& get();
  const std::string& display() const { return display_; }
  ~XServer();

 private:
  XServer();
  pid_t pid_ = -1;
  std::string display_;
};

// Runs `code`, a compute shader that reads binding 0 and writes one vec4 to
// the storage buffer at binding 1, once over `input` (its descriptor type
// and what it points at; set and binding are filled in); the vec4, which
// stays `mark` where the shader wrote nothing.
std::array<float, 4> run_probe_shader(gfx::Device& dev, const std::vector<uint32_t>& code,
                                      VkWriteDescriptorSet input, float mark);

}  // namespace zolt::gputest
