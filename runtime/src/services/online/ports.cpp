// Registration of the online ports. None of them reaches a network: they
// answer as an offline console (or, with [net] online_test, as one that
// says it is online without reaching anything).
#include "services/keys.h"
#include "services/online/ports.h"

#include <memory>
#include <span>

#include "core/config.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/online/bcat.h"
#include "services/online/bsd.h"
#include "services/online/filter.h"
#include "services/online/friends.h"
#include "services/online/ldn_front.h"
#include "services/online/net.h"
#include "services/online/nifm.h"
#include "services/online/ntc.h"
#include "services/online/pctl.h"
#include "services/online/resolver.h"
#include "services/online/ssl.h"
#include "services/services.h"

namespace zolt::services {

namespace online {

namespace {

// The socket configuration port has no command of its own.
std::shared_ptr<ipc::Service> make_bsdcfg() {
  // Needs no class: Answers takes the interface name, the log tag and a table of replies, here an
  // empty one.
  return std::make_shared<Answers>("nn::bsdsocket::cfg::ServerInterface", "bsdcfg", kNoAnswers);
}

}  // namespace

// Pairs port names with factory functions; the functions are only named here, so building the list
// creates no service. Names with the same factory get the same behaviour, so "nifm:u" and "nifm:s"
// differ in name alone. Adding or removing an entry changes the count of 32 given in the header.
std::vector<minor::Port> network_ports() {
  return {
      {"nifm:u", make_nifm_static},
      {"nifm:a", make_nifm_static},
      {"nifm:s", make_nifm_static},
      {"bsd:u", make_bsd_client},
      {"bsd:a", make_bsd_client},
      {"bsd:s", make_bsd_client},
      {"bsdcfg", make_bsdcfg},
      {"ssl", make_ssl_service},
      {"ssl:s", make_ssl_service},
      {"nim:eca", make_nim_eca},
      {"friend:u", make_friend_creator},
      {"friend:v", make_friend_creator},
      {"friend:m", make_friend_creator},
      {"friend:s", make_friend_creator},
      {"friend:a", make_friend_creator},
      {"prepo:u", make_prepo},
      {"prepo:a", make_prepo},
      {"prepo:a2", make_prepo},
      {"pctl", make_pctl_factory},
      {"pctl:s", make_pctl_factory},
      {"pctl:r", make_pctl_factory},
      {"pctl:a", make_pctl_factory},
      {"bcat:u", make_bcat_creator},
      {"bcat:a", make_bcat_creator},
      {"ldn:u", make_ldn_user_creator},
      {"nsd:u", make_nsd},
      {"nsd:a", make_nsd},
      {"sfdnsres", make_resolver},
      {"ntc", make_ntc_static},
      {"ngct:u", make_ngct},
      {"ngc:u", make_ngc},
      {"notif:a", make_notif},
  };
}

}  // namespace online

void register_network() {
  // Within this function the value only fills in the log line. It does not decide which ports are
  // added.
  const bool offline = setting(keys::kNetOffline);
  logf(LogLevel::info, "net",
       "network services: [net] offline=%s (no connection, no friends, no BCAT data in either mode)",
       offline ? "true" : "false");
  // Logged at startup so that a log shows when replies claim a connection that does not exist.
  if (online::online_test())
    logf(LogLevel::info, "net", "[net] online_test = on: nifm and ntc report online, delivery cache empty, no sockets");
  // Runs whatever the settings are. An offline console still has these ports, and a game expects
  // to open them and get its failure from the commands.
  minor::add_ports(online::network_ports());
}

}  // namespace zolt::services
