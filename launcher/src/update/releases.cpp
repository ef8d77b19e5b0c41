/*
 * Fetches the release list over HTTP, parses it strictly and works out which build can be
 * installed, which one is the update and what a step back costs. request_list reads the raw body,
 * parse_releases turns it into records, fetch_releases keeps the unfiltered list in the store and
 * on disk, and for_channel filters what the caller gets. get_releases and list_builds shape that
 * list into JSON with the help of the version functions. A failed request does not reach the
 * caller as an error: it ends in an older list or an empty one. The release source is process-wide
 * state behind a mutex.
 */
#include "update/releases.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/fsutil.h"
#include "base/http.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/states.h"

#ifndef BRV_RELEASE_API_ORIGIN
// A build can define these four names itself. The origins carry no trailing slash, because the
// code that uses them adds its own.
#define BRV_RELEASE_API_ORIGIN "https://api.github.com"
#endif
#ifndef BRV_RELEASE_WEB_ORIGIN
#define BRV_RELEASE_WEB_ORIGIN "https://github.com"
#endif
#ifndef BRV_RELEASE_OWNER
#define BRV_RELEASE_OWNER "korvane"
#endif
#ifndef BRV_RELEASE_REPO
#define BRV_RELEASE_REPO "korvane"
#endif

namespace launcher {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The texts in ListReceiver spell out both limits (8 MiB and 15 s), so a change here has to be
// made there too.
constexpr std::size_t kListLimit = 8 * 1024 * 1024;
constexpr std::chrono::seconds kListTimeLimit{15};

// Guards source_override. Readers get a copy made under the lock, so a source already handed out
// does not change when the override does.
std::mutex source_lock;
std::optional<ReleaseSource> source_override;

ReleaseSource build_source() {
  return {BRV_RELEASE_API_ORIGIN, BRV_RELEASE_WEB_ORIGIN, BRV_RELEASE_OWNER, BRV_RELEASE_REPO};
}

struct Milestone {
  std::string_view version;
  std::string_view reason;
};

// Each version here must parse, because downgrade_risk dereferences the result of parse_version
// without a check. Reasons are shown in table order, newest milestone first.
constexpr Milestone kMilestones[] = {
    {"0.8.0",
     "Profiles (a separate save and name for each player) arrived in 0.8.0. An older version ignores "
     "profiles.json and uses one save, so a second player's save may not be found."},
    {"0.7.5",
     "The one-click updater arrived in 0.7.5. An older launcher cannot update itself, so moving "
     "forward again would mean extracting a release by hand."},
};

// False for empty text, so the empty middle part of "1..2" is not taken for a number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The digit check comes first, so signs, spaces and mixed text such as "2a" give none.
// compare_versions relies on this to tell numeric identifiers from textual ones.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (!is_digits(s)) return std::nullopt;
  return parse_unsigned(s);
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part.
// parse_version needs them to reject such texts. The parts are views into the argument and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Optional text fields: absent and null read as none.
Result<std::optional<std::string>> opt_text(const json& object, std::string_view key) {
  // Three outcomes have to be told apart: an error from the lookup, a null pointer for an absent
  // key, and a pointer to the value.
  auto member = strict_json::member(object, key, false);
  if (!member) return fail(member.error());
  if (!*member || (*member)->is_null()) return std::optional<std::string>();
  auto text = strict_json::as_text(**member);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Absent and null read as false, but a value of another type, such as 1 or "true", is an error and
// is not converted.
Result<bool> opt_flag(const json& object, std::string_view key) {
  auto member = strict_json::member(object, key, false);
  if (!member) return fail(member.error());
  if (!*member || (*member)->is_null()) return false;
  if (!(*member)->is_boolean()) return fail("invalid type for `" + std::string(key) + "`, expected a boolean");
  return (*member)->get<bool>();
}

// Only the name is required. A missing size stays 0, and a missing address becomes empty text,
// which is_code_host_download_url refuses, so such an asset is listed but not chosen.
Result<Asset> read_asset(const json& value) {
  if (!value.is_object()) return fail("an asset is not an object");
  Asset asset;
  auto name = strict_json::text_field(value, "name", true);
  if (!name) return fail(name.error());
  asset.name = std::move(*name);
  auto size = strict_json::member(value, "size", false);
  if (!size) return fail(size.error());
  if (*size && !(*size)->is_null()) {
    auto n = strict_json::as_u64(**size);
    if (!n) return fail(n.error());
    asset.size = *n;
  }
  auto url = opt_text(value, "browser_download_url");
  if (!url) return fail(url.error());
  asset.browser_download_url = url->value_or("");
  return asset;
}

// Only tag_name is required. The name, body and date stay optional so that the JSON answers can
// tell null from empty text, while a missing html_url collapses to empty text. One unreadable
// asset fails the whole release.
Result<GhRelease> read_release(const json& value) {
  if (!value.is_object()) return fail("a release is not an object");
  GhRelease r;
  auto tag = strict_json::text_field(value, "tag_name", true);
  if (!tag) return fail(tag.error());
  r.tag_name = std::move(*tag);
  auto name = opt_text(value, "name");
  if (!name) return fail(name.error());
  r.name = std::move(*name);
  auto body = opt_text(value, "body");
  if (!body) return fail(body.error());
  r.body = std::move(*body);
  auto url = opt_text(value, "html_url");
  if (!url) return fail(url.error());
  r.html_url = url->value_or("");
  auto pre = opt_flag(value, "prerelease");
  if (!pre) return fail(pre.error());
  r.prerelease = *pre;
  auto draft = opt_flag(value, "draft");
  if (!draft) return fail(draft.error());
  r.draft = *draft;
  auto published = opt_text(value, "published_at");
  if (!published) return fail(published.error());
  r.published_at = std::move(*published);
  auto assets = strict_json::member(value, "assets", false);
  if (!assets) return fail(assets.error());
  if (*assets && !(*assets)->is_null()) {
    if (!(*assets)->is_array()) return fail("`assets` is not an array");
    for (const json& item : **assets) {
      auto asset = read_asset(item);
      if (!asset) return fail(asset.error());
      r.assets.push_back(std::move(*asset));
    }
  }
  return r;
}

// The whole body, within the time limit and the size cap.
class ListReceiver final : public HttpReceiver {
 public:
  // The deadline covers the whole request. The connect and read timeouts alone would let a server
  // that sends a few bytes at a time hold the request, and the store's lock with it, far longer.
  explicit ListReceiver(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  bool on_response() override { return in_time(); }
  bool on_chunk(const char* data, std::size_t size) override {
    // Checked before appending, so the body never grows past the limit. A body of exactly 8 MiB is
    // still accepted.
    if (body.size() + size > kListLimit) {
      failure = "the release list is larger than 8 MiB";
      return false;
    }
    body.append(data, size);
    return in_time();
  }
  bool keep_going() override { return in_time(); }

  std::string body;
  std::string failure;

 private:
  // A steady clock is used so that setting the system time neither cuts the request short nor
  // extends it. The reason is kept in failure because the false result alone does not carry it.
  bool in_time() {
    if (std::chrono::steady_clock::now() < deadline_) return true;
    failure = "the request took longer than 15 s";
    return false;
  }
  std::chrono::steady_clock::time_point deadline_;
};

Result<std::string> request_list(std::string_view app_version, bool testing) {
  const ReleaseSource source = release_source();
  // The testing channel asks for up to 50 releases and the other for up to 20. The limit applies
  // before pre-releases are filtered out, so the stable list can be shorter than 20.
  const std::string url = source.api_origin + "/repos/" + source.owner + "/" + source.repo +
                          "/releases?per_page=" + (testing ? "50" : "20");
  HttpSettings settings;
  // GitHub's API refuses requests that carry no User-Agent.
  settings.user_agent = "Korvane/" + std::string(app_version);
  settings.connect_timeout = kListTimeLimit;
  settings.read_timeout = kListTimeLimit;
  ListReceiver receiver(std::chrono::steady_clock::now() + kListTimeLimit);
  const HttpOutcome outcome = http_get(url, settings, receiver);
  if (outcome.end == HttpEnd::done) return std::move(receiver.body);
  // The receiver's own reason goes first: when it stopped the transfer, it knows whether size or
  // time was the cause. The transport's text comes next, then a general one.
  if (!receiver.failure.empty()) return fail(receiver.failure);
  return fail(outcome.error.empty() ? std::string("the request failed") : outcome.error);
}

// Goes by the host's prerelease flag and not by the version text, so a tag like "1.2.0-beta.1"
// without the flag stays in the stable list. The testing channel keeps everything.
std::vector<GhRelease> for_channel(std::vector<GhRelease> list, bool testing) {
  if (!testing) {
    std::erase_if(list, [](const GhRelease& r) { return r.prerelease; });
  }
  return list;
}

std::optional<ParsedVersion> parse_tag(std::string_view tag) { return parse_version(tag); }

// The tag, trimmed and stripped of every leading "v" and "V".
std::string_view bare_tag(std::string_view tag) {
  tag = trim_unicode(tag);
  while (!tag.empty() && (tag.front() == 'v' || tag.front() == 'V')) tag.remove_prefix(1);
  return tag;
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

// Returns a copy, so callers such as request_list can use it after the lock is released.
ReleaseSource release_source() {
  std::lock_guard guard(source_lock);
  return source_override ? *source_override : build_source();
}

void set_release_source(std::optional<ReleaseSource> source) {
  std::lock_guard guard(source_lock);
  source_override = std::move(source);
}

// All or nothing: one malformed release fails the whole list. fetch_releases then falls back to an
// older list and does not show a partial one.
Result<std::vector<GhRelease>> parse_releases(std::string_view text) {
  auto value = strict_json::parse(text);
  if (!value) return fail(value.error());
  if (!value->is_array()) return fail("the release list is not an array");
  std::vector<GhRelease> list;
  for (const json& item : *value) {
    auto release = read_release(item);
    if (!release) return fail(release.error());
    list.push_back(std::move(*release));
  }
  return list;
}

// Reads "v1.2.3-beta.2+build7" as 1, 2, 3 with the identifiers "beta" and "2". One leading "v" is
// dropped, so "vv1.2.3" fails. Exactly three numeric parts are required, so "1.2" fails as well.
std::optional<ParsedVersion> parse_version(std::string_view text) {
  text = trim_unicode(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // The metadata is cut off before the dash is looked for. Otherwise "1.2.3+a-b" would read as a
  // pre-release "b". When there is no "+", find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('+'));
  const std::size_t dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const std::vector<std::string_view> parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  ParsedVersion v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = parse_digits(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  // With a dash there must be at least one identifier and none may be empty: "1.2.3-" splits into
  // one empty part and is refused, as is "1.2.3-a..b".
  if (dash == std::string_view::npos) return v;
  for (std::string_view id : split(text.substr(dash + 1), '.')) {
    if (id.empty()) return std::nullopt;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return is_alnum(c) || c == '-'; })) return std::nullopt;
    v.pre.emplace_back(id);
  }
  return v;
}

// Follows semantic versioning precedence: 1.2.0-beta.2 < 1.2.0-beta.10 < 1.2.0. Build metadata was
// dropped while parsing, so versions that differ only there compare equal.
std::strong_ordering compare_versions(const ParsedVersion& a, const ParsedVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, a version without identifiers is the finished release and ranks above its
  // pre-releases.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Two numeric identifiers compare as numbers, since as text "10" would sort before "2". A
    // numeric one ranks below a textual one, and two textual ones compare by their characters.
    const auto x = parse_digits(a.pre[i]);
    const auto y = parse_digits(b.pre[i]);
    if (x && y) {
      if (auto c = *x <=> *y; c != 0) return c;
    } else if (x) {
      return std::strong_ordering::less;
    } else if (y) {
      return std::strong_ordering::greater;
    } else if (auto c = a.pre[i].compare(b.pre[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "beta" comes before
  // "beta.1".
  return a.pre.size() <=> b.pre.size();
}

// False when either text does not parse, so an unreadable version never counts as newer.
bool is_newer_version(std::string_view current, std::string_view candidate) {
  const auto a = parse_version(current);
  const auto b = parse_version(candidate);
  return a && b && compare_versions(*b, *a) > 0;
}

bool is_safe_tag(std::string_view tag) {
  const std::string_view bare = bare_tag(tag);
  return !bare.empty() && std::all_of(bare.begin(), bare.end(), [](char c) {
    return is_alnum(c) || c == '.' || c == '+' || c == '-';
  });
}

bool is_code_host_download_url(std::string_view address) {
  // The slash belongs to the prefix. Without it, a host whose name merely begins with the origin's
  // text would pass too.
  const std::string prefix = release_source().web_origin + "/";
  if (!address.starts_with(prefix)) return false;
  for (std::size_t i = 0; i < address.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(address, i, c);
    // A byte that does not decode is stepped over singly, which keeps the loop moving. Only a
    // decoded space character refuses the address.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_unicode_space(c)) return false;
    i += n;
  }
  return true;
}

// Returns the first match in list order, or null. The pointer leads into the given vector and is
// valid only as long as that vector is unchanged.
const Asset* platform_asset(const std::vector<Asset>& assets) {
  for (const Asset& a : assets) {
    if (a.name.size() >= 16 && a.name.ends_with(kPlatformAssetEnding) &&
        a.name.find_first_of("/\\") == std::string::npos && is_code_host_download_url(a.browser_download_url)) {
      return &a;
    }
  }
  return nullptr;
}

const Asset* checksum_asset(const std::vector<Asset>& assets) {
  for (const Asset& a : assets) {
    if (a.name == kChecksumAssetName && is_code_host_download_url(a.browser_download_url)) return &a;
  }
  return nullptr;
}

// Parsing and the character check cover different cases. "1.2.3+a/b" parses, because the metadata
// is cut off, but its slash fails is_safe_tag. "vv1.2.3" passes is_safe_tag, which strips every
// leading "v", but does not parse.
bool is_installable(const GhRelease& release) {
  return parse_tag(release.tag_name) && is_safe_tag(release.tag_name) && platform_asset(release.assets) &&
         checksum_asset(release.assets);
}

std::optional<UpdateChoice> newest_installable_update(const std::vector<GhRelease>& releases,
                                                      std::string_view current) {
  const auto now = parse_version(current);
  // Without a readable current version nothing can be called newer, so no update is offered.
  if (!now) return std::nullopt;
  const GhRelease* best = nullptr;
  std::optional<ParsedVersion> best_version;
  for (const GhRelease& r : releases) {
    const auto v = parse_tag(r.tag_name);
    if (!v || compare_versions(*v, *now) <= 0 || !is_installable(r)) continue;
    // Because of >=, the later entry wins among equal versions, such as two tags that differ only
    // in build metadata.
    if (!best || compare_versions(*v, *best_version) >= 0) {
      best = &r;
      best_version = v;
    }
  }
  if (!best) return std::nullopt;
  // is_installable has already found both assets, so neither pointer can be null here. The choice
  // holds copies and does not depend on the given list.
  return UpdateChoice{*best, *platform_asset(best->assets), *checksum_asset(best->assets)};
}

DowngradeRisk downgrade_risk(std::string_view current, std::string_view target) {
  const auto now = parse_version(current);
  const auto to = parse_version(target);
  // An unreadable version is rated "high" and not "none", so the missing comparison is not
  // mistaken for harmless.
  if (!now || !to) return {"high", {"That version could not be compared with the one you have."}};
  if (compare_versions(*to, *now) >= 0) return {"none", {}};
  DowngradeRisk risk;
  bool crossed = false;
  for (const Milestone& m : kMilestones) {
    const ParsedVersion mv = *parse_version(m.version);
    // A milestone is crossed when the target lies below it and the current version is at or above
    // it. Going from 0.9.0 to 0.7.9 crosses 0.8.0 but not 0.7.5, so one milestone reason is added.
    if (compare_versions(*to, mv) < 0 && compare_versions(mv, *now) <= 0) {
      risk.reasons.emplace_back(m.reason);
      crossed = true;
    }
  }
  risk.reasons.emplace_back(
      "The game files may have to be built again for the older version, so Set up again can be asked "
      "(about 15 to 20 minutes).");
  risk.reasons.emplace_back("Files that only the newer version has stay in the folder; they are not removed.");
  // Low is left for patch steps that cross no milestone: 0.8.3 to 0.8.1 is low. 0.7.6 to 0.7.4 is
  // high although only the patch number differs, because it crosses 0.7.5.
  risk.risk = crossed || now->major != to->major || now->minor != to->minor ? "high" : "low";
  return risk;
}

std::string release_display_name(const GhRelease& release) {
  // A name made up only of spaces counts as missing, and the tag is shown in its place.
  if (release.name && !trim_unicode(*release.name).empty()) return *release.name;
  return release.tag_name;
}

std::optional<std::string> launcher_version(std::string_view app_version) {
  const std::string_view trimmed = trim_unicode(app_version);
  if (trimmed == "0.0.0" || trimmed == "0.1.1") return std::nullopt;
  return std::string(app_version);
}

// Any other text, empty or misspelled included, means the stable channel.
bool is_testing_channel(std::string_view channel) { return ascii_iequals(trim_unicode(channel), "testing"); }

std::vector<GhRelease> fetch_releases(ReleaseStore& store, const fs::path& cache_path,
                                      std::string_view app_version, bool refresh, bool testing) {
  // The lock spans the request so that concurrent callers share one fetch.
  return store.releases.with([&](std::shared_ptr<const ReleaseList>& held) {
    // The held list is unfiltered, so it can answer for either channel without a new request.
    if (held && !refresh) return for_channel(held->releases, testing);
    std::optional<std::vector<GhRelease>> result;
    auto body = request_list(app_version, testing);
    std::string problem;
    if (body) {
      auto list = parse_releases(*body);
      if (list) {
        result = std::move(*list);
        // Written only after the body has parsed, so an unreadable answer does not replace a
        // usable cache file. A failed write is logged, and the fetched list is still used.
        const Status written =
            cache_path.empty() ? Status(fail("no settings folder")) : write_file_atomic(cache_path, *body);
        if (!written) std::fprintf(stderr, "release list not cached: %s\n", written.error().c_str());
      } else {
        problem = list.error();
      }
    } else {
      problem = body.error();
    }
    if (!result) {
      std::fprintf(stderr, "release check skipped: %s\n", problem.c_str());
      // The file holds the raw response body, so it goes through the same parser as a fresh
      // answer. An unreadable file is passed over silently.
      if (!cache_path.empty()) {
        if (auto cached = read_file(cache_path)) {
          if (auto list = parse_releases(*cached)) result = std::move(*list);
        }
      }
      // The held list comes after the cache file: it is reached only when that file is absent or
      // unreadable. On a first run with neither, the list is empty.
      if (!result) result = held ? held->releases : std::vector<GhRelease>{};
    }
    // Whatever was found is held, a fallback or empty list included, so later calls without
    // refresh do not repeat a failed request. The unfiltered list is copied here before the move
    // on the next line.
    held = std::make_shared<const ReleaseList>(ReleaseList{*result});
    return for_channel(std::move(*result), testing);
  });
}

// An empty path tells fetch_releases to work without a cache file.
fs::path releases_cache_path(AppHandle& app) {
  auto config = launcher_config_path(app);
  if (!config) return {};
  return config->parent_path() / "releases.json";
}

std::vector<GhRelease> releases_for(AppHandle& app, bool refresh, bool testing) {
  return fetch_releases(app.releases(), releases_cache_path(app), app.version(), refresh, testing);
}

std::vector<GhRelease> releases_for_channel(AppHandle& app, bool refresh) {
  return releases_for(app, refresh, is_testing_channel(read_launcher_config(app).channel));
}

ordered_json get_releases(AppHandle& app, bool refresh) {
  const std::vector<GhRelease> list = releases_for_channel(app, refresh);
  ordered_json views = ordered_json::array();
  for (const GhRelease& r : list) {
    views.push_back({{"tag", r.tag_name},
                     {"name", release_display_name(r)},
                     {"date", text_or_null(r.published_at)},
                     {"body", text_or_null(r.body)},
                     {"url", r.html_url},
                     {"prerelease", r.prerelease}});
  }
  // Stays null when this build does not update itself or when no installable release is newer.
  ordered_json update = nullptr;
  if (const auto current = launcher_version(app.version())) {
    if (const auto choice = newest_installable_update(list, *current)) {
      update = {{"tag", choice->release.tag_name},
                {"name", release_display_name(choice->release)},
                {"url", choice->release.html_url},
                {"size", choice->platform.size}};
    }
  }
  return {{"releases", std::move(views)}, {"update", std::move(update)}};
}

ordered_json list_builds(AppHandle& app, std::string_view channel, bool refresh) {
  const auto current = launcher_version(app.version());
  if (!current) return ordered_json::array();
  const std::vector<GhRelease> list = releases_for(app, refresh, is_testing_channel(channel));
  const auto now = parse_version(*current);
  struct Row {
    std::optional<ParsedVersion> version;
    ordered_json entry;
  };
  std::vector<Row> rows;
  for (const GhRelease& r : list) {
    const auto v = parse_tag(r.tag_name);
    std::string relation = "older";
    // A tag that cannot be compared is grouped with the newer ones, which also keeps it from
    // getting a downgrade warning. It is still listed, with installable false.
    if (!now || !v || compare_versions(*v, *now) > 0) {
      relation = "newer";
    } else if (v->major == now->major && v->minor == now->minor && v->patch == now->patch && v->pre == now->pre) {
      relation = "installed";
    }
    DowngradeRisk risk = relation == "newer" ? DowngradeRisk{"none", {}} : downgrade_risk(*current, r.tag_name);
    rows.push_back({v,
                    {{"tag", r.tag_name},
                     {"name", release_display_name(r)},
                     {"date", text_or_null(r.published_at)},
                     {"notes", text_or_null(r.body)},
                     {"url", r.html_url},
                     {"prerelease", r.prerelease},
                     {"installable", is_installable(r)},
                     {"relation", relation},
                     {"risk", risk.risk},
                     {"reasons", risk.reasons}}});
  }
  // Newest first, with unreadable tags at the end. The stable sort keeps equal versions and the
  // unreadable tags in the order the list gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (!a.version || !b.version) return a.version.has_value() && !b.version.has_value();
    return compare_versions(*a.version, *b.version) > 0;
  });
  ordered_json out = ordered_json::array();
  for (Row& row : rows) out.push_back(std::move(row.entry));
  return out;
}

}  // namespace launcher
