/*
 * Imitates a Metal layer in plain C++: objects are numeric ids, and a command buffer is a list of
 * text steps that tests can read back. Encoding appends steps, commit starts one thread for the
 * buffer, and that thread replays the waits, signals the real Vulkan semaphore, sets the status
 * and calls the handler. Fields of script choose which creations fail and what status a run ends
 * with. The maps are guarded by mu_, and cv_ wakes threads waiting for an event value or a
 * finished buffer. Encode steps and set the handler before commit.
 */
#include "metal_fake.h"

#include <chrono>

namespace temporaltest {

using namespace std::chrono_literals;

// Joins without holding mu_, because a runner still needs that lock to finish. Destroying a
// joinable std::thread would end the process.
MetalFake::~MetalFake() {
  for (auto& [id, b] : buffers_)
    if (b->runner.joinable()) b->runner.join();
}

// Locks mu_ itself, so the creators below call it first and take the lock afterwards for their own
// maps.
mtl::Object MetalFake::add(Kind kind) {
  std::lock_guard hold(mu_);
  const mtl::Object id = next_++;
  kinds_[id] = kind;
  ++live_objects;
  return id;
}

// An unknown or already released id erases nothing, so live_objects is not lowered twice. Entries
// in buffers_, textures_ and shared_ stay, and a running buffer can still be looked up after its
// release.
void MetalFake::release(mtl::Object object) {
  std::lock_guard hold(mu_);
  if (kinds_.erase(object)) --live_objects;
}

std::vector<mtl::Object> MetalFake::buffers() {
  std::lock_guard hold(mu_);
  return order_;
}

// The reference outlives the lock. It stays valid because each Buffer is held by its own
// unique_ptr; an unknown id throws.
MetalFake::Buffer& MetalFake::buffer(mtl::Object id) {
  std::lock_guard hold(mu_);
  return *buffers_.at(id);
}

void MetalFake::scale_limits(float* min_scale, float* max_scale) {
  *min_scale = 1;
  *max_scale = script.max_scale;
}

mtl::Object MetalFake::semaphore_event(zolt::gfx::Device&, VkSemaphore semaphore, bool* ours) {
  *ours = script.event_of_our_device;
  // Remembered as a pair: encode_wait and encode_signal compare against gpu_event_ to label a step
  // "gpu", and run then uses semaphore_ for it.
  semaphore_ = semaphore;
  gpu_event_ = add(Kind::event);
  return gpu_event_;
}

mtl::Object MetalFake::new_shared_event() { return script.shared_event ? add(Kind::event) : 0; }

void MetalFake::signal_event(mtl::Object event, uint64_t value) {
  std::lock_guard hold(mu_);
  event_values_[event] = value;
  cv_.notify_all();
}

mtl::Object MetalFake::new_queue(const char*) { return script.queue ? add(Kind::queue) : 0; }

mtl::Object MetalFake::new_command_buffer(mtl::Object, const char*) {
  if (!script.command_buffer) return 0;
  const mtl::Object id = add(Kind::buffer);
  std::lock_guard hold(mu_);
  buffers_[id] = std::make_unique<Buffer>();
  order_.push_back(id);
  return id;
}

void MetalFake::encode_wait(mtl::Object cb, mtl::Object event, uint64_t value) {
  std::lock_guard hold(mu_);
  // Produces text such as "wait gpu 7", which run parses by prefix and by the digits after the
  // last space. Keep both sides in step when changing the wording.
  buffers_.at(cb)->steps.push_back((event == gpu_event_ ? "wait gpu " : "wait host ") + std::to_string(value));
}

void MetalFake::encode_signal(mtl::Object cb, mtl::Object event, uint64_t value) {
  std::lock_guard hold(mu_);
  buffers_.at(cb)->steps.push_back((event == gpu_event_ ? "signal gpu " : "signal host ") + std::to_string(value));
}

void MetalFake::on_completed(mtl::Object cb, std::function<void()> handler) {
  std::lock_guard hold(mu_);
  buffers_.at(cb)->handler = std::move(handler);
}

void MetalFake::encode_scaler(mtl::Object cb, mtl::Object, const mtl::ScalerInputs& in) {
  std::lock_guard hold(mu_);
  Buffer& b = *buffers_.at(cb);
  b.steps.push_back("scale");
  b.reset = in.reset;
  b.jitter_x = in.jitter_x;
}

void MetalFake::encode_copy(mtl::Object cb, mtl::Object, mtl::Object, uint32_t, uint32_t) {
  std::lock_guard hold(mu_);
  buffers_.at(cb)->steps.push_back("copy");
}

void MetalFake::commit(mtl::Object cb) {
  std::lock_guard hold(mu_);
  Buffer& b = *buffers_.at(cb);
  b.committed = true;
  commits.fetch_add(1);
  // The thread starts while mu_ is held, so run blocks at its first lock until runner has been
  // assigned. Commit a buffer once only: assigning over a joinable thread terminates the process.
  b.runner = std::thread([this, cb] { run(cb); });
}

// The fake GPU: the waits, then the work, then the signals and the handler.
void MetalFake::run(mtl::Object cb) {
  // A copy lets the waits below run without mu_, which signal_event needs in order to deliver the
  // value being waited for.
  std::vector<std::string> steps;
  {
    std::lock_guard hold(mu_);
    steps = buffers_.at(cb)->steps;
  }
  bool ok = true;
  for (const std::string& s : steps) {
    if (!s.starts_with("wait")) continue;
    const uint64_t value = std::stoull(s.substr(s.rfind(' ') + 1));
    if (s.starts_with("wait gpu")) {
      VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      info.semaphoreCount = 1;
      info.pSemaphores = &semaphore_;
      info.pValues = &value;
      // The timeout is 5 seconds in nanoseconds. Once one wait fails, ok short-circuits the later
      // ones, so they add no further delay.
      ok = ok && vkWaitSemaphores(device_.device, &info, 5'000'000'000ull) == VK_SUCCESS;
    } else if (s.starts_with("wait host")) {
      std::unique_lock hold(mu_);
      ok = ok && cv_.wait_for(hold, 5s, [&] {
        // The step text carries no event id, so a value of at least the wanted one on any
        // signalled event ends the wait.
        for (auto& [e, v] : event_values_)
          if (v >= value) return true;
        return false;
      });
    }
  }
  // A failed wait overrides the scripted status. Semaphore signals are sent only for completed, so
  // other outcomes leave the semaphore untouched; "signal host" steps are merely recorded.
  const mtl::Status status = ok ? script.status : mtl::Status::error;
  if (status == mtl::Status::completed)
    for (const std::string& s : steps)
      if (s.starts_with("signal gpu")) {
        VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
        info.semaphore = semaphore_;
        info.value = std::stoull(s.substr(s.rfind(' ') + 1));
        vkSignalSemaphore(device_.device, &info);
      }
  std::function<void()> handler;
  {
    std::lock_guard hold(mu_);
    Buffer& b = *buffers_.at(cb);
    b.status = status;
    handler = b.handler;
  }
  // Called without mu_, so the handler may call back into methods that lock it, such as status,
  // which already returns the final value.
  if (handler) handler();
  std::lock_guard hold(mu_);
  // Set after the handler returns, so a wait_completed that sees done also knows the handler has
  // finished.
  buffers_.at(cb)->done = true;
  cv_.notify_all();
}

void MetalFake::wait_completed(mtl::Object cb) {
  std::unique_lock hold(mu_);
  auto it = buffers_.find(cb);
  if (it == buffers_.end()) return;
  Buffer& b = *it->second;
  // A buffer never committed never completes: give up after a bound.
  cv_.wait_for(hold, 5s, [&] { return b.done; });
}

mtl::Status MetalFake::status(mtl::Object cb) {
  std::lock_guard hold(mu_);
  return buffers_.at(cb)->status;
}

bool MetalFake::exportable(zolt::gfx::Device&, VkFormat, uint32_t, mtl::Export kind) {
  return kind == mtl::Export::texture ? script.texture_export : script.heap_export;
}

bool MetalFake::make_shared_image(zolt::gfx::Device& device, VkFormat format, VkExtent2D extent, uint32_t usage,
                                  mtl::Export kind, mtl::SharedImage* out, std::string* error) {
  if (!script.shared_image) {
    *error = "vkGetMemoryMetalHandleEXT gave nothing";
    return false;
  }
  zolt::gfx::ImageDesc d;
  d.format = format;
  d.width = extent.width;
  d.height = extent.height;
  d.usage = usage;
  d.make_view = true;
  std::string why;
  if (device.create_image(d, &out->image, &why) != VK_SUCCESS) {
    *error = "vkCreateImage failed";
    return false;
  }
  // Four 16-bit channels take 8 bytes, the other formats 4: a 64x64 rgba16 image gives 32768
  // bytes.
  const uint32_t texel = format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
  out->memory_size = uint64_t{extent.width} * extent.height * texel;
  out->handle = add(kind == mtl::Export::texture ? Kind::texture : Kind::heap);
  // A heap gets no texture info here; new_heap_texture adds it for the texture placed in the heap.
  if (kind == mtl::Export::texture) {
    mtl::TextureInfo t;
    t.format = format == VK_FORMAT_R16G16B16A16_SFLOAT ? mtl::PixelFormat::rgba16_float
               : format == VK_FORMAT_R32_SFLOAT        ? mtl::PixelFormat::r32_float
                                                       : mtl::PixelFormat::rg16_float;
    // One extra column makes the reported size disagree with the requested one when the script
    // asks for a mismatch.
    t.width = script.texture_matches ? extent.width : extent.width + 1;
    t.height = extent.height;
    t.on_our_device = true;
    t.private_storage = true;
    t.usage = script.texture_usage;
    std::lock_guard hold(mu_);
    textures_[out->handle] = t;
  }
  return true;
}

void MetalFake::free_shared_image(zolt::gfx::Device& device, mtl::SharedImage& image) {
  release(image.handle);
  if (image.image.image) device.destroy_image(image.image);
  image = mtl::SharedImage{};
}

uint64_t MetalFake::heap_texture_size(mtl::Object, mtl::PixelFormat format, uint32_t width, uint32_t height, bool) {
  // Uses the same texel sizes as make_shared_image, so a positive heap_extra makes the texture
  // need more than the reported memory_size.
  return uint64_t{width} * height * (format == mtl::PixelFormat::rgba16_float ? 8 : 4) + script.heap_extra;
}

mtl::Object MetalFake::new_heap_texture(mtl::Object, mtl::PixelFormat format, uint32_t width, uint32_t height, bool,
                                        const char*) {
  const mtl::Object id = add(Kind::texture);
  mtl::TextureInfo t{format, script.texture_matches ? width : width + 1, height, true, true, script.texture_usage};
  std::lock_guard hold(mu_);
  textures_[id] = t;
  return id;
}

mtl::TextureInfo MetalFake::texture_info(mtl::Object texture) {
  std::lock_guard hold(mu_);
  auto it = textures_.find(texture);
  return it == textures_.end() ? mtl::TextureInfo{} : it->second;
}

mtl::Object MetalFake::new_private_texture(mtl::PixelFormat format, uint32_t width, uint32_t height, uint64_t usage,
                                           const char*) {
  if (!script.private_texture) return 0;
  const mtl::Object id = add(Kind::texture);
  std::lock_guard hold(mu_);
  textures_[id] = mtl::TextureInfo{format, width, height, true, true, usage};
  return id;
}

mtl::Object MetalFake::new_shared_buffer(uint64_t bytes) {
  const mtl::Object id = add(Kind::shared);
  std::lock_guard hold(mu_);
  buffer_sizes.push_back(bytes);
  // Elements are 16 bits wide, hence half the byte count, and hold 0xffff until a blit writes
  // them.
  shared_[id].assign(bytes / 2, 0xffff);
  return id;
}

void MetalFake::encode_texture_to_buffer(mtl::Object cb, mtl::Object, mtl::Object buffer, uint32_t width,
                                         uint32_t height) {
  std::lock_guard hold(mu_);
  buffers_.at(cb)->steps.push_back("blit");
  std::vector<uint16_t>& b = shared_.at(buffer);
  // Texels are written at encode time, not in run, so they are visible even before commit. Each
  // takes four elements: a 2x2 blit fills 16, or 32 bytes, and the buffer must be that large
  // because indexing is unchecked.
  for (size_t i = 0; i < size_t{width} * height; ++i)
    for (int c = 0; c < 4; ++c) b[i * 4 + c] = blit_texel[c];
}

const void* MetalFake::buffer_contents(mtl::Object buffer) {
  std::lock_guard hold(mu_);
  return shared_.at(buffer).data();
}

mtl::Object MetalFake::new_temporal_scaler(const mtl::ScalerDesc&) {
  if (!script.scaler) return 0;
  // Counts successes only; a scripted failure returns 0 before reaching it.
  ++scalers_made;
  return add(Kind::scaler);
}

}  // namespace temporaltest
