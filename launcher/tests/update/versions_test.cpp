// Version texts, their precedence, the asset rules, the update choice and
// the risk of a step back.
#include <gtest/gtest.h>

#include "update/releases.h"

namespace {

using namespace launcher;

// One input text and whether parse_version should accept it.
struct ParseCase {
  const char* text;
  bool parses;
};

// A single leading v of either case, outer blanks and build metadata are tolerated, and so is a
// leading zero as in 01.2.3. Rejected are a wrong count of numbers, empty or ill-formed prerelease
// parts, and a major number one past the largest unsigned 64-bit value, which must fail rather
// than wrap to 0.
TEST(Versions, ParseAcceptsOnlyThreeNumbersWithAnOptionalPrerelease) {
  const ParseCase cases[] = {
      {"1.2.3", true},       {"v1.2.3", true},      {"V1.2.3", true},    {"  1.2.3 ", true},
      {"1.2.3-rc.1", true},  {"1.2.3+build.7", true}, {"01.2.3", true},  {"1.2", false},
      {"1.2.3.4", false},    {"1..3", false},       {"1.2.x", false},    {"1.2.3-", false},
      {"1.2.3-a..b", false}, {"1.2.3-a_b", false},  {"vv1.2.3", false},  {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.parses) << c.text;
  // Takes blanks, prefix, prerelease and metadata together: the prerelease is split at its dot
  // into "rc" and "1", and "meta" leaves no trace in it.
  const auto v = parse_version(" v1.2.3-rc.1+meta ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
}

TEST(Versions, PrecedenceFollowsSemanticVersioning) {
  // Ordered from lowest to highest, so neighbours cover the rules: a longer prerelease beats its
  // own prefix, a number sorts below a word, beta.2 comes before beta.11 because numbers compare
  // by value, and a release beats its prereleases.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",
                         "1.1.0",         "2.0.0"};
  // Each neighbouring pair is checked through both interfaces, and is_newer_version in both
  // directions. Its first argument is the current version, its second the candidate.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(compare_versions(*parse_version(chain[i]), *parse_version(chain[i + 1])) < 0)
        << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(is_newer_version(chain[i], chain[i + 1]));
    EXPECT_FALSE(is_newer_version(chain[i + 1], chain[i]));
  }
  EXPECT_TRUE(compare_versions(*parse_version("1.0.0+build.5"), *parse_version("1.0.0")) == 0);
  // Numeric prerelease parts compare by value, so 01 equals 1.
  EXPECT_TRUE(compare_versions(*parse_version("1.0.0-01"), *parse_version("1.0.0-1")) == 0);
  // A current version that cannot be parsed makes no candidate newer.
  EXPECT_FALSE(is_newer_version("junk", "1.0.0"));
}

// A milestone is crossed when the current version has reached it and the target lies below it.
// From 0.8.0 to 0.7.9 the profiles milestone is crossed, but the updater's 0.7.5 is not.
TEST(Versions, StepBackRiskNamesTheMilestonesCrossed) {
  const std::string profiles =
      "Profiles (a separate save and name for each player) arrived in 0.8.0. An older version ignores "
      "profiles.json and uses one save, so a second player's save may not be found.";
  const std::string updater =
      "The one-click updater arrived in 0.7.5. An older launcher cannot update itself, so moving forward again "
      "would mean extracting a release by hand.";
  const std::string rebuild =
      "The game files may have to be built again for the older version, so Set up again can be asked (about 15 "
      "to 20 minutes).";
  const std::string stay = "Files that only the newer version has stay in the folder; they are not removed.";
  struct Case {
    const char* current;
    const char* target;
    const char* risk;
    std::vector<std::string> reasons;
  };
  // The reasons are compared as ordered lists, milestones first. A step back within the same major
  // and minor is low, while 1.2.0 to 1.1.9 is high without crossing a milestone. Equal or newer
  // targets carry no risk, and an unreadable target is high with a reason of its own.
  const Case cases[] = {
      {"0.9.1", "0.7.0", "high", {profiles, updater, rebuild, stay}},
      {"0.9.3", "0.9.1", "low", {rebuild, stay}},
      {"1.2.0", "1.1.9", "high", {rebuild, stay}},
      {"0.8.0", "0.7.9", "high", {profiles, rebuild, stay}},
      {"1.0.0", "1.0.0-rc.1", "low", {rebuild, stay}},
      {"1.0.0", "1.1.0", "none", {}},
      {"1.0.0", "1.0.0", "none", {}},
      {"1.0.0", "bad", "high", {"That version could not be compared with the one you have."}},
  };
  for (const Case& c : cases) {
    const DowngradeRisk risk = downgrade_risk(c.current, c.target);
    EXPECT_EQ(risk.risk, c.risk) << c.current << " -> " << c.target;
    EXPECT_EQ(risk.reasons, c.reasons) << c.current << " -> " << c.target;
  }
}

// Sets a known code host for each test and clears it afterwards, because the asset rules judge
// download addresses against this global source.
class ReleaseRules : public ::testing::Test {
 protected:
  void SetUp() override { set_release_source(ReleaseSource{"https://api.host.test", "https://host.test", "o", "r"}); }
  void TearDown() override { set_release_source(std::nullopt); }

