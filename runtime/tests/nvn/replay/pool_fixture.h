// A guest memory pool whose memory is a coherent host-visible buffer, so
// the GPU reaches it by that buffer and the test reads and writes it
// directly.
#pragma once

#include <gtest/gtest.h>

#include "gfx/vk_device.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/pools.h"

namespace replaytest {

// Ties the life of the buffer to that of the pool, so a test needs no separate teardown.
class BufferPool {
 public:
  BufferPool(zolt::gfx::Device& dev, uint64_t size,
             VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT)
      : dev_(dev) {
    EXPECT_EQ(dev.create_buffer(size, usage, zolt::gfx::MemoryUse::HostShadow, &buf_, "test pool"), VK_SUCCESS);
    pool_ = zolt::nvn::gpu::make_ref<zolt::nvn::gpu::MemoryPool>();
    // Storage and GPU address are both the mapped host pointer, so an offset means the same in
    // each: mapped at 0x5000, address(16) gives 0x5010.
    pool_->storage = pool_->gpu_address = reinterpret_cast<uint64_t>(buf_.mapped);
    pool_->size = size;
    zolt::nvn::gpu::pool_register(pool_.get());
    zolt::nvn::gpu::detail::set_pool_buffer(pool_.get(), buf_.buffer);
  }
  ~BufferPool() {
    // The pool gives up its buffer handle and its registration before the buffer goes, so no
    // registered pool names a destroyed one.
    zolt::nvn::gpu::detail::set_pool_buffer(pool_.get(), VK_NULL_HANDLE);
    zolt::nvn::gpu::pool_unregister(pool_.get());
    dev_.destroy_buffer(buf_);
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Invalidates on each call, so fetch the pointer again after GPU work.
  uint8_t* bytes() {
    dev_.invalidate_buffer(buf_);
    return static_cast<uint8_t*>(buf_.mapped);
  }
  uint64_t address(uint64_t offset = 0) const { return pool_->gpu_address + offset; }
  uint64_t size() const { return pool_->size; }
  zolt::nvn::gpu::MemoryPool& pool() { return *pool_; }

 private:
  // Used by the destructor, so the device must outlive this object.
  zolt::gfx::Device& dev_;
  zolt::gfx::Buffer buf_;
  zolt::nvn::gpu::Ref<zolt::nvn::gpu::MemoryPool> pool_;
};

}  // namespace replaytest
