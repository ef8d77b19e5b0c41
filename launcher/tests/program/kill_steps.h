// What the kill-at-every-step table of the launcher's writers shares.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace kill_steps {

namespace fs = std::filesystem;
using launcher_test::read_text;
using launcher_test::write_text;

// Every file under `dir` as "path=content", sorted; folders as "path/".
inline std::string tree_text(const fs::path& dir) {
  std::map<std::string, std::string> items;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return "(none)";
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    items[rel] = it->is_directory() ? "/" : "=" + read_text(it->path());
  }
  std::string out;
  for (const auto& [k, v] : items) out += k + v + "\n";
  return out;
}

inline std::vector<std::string> names_with(const fs::path& dir, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.find(part) != std::string::npos) out.push_back(n);
  }
  return out;
}

// One writer: a fresh world before every run, the work the child does,
// the next start's clean-up, and what the world then is: the state before
// the work, the state after it, or something else (a failure).
struct Writer {
  const char* name;
  std::function<void(const fs::path& root)> prepare;
  std::function<int(const fs::path& root)> work;
  std::function<void(const fs::path& root)> restart;
  std::function<std::string(const fs::path& root)> state;
  std::function<void(const fs::path& root, const std::string& what)> leftovers;
};


Writer archive_writer();

}  // namespace kill_steps
