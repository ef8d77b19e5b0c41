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

constexpr const char* kTag = "ntc";
constexpr uint32_t kClockUnavailable = 0x7D074;  // 2116-1000
constexpr uint32_t kTaskCancelled = 0x7D674;     // 2116-1003

struct ClockTask {
  ServiceEvent finished{false};
  std::atomic<uint32_t> result{0};
};

std::shared_ptr<ipc::Service> make_ntc_task() {
  const auto task = std::make_shared<ClockTask>();
  return make_iface("nn::ntc::detail::IEnsureNetworkClockAvailabilityService", [task](ipc::Service& s) {
    cmd(s, kTag, 0, "StartTask", [task](ipc::Request&, ipc::Response&) {
      const uint32_t result = online_test() ? 0 : kClockUnavailable;
      task->result.store(result);
      task->finished.signal();
      return result;
    });
    cmd(s, kTag, 1, "GetFinishNotificationEvent", event_handle(task->finished));
    cmd(s, kTag, 2, "GetResult", [task](ipc::Request&, ipc::Response&) { return task->result.load(); });
    cmd(s, kTag, 3, "Cancel", [task](ipc::Request&, ipc::Response&) {
      task->result.store(kTaskCancelled);
      task->finished.signal();
      return 0u;
    });
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_ntc_static() {
  return make_iface("nn::ntc::detail::IStaticService", [](ipc::Service& s) {
    cmd(s, kTag, 0, "CreateEnsureNetworkClockAvailabilityService", opens(make_ntc_task));
  });
}

}  // namespace zolt::services::online
