#include "services/online/resolver.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "core/log.h"
#include "kernel/service.h"
#include "services/minor/reply.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr const char* kTag = "sfdnsres";
constexpr uint32_t kHostNotFound = 1;  // "Unknown host"
constexpr uint32_t kErrnoNetworkDown = 100;
constexpr int32_t kGaiNoName = -2;  // "Name or service not known"
constexpr uint8_t kEnvironment[8] = {'l', 'p', '1', 0, 0, 0, 0, 0};

// Host error texts by code, from 1.
constexpr const char* kHostErrors[] = {
    "Unknown host",
    "Temporary failure in name resolution",
    "Non-recoverable failure in name resolution",
    "No address associated with name",
};
// Address-information error texts by code, from -1 down.
constexpr const char* kGaiErrors[] = {
    "Invalid value for ai_flags",
    "Name or service not known",
    "Temporary failure in name resolution",
    "Non-recoverable failure in name resolution",
    "No address associated with hostname",
    "ai_family not supported",
    "ai_socktype not supported",
    "Servicename not supported for ai_socktype",
    "Address family for hostname not supported",
    "Memory allocation failure",
    "System error",
};
constexpr const char* kUnknownError = "Unknown error";

const char* host_error_text(int32_t code) {
  return code >= 1 && code <= static_cast<int32_t>(std::size(kHostErrors)) ? kHostErrors[code - 1] : kUnknownError;
}

const char* gai_error_text(int32_t code) {
  return code <= -1 && code >= -static_cast<int32_t>(std::size(kGaiErrors)) ? kGaiErrors[-code - 1] : kUnknownError;
}

// The text and its zero into the receive buffer; a short buffer cuts it
// and drops the zero.
ipc::Service::Handler error_text(const char* (*text_of)(int32_t)) {
  return [text_of](ipc::Request& rq, ipc::Response&) {
    const char* text = text_of(rq.arg<int32_t>(0));
    rq.copy_out(0, text, std::strlen(text) + 1);
    return 0u;
  };
}

// Which servers the game would look up.
void ask_dns(const ipc::Request& rq) {
  if (!ask_budget(Ask::dns)) return;
  const std::string host = buf_text(rq.in_buffer(0));
  const std::string service = buf_text(rq.in_buffer(1));
  logf(LogLevel::info, "net", "ask: dns host=\"%s\" service=\"%s\"", host.c_str(), service.c_str());
}

ipc::Service::Handler address_info(bool with_options) {
  return [with_options](ipc::Request& rq, ipc::Response& rs) {
    ask_dns(rq);
    rs.push(uint32_t{0});
    rs.push(kGaiNoName);
    rs.push(uint32_t{0});
    if (with_options) rs.push(uint32_t{0});
    return 0u;
  };
}

uint32_t cancel_handle(ipc::Request&, ipc::Response& rs) {
  rs.push(take_next(&NetState::next_cancel_handle));
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_resolver() {
  return make_iface("nn::socket::resolver::IResolver", [](ipc::Service& s) {
    cmd(s, kTag, 2, "GetHostByNameRequest", words({kHostNotFound, kErrnoNetworkDown, 0}));
    cmd(s, kTag, 3, "GetHostByAddrRequest", words({kHostNotFound, kErrnoNetworkDown, 0}));
    cmd(s, kTag, 4, "GetHostStringErrorRequest", error_text(host_error_text));
    cmd(s, kTag, 5, "GetGaiStringErrorRequest", error_text(gai_error_text));
    cmd(s, kTag, 6, "GetAddrInfoRequest", address_info(false));
    cmd(s, kTag, 8, "GetCancelHandleRequest", cancel_handle);
    cmd(s, kTag, 10, "GetHostByNameRequestWithOptions", words({0, kHostNotFound, kErrnoNetworkDown}));
    cmd(s, kTag, 11, "GetHostByAddrRequestWithOptions", words({0, kHostNotFound, kErrnoNetworkDown}));
    cmd(s, kTag, 12, "GetAddrInfoRequestWithOptions", address_info(true));
    rows(s, kTag,
         {
             {9, "CancelRequest"},
             {14, "ResolverSetOptionRequest", Kind::two_zeros},
         });
  });
}

std::shared_ptr<ipc::Service> make_nsd() {
  constexpr const char* kNsd = "nsd";
  return make_iface("nn::nsd::detail::IManager", [](ipc::Service& s) {
    cmd(s, kNsd, 11, "GetEnvironmentIdentifier", [](ipc::Request& rq, ipc::Response&) {
      rq.copy_out(0, kEnvironment, sizeof kEnvironment);
      return 0u;
    });
    cmd(s, kNsd, 20, "Resolve", pass_text);
    cmd(s, kNsd, 21, "ResolveEx", pass_text_then_zero);
    rows(s, kNsd,
         {
             {15, "SetChangeEnvironmentIdentifierDisabled"},
             {100, "GetApplicationServerEnvironmentType", Kind::u8, 0},
         });
  });
}

}  // namespace zolt::services::online
