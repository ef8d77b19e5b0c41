// Runtime start-up in its fixed order, the reverse stop of the monitors,
// once per process.
#pragma once

namespace zolt {

struct InitOptions {
  const char* ini_path = nullptr;  // null: ZOLT_INI, else "zolt.ini"
  const char* log_path = nullptr;  // null: the log decides
  // The log file used when the chosen one is a folder or cannot be opened;
  // null: "zolt.log".
  const char* default_log_path = nullptr;
  bool crash = false;
  bool watchdog = false;
  bool memguard = false;
  bool address_space = false;
  bool host_symbols = false;
  bool services = false;  // console services and the guest-library replacement sets
  bool cache_env = false;
};

// True when the runtime is up (also when it already was); false when the
// guest address space could not be reserved.
bool init(const InitOptions& options);
// Logs the end-of-run summary and stops the monitors; nothing unless up.
void shutdown();
bool runtime_up();

}  // namespace zolt
