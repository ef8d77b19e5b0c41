/*
 * Gives GPU tests a Vulkan device on lavapipe and lets them replace volk entry points in a way
 * that survives a reload. Static initialisers set the driver environment and enter the host
 * semaphore wrappers in a shared swap list before main; after each load a hook saves the fresh
 * driver pointers and puts the fakes back. The creation recorder and the extension fake go through
 * the same list, and their callbacks find their object through a global pointer. The fixture
 * compares validation error counts around a test, and the probe runs one small compute shader and
 * reads its answer back.
 */
#include "guest/gpu_kit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/gauge.h"
#include "gfx/vk_loader.h"

namespace zolt::gputest {
namespace {

// One replaced entry point. `real` points at storage owned by whoever made the swap, and reapply()
// writes through it on later loads, so that storage must live until the entry is removed.
struct Swap {
  void** slot;
  void* fake;
  void** real;
};

std::mutex g_swaps_mu;
// Built on first use, because static initialisers already add swaps, and never freed, so an
// intercept that dies during process exit still finds the list.
std::vector<Swap>& swaps() {
  static auto* list = new std::vector<Swap>;
  return *list;
}

// Device creation has just (re)loaded entry points: put the fakes back.
void reapply() {
  std::lock_guard hold(g_swaps_mu);
  for (const Swap& s : swaps()) {
    // A slot that still holds its fake was not reloaded. Saving it would make the fake its own
    // `real`, and the fake would then call itself without end.
    if (*s.slot == s.fake) continue;
    *s.real = *s.slot;
    *s.slot = s.fake;
  }
}

// Debian's validation layer (1.3.239) can stall for its 10 s timeout and
// then report "UNASSIGNED-VkSemaphore-state-timeout" when a host wait wakes
// between a host signal reaching the driver and the layer recording it, which
// a loaded machine makes likely. Host signals therefore never overlap a host
// wait or counter read here: waits go in slices of at most 1 ms, and a
// waiting signal goes before the next slice.
std::shared_mutex g_host_sync;
// Signals that have announced themselves but do not hold the lock yet. Waits and counter reads
// stand back while this is above zero, so a stream of shared locks cannot keep a signal out.
std::atomic<int> g_signals_waiting{0};
PFN_vkSignalSemaphore g_real_signal = nullptr;
PFN_vkWaitSemaphores g_real_wait = nullptr;
PFN_vkGetSemaphoreCounterValue g_real_counter = nullptr;

void let_signals_go() {
  while (g_signals_waiting.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

// Announces itself first, then takes the lock exclusively, which waits out the slices and counter
// reads in progress. The count drops once the lock is held, since from then on the lock itself
// keeps the others out.
VKAPI_ATTR VkResult VKAPI_CALL serialized_signal(VkDevice device, const VkSemaphoreSignalInfo* info) {
  g_signals_waiting.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock hold(g_host_sync);
  g_signals_waiting.fetch_sub(1, std::memory_order_acq_rel);
  return g_real_signal(device, info);
}

// Takes the lock shared: counter reads and waits may overlap each other, only a signal has to be
// alone.
VKAPI_ATTR VkResult VKAPI_CALL serialized_counter(VkDevice device, VkSemaphore semaphore, uint64_t* value) {
  let_signals_go();
  std::shared_lock hold(g_host_sync);
  return g_real_counter(device, semaphore, value);
}

// Keeps the caller's timeout while giving up the lock between slices. If a thread waited without
// limit under one lock, the host signal that should wake it could never get in. With a timeout of
// 2.5 ms the first slice is 1 ms, the next ones are cut from what the clock says is left, and the
// last is 1 ms or less.
VKAPI_ATTR VkResult VKAPI_CALL sliced_wait(VkDevice device, const VkSemaphoreWaitInfo* info, uint64_t timeout) {
  constexpr uint64_t kSlice = 1000000;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const uint64_t spent = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    // Clamped at zero, as the unsigned difference would wrap once the time is used up. A timeout
    // of 0 still makes one real call, which polls.
    const uint64_t left = timeout > spent ? timeout - spent : 0;
    VkResult r;
    {
      let_signals_go();
      std::shared_lock hold(g_host_sync);
      r = g_real_wait(device, info, std::min(left, kSlice));
    }
    // A time-out is the caller's only when this slice covered all that was left; success and
    // errors go back at once.
    if (r != VK_TIMEOUT || left <= kSlice) return r;
  }
}

// Before main, so before any thread: lavapipe only, on few threads.
const bool g_environment = [] {
  // The manifest overrides whatever the environment says, so the loader offers no other driver;
  // the thread count below is only a default that a preset LP_NUM_THREADS beats.
  setenv("VK_DRIVER_FILES", kLavapipeManifest, 1);
  setenv("LP_NUM_THREADS", "2", 0);
  gfx::detail::set_volk_loaded_hook(reapply);
  return true;
}();

}  // namespace

gfx::DeviceDesc headless_desc(bool validation) {
  gfx::DeviceDesc desc;
  desc.app_name = "zolt-test";
  desc.validation = validation ? 1 : 0;
  desc.headless = 1;
  return desc;
}

// Aborts when no device can be made, since callers get a reference and could not go on. The device
// is released from its owner on purpose: it is never destroyed, so no teardown runs among the
// static destructors.
gfx::Device& device() {
  static gfx::Device* shared = [] {
    std::string error;
    std::unique_ptr<gfx::Device> d = gfx::Device::create(headless_desc(true), &error);
    if (!d) {
      ADD_FAILURE() << "no lavapipe device: " << error;
      std::abort();
    }
    return d.release();
  }();
  return *shared;
}

int64_t gauge(const char* name) {
  for (const auto& [n, v] : gauge_read_all())
    if (n == name) return v;
  return -1;
}

void expect_no_new_validation_errors(const gfx::Device& device, uint64_t errors_before) {
  // Compares with the earlier count, so errors of previous tests do not fail this one. The message
  // quotes the first error of the device's whole life, which may come from an earlier test.
  const gfx::ValidationStats s = device.validation_stats();
  EXPECT_EQ(s.errors, errors_before) << "validation errors, the first of the device: " << s.first_error;
}

void GpuTest::SetUp() {
  device_ = &device();
  errors_before_ = device_->validation_stats().errors;
}

void GpuTest::TearDown() { expect_no_new_validation_errors(*device_, errors_before_); }

namespace detail {

// Saves the current pointer and installs the fake at once. Before volk has loaded, the saved
// pointer is not usable yet; the entry in the list lets reapply() fill in the driver's after the
// load.
void intercept_add(void** slot, void* fake, void** real) {
  std::lock_guard hold(g_swaps_mu);
  *real = *slot;
  *slot = fake;
  swaps().push_back({slot, fake, real});
}

// Restores the slot and drops the entry under one lock, so a reapply() cannot put the fake back in
// between. A slot that is not in the list is left alone.
void intercept_remove(void** slot) {
  std::lock_guard hold(g_swaps_mu);
  auto& list = swaps();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->slot != slot) continue;
    *it->slot = *it->real;
    list.erase(it);
    return;
  }
}

}  // namespace detail

