// A clock task fails at once (2116-1000) or, in the online test, succeeds
// at once; its finish event is signalled either way, so a game's wait on it
// returns. No clock is changed.
#include "services/online/ntc.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "kernel/service.h"
#include "services/event.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

using ipc::Request;
using ipc::Response;

constexpr const char* kNtcTag = "ntc";
// Same packing as other results, description above a 9-bit module: 1000 * 512 + 116 is 0x7D074.
constexpr uint32_t kClockUnavailable = 0x7D074;  // 2116-1000
constexpr uint32_t kTaskCancelled = 0x7D674;     // 2116-1003

// One clock task. Nothing runs in the background: StartTask has stored its result and signalled
// the event before it replies.
class ClockTask final : public ipc::Service {
 public:
  ClockTask();

 private:
  static const Row<ClockTask> kCommands[];

  // The code is both the reply to StartTask and the stored result: offline, StartTask and a later
  // GetResult both give 0x7D074. The setting is read at each start.
  uint32_t start(Request&, Response&) { return finish(online_test() ? 0 : kClockUnavailable); }
  uint32_t finish_event(Request&, Response& rs) { return push_event(rs, finished_); }
  // The outcome is returned as the command's own result code, not as a reply word. It is 0 until a
  // start or a cancel.
  uint32_t result(Request&, Response&) { return result_.load(); }
  uint32_t cancel(Request&, Response&) {
    // Replaces the result of a task that has already finished, while Cancel itself reports
    // success.
    finish(kTaskCancelled);
    return 0;
  }
  uint32_t finish(uint32_t result) {
    // Stored before the signal, so that a thread woken by the event reads this result and not the
    // previous one.
    result_.store(result);
    finished_.signal();
    return result;
  }

  ServiceEvent finished_{false};
  std::atomic<uint32_t> result_{0};
};

const ipc::Service::Row<ClockTask> ClockTask::kCommands[] = {
    {0, "StartTask", &ClockTask::start},
    {1, "GetFinishNotificationEvent", &ClockTask::finish_event},
    {2, "GetResult", &ClockTask::result},
    {3, "Cancel", &ClockTask::cancel},
};

ClockTask::ClockTask() : Service("nn::ntc::detail::IEnsureNetworkClockAvailabilityService") {
  cmds(this, kNtcTag, kCommands);
}

class NtcStatic final : public ipc::Service {
 public:
  NtcStatic();

 private:
  static const Row<NtcStatic> kCommands[];
  uint32_t create_task(Request&, Response& rs) { return push_new<ClockTask>(rs); }
};

const ipc::Service::Row<NtcStatic> NtcStatic::kCommands[] = {
    {0, "CreateEnsureNetworkClockAvailabilityService", &NtcStatic::create_task},
};

NtcStatic::NtcStatic() : Service("nn::ntc::detail::IStaticService") { cmds(this, kNtcTag, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_ntc_static() { return std::make_shared<NtcStatic>(); }

}  // namespace zolt::services::online
