/*
 * Assembles the context the window shell runs with and answers from it which policy a page gets
 * and which window operations are allowed. The overload without arguments passes the embedded
 * assets to the one that builds and checks. The context only borrows the asset table, bridge
 * script and icon, so these must outlive it.
 */
#include "shell/app.h"

#include <algorithm>

#include "base/paths.h"

namespace launcher {

Result<AppContext> build_app_context(const shell::AssetTable& assets, std::string_view bridge,
                                     std::string_view bridge_hash, std::string_view icon_png) {
  AppContext c;
  c.identity.identifier = std::string(kAppIdentifier);
  c.windows.push_back(WindowConfig{});
  c.assets = &assets;
  c.bridge_script = bridge;
  c.window_icon_png = icon_png;
  // The label must equal WindowConfig's default "main"; otherwise window_op_allowed refuses every
  // operation for that window.
  c.capability = Capability{"main",
                            {WindowOp::minimize, WindowOp::toggle_maximize, WindowOp::close,
                             WindowOp::start_dragging, WindowOp::is_maximized}};
  // The page talks to the launcher through the web view's message channel,
  // not over the network, so it may connect nowhere.
  c.content_security_policy =
      "default-src 'self'; img-src 'self' data:; media-src 'self'; "
      "style-src 'self' 'unsafe-inline'; connect-src 'none'; script-src 'self' " +
      std::string(bridge_hash);

  // Looks up each window's page, "index.html" as "/index.html", and reads its bytes, so a broken
  // asset table fails the build of the context.
  for (const WindowConfig& w : c.windows) {
    const shell::EmbeddedAsset* page = shell::find_asset(assets, "/" + w.url);
    if (!page) return fail("the embedded web UI has no " + w.url);
    if (auto bytes = shell::asset_bytes(*page); !bytes) return fail(bytes.error());
  }
  if (bridge.empty()) return fail("the window shell's page script is missing");
  return c;
}

Result<AppContext> build_app_context() {
  return build_app_context(shell::embedded_assets(), shell::bridge_script(),
                           shell::bridge_script_hash(), shell::window_icon_png());
}

std::string page_policy(const AppContext& context, const shell::EmbeddedAsset& asset) {
  std::string policy = context.content_security_policy;
  // Appended hashes extend script-src only while that directive stays last; a page without inline
  // scripts gets the policy unchanged.
  if (!asset.inline_script_hashes.empty()) {
    // The script sources are the policy's last directive.
    policy += ' ';
    policy += asset.inline_script_hashes;
  }
  return policy;
}

bool window_op_allowed(const AppContext& context, std::string_view window_label, WindowOp op) {
  const Capability& cap = context.capability;
  return cap.window_label == window_label &&
         std::find(cap.window_ops.begin(), cap.window_ops.end(), op) != cap.window_ops.end();
}

}  // namespace launcher
