// The command-list replay as the GPU core calls it: one submission's lists
// recorded into the job's Frame; tests may put a recorder of their own in
// its place.
#pragma once

#include <functional>
#include <vector>

namespace zolt::nvn::gpu {
class CmdList;
template <class T>
class Ref;
}
namespace zolt::nvn::gpu {
struct Frame;
}
namespace zolt::nvn::replay {
}  // namespace zolt::nvn::replay

namespace zolt::nvn::replay {

void replay_begin_submit(gpu::Frame& frame);
void replay_lists(gpu::Frame& frame, const std::vector<gpu::Ref<gpu::CmdList>>& lists);
void replay_end_submit(gpu::Frame& frame);
// A query is open in the command buffer being recorded.
bool replay_queries_open();
void replay_request_trace();
void replay_shutdown();
void trace_dump_targets();
// Hands the GPU core what it calls of the replay, the texture pipeline and
// the pipelines; before it comes up.
void install_gpu_calls();

namespace detail {
// Called by replay_lists in place of the replay; empty restores it.
using ReplayRecorder = std::function<void(gpu::Frame& frame, const std::vector<gpu::Ref<gpu::CmdList>>& lists)>;
void set_replay_recorder(ReplayRecorder recorder);
}  // namespace detail

}  // namespace zolt::nvn::replay
