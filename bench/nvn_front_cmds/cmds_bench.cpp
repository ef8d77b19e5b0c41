// Recording one draw's usual commands (program, three state objects,
// vertex and uniform buffers, a texture, DrawElements) through the thunks,
// next to appending the same record bytes to a list (target: within 8x,
// under 400 ns a draw); a masked clear with its pipeline cached next to an
// attachment clear of the same rectangle (target: within 3x).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common/lavapipe_device.h"
#include "common/lifted_call.h"
#include "common/null_log.h"
#include "core/ctx.h"
#include "core/replace.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/front/command_buffer.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/gpu/mask_clear.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;

using benchcall::a;
using benchcall::call;

// A recording command buffer with a linked empty program.
struct Recording {
  // The thunks receive these byte blocks by address, and empty() finds the front object again
  // through the address of cmd. A Recording therefore has to stay where it was built for as long
  // as it is used.
  alignas(16) uint8_t cmd[256] = {};
  alignas(16) uint8_t program[64] = {};
  alignas(16) uint8_t blend[8] = {}, colour[4] = {}, depth[8] = {};
  // Looked up once in the constructor, so the timed loop pays for the calls but not for finding
  // them by name.
  LiftedFn bind_program, bind_blend, bind_colour, bind_depth, bind_vertex, bind_uniform, bind_texture, draw;
  // The order matters: implementations are registered before any lookup by name, and both objects
  // are initialised before they are used. Recording is begun here and stays open for the life of
  // the object.
  Recording() {
    benchlog::open_null_log();
    zolt::nvn::front::register_all_impls();
    call(zolt::hle_lookup("nvnCommandBufferInitialize"), {a(cmd), 0});
    call(zolt::hle_lookup("nvnProgramInitialize"), {a(program), 0});
    call(zolt::hle_lookup("nvnProgramSetShaders"), {a(program), 0, 0});
    call(zolt::hle_lookup("nvnCommandBufferBeginRecording"), {a(cmd)});
    bind_program = zolt::hle_lookup("nvnCommandBufferBindProgram");
    bind_blend = zolt::hle_lookup("nvnCommandBufferBindBlendState");
    bind_colour = zolt::hle_lookup("nvnCommandBufferBindColorState");
    bind_depth = zolt::hle_lookup("nvnCommandBufferBindDepthStencilState");
    bind_vertex = zolt::hle_lookup("nvnCommandBufferBindVertexBuffer");
    bind_uniform = zolt::hle_lookup("nvnCommandBufferBindUniformBuffer");
    bind_texture = zolt::hle_lookup("nvnCommandBufferBindTexture");
    draw = zolt::hle_lookup("nvnCommandBufferDrawElements");
  }
  // Keeps the list from growing without bound between timed runs.
  void empty() {
    // Drops the recorded bytes and the refs together, straight on the current list. No thunk is
    // called, so recording stays open and the next draw can follow at once.
    front::CommandBuffer* b = gpu::live<front::CommandBuffer>(cmd);
    b->current_list->records.clear();
    b->current_list->refs.clear();
  }
};

