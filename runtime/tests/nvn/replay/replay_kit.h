// What the replay tests share: a shim over volk's vkCmd* entry points that
// writes down every command the replay records (and, on a real device,
// passes it on), a frame without a device for the tests that need none,
// command lists made from the guest kit's builder, and texture objects.
#pragma once

#include <gtest/gtest.h>
#include <volk.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "guest/cmd_list_builder.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"

namespace replaytest {

namespace gpu = zolt::nvn::gpu;
using zolt::nvn::gpu::CmdList;
using zolt::nvn::gpu::Ref;
using zolt::nvn::gpu::Texture;

// One recorded command: its name without "vkCmd" and the values a test
// looks at, in the order the shim's comment for that command gives.
struct Call {
  std::string name;
  std::vector<double> args;
};

// While it lives, every shimmed command is written down. With `forward`
// the driver's entry point runs too (a real command buffer); without, the
// command buffer may be any handle.
class CmdShim {
 public:
  explicit CmdShim(bool forward);
  ~CmdShim();
  CmdShim(const CmdShim&) = delete;
  CmdShim& operator=(const CmdShim&) = delete;

  std::vector<Call> calls;
  size_t count(const std::string& name) const;
  // The names in order, one string: "BeginRendering ClearAttachments ...".
  std::string names() const;
  // Calls named `name`, in order.
  std::vector<Call> of(const std::string& name) const;
  void clear() { calls.clear(); }

 private:
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;
};

// A Frame over host memory: an upload buffer handle that is only a value,
// and a command buffer that is only a value. For the shim without forwarding.
class HostFrame {
 public:
  HostFrame();
  gpu::Frame frame;
  uint8_t* upload() { return memory_.data(); }

 private:
  gpu::Slot slot_;
  std::vector<uint8_t> memory_;
};

Ref<CmdList> make_list(const zolt::test::CmdListBuilder& b);

// A 2D texture object with no image yet: `layers` layers, NVN `format`.
Ref<Texture> make_texture(int32_t width, int32_t height, int32_t format, uint32_t layers = 1, uint32_t id = 1);

// Files `t` in entry `index` as the game's registration does: under the
// pool's lock, with `view` or the identity view, and moving the generations
// by which readers learn that a pool entry changed.
inline void file_texture(gpu::TexturePool& pool, uint32_t index, Ref<Texture> t,
                         const gpu::TextureViewInfo* view = nullptr) {
  std::unique_lock hold(pool.mutex);
  gpu::TexturePool::Entry& e = pool.entries.at(index);
  e.texture = std::move(t);
  e.view = view ? *view : gpu::identity_view();
  e.has_view = view ? 1 : 0;
  e.registered = 1;
  gpu::g_tex_scan_epoch.fetch_add(1, std::memory_order_relaxed);
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
}

// The compiled fixture `folder`/`name`.spv, reflected, with `key`.
zolt::nvn::shader_cache::ShaderInfo fixture_shader(const std::string& folder, const std::string& name, const char* key);

// The state the tests' quads draw under: `vs` and `fs`, positions (RG32F)
// and colours (RGBA8) in one stream of `stride`-byte vertices, `bytes` of
// them at `address`, every channel written, polygons filled, one viewport
// and scissor over a `size` square.
void quad_state(zolt::nvn::replay::GState& g, const zolt::nvn::shader_cache::ShaderInfo* vs,
                const zolt::nvn::shader_cache::ShaderInfo* fs, uint64_t stride, uint64_t address, uint64_t bytes,
                int size);

// The replay state back to its start, with the settings read again; the
// unsupported notes cleared.
void reset_replay();

// The arguments of the frame-trace events in the trace file at `path`, by
// zone name, in the order written.
std::map<std::string, std::vector<uint32_t>> trace_args(const std::string& path);

// The arguments of the frame-trace events of each of `names` in the trace
// file at `path`, read again until every name has one (the trace reaches
// its file about once a second) or 5 s have passed.
std::map<std::string, std::vector<uint32_t>> trace_events(const std::string& path,
                                                          const std::vector<std::string>& names);

}  // namespace replaytest
