// The release list against a loopback code host: the fetch, its limits, the
// cache file and its fallbacks, and the two commands' answers.
#include <gtest/gtest.h>

#include <chrono>

#include "test_util.h"
#include "update_world.h"

namespace {

using namespace update_test;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using setup_fixtures::Route;

// Builds one entry in the shape of the code host's release list. The name is null on purpose, so
// tests can see the tag stand in for it. The two assets have different sizes, 1234 and 10, so a
// test can tell which one an answer was built from. Links start with origin, which keeps them on
// the loopback server.
std::string release_json(const std::string& tag, bool prerelease, const std::string& origin) {
  json r = {{"tag_name", tag},
            {"name", nullptr},
            {"body", "notes " + tag},
            {"html_url", origin + "/o/r/releases/" + tag},
            {"prerelease", prerelease},
            {"published_at", "2026-12-01T10:00:00Z"},
            {"assets",
             json::array({{{"name", "Korvane-" + tag + "-macos-arm64.zip"},
                           {"size", 1234},
                           {"browser_download_url", origin + "/dl/" + tag + ".zip"}},
                          {{"name", "SHA256SUMS.txt"}, {"size", 10}, {"browser_download_url", origin + "/dl/sums"}}})}};
  return r.dump();
}

// Odd spacing on purpose: the cache must keep the bytes, not a re-encoding.
std::string list_body(const std::string& origin) {
  // dump() writes compact JSON, so the extra spaces and line breaks around the entries would
  // vanish if the list were parsed and written again. The pre-release comes first, then the two
  // stable releases in falling order.
  return "[ " + release_json("v1.2.0-rc.1", true, origin) + ",\n  " + release_json("v1.1.0", false, origin) +
         " ,\n" + release_json("v0.9.0", false, origin) + " ]";
}

TEST(ReleaseList, AFailedFirstFetchStaysEmptyUntilARefresh) {
  UpdateWorld w;
  w.server.route(kListPath, Route{500, "down"});
  testing::internal::CaptureStderr();
  auto first = w.call("get_releases", {{"refresh", false}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && first->resolved);
  EXPECT_EQ(first->value, ojson({{"releases", ojson::array()}, {"update", nullptr}}));
  EXPECT_NE(err.find("release check skipped: "), std::string::npos) << err;

  // A plain call after the failure answers from the remembered empty state. The hit count staying
  // at 1 shows that it did not ask the host again.
  auto again = w.call("get_releases", json::object());
  ASSERT_TRUE(again && again->resolved);
  EXPECT_EQ(again->value["releases"].size(), 0u);
  EXPECT_EQ(w.server.hits(kListPath), 1);

  // Changing the route leaves the hit count running, so the failed fetch and this one make 2.
  w.server.route(kListPath, Route{200, list_body(w.server.url(""))});
  auto refreshed = w.call("get_releases", {{"refresh", true}});
  ASSERT_TRUE(refreshed && refreshed->resolved);
  EXPECT_EQ(w.server.hits(kListPath), 2);
  EXPECT_EQ(refreshed->value["releases"].size(), 2u);  // the stable channel drops the pre-release
}

// The page looks once and refreshes at once: the same reason is said once,
// a new one, or the same after a fetch that worked, again.
// Each fetch that fails says why on its own line, the same reason too.
TEST(ReleaseList, EverySkippedCheckIsSaid) {
  UpdateWorld w;
  // Forces one fetch against the given route and returns how many skip lines it wrote to stderr.
  // The check inside is EXPECT_TRUE because ASSERT_TRUE returns without a value, which does not
  // compile in a lambda that returns int.
  const auto skipped_lines = [&](const Route& route) {
    w.server.route(kListPath, route);
    testing::internal::CaptureStderr();
    auto answer = w.call("get_releases", {{"refresh", true}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer && answer->resolved);
    int n = 0;
    // Searching on from at + 1 steps past the match just counted. Starting again from at would
    // find the same one forever.
    for (std::size_t at = err.find("release check skipped: "); at != std::string::npos;
         at = err.find("release check skipped: ", at + 1)) {
      ++n;
    }
    return n;
  };
  const Route down{500, "down"}, gone{404, "gone"};
  EXPECT_EQ(skipped_lines(down), 1);
  EXPECT_EQ(skipped_lines(down), 1) << "the same reason again";
  EXPECT_EQ(skipped_lines(gone), 1) << "a new reason";
  // A good fetch writes no skip line. It also sits between two 404 answers, so the last check
  // covers a known reason coming back after a success.
  EXPECT_EQ(skipped_lines(Route{200, list_body(w.server.url(""))}), 0);
  EXPECT_EQ(skipped_lines(gone), 1) << "the reason after a fetch that worked";
}

TEST(ReleaseList, TheCacheKeepsTheBodyAndServesWhenTheHostFails) {
  UpdateWorld w;
  const std::string body = list_body(w.server.url(""));
  w.server.route(kListPath, Route{200, body});
  auto first = w.call("get_releases", json::object());
  ASSERT_TRUE(first && first->resolved);
  // Compares the whole file with the served text, so parsing and rewriting the list before saving
  // would fail here.
  EXPECT_EQ(launcher_test::read_text(w.settings / "releases.json"), body);
  const auto requests = w.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.at("user-agent"), "Korvane/1.0.0");

  // A new start with the host down reads the cache.
  w.open("1.0.0");
  w.server.route(kListPath, Route{404, "gone"});
  testing::internal::CaptureStderr();
  auto cached = w.call("get_releases", json::object());
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cached && cached->resolved);
  ASSERT_EQ(cached->value["releases"].size(), 2u);
  // The pre-release is filtered out, which puts v1.1.0 at index 0. Its name comes from the tag
  // because the fixture's name is null. Equality on ordered_json also compares the order of the
  // keys.
  EXPECT_EQ(cached->value["releases"][0],
            ojson({{"tag", "v1.1.0"},
                  {"name", "v1.1.0"},
                  {"date", "2026-12-01T10:00:00Z"},
                  {"body", "notes v1.1.0"},
                  {"url", w.server.url("/o/r/releases/v1.1.0")},
                  {"prerelease", false}}));
  // The size 1234 belongs to the macOS zip; the checksum file next to it would have given 10.
  EXPECT_EQ(cached->value["update"], ojson({{"tag", "v1.1.0"},
                                           {"name", "v1.1.0"},
                                           {"url", w.server.url("/o/r/releases/v1.1.0")},
                                           {"size", 1234}}));
  EXPECT_EQ(launcher_test::read_text(w.settings / "releases.json"), body);

  // An unreadable answer is a failure too and leaves the cache alone.
  w.open("1.0.0");
  // Status 200 and valid JSON are not enough: an entry without tag_name makes the whole answer
  // count as failed. The two releases below therefore come from the cache, which this body must
  // not replace.
  w.server.route(kListPath, Route{200, R"([{"name":"no tag"}])"});
  testing::internal::CaptureStderr();
  auto unreadable = w.call("get_releases", json::object());
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(unreadable && unreadable->resolved);
  EXPECT_EQ(unreadable->value["releases"].size(), 2u);
  EXPECT_EQ(launcher_test::read_text(w.settings / "releases.json"), body);
}

TEST(ReleaseList, ABodyPastEightMebibytesIsRefused) {
  UpdateWorld w;
  const std::size_t limit = 8 * 1024 * 1024;
  // The two brackets and limit - 2 spaces make exactly 8388608 bytes, still a valid empty array.
  // This pins the limit as inclusive.
  std::string exact = "[" + std::string(limit - 2, ' ') + "]";
  w.server.route(kListPath, Route{200, exact});
  auto fits = w.call("get_releases", json::object());
  ASSERT_TRUE(fits && fits->resolved);
  EXPECT_EQ(launcher_test::read_text(w.settings / "releases.json").size(), limit);

  // One space more gives 8388609 bytes, the smallest body that must be refused. The call below
  // needs refresh because a list is already held from the first fetch.
  w.server.route(kListPath, Route{200, "[" + std::string(limit - 1, ' ') + "]"});
  testing::internal::CaptureStderr();
  auto over = w.call("get_releases", {{"refresh", true}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(over && over->resolved);
  EXPECT_NE(err.find("larger than 8 MiB"), std::string::npos) << err;
  EXPECT_EQ(launcher_test::read_text(w.settings / "releases.json").size(), limit);
}

TEST(ReleaseList, AStallingHostIsGivenUpAfterFifteenSeconds) {
  UpdateWorld w;
  w.server.route(kListPath, Route{200, list_body(w.server.url("")), std::nullopt, 40});
  testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  auto answer = w.call("get_releases", json::object(), std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - began;
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_EQ(answer->value["releases"].size(), 0u);
  // The lower bound catches a fetch that fails at once instead of waiting, and the upper one a
  // limit that is not applied. The window leaves one second below fifteen and four above for timer
  // and machine delays.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(19));
}

TEST(ReleaseList, AStableFetchKeepsPrereleasesForALaterTestingList) {
  UpdateWorld w;
  w.server.route(kListPath, Route{200, list_body(w.server.url(""))});
  auto stable = w.call("list_builds", {{"channel", "stable"}});
  ASSERT_TRUE(stable && stable->resolved);
  ASSERT_EQ(stable->value.size(), 2u);

  // The leading space and the capital letter check that the channel name is trimmed and matched
  // without regard to case. The third build can only come from the earlier stable fetch, since the
  // hit counts below show no further request.
  auto testing = w.call("list_builds", {{"channel", " Testing"}, {"refresh", false}});
  ASSERT_TRUE(testing && testing->resolved);
  EXPECT_EQ(w.server.hits(kListPath), 1);
  EXPECT_EQ(w.server.hits(kTestingListPath), 0);
  ASSERT_EQ(testing->value.size(), 3u);
  // Greatest first, with relation and risk against 1.0.0.
  const ojson& newest = testing->value[0];
  EXPECT_EQ(newest["tag"], "v1.2.0-rc.1");
  EXPECT_EQ(newest["relation"], "newer");
  EXPECT_EQ(newest["risk"], "none");
  EXPECT_EQ(newest["installable"], true);
  const ojson& oldest = testing->value[2];
  EXPECT_EQ(oldest["tag"], "v0.9.0");
  EXPECT_EQ(oldest["relation"], "older");
  EXPECT_EQ(oldest["risk"], "high");
  EXPECT_EQ(oldest["reasons"].size(), 2u);
  // Collects the keys in the order they are stored, so the comparison fixes both the set of fields
  // and their sequence in the answer.
  std::vector<std::string> keys;
  for (auto it = oldest.begin(); it != oldest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tag", "name", "date", "notes", "url", "prerelease", "installable",
                                            "relation", "risk", "reasons"}));
}

TEST(ReleaseList, BuildsThatDoNotUpdateThemselvesListNothing) {
  UpdateWorld w("0.1.1");
  w.server.route(kListPath, Route{200, list_body(w.server.url(""))});
  auto builds = w.call("list_builds", {{"channel", "stable"}});
  ASSERT_TRUE(builds && builds->resolved);
  EXPECT_EQ(builds->value, ojson::array());
  // This has to be checked before get_releases runs, because that command does fetch the list. It
  // still shows both stable releases but offers no update, although v1.1.0 is above 0.1.1.
  EXPECT_EQ(w.server.hits(kListPath), 0);
  auto releases = w.call("get_releases", json::object());
  ASSERT_TRUE(releases && releases->resolved);
  EXPECT_EQ(releases->value["releases"].size(), 2u);
  EXPECT_EQ(releases->value["update"], nullptr);
}

TEST(ReleaseList, BuildRelationsAndSortKeepUnparsableTagsLast) {
  UpdateWorld w("1.0.0-1");
  const std::string origin = w.server.url("");
  // The tag without a version is served first and the greatest version last, so the expected order
  // cannot come from leaving the list as it arrived.
  w.server.route(kListPath, Route{200, "[" + release_json("nightly", false, origin) + "," +
                                           release_json("1.0.0-01", false, origin) + "," +
                                           release_json("v1.0.0-1", false, origin) + "," +
                                           release_json("1.0.0", false, origin) + "]"});
  auto builds = w.call("list_builds", {{"channel", "stable"}});
  ASSERT_TRUE(builds && builds->resolved);
  ASSERT_EQ(builds->value.size(), 4u);
  EXPECT_EQ(builds->value[0]["tag"], "1.0.0");
  EXPECT_EQ(builds->value[0]["relation"], "newer");
  // Equal versions keep the API's order.
  EXPECT_EQ(builds->value[1]["tag"], "1.0.0-01");
  // This tag sorts level with v1.0.0-1 but is still reported as older, so sorting as equal does
  // not by itself make a build the installed one.
  EXPECT_EQ(builds->value[1]["relation"], "older");
  EXPECT_EQ(builds->value[2]["tag"], "v1.0.0-1");
  // The leading v is ignored when matching against the running 1.0.0-1.
  EXPECT_EQ(builds->value[2]["relation"], "installed");
  EXPECT_EQ(builds->value[3]["tag"], "nightly");
  // A tag that cannot be parsed has no place in the version order. It is listed last, reported as
  // newer and marked as not installable.
  EXPECT_EQ(builds->value[3]["relation"], "newer");
  EXPECT_EQ(builds->value[3]["installable"], false);
}

}  // namespace
