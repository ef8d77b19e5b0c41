// Preflight: before a setup, whether this computer and the game folder can
// take the game, and how much disk space setup will need. System facts come
// through the SystemInfo seam; the write test is real.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/paths.h"  // Platform
#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

class SystemInfo;

enum class CheckLevel { ok = 0, warn = 1, fail = 2 };

struct PreflightCheck {
  std::string id;  // "disk", "write", "macos", "apple_silicon", "vulkan", "ram", "cpu"
  CheckLevel level = CheckLevel::ok;
  std::string title;
  std::string detail;
};

struct PreflightReport {
  std::vector<PreflightCheck> checks;
  bool blocked = false;
  std::uint64_t warnings = 0;
  std::uint64_t need_bytes = 0;
  bool suggest_gentle = false;
};

std::string_view level_name(CheckLevel level);  // "ok", "warn", "fail"
nlohmann::ordered_json to_json(const PreflightCheck& check);
nlohmann::ordered_json to_json(const PreflightReport& report);

// Never fails; also writes one "preflight" line per check into setup.log.
PreflightReport run_preflight(const fs::path& tools_root, const fs::path& game_dir, bool compact);
PreflightReport run_preflight(const fs::path& tools_root, const fs::path& game_dir, bool compact,
                              const SystemInfo& system);

inline constexpr std::uint64_t kGiB = 1ull << 30;

struct SpaceEstimate {
  std::uint64_t need_bytes = 0;
  bool build_runs = false;
  std::string storage;  // "compact" or "loose"
};
SpaceEstimate estimate_setup_space(const fs::path& tools_root, const fs::path& game_dir, bool compact);

// Free bytes of the nearest existing ancestor's volume; none when unknown.
std::optional<std::uint64_t> free_space(const fs::path& path);
// How messages name the drive of a path.
std::string volume_label(const fs::path& path);
// "{:.1} GB" of bytes / 2^30.
std::string size_text(std::uint64_t bytes);

enum class WriteStage { create_folder = 0, create_file = 1, write_file = 2, read_back = 3, delete_file = 4 };
enum class WriteKind { blocked = 0, read_only = 1, full = 2, other = 3 };

struct WriteTestError {
  fs::path folder;
  std::string error;
  WriteStage stage = WriteStage::create_folder;
  WriteKind kind = WriteKind::blocked;
};

std::string_view write_stage_name(WriteStage stage);
// From an OS error code; 0 means there was none.
WriteKind write_error_kind(int os_error);

// Writes, reads back and deletes a test file in the folder (created when
// missing) and in its build, shader_cache, shader_cache/spirv and nup_dump
// folders that exist; the first failure ends it.
std::optional<WriteTestError> write_test(const fs::path& folder);
std::string explain_io_error(const WriteTestError& error);
// In the words of `platform`: macOS names its privacy settings and Finder,
// Linux the folder's owner and permissions.
std::string explain_io_error(const WriteTestError& error, Platform platform);

// The dot-separated components of a version text, one at a time.
class VersionComponents {
 public:
  explicit VersionComponents(std::string_view text) : rest_(text) {}
  // The next component; none when there is none left; an error text for an
  // empty part, other characters or a value beyond 32 bits.
  Result<std::optional<std::uint32_t>> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Intel 13th and 14th generation desktop processors, from the brand text.
bool is_intel_13_14_gen_desktop(std::string_view brand);

}  // namespace launcher
