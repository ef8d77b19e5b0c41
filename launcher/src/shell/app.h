// The application context: the launcher's names and version, its one window,
// the page's security policy, the window's permissions and the embedded web
// UI. Built once at start and kept for the whole process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "shell/assets.h"

namespace launcher {

struct AppIdentity {
  std::string product_name = "Korvane";
  std::string version = std::string(kLauncherVersion);
  std::string description = "Korvane launcher";
  std::string package_name = "brenvia-launcher";
  std::string identifier;  // reverse-domain, names the settings folder
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // in the embedded assets
  std::string title = "Korvane";
  double width = 1040;  // logical pixels
  double height = 600;
  double min_width = 900;
  double min_height = 440;
  bool file_drops = true;
};

// The window operations the page may ask for, besides the launcher's commands.
enum class WindowOp { minimize, toggle_maximize, close, start_dragging, is_maximized };

struct Capability {
  std::string window_label;
  std::vector<WindowOp> window_ops;
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  // The policy every served page gets (before its own inline-script hashes).
  std::string content_security_policy;
  Capability capability;
  const shell::AssetTable* assets = nullptr;
  std::string_view bridge_script;
  std::string_view window_icon_png;
};

// The context of this program, checked against its embedded assets.
Result<AppContext> build_app_context();

// The context over another asset table, for tests.
Result<AppContext> build_app_context(const shell::AssetTable& assets, std::string_view bridge,
                                     std::string_view bridge_hash, std::string_view icon_png);

// The policy to send with one HTML asset.
std::string page_policy(const AppContext& context, const shell::EmbeddedAsset& asset);

bool window_op_allowed(const AppContext& context, std::string_view window_label, WindowOp op);

}  // namespace launcher