void BM_DrawCommandsThroughThunks(benchmark::State& state) {
  // The library may call this function several times with different iteration counts. Being
  // static, the setup runs once and the list carries over between calls, while n restarts at 0. A
  // run can thus begin with up to 4095 draws left from the one before.
  static Recording r;
  uint64_t n = 0;
  for (auto _ : state) {
    call(r.bind_program, {a(r.cmd), a(r.program), 0x1f});
    call(r.bind_blend, {a(r.cmd), a(r.blend)});
    call(r.bind_colour, {a(r.cmd), a(r.colour)});
    call(r.bind_depth, {a(r.cmd), a(r.depth)});
    call(r.bind_vertex, {a(r.cmd), 0, 0x10000, 256});
    call(r.bind_uniform, {a(r.cmd), 1, 0, 0x20000, 256});
    call(r.bind_texture, {a(r.cmd), 1, 0, 0x100001});
    call(r.draw, {a(r.cmd), 4, 2, 36, 0x30000});
    // n is incremented first, so the list is emptied after draw 4096, 8192 and so on, that is
    // after 32768 thunk calls at eight a draw. The clearing is kept out of the measured time.
    if (++n % 4096 == 0) {
      state.PauseTiming();
      r.empty();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_DrawCommandsThroughThunks);

// The baseline: eight appends matching the eight thunk calls in order. The payload stays zero
// because only the number of bytes copied matters here.
void BM_DrawRecordBytesAppended(benchmark::State& state) {
  gpu::CmdList list;
  alignas(8) uint8_t payload[32] = {};
  const gpu::rec::BufferRange range{0x10000, 256};
  const uint64_t handle = 0x100001;
  uint64_t n = 0;
  for (auto _ : state) {
    list.append(gpu::Op::BindProgram, payload, 16, nullptr, 0);
    list.append(gpu::Op::BindBlend, payload, 32, nullptr, 0);
    list.append(gpu::Op::BindColor, payload, 32, nullptr, 0);
    list.append(gpu::Op::BindDepthStencil, payload, 32, nullptr, 0);
    // Sixteen fixed bytes followed by one trailing range, once for the vertex buffer and once for
    // the uniform buffer.
    list.append(gpu::Op::BindBuffers, payload, 16, &range, sizeof range);
    list.append(gpu::Op::BindBuffers, payload, 16, &range, sizeof range);
    list.append(gpu::Op::BindTextures, payload, 16, &handle, 8);
    list.append(gpu::Op::DrawElements, payload, 32, nullptr, 0);
    benchmark::DoNotOptimize(list.records.data());
    // Unlike in the thunk benchmark, this clear is inside the measured time, spread over 4096
    // draws.
    if (++n % 4096 == 0) list.records.clear();
  }
}
BENCHMARK(BM_DrawRecordBytesAppended);

// A command buffer inside a 64x64 pass on one RGBA8 attachment.
struct Pass {
  zolt::gfx::Device& dev = brv_bench::lavapipe_device();
  zolt::gfx::Image image;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  gpu::MaskClear clear;
  Pass() {
    zolt::gfx::ImageDesc desc;
    desc.format = VK_FORMAT_R8G8B8A8_UNORM;
    desc.width = desc.height = 64;
    desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    desc.make_view = true;
    std::string error;
    if (dev.create_image(desc, &image, &error) != VK_SUCCESS) std::abort();
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Vulkan allows vkResetCommandBuffer on a single buffer only if its pool has this flag;
    // again() relies on it.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = dev.queue_family;
    vkCreateCommandPool(dev.device, &info, nullptr, &pool);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(dev.device, &alloc, &cmd);
    if (!clear.init(dev)) std::abort();
    begin();
  }
  // Expects a new or freshly reset buffer and leaves it inside the render pass, ready for clears.
  // The buffer is never submitted, so the benchmarks measure recording alone.
  void begin() {
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &info);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = image.view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {64, 64}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(cmd, &rendering);
  }
  // Starts the command buffer over so it does not grow without bound.
  void again() {
    // Vulkan requires this order: the pass ends before the buffer does, and the buffer is reset
    // before it begins again.
    vkCmdEndRendering(cmd);
    vkEndCommandBuffer(cmd);
    vkResetCommandBuffer(cmd, 0);
    begin();
  }
};

// Built on first use, so a run that selects only the draw benchmarks creates no image or pipeline
// here. Both clear benchmarks share the one object and its open command buffer.
Pass& pass() {
  static Pass p;
  return p;
}

void BM_MaskClearRecordCached(benchmark::State& state) {
  Pass& p = pass();
  // 0x3f800000 is the bit pattern of the float 1.0, so this is the same colour, 1, 0, 0, 1, as in
  // the attachment clear benchmark.
  const uint32_t value[4] = {0x3f800000, 0, 0, 0x3f800000};
  const VkRect2D rect{{8, 8}, {32, 32}};
  // The arguments equal those of the timed call, so the loop does not pay for creating the
  // pipeline.
  p.clear.record(p.cmd, VK_FORMAT_R8G8B8A8_UNORM, 1, 0, 0b0101, 0, value, rect, 1);  // makes the pipeline
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.clear.record(p.cmd, VK_FORMAT_R8G8B8A8_UNORM, 1, 0, 0b0101, 0, value, rect, 1));
    if (++n % 4096 == 0) {
      state.PauseTiming();
      // Only the command buffer starts over; p.clear is untouched.
      p.again();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_MaskClearRecordCached);

void BM_ClearAttachmentsRecord(benchmark::State& state) {
  Pass& p = pass();
  VkClearAttachment clear{};
  clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  clear.clearValue.color = {{1, 0, 0, 1}};
  // Covers x and y from 8 up to 40, inside the 64x64 render area, on layer 0 alone, the pass
  // having a single layer.
  const VkClearRect rect{{{8, 8}, {32, 32}}, 0, 1};
  uint64_t n = 0;
  for (auto _ : state) {
    vkCmdClearAttachments(p.cmd, 1, &clear, 1, &rect);
    if (++n % 4096 == 0) {
      state.PauseTiming();
      p.again();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ClearAttachmentsRecord);

}  // namespace
