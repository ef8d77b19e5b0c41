/*
 * Passes service registration on to the kernel, builds service objects from a setup callback, and
 * runs the modules' registration functions in one fixed sequence.
 */
#include "services/services.h"

#include <utility>

#include "kernel/service.h"
#include "services/fs/fsp.h"

namespace zolt::services {

void add(const std::string& name, ServiceFactory factory) { ipc::register_service(name, std::move(factory)); }

std::shared_ptr<ipc::Service> make_iface(const char* name, const ServiceSetup& setup) {
  // A null name becomes an empty one, since a std::string cannot be built from a null pointer.
  auto service = std::make_shared<ipc::Service>(name ? name : "");
  if (setup) setup(*service);
  return service;
}

void register_all() {
  register_fs();
  register_settings();
  register_time();
  register_power();
  register_logfault();
  register_am();
  register_acc();
  register_hid();
  register_pl();
  register_network();
  register_misc();
  register_audio();
  register_vi_nv();
}

RomfsSummary romfs_summary() { return fs::rom_summary(); }

}  // namespace zolt::services
