/*
 * Runs the seam's calls on a real Vulkan device, with every object handle a plain number that keys
 * one of the maps. A command buffer is created, filled by the encode calls, given its handler and
 * then committed; commit starts a thread that sees the work through to its fence, status and
 * handler. Waits on the semaphore's own event travel in the queue submission, while waits on other
 * events hold the submission back on that thread until signal_event. mu_ guards the maps and
 * results, and cv_ wakes both those host waits and wait_completed. The semaphore must be known,
 * through semaphore_event or watch, before the first commit.
 */
#include "vulkan_standin.h"

#include <chrono>

#include "gfx/picture_vk.h"
#include "standin_scale_comp.h"

namespace temporaltest {

namespace pv = zolt::gfx::picture;
using namespace std::chrono_literals;

VulkanStandIn::VulkanStandIn(zolt::gfx::Device& device, bool gpu_events) : dev_(device), gpu_events_(gpu_events) {
  const VkDevice d = dev_.device;
  VkCommandPoolCreateInfo p{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  p.queueFamilyIndex = dev_.queue_family;
  vkCreateCommandPool(d, &p, nullptr, &pool_);
  linear_ = pv::make_sampler(d, VK_FILTER_LINEAR);
  // The order gives the binding numbers encode_scaler writes: 0 colour, 1 motion, 2 history, 3
  // output.
  const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                    VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  set_layout_ = pv::make_set_layout(d, types, 4, VK_SHADER_STAGE_COMPUTE_BIT);
  // The 16 bytes are the push block of encode_scaler, two floats and two 32-bit integers; the two
  // must change together.
  layout_ = pv::make_pipeline_layout(d, set_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 16);
  VkShaderModule m = pv::make_module(d, kStandinScaleComp, sizeof kStandinScaleComp);
  pipeline_ = pv::make_compute(d, layout_, m);
  pv::destroy_module(d, m);
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3 * 64},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64}};
  descriptor_pool_ = pv::make_pool(d, 64, sizes, 2);
}

// The threads are joined first because they still use the fences and the semaphore, and without
// holding mu_, which they need to finish. Only after the device is idle may the images, pools and
// pipeline go. Command buffers are freed with their pool.
VulkanStandIn::~VulkanStandIn() {
  for (auto& [id, b] : buffers_) {
    if (b->runner.joinable()) b->runner.join();
    if (b->fence) vkDestroyFence(dev_.device, b->fence, nullptr);
  }
  dev_.wait_idle();
  for (auto& [id, s] : scalers_)
    if (s.history.image) dev_.destroy_image(s.history);
  const VkDevice d = dev_.device;
  vkDestroyDescriptorPool(d, descriptor_pool_, nullptr);
  pv::destroy_pipeline(d, pipeline_);
  pv::destroy_pipeline_layout(d, layout_);
  pv::destroy_set_layout(d, set_layout_);
  pv::destroy_sampler(d, linear_);
  vkDestroyCommandPool(d, pool_, nullptr);
}

std::vector<uint64_t> VulkanStandIn::values_at_completion() {
  std::lock_guard hold(mu_);
  return completion_values_;
}

// Remembers the handle so that encode_wait can tell a wait for the GPU from one for the host.
mtl::Object VulkanStandIn::semaphore_event(zolt::gfx::Device&, VkSemaphore semaphore, bool* ours) {
  *ours = true;
  std::lock_guard hold(mu_);
  semaphore_ = semaphore;
  gpu_event_ = add();
  return gpu_event_;
}

mtl::Object VulkanStandIn::new_shared_event() {
  std::lock_guard hold(mu_);
  const mtl::Object id = add();
  host_events_[id] = 0;
  return id;
}

// Waiters for different values share cv_, so all are woken and each checks its own value again.
void VulkanStandIn::signal_event(mtl::Object event, uint64_t value) {
  std::lock_guard hold(mu_);
  host_events_[event] = value;
  cv_.notify_all();
}

