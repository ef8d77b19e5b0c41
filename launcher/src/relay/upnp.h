// The UPnP IGD client: SSDP search for a gateway, or a gateway from its
// description address (what tests give it, with no multicast sent).
#pragma once

#include <memory>
#include <string>

#include "relay/portmap.h"

namespace launcher {

// False in a build without the UPnP client library: no gateway is ever found.
bool upnp_client_available();

std::unique_ptr<UpnpGateway> upnp_discover_gateway();
std::unique_ptr<UpnpGateway> upnp_gateway_from_description(const std::string& url);

}  // namespace launcher
