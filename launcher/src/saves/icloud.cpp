#include "saves/icloud.h"

#include <nlohmann/json.hpp>

namespace launcher {

std::optional<SyncNote> icloud_download(const fs::path&, const fs::path&, AppHandle*) { return std::nullopt; }
std::optional<SyncNote> icloud_upload(const fs::path&, const fs::path&, AppHandle*) { return std::nullopt; }

}  // namespace launcher
