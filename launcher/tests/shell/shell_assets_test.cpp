// The embedded web UI: every file the page names is served, bytes intact,
// with its type and, for the page, the security policy.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>

#include "shell/app.h"
#include "shell/assets.h"

namespace launcher {
namespace {

using shell::EmbeddedAsset;
using shell::asset_bytes;
using shell::embedded_assets;
using shell::find_asset;

// Checks the embedded asset table, the app context built on it and the tool that generates such
// tables. This helper gives an empty string both for an unknown path and for bytes that do not
// decompress, so callers take empty to mean not served. One test combines it with named() to
// follow references from the page through its stylesheet and scripts. The tool tests start the
// real program through run_embed and search the C++ text it writes, so they do not touch the table
// linked in here.
std::string served(std::string_view path) {
  const EmbeddedAsset* a = find_asset(embedded_assets(), path);
  if (!a) return {};
  auto bytes = asset_bytes(*a);
  return bytes ? *bytes : std::string();
}

// Paths named by a text through a pattern's first group.
std::set<std::string> named(const std::string& text, const std::regex& pattern) {
  // A set, so a path named several times comes back once. Each pattern passed in needs a capture
  // group, since group 1 is what is kept.
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsSizeAndIsFoundByItsPath) {
  const auto& table = embedded_assets();
  std::size_t found = 0;
  for (std::size_t i = 0; i < table.slot_count; ++i) {
    const EmbeddedAsset& slot = table.slots[i];
    // The table may have more slots than files; an empty path marks an unused one.
    if (slot.path.empty()) continue;
    ++found;
    // Compares addresses, so the lookup has to lead back to this very slot and not just to an
    // equal entry.
    EXPECT_EQ(find_asset(table, slot.path), &slot) << slot.path;
    auto bytes = asset_bytes(slot);
    ASSERT_TRUE(bytes) << slot.path << ": " << bytes.error();
    EXPECT_EQ(bytes->size(), slot.size) << slot.path;
  }
  // Without this, a table of nothing but empty slots would pass the loop unchecked.
  EXPECT_EQ(found, table.file_count);
}

TEST(EmbeddedAssets, PageStylesheetAndScriptsNameOnlyBuiltFiles) {
  const std::string html = served("/index.html");
  ASSERT_FALSE(html.empty());
  const auto from_html = named(html, std::regex(R"re((?:href|src)="(/assets/[^"]+)")re"));
  ASSERT_EQ(from_html.size(), 2u) << "the page names its script and its stylesheet";

  std::set<std::string> seen;
  std::vector<std::string> todo(from_html.begin(), from_html.end());
  std::size_t fonts = 0;
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    // Scripts may import each other in a circle; a path seen before is dropped here, which lets
    // the loop end.
    if (!seen.insert(path).second) continue;
    const std::string body = served(path);
    ASSERT_FALSE(body.empty()) << path << " is named but not served";
    if (path.ends_with(".css")) {
      for (const auto& u : named(body, std::regex(R"re(url\((/assets/[^)"]+)\))re"))) {
        // Adds 1 for a font and 0 otherwise. The count is right because the stylesheet's names are
        // distinct and its body is read only once.
        fonts += u.ends_with(".woff2");
        todo.push_back(u);
      }
    } else if (path.ends_with(".js")) {
      // Imports are relative to the assets folder: from './x.js' becomes /assets/x.js. The pattern
      // allows no space after from, as in minified code.
      for (const auto& m : named(body, std::regex(R"re(from\s*'\./([^']+)')re"))) todo.push_back("/assets/" + m);
      for (const auto& a : named(body, std::regex(R"re('(/assets/[^']+)')re"))) todo.push_back(a);
    }
  }
  EXPECT_EQ(fonts, 7u) << "the seven Inter subsets";
}

TEST(EmbeddedAssets, LookupIsExact) {
  ASSERT_NE(find_asset(embedded_assets(), "/index.html"), nullptr);
  // The lookup tidies nothing: letter case, a trailing slash, dot segments and a query each make
  // it fail. A caller has to bring the path into its exact form first.
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm",
                           "/assets/", "/../index.html", "/index.html?x=1"}) {
    EXPECT_EQ(find_asset(embedded_assets(), path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, DamagedBytesAreAnErrorNotAShortFile) {
  const EmbeddedAsset bad{"/x.js", "text/javascript", "not brotli at all", 100, ""};
  const auto bytes = asset_bytes(bad);
  ASSERT_FALSE(bytes);
  // The error has to name the file, or a damaged asset could not be told from the others.
  EXPECT_NE(bytes.error().find("/x.js"), std::string::npos);
}

TEST(EmbeddedAssets, MimeTypesByExtension) {
  // Two rows are easy to break: "/s.CSS" needs a comparison without regard to case, and in
  // "/dir.v2/file" the dot belongs to the folder, so the file has no extension.
  const struct {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},          {"/a/b.js", "text/javascript"},
      {"/s.CSS", "text/css"},                {"/logo.png", "image/png"},
      {"/art.webp", "image/webp"},           {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"}, {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::mime_for_path(c.path), c.mime) << c.path;
}

TEST(AppContext, DescribesTheOneWindowAndThePolicy) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->identity.product_name, "Korvane");
  EXPECT_EQ(ctx->identity.version, "1.0.0");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowConfig& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Korvane");
  EXPECT_EQ(w.width, 1040);
  EXPECT_EQ(w.height, 600);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 440);
  const std::string& csp = ctx->content_security_policy;
  for (const char* part : {"default-src 'self'", "img-src 'self' data:", "media-src 'self'",
                           "style-src 'self' 'unsafe-inline'", "'sha256-"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("'unsafe-eval'"), std::string::npos);
  // Styles may be inline, so 'unsafe-inline' does occur in the policy; the search therefore
  // includes the script-src part in front of it.
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(AppContext, PagePolicyAddsThePagesInlineScriptHashes) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx);
  const EmbeddedAsset with{"/p.html", "text/html", "", 0, "'sha256-abc='"};
  const EmbeddedAsset without{"/q.html", "text/html", "", 0, ""};
  EXPECT_EQ(page_policy(*ctx, without), ctx->content_security_policy);
  // The hashes go at the very end of the policy, where they join its last directive. They allow
  // the page's scripts only while that directive is script-src.
  EXPECT_EQ(page_policy(*ctx, with), ctx->content_security_policy + " 'sha256-abc='");
}

TEST(AppContext, RefusesAnAssetTableWithoutThePage) {
  // One empty slot and a file count of 0: the lookup has a slot to land in, but no path there
  // matches.
  const EmbeddedAsset slots[1] = {};
  const std::uint32_t seeds[1] = {0};
  const shell::AssetTable empty{slots, 1, seeds, 1, 0};
  const auto ctx = build_app_context(empty, "bridge", "'sha256-x'", "");
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error(), "the embedded web UI has no index.html");
}

