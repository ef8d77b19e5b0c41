// The application handle: the managed states, the event sink, the settings
// folder and the task runtime, shared by every command and the threads they
// start. The window shell makes one; tests make their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/version.h"
#include "core/events.h"
#include "core/states.h"
#include "core/tasks.h"

namespace launcher {

class Dispatcher;

struct AppHandleOptions {
  // Receives every event; none drops them.
  std::shared_ptr<EventSink> events;
  // The per-user configuration folder of the application; the default is
  // settings_dir(). Not created here.
  std::function<Result<std::filesystem::path>()> config_dir;
  // Installs the command bodies, which live above the command core; without
  // it every command answers that it is not available.
  std::function<void(Dispatcher&)> install_commands;
  std::string version = std::string(kLauncherVersion);
  std::size_t workers = 8;          // threads for spawned commands
  std::size_t blocking_jobs = 64;   // threads for their blocking work
};

class AppHandle {
 public:
  explicit AppHandle(AppHandleOptions options = {});
  ~AppHandle();  // finishes queued tasks first
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  ManagedStates& states() { return states_; }
  PlayState& play() { return states_.play; }
  const std::shared_ptr<SetupState>& setup() { return states_.setup; }
  const std::shared_ptr<StorageState>& storage() { return states_.storage; }
  RelayState& relay() { return states_.relay; }
  RelayLease& relay_lease() { return states_.relay_lease; }
  const std::shared_ptr<UpdateState>& update() { return states_.update; }
  ReleaseStore& releases() { return states_.releases; }

  EventSink* events() const { return options_.events.get(); }
  Result<std::filesystem::path> config_dir() const;
  const std::string& version() const { return options_.version; }

  TaskPool& workers() { return *workers_; }
  TaskPool& blocking() { return *blocking_; }

  Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  AppHandleOptions options_;
  ManagedStates states_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<TaskPool> blocking_;
  std::unique_ptr<TaskPool> workers_;
};

}  // namespace launcher
