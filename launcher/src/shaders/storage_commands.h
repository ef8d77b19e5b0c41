// The shader storage commands of the page: shader_storage, compact_shaders,
// expand_shaders, cancel_shader_storage and fetch_dlss.
#pragma once

#include <filesystem>
#include <functional>

#include "base/log.h"
#include "shaders/shaders.h"

namespace launcher {

class Dispatcher;

struct StorageCommandHost {
  StorageHost storage;
  // The log a compaction writes to (setup.log, rotated first).
  std::function<LogHandle(const std::filesystem::path& game_dir)> setup_log;
};

void install_shader_storage_commands(Dispatcher& dispatcher, StorageCommandHost host);

}  // namespace launcher