  // Builds a release that passes the rules by default; a test then spoils one part, such as the
  // zip's address. The checksum file is last, which lets a test drop it with pop_back.
  static GhRelease release(std::string tag, std::string zip_url = "https://host.test/o/r/a.zip") {
    GhRelease r;
    r.tag_name = std::move(tag);
    r.assets = {{"Korvane-" + r.tag_name + "-macos-arm64.zip", 100, std::move(zip_url)},
                {"SHA256SUMS.txt", 10, "https://host.test/o/r/sums"}};
    return r;
  }
};

// The host must match as a whole, so host.test.evil.test fails although it begins with the right
// text. An address with no path or with a space in it, ASCII or Unicode, fails too. In the name,
// the ending counts and path separators are refused; an empty part before the ending is accepted.
TEST_F(ReleaseRules, AssetsMustComeFromTheCodeHost) {
  struct Case {
    const char* name;
    const char* url;
    bool platform;
  };
  const Case cases[] = {
      {"Korvane-1.2.3-macos-arm64.zip", "https://host.test/o/r/x.zip", true},
      {"Korvane-1.2.3-macos-arm64.zip", "https://evil.test/o/r/x.zip", false},
      {"Korvane-1.2.3-macos-arm64.zip", "https://host.test.evil.test/x.zip", false},
      {"Korvane-1.2.3-macos-arm64.zip", "https://host.test/o/r/x y.zip", false},
      {"Korvane-1.2.3-macos-arm64.zip", "https://host.test/o/r/x\xE2\x80\x83y.zip", false},  // em space
      {"Korvane-1.2.3-macos-arm64.zip", "https://host.test", false},
      {"a/Korvane-1.2-macos-arm64.zip", "https://host.test/o/r/x.zip", false},
      {"a\\Korvane-1.2-macos-arm64.zip", "https://host.test/o/r/x.zip", false},
      {"-macos-arm64.zip", "https://host.test/o/r/x.zip", true},
      {"x-macos-arm64.tar", "https://host.test/o/r/x.zip", false},
  };
  for (const Case& c : cases) {
    // The asset is alone in its list, so a non-null result can only mean that this one qualified.
    const std::vector<Asset> assets = {{c.name, 1, c.url}};
    EXPECT_EQ(platform_asset(assets) != nullptr, c.platform) << c.name << " at " << c.url;
  }
  // The checksum file is held to the same host as the zip.
  EXPECT_EQ(checksum_asset({{"SHA256SUMS.txt", 1, "https://elsewhere.test/s"}}), nullptr);
  EXPECT_NE(checksum_asset({{"SHA256SUMS.txt", 1, "https://host.test/s"}}), nullptr);
}

// Position in the list does not decide, except between equal versions. 9.0.0 is out for its
// foreign zip and 5.0.0 for its absent checksums, which leaves the two 1.3.0 releases ahead of
// 1.2.0.
TEST_F(ReleaseRules, TheUpdateIsTheGreatestInstallableNewerRelease) {
  GhRelease foreign = release("9.0.0", "https://evil.test/a.zip");
  GhRelease first = release("1.3.0");
  first.html_url = "first";
  GhRelease second = release("v1.3.0");
  second.html_url = "second";
  GhRelease no_sums = release("5.0.0");
  no_sums.assets.pop_back();
  const std::vector<GhRelease> list = {foreign, no_sums, first, release("1.2.0"), second, release("0.9.0")};
  const auto pick = newest_installable_update(list, "1.1.0");
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->release.html_url, "second");  // the later of two equal versions
  // An equal version is not an update, so someone on 1.3.0 is offered nothing from this list.
  EXPECT_FALSE(newest_installable_update(list, "1.3.0"));
  EXPECT_FALSE(newest_installable_update(list, "not a version"));
}

