// The six NVN object builders as the game holds them: each field at a fixed
// offset of the builder's own bytes, read back by the Initialize entry
// points through the decoders here. The window builder's colour space and
// HDR metadata are the exception: they live in a process-wide side table
// keyed by the builder's address.
#pragma once

#include <cstddef>
#include <cstdint>

struct NVNdeviceBuilder {
  uint8_t bytes[64];
};
struct NVNqueueBuilder {
  uint8_t bytes[64];
};
struct NVNwindowBuilder {
  uint8_t bytes[64];
};
struct NVNmemoryPoolBuilder {
  uint8_t bytes[64];
};
struct NVNbufferBuilder {
  uint8_t bytes[64];
};
struct NVNeventBuilder {
  uint8_t bytes[32];
};

namespace zolt::nvn::front {

// Byte offsets inside the builders.
namespace queue_builder {
constexpr size_t kMemory = 0, kMemorySize = 8, kCommandSize = 16, kComputeSize = 24, kControlSize = 32,
                 kFlushThreshold = 40, kFlags = 48, kPriority = 52, kDevice = 56;
constexpr uint64_t kDefaultCommandSize = 0x10000, kDefaultComputeSize = 0x40000, kDefaultControlSize = 0x4000;
constexpr int32_t kDefaultPriority = 100;
}  // namespace queue_builder
namespace window_builder {
constexpr size_t kDevice = 0, kNativeWindow = 8, kTextures = 16, kTextureCount = 48, kPresentInterval = 52,
                 kActiveTextureCount = 56;
constexpr int kTextureSlots = 4;
}  // namespace window_builder
namespace pool_builder {
constexpr size_t kDevice = 0, kMemory = 8, kSize = 16, kFlags = 24;
}
namespace buffer_builder {
constexpr size_t kDevice = 0, kPool = 8, kOffset = 16, kSize = 24;
}
namespace event_builder {
constexpr size_t kPool = 0, kOffset = 8;
}

struct WindowHdrInfo {
  int32_t color_space;
  bool display_metadata;
  bool content_metadata;
  float display[10];  // in the argument order of nvnWindowBuilderSetHdrDisplayMetadata
  float content[2];   // in the argument order of nvnWindowBuilderSetHdrContentMetadata
};

// The priority is not carried.
struct QueueBuilderInfo {
  uint64_t device;
  uint32_t flags;
  uint64_t command_memory_size;
  uint64_t compute_memory_size;
  uint64_t control_memory_size;
  uint64_t flush_threshold;
  uint64_t queue_memory;
  uint64_t queue_memory_size;
};

struct MemoryPoolBuilderInfo {
  uint64_t device;
  uint64_t memory;
  uint64_t size;
  uint32_t flags;
};

struct BufferBuilderInfo {
  uint64_t device;
  uint64_t pool;
  uint64_t offset;
  uint64_t size;
};

struct EventBuilderInfo {
  uint64_t reserved;  // always zero
  uint64_t pool;
  uint64_t offset;
};

// The active texture count is not carried; the texture count is clamped to
// the four slots and only that many addresses are copied.
struct WindowBuilderInfo {
  WindowHdrInfo hdr;
  uint64_t device;
  uint64_t native_window;
  int32_t present_interval;
  int32_t texture_count;
  uint64_t textures[4];
};

uint32_t decode(const NVNdeviceBuilder* builder);
QueueBuilderInfo decode(const NVNqueueBuilder* builder);
MemoryPoolBuilderInfo decode(const NVNmemoryPoolBuilder* builder);
BufferBuilderInfo decode(const NVNbufferBuilder* builder);
EventBuilderInfo decode(const NVNeventBuilder* builder);
// Takes the HDR table's mutex; without an entry the colour space is -1.
WindowBuilderInfo decode(const NVNwindowBuilder* builder);

// Command, compute and control sizes, each rounded up to 4 KiB, summed.
uint64_t queue_memory_size(const NVNqueueBuilder* builder);

}  // namespace zolt::nvn::front
