// What the GPU core calls of the replay, the texture pipeline and the
// pipelines, filled in before it comes up.
#include <atomic>
#include <cstdint>
#include <vector>

#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/upper_calls.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/replay/replay.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

using gpu::Frame;
using gpu::PresentSource;
using gpu::queue_submit;

// One begin and one end bracket the whole batch, so all the lists of a submission replay into the
// same frame between them.
void replay_submission(Frame& frame, const std::vector<gpu::Ref<gpu::CmdList>>& lists) {
  replay_begin_submit(frame);
  replay_lists(frame, lists);
  replay_end_submit(frame);
}

bool present_texture_ready(gpu::Texture* texture) {
  // A texture without GPU state has nothing to show, so the caller gets false before any job is
  // queued.
  if (!texture::tex_gpu(texture)) return false;
  // What the CPU wrote goes up in a job of its own, ahead of the frame in
  // the queue.
  if (!texture::tex_current_on_gpu(texture)) queue_submit([texture](Frame& f) { texture::tex_ensure_current(texture, f); }, false,
                                                 false, false);
  return true;
}

bool present_texture_source(gpu::Texture* texture, VkCommandBuffer cmd, uint64_t serial, PresentSource* out) {
  // The transition needs a Frame to record into. This one is a local wrapper around the caller's
  // command buffer and serial, with no third member set, so it serves only to record the layout
  // change that lets the present shader sample the image.
  Frame frame{cmd, serial, nullptr};
  texture::tex_transition(texture, frame, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  out->view = texture::tex_present_view(texture);
  const VkExtent3D e = texture::tex_image_extent(texture, 0);
  out->extent = {e.width, e.height};
  out->scale = texture::tex_scale(texture);
  return out->view != VK_NULL_HANDLE;
}

void texture_end(gpu::Texture* texture) {
  // The GPU state is taken off the texture first and destroyed after, and a texture that never had
  // any is left alone.
  if (texture::TexGpu* g = texture::tex::take_gpu(texture)) gpu::destroy_texture_gpu(g);
}

int64_t compiles_in_flight() { return static_cast<int64_t>(pipeline::compiles_in_flight.load(std::memory_order_relaxed)); }

// The replay goes down first because it calls into the texture code; textures and pipelines follow
// once nothing replays.
void shut_down() {
  replay_shutdown();
  texture::tex_shutdown();
  pipeline::pipeline_shutdown();
}

}  // namespace

void install_gpu_calls() {
  gpu::UpperCalls calls;
  calls.replay_lists = replay_submission;
  calls.queries_open = replay_queries_open;
  calls.present_done = trace_dump_targets;
  calls.present_ready = present_texture_ready;
  calls.present_source = present_texture_source;
  calls.texture_gpu_destroy = texture::tex_destroy;
  calls.texture_end = texture_end;
  calls.buffer_gone = texture::buffer_views_forget;
  calls.compiles_in_flight = compiles_in_flight;
  calls.shutdown = shut_down;
  gpu::set_upper_calls(calls);
}

}  // namespace zolt::nvn::replay