mtl::Object VulkanStandIn::new_command_buffer(mtl::Object, const char*) {
  auto b = std::make_unique<Buffer>();
  VkCommandBufferAllocateInfo a{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  a.commandPool = pool_;
  a.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  a.commandBufferCount = 1;
  // Vulkan wants one thread at a time on a command pool, so the lock covers allocation as well as
  // the map.
  std::lock_guard hold(mu_);
  if (vkAllocateCommandBuffers(dev_.device, &a, &b->cmd) != VK_SUCCESS) return 0;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(b->cmd, &begin);
  VkFenceCreateInfo f{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  vkCreateFence(dev_.device, &f, nullptr, &b->fence);
  const mtl::Object id = add();
  buffers_[id] = std::move(b);
  return id;
}

// One value is kept for each kind of wait, so a second wait of the same kind replaces the first.
// Zero stands for no wait.
void VulkanStandIn::encode_wait(mtl::Object cb, mtl::Object event, uint64_t value) {
  std::lock_guard hold(mu_);
  (event == gpu_event_ ? buffers_.at(cb)->gpu_wait : buffers_.at(cb)->host_wait) = value;
}

// The event is not looked at: the value is always signalled on the semaphore, and 0 means no
// signal.
void VulkanStandIn::encode_signal(mtl::Object cb, mtl::Object, uint64_t value) {
  std::lock_guard hold(mu_);
  buffers_.at(cb)->gpu_signal = value;
}

// Must come before commit, since the completion thread reads the handler without the lock.
void VulkanStandIn::on_completed(mtl::Object cb, std::function<void()> handler) {
  std::lock_guard hold(mu_);
  buffers_.at(cb)->handler = std::move(handler);
}

// With gpu_wait 3 and gpu_signal 4, the work starts once the timeline reaches 3 and moves it to 4
// when finished. A zero value sets the matching count to 0, and Vulkan then ignores the pointer.
void VulkanStandIn::submit(Buffer& b) {
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wait.semaphore = semaphore_;
  wait.value = b.gpu_wait;
  wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSemaphoreSubmitInfo signal = wait;
  signal.value = b.gpu_signal;
  VkCommandBufferSubmitInfo cmd{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cmd.commandBuffer = b.cmd;
  VkSubmitInfo2 info{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  info.waitSemaphoreInfoCount = b.gpu_wait ? 1 : 0;
  info.pWaitSemaphoreInfos = &wait;
  info.signalSemaphoreInfoCount = b.gpu_signal ? 1 : 0;
  info.pSignalSemaphoreInfos = &signal;
  info.commandBufferInfoCount = 1;
  info.pCommandBufferInfos = &cmd;
  {
    // A VkQueue may be used by one thread at a time, and this can run on the committing thread or
    // on a completion thread.
    std::lock_guard hold(dev_.queue_mutex);
    vkQueueSubmit2(dev_.queue, 1, &info, b.fence);
  }
  submitted.fetch_add(1);
}

void VulkanStandIn::commit(mtl::Object id) {
  Buffer* b = nullptr;
  {
    std::lock_guard hold(mu_);
    // The pointer stays good after the lock is dropped: the map owns the buffer through a
    // unique_ptr and nothing erases entries before destruction.
    b = buffers_.at(id).get();
  }
  vkEndCommandBuffer(b->cmd);
  // Without a host wait the submission happens on the caller's thread, so such buffers reach the
  // queue in commit order.
  if (!b->host_wait) submit(*b);
  b->runner = std::thread([this, b, id] {
    bool ok = true;
    if (b->host_wait) {
      {
        std::unique_lock hold(mu_);
        // The buffer holds a value but no event, so any host event at or past it ends the wait.
        // After 5 seconds the wait gives up and ok turns false.
        ok = cv_.wait_for(hold, 5s, [&] {
          for (auto& [e, v] : host_events_)
            if (v >= b->host_wait) return true;
          return false;
        });
      }
      // Submitted even after a timeout, so that the fence still signals; the failure shows up in
      // the status instead.
      submit(*b);
    }
    // The fence wait stands on the left of && so that it runs even when ok is already false. The
    // limit is 5 seconds in nanoseconds.
    ok = vkWaitForFences(dev_.device, 1, &b->fence, VK_TRUE, 5'000'000'000ull) == VK_SUCCESS && ok;
    uint64_t value = 0;
    vkGetSemaphoreCounterValue(dev_.device, semaphore_, &value);
    {
      std::lock_guard hold(mu_);
      completion_values_.push_back(value);
      b->status = ok ? mtl::Status::completed : mtl::Status::error;
    }
    // The status is set before the handler, which may ask for it. The handler runs without mu_ so
    // that it can call back into this object, and done follows it so that wait_completed also
    // covers the handler.
    if (b->handler) b->handler();
    std::lock_guard hold(mu_);
    b->done = true;
    cv_.notify_all();
    (void)id;
  });
}

// An unknown handle returns at once, and a buffer that is not done within 5 seconds returns
// without a sign; status tells how it went.
void VulkanStandIn::wait_completed(mtl::Object id) {
  std::unique_lock hold(mu_);
  auto it = buffers_.find(id);
  if (it == buffers_.end()) return;
  cv_.wait_for(hold, 5s, [&] { return it->second->done; });
}

mtl::Status VulkanStandIn::status(mtl::Object id) {
  std::lock_guard hold(mu_);
  return buffers_.at(id)->status;
}

bool VulkanStandIn::make_shared_image(zolt::gfx::Device& device, VkFormat format, VkExtent2D extent, uint32_t usage,
                                      mtl::Export, mtl::SharedImage* out, std::string* error) {
  zolt::gfx::ImageDesc d;
  d.format = format;
  d.width = extent.width;
  d.height = extent.height;
  d.usage = usage;
  // encode_scaler binds these images through their views.
  d.make_view = true;
  std::string why;
  if (device.create_image(d, &out->image, &why) != VK_SUCCESS) {
    *error = "vkCreateImage failed";
    return false;
  }
  std::lock_guard hold(mu_);
  out->handle = add();
  out->memory_size = ~0ull;
  Texture t;
  t.image = out->image;
  // A format other than the two named here is reported as rg16_float.
  t.format = format == VK_FORMAT_R16G16B16A16_SFLOAT ? mtl::PixelFormat::rgba16_float
             : format == VK_FORMAT_R32_SFLOAT        ? mtl::PixelFormat::r32_float
                                                     : mtl::PixelFormat::rg16_float;
  textures_[out->handle] = t;
  return true;
}

// The GPU must be done with the image by now. The reset at the end leaves a null image, so a
// second call finds nothing to destroy.
void VulkanStandIn::free_shared_image(zolt::gfx::Device& device, mtl::SharedImage& image) {
  {
    std::lock_guard hold(mu_);
    textures_.erase(image.handle);
  }
  if (image.image.image) device.destroy_image(image.image);
  image = mtl::SharedImage{};
}

mtl::TextureInfo VulkanStandIn::texture_info(mtl::Object texture) {
  std::lock_guard hold(mu_);
  auto it = textures_.find(texture);
  if (it == textures_.end()) return {};
  const Texture& t = it->second;
  return {t.format, t.image.extent.width, t.image.extent.height, true, true, 3};
}

mtl::Object VulkanStandIn::new_temporal_scaler(const mtl::ScalerDesc& desc) {
  Scaler s;
  zolt::gfx::ImageDesc d;
  d.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  d.width = desc.output_width;
  d.height = desc.output_height;
  // The history is sampled by the shader and written by the clear and the copy.
  d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  d.make_view = true;
  std::string why;
  if (dev_.create_image(d, &s.history, &why) != VK_SUCCESS) return 0;
  s.width = desc.output_width;
  s.height = desc.output_height;
  std::lock_guard hold(mu_);
  const mtl::Object id = add();
  scalers_[id] = s;
  return id;
}

// Colour, motion and output must already be in the GENERAL layout; only the history is moved there
// here. The flag for it changes while recording, so buffers using one scaler must run in the order
// they were encoded.
void VulkanStandIn::encode_scaler(mtl::Object cb, mtl::Object scaler, const mtl::ScalerInputs& in) {
  std::lock_guard hold(mu_);
  Buffer& b = *buffers_.at(cb);
  Scaler& s = scalers_.at(scaler);
  const zolt::gfx::Image& colour = textures_.at(in.colour).image;
  const zolt::gfx::Image& motion = textures_.at(in.motion).image;
  const zolt::gfx::Image& output = textures_.at(in.output).image;
  constexpr VkPipelineStageFlags2 kAll = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  constexpr VkAccessFlags2 kRw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  pv::image_barrier(b.cmd, s.history.image, s.history_general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_GENERAL, kAll, kRw, kAll, kRw);
  // A new history image has undefined contents, so the first pass clears it even without a reset.
  if (!s.history_general || in.reset) {
    // A reset drops the history.
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(b.cmd, s.history.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    pv::image_barrier(b.cmd, s.history.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, kAll, kRw, kAll, kRw);
  }
  s.history_general = true;
  VkDescriptorSet set = VK_NULL_HANDLE;
  pv::allocate_sets(dev_.device, descriptor_pool_, set_layout_, 1, &set);
  pv::write_image(dev_.device, set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, linear_, colour.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  pv::write_image(dev_.device, set, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, linear_, motion.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  pv::write_image(dev_.device, set, 2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, linear_, s.history.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  pv::write_image(dev_.device, set, 3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, output.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  struct {
    float w, h;
    uint32_t reset, unused;
  } push{float(s.width), float(s.height), in.reset ? 1u : 0u, 0};
  vkCmdBindPipeline(b.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  vkCmdBindDescriptorSets(b.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(b.cmd, layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
  // Rounded up so that a partial group at the edge is still run: a width of 1283 gives 161 groups,
  // covering 1288 pixels.
  vkCmdDispatch(b.cmd, (s.width + 7) / 8, (s.height + 7) / 8, 1);
  pv::image_barrier(b.cmd, s.history.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, kAll, kRw, kAll, kRw);
  // The shader's writes must be finished and visible before the copy reads them.
  pv::image_barrier(b.cmd, output.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, kAll, kRw, kAll, kRw);
  VkImageCopy region{};
  region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.extent = {s.width, s.height, 1};
  // This result becomes the next pass's history. The copy spans the scaler's output size, so the
  // output texture must be at least that large.
  vkCmdCopyImage(b.cmd, output.image, VK_IMAGE_LAYOUT_GENERAL, s.history.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  pv::image_barrier(b.cmd, s.history.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, kAll, kRw, kAll, kRw);
}

}  // namespace temporaltest
