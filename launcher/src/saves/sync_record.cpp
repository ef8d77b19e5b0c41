#include "saves/sync_record.h"

namespace launcher {

std::optional<fs::path> icloud_root() { return std::nullopt; }
fs::path icloud_saves_dir(const fs::path& root) { return root / "Korvane" / "saves"; }
fs::path icloud_conflicts_dir(const fs::path& root) { return root / "Korvane" / "conflicts"; }
IcloudSettings icloud_settings(const fs::path&) { return {}; }

}  // namespace launcher
