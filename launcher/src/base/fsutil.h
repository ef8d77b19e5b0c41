// File operations with the launcher's creation modes (folders 0777, files
// 0666, before the umask) and the atomic replacement of files that matter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// Writes `bytes` to a temporary file beside `target` (unique per write), syncs
// it, renames it over the target and syncs the folder. Readers see the old or
// the new file, never a part; the temporaries of writers killed part way are
// removed first. Errors: "cannot write {tmp}: {}", "cannot replace {target}: {}".
Status write_file_atomic(const fs::path& target, std::string_view bytes);

// Test seam: called after the temporary file is complete and synced, just
// before the rename, with the temporary path. Null to clear.
void set_atomic_write_hook(std::function<void(const fs::path& tmp)> hook);

// The whole file as bytes, or the system's error text.
Result<std::string> read_file(const fs::path& path);

// Each returns success or the system's error text.
Status remove_file(const fs::path& path);        // fails on a folder or a missing file
Status create_dir_all(const fs::path& path);     // 0777, succeeds when it exists
Status remove_dir_all(const fs::path& path);
Status copy_file(const fs::path& from, const fs::path& to);  // replaces `to`
Status write_file(const fs::path& path, std::string_view bytes);  // 0666, truncates
Status rename_path(const fs::path& from, const fs::path& to);

struct Metadata {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since 1970
  bool is_file = false;
  bool is_dir = false;
  std::uint32_t mode = 0;        // permission bits
};

// Follows symbolic links.
Result<Metadata> read_metadata(const fs::path& path);

// Checks that follow symbolic links and read an error as "no".
bool path_exists(const fs::path& path);
bool is_file(const fs::path& path);
bool is_dir(const fs::path& path);

// Whether a name is there, without following it: a dangling link counts.
bool entry_exists(const fs::path& path);

// The canonical form, or the path itself when it has none (missing, unreadable).
fs::path canonical_or_same(const fs::path& path);

// Best effort: what cannot be removed stays.
void remove_tree_quietly(const fs::path& path);
void remove_quietly(const fs::path& path);  // one file, or nothing when it is gone

// The system's text for an errno value, as error texts quote it.
std::string errno_text(int err);

}  // namespace launcher