namespace {

// These swaps are never removed, so the serialisation holds for every test in the process. It goes
// through the list because the volk pointers are not loaded at this point.
const bool g_host_sync_installed = [] {
  detail::intercept_add(reinterpret_cast<void**>(&vkSignalSemaphore), reinterpret_cast<void*>(&serialized_signal),
                        reinterpret_cast<void**>(&g_real_signal));
  detail::intercept_add(reinterpret_cast<void**>(&vkWaitSemaphores), reinterpret_cast<void*>(&sliced_wait),
                        reinterpret_cast<void**>(&g_real_wait));
  detail::intercept_add(reinterpret_cast<void**>(&vkGetSemaphoreCounterValue),
                        reinterpret_cast<void*>(&serialized_counter), reinterpret_cast<void**>(&g_real_counter));
  return true;
}();

// Vulkan callbacks carry no user pointer, so the fakes reach their object through these. That
// allows one live object of each kind at a time.
CreationRecorder* g_recorder = nullptr;
DeviceExtensionFake* g_extensions = nullptr;

// Deep copies, because the names in a create info need to live only as long as the call, while
// tests look at them afterwards.
std::vector<std::string> copied(uint32_t n, const char* const* names) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(names[i]);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& s : list)
    if (s == name) return true;
  return false;
}