// The parser drops what follows the plus sign, so a tag can parse as 1.2.3 and still carry
// slashes, backslashes or blanks. The installable check therefore has to look at the raw tag, not
// at the parsed version.
TEST_F(ReleaseRules, ATagThatCouldLeaveTheUpdateFolderIsNeverInstallable) {
  for (const char* tag : {"1.2.3+/../../x", "1.2.3+a/b", "1.2.3+a\\b", "1.2.3+ x"}) {
    const GhRelease r = release(tag);
    EXPECT_TRUE(parse_version(tag)) << tag;  // build metadata is ignored by the parser
    EXPECT_FALSE(is_installable(r)) << tag;
    EXPECT_FALSE(newest_installable_update({r}, "1.0.0")) << tag;
  }
  // Ordinary prerelease and build text must stay installable, so the check cannot simply refuse
  // the plus sign.
  EXPECT_TRUE(is_installable(release("v1.2.3-rc.1+build.5")));
}

// Unknown fields are ignored, a null name reads as absent, and a missing address or asset list
// reads as empty.
TEST(Releases, ReaderTakesTheApiShapeAndRefusesBrokenRecords) {
  const auto list = parse_releases(R"([{"tag_name":"v1","name":null,"body":"notes","html_url":"u",
    "prerelease":true,"draft":false,"published_at":"2026-01-01T00:00:00Z","extra":{"x":1},
    "assets":[{"name":"a","size":5,"browser_download_url":"d","label":null}]},{"tag_name":"v2"}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].name);
  EXPECT_EQ((*list)[0].body, "notes");
  EXPECT_TRUE((*list)[0].prerelease);
  EXPECT_EQ((*list)[0].assets.at(0).size, 5u);
  EXPECT_EQ((*list)[1].html_url, "");
  EXPECT_TRUE((*list)[1].assets.empty());
  // A missing or wrongly typed tag, an asset without its name, a non-object record, a top level
  // that is no array and cut-off text each fail the whole parse.
  for (const char* bad : {R"({"tag_name":"v1"})", R"([{"name":"no tag"}])", R"([{"tag_name":"v","assets":[{"size":1}]}])",
                          R"([{"tag_name":5}])", "[", R"([1])"}) {
    EXPECT_FALSE(parse_releases(bad)) << bad;
  }
}

// A missing or blank name falls back to the tag, while a name with visible text is kept with its
// outer blanks. The channel test ignores case and outer blanks.
TEST(Releases, DisplayNameAndVersionGates) {
  GhRelease r;
  r.tag_name = "v1.0.0";
  EXPECT_EQ(release_display_name(r), "v1.0.0");
  r.name = "  ";
  EXPECT_EQ(release_display_name(r), "v1.0.0");
  r.name = " Winter ";
  EXPECT_EQ(release_display_name(r), " Winter ");
  // These two versions yield no launcher version at all, and blanks around the text do not hide
  // them.
  EXPECT_FALSE(launcher_version("0.0.0"));
  EXPECT_FALSE(launcher_version(" 0.1.1 "));
  EXPECT_EQ(launcher_version("1.2.3"), "1.2.3");
  EXPECT_TRUE(is_testing_channel(" TeStInG "));
  EXPECT_FALSE(is_testing_channel("stable"));
}

}  // namespace
