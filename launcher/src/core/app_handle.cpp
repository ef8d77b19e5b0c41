/*
 * Builds the dispatcher and the two thread pools from the options, and stops the pools in the
 * order that their tasks need.
 */
#include "core/app_handle.h"

#include "base/paths.h"
#include "core/dispatch.h"

namespace launcher {

// options_ is initialized first, so the later members read it and not the moved-from parameter.
AppHandle::AppHandle(AppHandleOptions options)
    : options_(std::move(options)),
      dispatcher_(std::make_unique<Dispatcher>(options_.install_commands)),
      blocking_(std::make_unique<TaskPool>("blocking", options_.blocking_jobs)),
      workers_(std::make_unique<TaskPool>("worker", options_.workers)) {}

AppHandle::~AppHandle() {
  // Spawned tasks may wait on blocking jobs: stop taking tasks first.
  workers_->shutdown();
  blocking_->shutdown();
}

Result<std::filesystem::path> AppHandle::config_dir() const {
  // An error from this function is returned; settings_dir() is not tried.
  if (options_.config_dir) return options_.config_dir();
  if (auto dir = settings_dir()) return *dir;
  return fail("cannot find the settings folder: no home folder is known");
}

}  // namespace launcher
