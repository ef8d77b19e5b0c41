// The program object the game binds for drawing and dispatch: the
// translated shader of each stage slot (vertex, fragment, geometry,
// tessellation control, tessellation evaluation, compute), found in the
// shader cache by the stage's guest code, and the stages still missing.
//
// A list that recorded a bind of a program holds that Program; setting the
// shaders again binds a fresh Program to the game object, so what the
// render thread reads of a recorded program only ever changes by the
// retry filling an empty slot (an atomic store, published by `linked`).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nvn/gpu/nvn_objects.h"

struct NVNprogram;

namespace zolt::nvn::shader_cache {
struct ShaderInfo;
}
namespace zolt::nvn::gpu {

constexpr int kProgramSlots = 6;
constexpr size_t kMissingKeysBytes = 64;

// One stage slot: read and written like a plain pointer, but every access
// is atomic, so the render thread may read a slot the retry fills.
class StageSlot {
 public:
  StageSlot() = default;
  StageSlot(const shader_cache::ShaderInfo* p) : p_(p) {}
  StageSlot(const StageSlot& o) : p_(o.load()) {}
  StageSlot& operator=(const shader_cache::ShaderInfo* p) {
    p_.store(p, std::memory_order_release);
    return *this;
  }
  StageSlot& operator=(const StageSlot& o) { return *this = o.load(); }
  operator const shader_cache::ShaderInfo*() const { return load(); }
  const shader_cache::ShaderInfo* load() const { return p_.load(std::memory_order_acquire); }

 private:
  std::atomic<const shader_cache::ShaderInfo*> p_{nullptr};
};

class Program : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::program;
  Program();

  StageSlot stages[kProgramSlots] = {};
  uint64_t hashes[kProgramSlots] = {};
  uint64_t code[kProgramSlots] = {};
  uint64_t control[kProgramSlots] = {};
  char missing_keys[kMissingKeysBytes] = {};
  std::atomic<uint8_t> linked{0};
  uint32_t version = 0;
  std::atomic<uint8_t> first_bind_seen{0};
  std::string label;
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> pending;  // (code, control)
  std::atomic<uint8_t> has_pending{0};
  uint64_t cache_generation = 0;
  // One per Program made in the process: tells two programs apart even
  // when one reuses the other's address.
  uint32_t tag = 0;
  // Keys of missing stages whose control section says compute; written
  // before the program is published and never after.
  std::string missing_compute_blocks;

  // The six slots as plain pointers, for the pipeline side.
  void stage_table(const shader_cache::ShaderInfo* out[kProgramSlots]) const;
};

}  // namespace zolt::nvn::gpu