TEST(AppContext, OnlyTheMainWindowGetsItsFiveWindowOperations) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx);
  for (WindowOp op : {WindowOp::minimize, WindowOp::toggle_maximize, WindowOp::close,
                      WindowOp::start_dragging, WindowOp::is_maximized}) {
    EXPECT_TRUE(window_op_allowed(*ctx, "main", op));
    EXPECT_FALSE(window_op_allowed(*ctx, "other", op));
  }
}

}  // namespace
}  // namespace launcher

// The embedding tool, run as the build runs it.
namespace launcher {
namespace {

namespace fs = std::filesystem;

// The code is the tool's exit status, or -1 if it did not exit normally. Use source only after a
// code of 0, as the output file has the same name on each run.
struct EmbedRun {
  int code;
  std::string source;
};

EmbedRun run_embed(const fs::path& dist) {
  const fs::path tmp = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const fs::path out = tmp / "embedded.cpp";
  const fs::path bridge = tmp / "bridge.js";
  const fs::path icon = tmp / "icon.png";
  // The temporary stream closes at the end of its statement, so the file is complete before the
  // tool starts.
  std::ofstream(bridge) << "window.x = 1;";
  std::ofstream(icon) << "png";
  // Single quotes keep a path with spaces in one piece for the shell.
  const std::string cmd = std::string(BRV_EMBED_TOOL) + " --dist '" + dist.string() + "' --bridge '" +
                          bridge.string() + "' --icon '" + icon.string() + "' --out '" + out.string() +
                          "' 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  // std::system returns a wait status and not the exit code, so it has to be unpacked first.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, s.str()};
}

TEST(EmbedTool, HashesInlineScriptsOfPagesAndFindsAPerfectHashForManyFiles) {
  const fs::path dist = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "dist";
  fs::create_directories(dist / "assets");
  std::ofstream(dist / "index.html") << "<script>alert(1)</script><script src=\"/a.js\"></script>";
  for (int i = 0; i < 300; ++i) std::ofstream(dist / "assets" / ("f" + std::to_string(i) + ".js")) << i;
  std::ofstream(dist / ".stamp") << "x";
  const EmbedRun r = run_embed(dist);
  ASSERT_EQ(r.code, 0);
  // sha256("alert(1)") in base64; the script with src= has no hash.
  EXPECT_NE(r.source.find("\"/index.html\", \"text/html\""), std::string::npos);
  EXPECT_NE(r.source.find("'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"), std::string::npos);
  EXPECT_EQ(r.source.find("/.stamp"), std::string::npos) << "build stamps are not served";
  // The 300 scripts and the page make 301 files, and 512 is the next power of two; the stamp is
  // not counted.
  EXPECT_NE(r.source.find("kTable{kSlots, 512,"), std::string::npos);
}

TEST(EmbedTool, RefusesABuildWithoutThePage) {
  const fs::path dist = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "nopage";
  fs::create_directories(dist);
  // An HTML file is there, so the refusal is about the name index.html and not about an empty
  // folder.
  std::ofstream(dist / "other.html") << "x";
  EXPECT_EQ(run_embed(dist).code, 1);
}

}  // namespace
}  // namespace launcher
