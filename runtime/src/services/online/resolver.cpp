/*
 * Fails every name lookup on the spot and hands server names back, without sending a query. In
 * Resolver a failed lookup is still a successful command: the error codes travel in the reply
 * words, and the game can turn them into text with the two string commands. The
 * address-information lookups also trace the names asked for, within a log budget. NsdManager is
 * separate and answers the environment and name-mapping queries. Apart from the log budget and the
 * shared counter for cancel handles, the replies depend only on the request.
 */
#include "services/online/resolver.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "core/log.h"
#include "kernel/service.h"
#include "services/minor/reply.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

using ipc::Request;
using ipc::Response;

constexpr const char* kResolverTag = "sfdnsres";
constexpr uint32_t kHostNotFound = 1;  // "Unknown host"
// The Linux number for ENETDOWN.
constexpr uint32_t kErrnoNetworkDown = 100;
// Matches the second text in kGaiErrors, so a game that asks for the message of this code gets
// "Name or service not known".
constexpr int32_t kGaiNoName = -2;  // "Name or service not known"
// Sent whole, with sizeof, so the five zeros after the three characters are part of the reply.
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
  // Codes 1 to 4 map to indexes 0 to 3; 0, 5 and negative codes give the fallback text.
  return code >= 1 && code <= static_cast<int32_t>(std::size(kHostErrors)) ? kHostErrors[code - 1] : kUnknownError;
}

const char* gai_error_text(int32_t code) {
  // Code -1 maps to index 0, -2 to index 1 and -11 to index 10; 0, -12 and positive codes give the
  // fallback. The range test comes before the negation, so the smallest int32_t, which has no
  // positive counterpart, is not negated.
  return code <= -1 && code >= -static_cast<int32_t>(std::size(kGaiErrors)) ? kGaiErrors[-code - 1] : kUnknownError;
}

// Which servers the game would look up.
void ask_dns(const ipc::Request& rq) {
  // Tested before the buffers are read, so a lookup past the budget costs no string work and adds
  // nothing to the log.
  if (!ask_budget(Ask::dns)) return;
  const std::string host = buf_text(rq.in_buffer(0));
  const std::string service = buf_text(rq.in_buffer(1));
  logf(LogLevel::info, "net", "ask: dns host=\"%s\" service=\"%s\"", host.c_str(), service.c_str());
}

// The text and its zero into the receive buffer; a short buffer cuts it
// and drops the zero.
uint32_t error_text(const ipc::Request& rq, const char* (*text_of)(int32_t)) {
  // Both functions passed as text_of return a string for any code, so strlen below does not meet a
  // null pointer.
  const char* text = text_of(rq.arg<int32_t>(0));
  rq.copy_out(0, text, std::strlen(text) + 1);
  return 0;
}

// The reply is 0, -2, 0, with one more 0 for the variant with options. The lookup's failure is in
// the second word; the returned 0 only says that the command itself worked.
uint32_t address_info(const ipc::Request& rq, ipc::Response& rs, bool with_options) {
  ask_dns(rq);
  rs.push(uint32_t{0});
  rs.push(kGaiNoName);
  rs.push(uint32_t{0});
  if (with_options) rs.push(uint32_t{0});
  return 0;
}

// Three reply words in the order given; the callers below rely on that order.
uint32_t push_words(ipc::Response& rs, uint32_t a, uint32_t b, uint32_t c) {
  rs.push(a);
  rs.push(b);
  rs.push(c);
  return 0;
}

constexpr Row kResolverRows[] = {
    {9, "CancelRequest"},
    {14, "ResolverSetOptionRequest", Kind::two_zeros},
};
constexpr Row kNsdRows[] = {
    {15, "SetChangeEnvironmentIdentifierDisabled"},
    {100, "GetApplicationServerEnvironmentType", Kind::u8, 0},
};

class Resolver final : public ipc::Service {
 public:
  Resolver();

 private:
  static const Row<Resolver> kCommands[];
  // The plain variant replies 1, 100, 0.
  uint32_t host_by(Request&, Response& rs) { return push_words(rs, kHostNotFound, kErrnoNetworkDown, 0); }
  // With options the leading word is 0 and the codes move back one place: 0, 1, 100. The two
  // layouts are not interchangeable.
  uint32_t host_by_with_options(Request&, Response& rs) { return push_words(rs, 0, kHostNotFound, kErrnoNetworkDown); }
  uint32_t host_error(Request& rq, Response&) { return error_text(rq, host_error_text); }
  uint32_t gai_error(Request& rq, Response&) { return error_text(rq, gai_error_text); }
  uint32_t addr_info(Request& rq, Response& rs) { return address_info(rq, rs, false); }
  uint32_t addr_info_with_options(Request& rq, Response& rs) { return address_info(rq, rs, true); }
  uint32_t cancel_handle(Request&, Response& rs) {
    // Each call takes the next value of the shared counter. CancelRequest can be a plain success,
    // since lookups finish within their own command and none is left to cancel.
    rs.push(take_next(&NetState::next_cancel_handle));
    return 0;
  }
};

const ipc::Service::Row<Resolver> Resolver::kCommands[] = {
    {2, "GetHostByNameRequest", &Resolver::host_by},
    {3, "GetHostByAddrRequest", &Resolver::host_by},
    {4, "GetHostStringErrorRequest", &Resolver::host_error},
    {5, "GetGaiStringErrorRequest", &Resolver::gai_error},
    {6, "GetAddrInfoRequest", &Resolver::addr_info},
    {8, "GetCancelHandleRequest", &Resolver::cancel_handle},
    {10, "GetHostByNameRequestWithOptions", &Resolver::host_by_with_options},
    {11, "GetHostByAddrRequestWithOptions", &Resolver::host_by_with_options},
    {12, "GetAddrInfoRequestWithOptions", &Resolver::addr_info_with_options},
};

Resolver::Resolver() : Service("nn::socket::resolver::IResolver") {
  cmds(this, kResolverTag, kCommands);
  rows(*this, kResolverTag, kResolverRows);
}

class NsdManager final : public ipc::Service {
 public:
  NsdManager();

 private:
  // Its own tag, so that these commands are not registered under the resolver's.
  static constexpr const char* kNsd = "nsd";
  static const Row<NsdManager> kCommands[];
  uint32_t environment(Request& rq, Response&) {
    rq.copy_out(0, kEnvironment, sizeof kEnvironment);
    return 0;
  }
  // Both commands reply with the name from the request; ResolveEx uses the helper that adds a zero
  // after it.
  uint32_t resolve(Request& rq, Response& rs) { return pass_text(rq, rs); }
  uint32_t resolve_ex(Request& rq, Response& rs) { return pass_text_then_zero(rq, rs); }
};

const ipc::Service::Row<NsdManager> NsdManager::kCommands[] = {
    {11, "GetEnvironmentIdentifier", &NsdManager::environment},
    {20, "Resolve", &NsdManager::resolve},
    {21, "ResolveEx", &NsdManager::resolve_ex},
};

NsdManager::NsdManager() : Service("nn::nsd::detail::IManager") {
  cmds(this, kNsd, kCommands);
  // These rows and kCommands cover separate ids, as in Resolver.
  rows(*this, kNsd, kNsdRows);
}

}  // namespace

std::shared_ptr<ipc::Service> make_resolver() { return std::make_shared<Resolver>(); }

std::shared_ptr<ipc::Service> make_nsd() { return std::make_shared<NsdManager>(); }

}  // namespace zolt::services::online
