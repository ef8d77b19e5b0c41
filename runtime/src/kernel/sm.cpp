/*
 * Implements the service-manager object through which the game opens sessions by name. make_sm
 * binds each command id to a handler, which reads the request, may add objects to the response and
 * returns a result code, 0 for success. The handlers keep no state between calls, so a lookup does
 * not depend on an earlier RegisterClient.
 */
#include "kernel/sm.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log.h"
#include "kernel/result.h"

namespace zolt::ipc {
namespace {

constexpr const char* kSmTag = "sm";
// Service names are at most 8 bytes in the console's protocol.
constexpr size_t kNameBytes = 8;

uint32_t register_client(Request& rq, Response&) {
  if (log_enabled(LogLevel::debug))
    logf(LogLevel::debug, kSmTag, "RegisterClient(pid %llx)", static_cast<unsigned long long>(rq.pid));
  return 0;
}

// CMIF and TIPC alike: the input data already starts at the name.
uint32_t get_service_handle(Request& rq, Response& rs) {
  // A name may fill all 8 bytes without a terminator, so both the request size and kNameBytes
  // bound the scan. Three letters followed by zeros give length 3; null data or a leading zero
  // gives 0 and is refused.
  const size_t limit = rq.data ? std::min(rq.size, kNameBytes) : 0;
  const auto* bytes = reinterpret_cast<const char*>(rq.data);
  const size_t len = limit ? strnlen(bytes, limit) : 0;
  if (len == 0) return kernel::kResultInvalidServiceName;
  const std::string name(bytes, len);
  logf(LogLevel::info, kSmTag, "sm: GetServiceHandle(%s)", name.c_str());
  rs.objects.push_back(make_service(name));
  return 0;
}

uint32_t register_service_cmd(Request&, Response&) {
  logf(LogLevel::warning, kSmTag, "sm: RegisterService: guest-provided services are not supported");
  return kernel::kResultNotImplementedHere;
}

uint32_t unregister_service_cmd(Request&, Response&) {
  logf(LogLevel::warning, kSmTag, "sm: UnregisterService: guest-provided services are not supported");
  return kernel::kResultNotImplementedHere;
}

uint32_t detach_client(Request&, Response&) { return 0; }

}  // namespace

std::shared_ptr<Service> make_sm() {
  auto sm = std::make_shared<Service>("sm:");
  sm->add_cmd(kSmRegisterClient, "RegisterClient", register_client);
  sm->add_cmd(kSmGetServiceHandle, "GetServiceHandle", get_service_handle);
  sm->add_cmd(kSmRegisterService, "RegisterService", register_service_cmd);
  sm->add_cmd(kSmUnregisterService, "UnregisterService", unregister_service_cmd);
  sm->add_cmd(kSmDetachClient, "DetachClient", detach_client);
  return sm;
}

}  // namespace zolt::ipc
