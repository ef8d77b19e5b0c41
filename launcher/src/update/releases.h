// The launcher's published builds: the release list from the code host's API
// with its cache file, version texts and their precedence, which releases
// can be installed here, which is "the update", and how risky a step back is.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;
struct ReleaseStore;

struct Asset {
  std::string name;
  std::uint64_t size = 0;
  std::string browser_download_url;
};

struct GhRelease {
  std::string tag_name;
  std::optional<std::string> name;
  std::optional<std::string> body;
  std::string html_url;
  bool prerelease = false;
  bool draft = false;
  std::optional<std::string> published_at;
  std::vector<Asset> assets;
};

// What ReleaseStore holds once a fetch has run: every release of the
// response, pre-releases included.
struct ReleaseList {
  std::vector<GhRelease> releases;
};

// Where the releases come from. The defaults are build settings; tests point
// them at a loopback server.
struct ReleaseSource {
  std::string api_origin;  // "https://api.example.com", no trailing "/"
  std::string web_origin;  // downloads must start with this and "/"
  std::string owner;
  std::string repo;
};
ReleaseSource release_source();
void set_release_source(std::optional<ReleaseSource> source);  // none restores the build's

// The whole array, or why it is unreadable.
Result<std::vector<GhRelease>> parse_releases(std::string_view text);

struct ParsedVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // build metadata is not kept
};

std::optional<ParsedVersion> parse_version(std::string_view text);
std::strong_ordering compare_versions(const ParsedVersion& a, const ParsedVersion& b);
bool is_newer_version(std::string_view current, std::string_view candidate);

// The tag, less its leading "v"/"V" characters, holds only letters, digits,
// ".", "+" and "-": the tag names a folder while installing.
bool is_safe_tag(std::string_view tag);

inline constexpr std::string_view kPlatformAssetEnding = "-macos-arm64.zip";
inline constexpr std::string_view kChecksumAssetName = "SHA256SUMS.txt";

bool is_code_host_download_url(std::string_view address);
const Asset* platform_asset(const std::vector<Asset>& assets);
const Asset* checksum_asset(const std::vector<Asset>& assets);
// A parsable, safe tag with both assets.
bool is_installable(const GhRelease& release);

struct UpdateChoice {
  GhRelease release;
  Asset platform;
  Asset checksum;
};
std::optional<UpdateChoice> newest_installable_update(const std::vector<GhRelease>& releases,
                                                      std::string_view current);

struct DowngradeRisk {
  std::string risk;  // "none", "low" or "high"
  std::vector<std::string> reasons;
};
DowngradeRisk downgrade_risk(std::string_view current, std::string_view target);

std::string release_display_name(const GhRelease& release);

// The application version, or none for the builds that do not update
// themselves ("0.0.0", "0.1.1").
std::optional<std::string> launcher_version(std::string_view app_version);
bool is_testing_channel(std::string_view channel);

// The release list for the channel; never fails (the fallbacks end in an
// empty list). Holds the store's lock across the whole fetch.
std::vector<GhRelease> fetch_releases(ReleaseStore& store, const fs::path& cache_path,
                                      std::string_view app_version, bool refresh, bool testing);

// releases.json beside launcher.json; empty when that folder cannot be had.
fs::path releases_cache_path(AppHandle& app);
std::vector<GhRelease> releases_for_channel(AppHandle& app, bool refresh);
std::vector<GhRelease> releases_for(AppHandle& app, bool refresh, bool testing);

// The two commands' answers.
nlohmann::ordered_json get_releases(AppHandle& app, bool refresh);
nlohmann::ordered_json list_builds(AppHandle& app, std::string_view channel, bool refresh);

}  // namespace launcher
