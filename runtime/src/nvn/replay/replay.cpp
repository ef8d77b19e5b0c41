#include "nvn/replay/replay.h"

#include <mutex>

#include "nvn/front/cmd_list.h"

namespace zolt::nvn::be::gpu {
namespace {

std::mutex g_mu;
detail::ReplayRecorder g_recorder;

}  // namespace

void detail::set_replay_recorder(ReplayRecorder recorder) {
  std::lock_guard hold(g_mu);
  g_recorder = std::move(recorder);
}

void replay_begin_submit(Frame&) {}

void replay_lists(Frame& frame, const std::vector<Ref<CmdList>>& lists) {
  detail::ReplayRecorder recorder;
  {
    std::lock_guard hold(g_mu);
    recorder = g_recorder;
  }
  if (recorder) recorder(frame, lists);
}

void replay_end_submit(Frame&) {}
bool replay_queries_open() { return false; }
void replay_request_trace() {}
void replay_shutdown() {}
void trace_dump_targets() {}

}  // namespace zolt::nvn::be::gpu