VKAPI_ATTR VkResult VKAPI_CALL recorded_create_instance(const VkInstanceCreateInfo* info,
                                                        const VkAllocationCallbacks* allocator, VkInstance* out) {
  CreationRecorder& r = *g_recorder;
  // Counted before the driver is asked, so a creation that fails counts too.
  ++r.instances;
  r.instance_layers = copied(info->enabledLayerCount, info->ppEnabledLayerNames);
  r.instance_extensions = copied(info->enabledExtensionCount, info->ppEnabledExtensionNames);
  return r.create_instance.real()(info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL recorded_create_device(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info,
                                                      const VkAllocationCallbacks* allocator, VkDevice* out) {
  CreationRecorder& r = *g_recorder;
  ++r.devices;
  r.device_extensions = copied(info->enabledExtensionCount, info->ppEnabledExtensionNames);
  r.records.clear();
  // Every structure in the chain begins with sType and pNext, so it can be walked without knowing
  // the types. Feature structs that are absent leave the recorded values as they were, whereas the
  // list of types starts afresh on each call.
  for (auto* s = static_cast<const VkBaseInStructure*>(info->pNext); s; s = s->pNext) {
    r.records.push_back(s->sType);
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2)
      r.features = reinterpret_cast<const VkPhysicalDeviceFeatures2*>(s)->features;
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES)
      r.features13 = *reinterpret_cast<const VkPhysicalDeviceVulkan13Features*>(s);
  }
  std::vector<std::string> names;
  for (const std::string& name : r.device_extensions) {
    std::string kept = name;
    // Rules are matched against the name the caller asked for, so they do not chain, and the last
    // match wins. With a rule from A to B, a request for A and B reaches the driver as B alone; a
    // rule from A to an empty name drops A.
    for (const auto& [from, to] : r.for_driver)
      if (name == from) kept = to;
    if (!kept.empty() && !contains(names, kept)) names.push_back(kept);
  }
  std::vector<const char*> pointers;
  // The pointers refer into `names`, which must not change from here until the driver call
  // returns.
  for (const std::string& name : names) pointers.push_back(name.c_str());
  // A shallow copy: the caller's struct is const, and everything but the extension list, the
  // feature chain included, goes through untouched.
  VkDeviceCreateInfo changed = *info;
  changed.enabledExtensionCount = static_cast<uint32_t>(pointers.size());
  changed.ppEnabledExtensionNames = pointers.data();
  return r.create_device.real()(gpu, &changed, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL faked_device_extensions(VkPhysicalDevice gpu, const char* layer, uint32_t* count,
                                                       VkExtensionProperties* props) {
  DeviceExtensionFake& f = *g_extensions;
  uint32_t n = 0;
  // Asks the driver for its full list whatever the caller's count is, because hiding and adding
  // change the size and the caller's own numbers cannot be passed on.
  VkResult r = f.enumerate.real()(gpu, layer, &n, nullptr);
  if (r != VK_SUCCESS) return r;
  std::vector<VkExtensionProperties> all(n);
  r = f.enumerate.real()(gpu, layer, &n, all.data());
  // Only negative codes are errors. VK_INCOMPLETE is positive and leaves a usable, shorter list,
  // which the resize cuts to what was written.
  if (r < 0) return r;
  all.resize(n);
  std::vector<VkExtensionProperties> answer;
  for (const VkExtensionProperties& e : all)
    if (layer || !contains(f.hide, e.extensionName)) answer.push_back(e);
  // Names are hidden and added only for the device's own list; a query for a layer gets that
  // layer's list unchanged. Adding comes after hiding, so a name in both lists is offered.
  for (const std::string& name : layer ? std::vector<std::string>{} : f.add) {
    VkExtensionProperties e{};
    std::snprintf(e.extensionName, sizeof e.extensionName, "%s", name.c_str());
    e.specVersion = 1;
    answer.push_back(e);
  }
  if (!props) {
    *count = static_cast<uint32_t>(answer.size());
    return VK_SUCCESS;
  }
  // Vulkan's two-call contract: with room for 2 and 5 to report, 2 are written, the count becomes
  // 2 and the answer is VK_INCOMPLETE.
  const uint32_t written = std::min<uint32_t>(*count, static_cast<uint32_t>(answer.size()));
  for (uint32_t i = 0; i < written; ++i) props[i] = answer[i];
  *count = written;
  return written < answer.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

}  // namespace

// The intercepts go live in the initialiser list, before the global pointer is set, so no instance
// or device may be created on another thread while a recorder is being made or destroyed.
CreationRecorder::CreationRecorder()
    : create_instance(&vkCreateInstance, recorded_create_instance),
      create_device(&vkCreateDevice, recorded_create_device) {
  g_recorder = this;
}

CreationRecorder::~CreationRecorder() { g_recorder = nullptr; }

bool CreationRecorder::instance_has(const std::string& name) const { return contains(instance_extensions, name); }
bool CreationRecorder::device_has(const std::string& name) const { return contains(device_extensions, name); }

// Follows the recorder's scheme: the fake needs the global pointer, so the object must outlive any
// enumeration in progress.
DeviceExtensionFake::DeviceExtensionFake()
    : enumerate(&vkEnumerateDeviceExtensionProperties, faked_device_extensions) {
  g_extensions = this;
}

DeviceExtensionFake::~DeviceExtensionFake() { g_extensions = nullptr; }

XServer& XServer::get() {
  static XServer server;
  return server;
}

XServer::XServer() {
  constexpr const char* kXvfb = "/usr/bin/Xvfb";
  if (access(kXvfb, X_OK) != 0) {
    ADD_FAILURE() << kXvfb << " is missing: install the xvfb package";
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) return;
  // When fork fails, pid_ stays -1, the pipe reaches its end at once and the missing number is
  // reported below.
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // The write end keeps its number across exec, so it can be handed to Xvfb as text on the
    // command line.
    const std::string fd = std::to_string(fds[1]);
    execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
          static_cast<char*>(nullptr));
    // Reached only when exec failed. _exit skips the exit handlers and stream flushing that belong
    // to the parent's copy of the process.
    _exit(127);
  }
  // With the parent's copy closed, the death of Xvfb ends the pipe and the read below returns 0,
  // instead of select waiting out its time.
  close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  char c = 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fds[0], &set);
  // Linux's select stores the time left back into tv, so the 20 s cover the whole number and not
  // each digit. The set needs no refill, as the loop goes on only when the descriptor was ready.
  timeval tv{20, 0};
  while (select(fds[0] + 1, &set, nullptr, nullptr, &tv) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

XServer::~XServer() {
  // No child to end. The check also matters because kill with -1 would signal every process this
  // user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Polls every 20 ms so that a server that ignores SIGTERM can be killed after 5 s. Waiting after
  // SIGKILL as well reaps the child.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Builds a pipeline for this one dispatch and destroys it again. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value; a failed step is reported and the code
// carries on.
std::array<float, 4> run_probe_shader(gfx::Device& dev, const std::vector<uint32_t>& code,
                                      VkWriteDescriptorSet input, float mark) {
  const VkDevice d = dev.device;
  EXPECT_FALSE(code.empty());
  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = code.size() * 4;
  mi.pCode = code.data();
  VkShaderModule module = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateShaderModule(d, &mi, nullptr, &module), VK_SUCCESS);
  const VkDescriptorSetLayoutBinding bindings[2] = {
      {0, input.descriptorType, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = 2;
  li.pBindings = bindings;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateDescriptorSetLayout(d, &li, nullptr, &set_layout), VK_SUCCESS);
  VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &set_layout;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreatePipelineLayout(d, &pli, nullptr, &layout), VK_SUCCESS);
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module,
              "main", nullptr};
  ci.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline), VK_SUCCESS);
  const VkDescriptorPoolSize sizes[2] = {{input.descriptorType, 1}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.maxSets = 1;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateDescriptorPool(d, &pi, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  EXPECT_EQ(vkAllocateDescriptorSets(d, &ai, &set), VK_SUCCESS);
  gfx::Buffer out{};
  EXPECT_EQ(dev.create_buffer(16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfx::MemoryUse::Readback, &out, "test out"),
            VK_SUCCESS);
  const float marks[4] = {mark, mark, mark, mark};
  // Marks all four floats before the dispatch, so a component the shader did not write can be told
  // from a result.
  std::memcpy(out.mapped, marks, 16);
  dev.flush_buffer(out);
  const VkDescriptorBufferInfo buffer{out.buffer, 0, 16};
  VkWriteDescriptorSet w[2]{};
  // The caller's descriptor type, data pointers and pNext are kept, and the target fields are
  // overwritten. dstArrayElement is kept too, and has to be 0 as the binding holds one descriptor.
  w[0] = input;
  w[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w[0].dstSet = set;
  w[0].dstBinding = 0;
  w[0].descriptorCount = 1;
  w[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr,
          &buffer, nullptr};
  vkUpdateDescriptorSets(d, 2, w, 0, nullptr);
  // The readback and the destroy calls further down rely on the dispatch being finished when
  // submit_once returns.
  EXPECT_TRUE(dev.submit_once([&](VkCommandBuffer cmd) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, 1, 1, 1);
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
  }));
  dev.invalidate_buffer(out);
  std::array<float, 4> got{};
  std::memcpy(got.data(), out.mapped, 16);
  dev.destroy_buffer(out);
  // Destroying the pool frees the descriptor set with it, so the set has no call of its own.
  vkDestroyDescriptorPool(d, pool, nullptr);
  vkDestroyPipeline(d, pipeline, nullptr);
  vkDestroyPipelineLayout(d, layout, nullptr);
  vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
  vkDestroyShaderModule(d, module, nullptr);
  return got;
}

}  // namespace zolt::gputest
