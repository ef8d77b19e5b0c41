// The UPnP IGD client back end, on miniupnpc where the build has it.
#include "relay/upnp.h"

#include <cstring>
#include <string>

#include "relay/netreport.h"

#ifdef BRV_HAVE_MINIUPNPC
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#endif

namespace launcher {

namespace {

// The IPv4 host of an "http://a.b.c.d:port/..." address.
std::uint32_t url_host(const char* url) {
  std::string_view u = url ? url : "";
  // A null address, or one without a scheme, gives 0, which stands for "no address known".
  const std::size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return 0;
  u.remove_prefix(scheme + 3);
  const std::size_t end = u.find_first_of(":/");
  const auto ip = parse_public_ipv4(u.substr(0, end));
  return ip ? ip->ipv4 : 0;
}

#ifdef BRV_HAVE_MINIUPNPC

// Owns the strings inside `urls_`: the two factories below hand over a filled UPNPUrls and must
// not free it afterwards, because the destructor does. A copy of this object would share those
// pointers and free them twice.
class MiniupnpcGateway final : public UpnpGateway {
 public:
  MiniupnpcGateway(UPNPUrls urls, IGDdatas data) : urls_(urls), data_(data) {}
  ~MiniupnpcGateway() override { FreeUPNPUrls(&urls_); }

  std::uint32_t address() const override { return url_host(urls_.controlURL); }

  UpnpAnswer add_port_mapping(std::uint16_t port, const char* protocol, std::uint32_t client,
                              std::uint32_t lease_seconds, const char* description) override {
    const std::string p = std::to_string(port);
    const std::string c = ipv4_dotted(client);
    const std::string lease = std::to_string(lease_seconds);
    // The outside and inside ports are the same, hence `p` twice. The null remote host admits any
    // sender.
    const int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(), p.c_str(), c.c_str(),
                                      description, protocol, nullptr, lease.c_str());
    return classify(r);
  }

  void delete_port_mapping(std::uint16_t port, const char* protocol) override {
    const std::string p = std::to_string(port);
    (void)UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(), protocol, nullptr);
  }

  std::optional<std::string> external_address() override {
    char text[64] = {};
    if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, text) != UPNPCOMMAND_SUCCESS) {
      return std::nullopt;
    }
    // A success with an empty text counts as no address, so callers never receive an empty string.
    if (text[0] == '\0') return std::nullopt;
    return std::string(text);
  }

 private:
  // Gives a separate outcome to the codes a caller may want to react to differently; other
  // failures become `refused` and differ in their text alone.
  static UpnpAnswer classify(int r) {
    switch (r) {
      case UPNPCOMMAND_SUCCESS:
        return {UpnpOutcome::ok, {}};
      case 725:  // OnlyPermanentLeasesSupported
        return {UpnpOutcome::permanent_only, strupnperror(r)};
      case 606:  // Action not authorized
        return {UpnpOutcome::not_authorised, strupnperror(r)};
      case 718:  // ConflictInMappingEntry
        return {UpnpOutcome::conflict, strupnperror(r)};
      case UPNPCOMMAND_HTTP_ERROR:
        return {UpnpOutcome::no_answer, strupnperror(r)};
      default: {
        // strupnperror returns null for a code it does not know, and a std::string cannot be built
        // from null, so the number is shown instead, as in "UPnP error 899".
        const char* text = strupnperror(r);
        return {UpnpOutcome::refused, text ? text : "UPnP error " + std::to_string(r)};
      }
    }
  }
  static std::string ipv4_dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
  }

  UPNPUrls urls_;
  IGDdatas data_;
};

#endif

}  // namespace

bool upnp_client_available() {
#ifdef BRV_HAVE_MINIUPNPC
  return true;
#else
  return false;
#endif
}

std::unique_ptr<UpnpGateway> upnp_gateway_from_description(const std::string& url) {
#ifdef BRV_HAVE_MINIUPNPC
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  if (UPNP_GetIGDFromUrl(url.c_str(), &urls, &data, lan, sizeof lan) == 0) return nullptr;
  return std::make_unique<MiniupnpcGateway>(urls, data);
#else
  (void)url;
  return nullptr;
#endif
}

std::unique_ptr<UpnpGateway> upnp_discover_gateway() {
#ifdef BRV_HAVE_MINIUPNPC
  int error = 0;
  // Collects answers for up to 2000 ms, over IPv4 from any local port, with a multicast TTL of 2.
  UPNPDev* devices = upnpDiscover(2000, nullptr, nullptr, 0, 0, 2, &error);
  if (!devices) return nullptr;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devices);
  // With 0 nothing was allocated in `urls`. Other results fill it, so the branch below must free
  // it when no gateway object takes it over.
  if (found == 0) return nullptr;
  if (found != 1 && found != 2) {
    // Not an Internet Gateway Device, or one without its WAN connection.
    FreeUPNPUrls(&urls);
    return nullptr;
  }
  return std::make_unique<MiniupnpcGateway>(urls, data);
#else
  return nullptr;
#endif
}

}  // namespace launcher
