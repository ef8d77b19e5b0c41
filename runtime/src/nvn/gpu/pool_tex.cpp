/*
 * Keeps one process-wide mutex and a switch that is read from the settings once.
 */
#include "nvn/gpu/pool_tex.h"

#include "core/config.h"
#include "core/log.h"
#include "kernel/ww.h"
#include "nvn/gpu/keys.h"

namespace zolt::nvn::gpu {

std::mutex& pool_tex_arm_import_mutex() {
  static std::mutex mu;
  return mu;
}

bool pool_setup_coalesce_on() {
  static const bool on = [] {
    const bool value = setting(keys::kNvnSetupCoalesce);
    // The write watch learns the setting here, so it follows the setting from the first call of
    // this function on.
    mem::ww::set_summary_scan(value);
    logf(LogLevel::info, "nvn.tex",
         "setup_coalesce %s ([nvn] setup_coalesce): write-watch polls read %s; the mirror walks %s",
         value ? "on" : "off", value ? "the summary bitmap" : "every bitmap word",
         value ? "the wanted page range" : "every page");
    return value;
  }();
  return on;
}

}  // namespace zolt::nvn::gpu
