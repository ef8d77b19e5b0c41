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

#include "nvn/front/nvn_objects.h"

struct NVNprogram;

namespace zolt::nvn::shader_cache {
struct ShaderInfo;
}
namespace zolt::nvn::front {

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
  static constexpr Kind kKind = front::Kind::program;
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

// Fills stages whose translation has arrived since the last look-up; the
// bind of a program runs it before recording. Lock-free while nothing
// changed.
void program_retry_missing(Program* program);

// The shader key of a stage as read back from its guest code (16 hex
// digits), or "control@<address>" when the control section is unusable.
std::string stage_key(uint64_t code, uint64_t control);
// A key read as a hexadecimal number; 0 when any character is not a digit.
uint64_t key_value(const std::string& key);

// Where programs look shaders up; the process-wide shader cache unless a
// test puts another in.
struct ShaderSource {
  const shader_cache::ShaderInfo* (*find)(const void* code, const void* control);
  uint64_t (*generation)();
};

namespace detail {
// Null restores the shader cache.
void set_shader_source_for_test(const ShaderSource* source);
// Whether [nvn] accept_unlinked is on, read once; a test may force it
// (-1 reads the setting again).
void set_accept_unlinked_for_test(int value);
// Whether programs count the back end as installed for their prewarm;
// -1 asks the back end again.
void set_backend_for_test(int value);
}  // namespace detail

}  // namespace zolt::nvn::front

namespace zolt::nvn::front {

int32_t nvnProgramInitialize(NVNprogram* program, void* device);
void nvnProgramFinalize(NVNprogram* program);
void nvnProgramSetDebugLabel(NVNprogram* program, const char* label);
int32_t nvnProgramSetShaders(NVNprogram* program, int32_t count, const void* stages);
int32_t nvnProgramSetShadersExt(NVNprogram* program, int32_t count, const void* entries);
int32_t nvnProgramSetSubroutineLinkage(NVNprogram* program, int32_t count, const void* linkage);
void nvnProgramSetSampleShading(NVNprogram* program, int32_t mode);
int32_t nvnProgramGetSubtileSize(const NVNprogram* program, int32_t* width, int32_t* height);

}  // namespace zolt::nvn::front
