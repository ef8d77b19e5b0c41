// Fake application bundles on plain folders: a Korvane.app with Info.plist
// and a stand-in executable, beside the folder that holds it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace update_test {

namespace fs = std::filesystem;

// Korvane.app/Contents/{Info.plist, MacOS/korvane, Resources/tools/build/}; the
// executable writes its arguments to `record` when given one.
inline void make_bundle(const fs::path& app, const std::string& version, const fs::path& record = {}) {
  launcher_test::write_text(app / "Contents/Info.plist", "<plist>" + version + "</plist>");
  fs::create_directories(app / "Contents/Resources/tools/build");
  const fs::path exe = app / "Contents/MacOS/korvane";
  std::string script = "#!/bin/sh\n";
  if (!record.empty()) script += "echo \"$@\" > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n";
  launcher_test::write_text(exe, script);
  ::chmod(exe.c_str(), 0755);
}

// The version the bundle at `app` holds, or "" when it is not a bundle.
inline std::string bundle_version(const fs::path& app) {
  const fs::path plist = app / "Contents/Info.plist";
  if (!fs::is_regular_file(plist)) return "";
  const std::string text = launcher_test::read_text(plist);
  return text.substr(7, text.size() - 15);
}

}  // namespace update_test
