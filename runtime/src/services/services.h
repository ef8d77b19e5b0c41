// The service framework as every service module, the runtime core and the
// kernel see it: making ports known, building service objects, the
// registration of every port, and what the file-system service serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "services/profile.h"

namespace zolt::ipc {
class Service;
}

namespace zolt::services {

using ServiceFactory = std::function<std::shared_ptr<ipc::Service>()>;
using ServiceSetup = std::function<void(ipc::Service&)>;

// Makes port `name` known: every session opened to it gets a fresh object
// from `factory` (null gives the kernel's stub). A later call replaces it.
void add(const std::string& name, ServiceFactory factory);
// A new service object named `name` (the interface's console name) whose
// commands `setup` registers, called exactly once.
std::shared_ptr<ipc::Service> make_iface(const char* name, const ServiceSetup& setup);

// Registers every emulated console service once, in a fixed order.
void register_all();

// The registration functions of the service modules, in register_all's order.
void register_fs();        // "fsp-srv"
void register_settings();  // set, set:sys
void register_time();      // time:u, time:a, time:s, time:r
void register_power();     // apm, apm:am, apm:p, apm:sys, psm
void register_logfault();  // lm, fatal:u, fatal:p
void register_am();        // appletOE, appletAE
void register_acc();       // acc:u0, acc:u1
void register_hid();       // hid
void register_pl();        // pl:u, pl:s
void register_network();   // the online ports
void register_misc();      // the minor ports
void register_audio();     // audren:u, aud:u, audio-out and audio-in
void register_vi_nv();     // vi:u, vi:s, vi:m, nvdrv, nvdrv:a, nvdrv:s, nvdrv:t

struct RomfsSummary {
  bool readable = false;
  std::string error;
  uint32_t file_count = 0;
  uint64_t total_bytes = 0;
  uint32_t folder_count = 0;
  uint32_t base_file_count = 0;  // files that came from the base game's layer
};

// The game RomFS the file-system service serves, built on first use: its
// counts, or why it cannot be served (a failure is final for the process).
RomfsSummary romfs_summary();

}  // namespace zolt::services
