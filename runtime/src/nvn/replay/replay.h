// The command-list replay as the GPU core calls it: one submission's lists
// recorded into the job's Frame; tests may put a recorder of their own in
// its place.
#pragma once

#include <functional>
#include <vector>

namespace zolt::nvn::be {
class CmdList;
template <class T>
class Ref;
}  // namespace zolt::nvn::be

namespace zolt::nvn::be::gpu {

struct Frame;

void replay_begin_submit(Frame& frame);
void replay_lists(Frame& frame, const std::vector<Ref<CmdList>>& lists);
void replay_end_submit(Frame& frame);
// A query is open in the command buffer being recorded.
bool replay_queries_open();
void replay_request_trace();
void replay_shutdown();
void trace_dump_targets();

namespace detail {
// Called by replay_lists in place of the replay; empty restores it.
using ReplayRecorder = std::function<void(Frame& frame, const std::vector<Ref<CmdList>>& lists)>;
void set_replay_recorder(ReplayRecorder recorder);
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
