// The installer end to end through the dispatcher: a fake bundle holding the
// running launcher, release zips built here (by the zip tool, and entry by
// entry with libzip for the unsafe and damaged ones), a loopback code host,
// and a stand-in new launcher that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/child.h"
#include "base/sha256.h"
#include "base/sysinfo.h"
#include "bundle_kit.h"
#include "update/installer.h"
#include "update_world.h"

namespace {

using namespace update_test;
using launcher_test::read_text;
using launcher_test::write_text;
using nlohmann::json;
using setup_fixtures::Route;
namespace fs = std::filesystem;

constexpr const char* kZipName = "Korvane-1.2.3-macos-arm64.zip";

// Gives the same amount of free space for every path, so a nearly full disk can be tested without
// filling one. The facts these tests do not need are reported as unknown.
class FreeSpace final : public launcher::SystemInfo {
 public:
  explicit FreeSpace(std::uint64_t bytes) : bytes_(bytes) {}
  std::optional<std::string> os_version() const override { return std::nullopt; }
  std::optional<std::string> cpu_brand() const override { return std::nullopt; }
  std::optional<std::uint64_t> memory_bytes() const override { return std::nullopt; }
  std::optional<bool> is_arm64() const override { return true; }
  std::optional<std::uint64_t> free_space(const fs::path&) const override { return bytes_; }

 private:
  std::uint64_t bytes_;
};

// Builds a line in the form sha256sum prints: the digest in hex, two spaces, the file name.
std::string sums_line(const std::string& bytes, const std::string& name) {
  return launcher::sha256_hex(bytes) + "  " + name + "\n";
}

// Everything is public because the case tables hold lambdas that reach the fixture through an
// Installer reference, and because the table tests call SetUp and TearDown themselves between
// cases.
class Installer : public ::testing::Test {
 public:
  void SetUp() override {
    make_bundle(app, "1.0.0");
    // Other programs named like the game may run on this machine.
    launcher::set_game_process_probe([] { return false; });
    launcher::UpdateSeams seams;
    // These lambdas capture this, so TearDown has to remove them before the fixture is destroyed.
    seams.self_path = [this] { return std::optional<fs::path>(app); };
    seams.base_dir = [this] { return base; };
    // The real restart function is used, so a successful install runs the new bundle's script, and
    // the file at record proves it.
    seams.restart = [](const fs::path& a, const fs::path& b) { return launcher::restart_launcher(a, b); };
    seams.hide_main_window = [this] { ++hidden; };
    seams.exit_app = [this](int code) { exit_code = code; };
    launcher::set_update_seams(std::move(seams));
  }
  void TearDown() override {
    launcher::reset_update_seams();
    launcher::set_game_process_probe(nullptr);
    launcher::set_system_info(nullptr);
  }

  // A release zip of Korvane-{version}/Korvane.app with `filler` bytes of
  // noise inside, so that the download takes many reads.
  std::string build_zip(const std::string& top, const std::string& version, std::size_t filler = 0) {
    // Each top folder gets a stage of its own, so the archives of two releases in one test do not
    // mix.
    const fs::path stage = w.dir.path() / ("stage-" + top);
    make_bundle(stage / top / "Korvane.app", version, record);
    std::string noise(filler, '\0');
    // A fixed seed gives the same bytes on every run. Noise hardly compresses, so the zip stays
    // about as large as filler, where zeros would shrink to almost nothing.
    std::mt19937 rng(7);
    for (char& c : noise) c = static_cast<char>(rng());
    write_text(stage / top / "Korvane.app/Contents/Resources/noise.bin", noise);
    // Changing into the stage first makes the entry names start with the top folder and not with
    // the temporary path.
    const std::string command = "cd '" + stage.string() + "' && zip -qr out.zip '" + top + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(stage / "out.zip");
  }

  // Extra entries of a zip made entry by entry.
  struct Extra {
    std::string name;
    std::string content;  // a link's target
    // Chooses the mode that is stored for the entry; the mode alone tells an unpacker that the
    // content is a link's target.
    bool link = false;
  };

  // A release zip of Korvane-{version}/Korvane.app made with libzip, with
  // `extra` entries after the bundle's; stored uncompressed, so the test
  // can find an entry's bytes in it.
  std::string build_zip_entries(const std::string& version, const std::vector<Extra>& extra) {
    const fs::path stage = w.dir.path() / ("entries-" + version);
    const std::string top = "Korvane-" + version;
    make_bundle(stage / top / "Korvane.app", version, record);
    const fs::path file = stage / "out.zip";
    int code = 0;
    zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(zip, nullptr);
    std::vector<std::string> keep;  // buffers live until the archive is written
    // libzip keeps the pointers handed to it and reads the bytes only in zip_close. If the vector
    // grew, its strings would move, and a short string keeps its bytes inside the object itself,
    // so the pointer would dangle. An archive here must therefore stay within 256 file and link
    // entries.
    keep.reserve(256);
    auto add = [&](const std::string& name, const std::string& bytes, mode_t mode) {
      keep.push_back(bytes);
      // The final 0 tells libzip not to free the buffer, which belongs to keep.
      zip_source_t* src = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
      const zip_int64_t i = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(i, 0) << name;
      zip_set_file_compression(zip, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
      // For Unix entries the mode sits in the upper 16 bits of the attributes: an executable file,
      // octal 100755 or hex 81ED, is stored as 81ED0000.
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(mode) << 16);
    };
    for (const auto& e : fs::recursive_directory_iterator(stage / top)) {
      // Names are taken relative to the stage, so they begin with Korvane-{version}, and zip
      // entries use forward slashes.
      const std::string name = e.path().lexically_relative(stage).generic_string();
      if (e.is_directory()) {
        zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        struct stat st{};
        ::stat(e.path().c_str(), &st);
        add(name, read_text(e.path()), st.st_mode);
      }
    }
    for (const Extra& x : extra) add(x.name, x.content, x.link ? (S_IFLNK | 0777) : (S_IFREG | 0644));
    // The archive is written to disk only here, so reading the file has to wait for it.
    EXPECT_EQ(zip_close(zip), 0);
    return read_text(file);
  }

  // Publishes one release; `size` is what the list says the zip holds.
  void publish(const std::string& tag, const std::string& zip, std::optional<std::uint64_t> size = {},
               std::optional<std::string> sums = {}, const std::string& zip_name = kZipName) {
    const std::string origin = w.server.url("");
    // Releases add up: each call serves the whole list again, with the earlier ones in it.
    releases.push_back({{"tag_name", tag},
                        {"html_url", origin + "/r/" + tag},
                        {"assets",
                         json::array({{{"name", zip_name},
                                       {"size", size.value_or(zip.size())},
                                       {"browser_download_url", origin + "/dl/" + tag + "/" + zip_name}},
                                      {{"name", "SHA256SUMS.txt"},
                                       {"browser_download_url", origin + "/dl/" + tag + "/SHA256SUMS.txt"}}})}});
    w.server.route("/dl/" + tag + "/" + zip_name, Route{200, zip});
    // By default the digest matches the zip. Passing sums replaces the whole checksum file, and
    // passing size changes only what the list claims, so each check can be made to fail alone.
    w.server.route("/dl/" + tag + "/SHA256SUMS.txt", Route{200, sums.value_or(sums_line(zip, zip_name))});
    w.server.route(kListPath, Route{200, releases.dump()});
    w.server.route(kTestingListPath, Route{200, releases.dump()});
  }

  std::optional<Answer> install(json args = json::object()) {
    // No arguments ask for the latest update, arguments for one particular build. The name is
    // settled first, because args is moved away in the call.
    const std::string name = args.empty() ? "install_update" : "install_version";
    return w.call(name, std::move(args), std::chrono::seconds(60));
  }

  // Folds runs of equal phases into one entry, so many download events count once, while a phase
  // that came back later would show up again.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : w.sink->payloads("update-progress")) {
      const std::string phase = p["phase"].get<std::string>();
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }

  // The state every refused or undone update must leave: the old version in place, no moved-aside
  // copy, no update folder, and both flags clear so that another update can start.
  void expect_untouched() {
    EXPECT_EQ(bundle_version(app), "1.0.0");
    EXPECT_FALSE(fs::exists(base / "Korvane.app.old"));
    EXPECT_FALSE(fs::exists(base / ".update"));
    EXPECT_FALSE(w.app->update()->installing.load());
    EXPECT_FALSE(w.app->update()->applying.load());
  }

  // Declared first, because the paths below are built from its temporary folder.
  UpdateWorld w;
  fs::path base = w.dir.path() / "Applications";
  fs::path app = base / "Korvane.app";
  fs::path record = w.dir.path() / "started-with.txt";
  json releases = json::array();
  // Atomic because the seams that write these may run on another thread than the test's.
  std::atomic<int> hidden{0};
  // -1 means that no exit was asked for.
  std::atomic<int> exit_code{-1};
};

TEST_F(Installer, InstallsTheUpdateSwapsTheBundleAndStartsTheNewLauncher) {
  // 8 << 20 is 8388608 bytes, which at 65536 bytes a read makes 128 reads. That is enough for the
  // count of progress events to differ clearly from the count of reads.
  const std::string zip = build_zip("Korvane-1.2.3", "1.2.3", 8 << 20);
  publish("v1.2.3", zip);
  // Also newer than the installed 1.0.0, so the installer has to pick the higher of two possible
  // updates.
  publish("v1.1.0", build_zip("Korvane-1.1.0", "1.1.0"), {}, {}, "Korvane-1.1.0-macos-arm64.zip");
  auto answer = install();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->resolved);
  EXPECT_EQ(answer->value, nullptr) << answer->value.dump();

  EXPECT_EQ(phases(), (std::vector<std::string>{"download", "verify", "extract", "apply", "restart"}));
  std::uint64_t last = 0;
  int downloads = 0;
  for (const auto& p : w.sink->payloads("update-progress")) {
    if (p["phase"] != "download") continue;
    ++downloads;
    EXPECT_EQ(p["total"].get<std::uint64_t>(), zip.size());
    // Progress may stand still but never go back, and the last event must report the full size.
    EXPECT_GE(p["done"].get<std::uint64_t>(), last);
    last = p["done"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, zip.size());
  // The percentages 0 to 100 make 101 events, so the bound leaves room for one more.
  EXPECT_LE(downloads, 102);           // about once per percent
  EXPECT_LT(downloads, static_cast<int>(zip.size() / 65536));  // fewer than the reads

  EXPECT_EQ(bundle_version(app), "1.2.3");
  EXPECT_EQ(bundle_version(base / "Korvane.app.old"), "1.0.0");  // the next start removes it
  EXPECT_FALSE(fs::exists(base / ".update"));
  EXPECT_EQ(hidden.load(), 1);
  EXPECT_EQ(exit_code.load(), 0);
  // The new launcher is a separate process, so up to 5 seconds are allowed for it. Its script
  // writes a .part file and renames it, so once record exists its content is complete.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(record), "--updated\n");
  EXPECT_FALSE(w.app->update()->installing.load());
  EXPECT_FALSE(w.app->update()->applying.load());
}

TEST_F(Installer, RefusalsAndFailuresChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Installer&)> arrange;
    json args;
    // Left empty when the wording comes partly from the unpacking code; then only the beginning
    // and end of the sentence are checked.
    std::string message;
  };
  // Two tags need a closer look: V1.0.0 differs from the installed 1.0.0 only by its prefix and
  // still counts as the same build, and 1.2.3+/../../x would climb out of any folder named after
  // it.
  const Case cases[] = {
      {"one byte more than listed",
       [](Installer& t) {
         const std::string zip = t.build_zip("Korvane-1.2.3", "1.2.3");
         // The checksum file matches the zip that is served, so only the size in the list can give
         // the mismatch away.
         t.publish("v1.2.3", zip, zip.size() - 1);
       },
       json::object(), "The download arrived damaged. Nothing was changed. Try again."},
      {"one byte less than listed",
       [](Installer& t) {
         const std::string zip = t.build_zip("Korvane-1.2.3", "1.2.3");
         t.publish("v1.2.3", zip, zip.size() + 1);
       },
       json::object(), "The download arrived damaged. Nothing was changed. Try again."},
      {"a digest of other bytes",
       [](Installer& t) {
         const std::string zip = t.build_zip("Korvane-1.2.3", "1.2.3");
         // The size and the file name are right here, so the refusal rests on the digest alone.
         t.publish("v1.2.3", zip, {}, sums_line("other", kZipName));
       },
       json::object(), "The download arrived damaged. Nothing was changed. Try again."},
      {"no checksum for the archive",
       [](Installer& t) {
         const std::string zip = t.build_zip("Korvane-1.2.3", "1.2.3");
         // The digest is the right one but stands beside another name. That counts as no checksum
         // at all, which has a message of its own.
         t.publish("v1.2.3", zip, {}, sums_line(zip, "Korvane-9.9.9-macos-arm64.zip"));
       },
       json::object(), "This release has no checksum for its download yet. Try again in a while. Nothing was changed."},
      {"a package laid out otherwise",
       [](Installer& t) { t.publish("v1.2.3", t.build_zip("Other-1.2.3", "1.2.3")); }, json::object(),
       "The downloaded package is not laid out as expected. Nothing was changed."},
      {"not a zip",
       [](Installer& t) { t.publish("v1.2.3", "this is not an archive"); }, json::object(), ""},
      {"too little free space",
       [](Installer& t) {
         const std::string zip = t.build_zip("Korvane-1.2.3", "1.2.3");
         // The list claims 3 << 30 bytes, which is 3 GB, and the message asks for twice that, 6.0
         // GB. 5 << 29 bytes are the 2.5 GB reported as free. The real zip is tiny, so the check
         // must go by the listed size.
         t.publish("v1.2.3", zip, 3ull << 30);
         launcher::set_system_info(std::make_unique<FreeSpace>(5ull << 29));
       },
       json::object(),
       "Not enough free disk space on {base}: the update needs about 6.0 GB and 2.5 GB is free."},
      {"the game starts during the download",
       [](Installer& t) {
         t.publish("v1.2.3", t.build_zip("Korvane-1.2.3", "1.2.3"));
         auto calls = std::make_shared<std::atomic<int>>(0);
         // fetch_add returns the value before the addition: the first probe sees 0 and finds no
         // game, later ones see 1 or more and find one. The install therefore gets started and is
         // refused at a later check. The shared pointer keeps the counter alive after arrange has
         // returned.
         launcher::set_game_process_probe([calls] { return calls->fetch_add(1) > 0; });
       },
       json::object(), "The game is running. Close it first, then update."},
      {"no newer release", [](Installer& t) { t.publish("v0.9.0", t.build_zip("Korvane-0.9.0", "0.9.0")); },
       json::object(), "No update is available right now."},
      {"a step back unconfirmed",
       [](Installer& t) { t.publish("v0.9.0", t.build_zip("Korvane-0.9.0", "0.9.0")); },
       json({{"tag", "v0.9.0"}, {"channel", "stable"}, {"accepted", false}}),
       "Going back to an older build needs your confirmation first. Nothing was changed."},
      {"the build already installed",
       [](Installer& t) { t.publish("V1.0.0", t.build_zip("Korvane-1.0.0", "1.0.0")); },
       json({{"tag", "V1.0.0"}, {"channel", "stable"}, {"accepted", true}}), "You already have that build."},
      {"a tag that names a folder outside",
       [](Installer& t) { t.publish("1.2.3+/../../x", t.build_zip("Korvane-1.2.3", "1.2.3")); },
       json({{"tag", "1.2.3+/../../x"}, {"channel", "stable"}, {"accepted", true}}),
       "That build cannot be installed on this system."},
      {"a tag not in the list", [](Installer& t) { t.publish("v1.2.3", t.build_zip("Korvane-1.2.3", "1.2.3")); },
       json({{"tag", "v7.0.0"}, {"channel", "testing"}, {"accepted", true}}),
       "That build cannot be installed on this system."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left its own game probe or disk figures behind; this removes them
    // before the world is opened again.
    TearDown();
    Installer& t = *this;
    t.releases = json::array();
    w.open("1.0.0");
    SetUp();
    // Has to follow SetUp, which sets a game probe of its own and would overwrite the one that a
    // case installs.
    c.arrange(t);
    auto answer = install(c.args);
    ASSERT_TRUE(answer);
    // A refusal rejects the page's call with the installer's sentence.
    ASSERT_FALSE(answer->resolved);
    ASSERT_TRUE(answer->value.is_string()) << answer->value.dump();
    const std::string text = answer->value.get<std::string>();
    std::string expected = c.message;
    // The base folder is a temporary path known only at run time, so the table holds a placeholder
    // for it.
    if (const auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, base.string());
    if (expected.empty()) {
      EXPECT_TRUE(text.starts_with("Could not unpack the update (")) << text;
      EXPECT_TRUE(text.ends_with("Nothing was changed.")) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
    expect_untouched();
    // No record means that no new launcher was started.
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST_F(Installer, CancelStopsAStalledDownload) {
  const std::string zip = build_zip("Korvane-1.2.3", "1.2.3", 1 << 20);
  publish("v1.2.3", zip);
  // Set after publish(), which routes the same path to a plain reply; this one has to take its
  // place for the download to stall.
  w.server.route("/dl/v1.2.3/" + std::string(kZipName), Route{200, zip, std::nullopt, 200000});
  auto reply = w.start("install_update");
  ASSERT_TRUE(reply);
  // Waits up to 5 seconds for the first bytes, so that the cancel meets a download in progress and
  // not one that has yet to begin.
  for (int i = 0; i < 200; ++i) {
    bool moving = false;
    for (const auto& p : w.sink->payloads("update-progress")) moving = moving || p["done"].get<std::uint64_t>() > 0;
    if (moving) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto cancel = w.call("cancel_update");
  // There are two answers: the cancel call itself succeeds, and the install call that was still
  // waiting is rejected.
  ASSERT_TRUE(cancel && cancel->resolved);
  auto answer = reply->wait(std::chrono::seconds(10));
  ASSERT_TRUE(answer && !answer->resolved);
  EXPECT_EQ(answer->value, "Update cancelled.");
  expect_untouched();
}

TEST_F(Installer, OneInstallAtATimeInThisProcessAndAcrossProcesses) {
  publish("v1.2.3", build_zip("Korvane-1.2.3", "1.2.3"));
  // Raising the flags by hand stands for a run already in progress in this process.
  w.app->update()->installing = true;
  w.app->update()->applying = true;
  auto busy = install();
  ASSERT_TRUE(busy && !busy->resolved);
  EXPECT_EQ(busy->value, "An update is already running.");
  EXPECT_TRUE(w.app->update()->installing.load());  // the first run's flags stay
  EXPECT_TRUE(w.app->update()->applying.load());
  // Cleared so that the next attempt gets past the check within the process and reaches the lock
  // file.
  w.app->update()->installing = false;
  w.app->update()->applying = false;

  // The child that holds the lock creates the lock file but not the folder around it.
  fs::create_directories(base / ".update");
  {
    ForeignLock other(base / ".update/lock");
    auto locked = install();
    ASSERT_TRUE(locked && !locked->resolved);
    EXPECT_EQ(locked->value, "Another launcher window is updating. Close it first.");
    // expect_untouched() would not fit here: the update folder belongs to the other process and
    // has to stay.
    EXPECT_EQ(bundle_version(app), "1.0.0");
  }
  // A stale folder from a crashed run without a marker is cleared and the run starts afresh.
  write_text(base / ".update/staged/junk", "x");
  auto fresh = install();
  ASSERT_TRUE(fresh && fresh->resolved);
  EXPECT_EQ(fresh->value, nullptr) << fresh->value.dump();
  EXPECT_EQ(bundle_version(app), "1.2.3");
}

TEST_F(Installer, AStepBackMakesARollbackBackupFirst) {
  write_text(w.game / "save/account/u/f", "progress");
  publish("v0.9.0", build_zip("Korvane-0.9.0", "0.9.0"));
  // accepted is the user's consent; the same request without it is refused in the table above.
  auto answer = install({{"tag", "v0.9.0"}, {"channel", "stable"}, {"accepted", true}});
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_EQ(answer->value, nullptr) << answer->value.dump();
  EXPECT_EQ(bundle_version(app), "0.9.0");
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(w.game / "rollback-backups")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0] / "save/account/u/f"), "progress");
  // The launcher's settings are saved together with the game's files.
  EXPECT_TRUE(fs::exists(backups[0] / "launcher.json"));
}

TEST_F(Installer, ANewLauncherThatDoesNotStartIsUndone) {
  publish("v1.2.3", build_zip("Korvane-1.2.3", "1.2.3"));
  // Starts from the seams now in use and replaces only the restart, so the paths and recorders
  // from SetUp keep working.
  launcher::UpdateSeams seams = launcher::update_seams();
  seams.restart = [](const fs::path&, const fs::path&) -> launcher::Status { return launcher::fail("no display"); };
  launcher::set_update_seams(std::move(seams));
  auto answer = install();
  ASSERT_TRUE(answer && !answer->resolved);
  EXPECT_EQ(answer->value, "The new launcher did not start (no display). The update was undone.");
  // The bundles had already been swapped when the restart failed, so this shows that the old one
  // was moved back.
  expect_untouched();
  // The old launcher must keep running, since no new one took over.
  EXPECT_EQ(exit_code.load(), -1);
}

TEST_F(Installer, LinksInsideThePackageStayLinks) {
  publish("v1.2.3", build_zip_entries("1.2.3", {{"Korvane-1.2.3/Korvane.app/Contents/Current", "Resources", true},
                                                {"Korvane-1.2.3/Korvane.app/Contents/Tools", "Current/tools", true}}));
  auto answer = install();
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_EQ(answer->value, nullptr) << answer->value.dump();
  EXPECT_EQ(bundle_version(app), "1.2.3");
  ASSERT_TRUE(fs::is_symlink(app / "Contents/Current"));
  EXPECT_EQ(fs::read_symlink(app / "Contents/Current"), "Resources");
  // Tools points to Current/tools and Current to Resources, so this path leads to
  // Resources/tools/build, which make_bundle created. It holds only if both links work after the
  // bundle was moved into place.
  EXPECT_TRUE(fs::is_directory(app / "Contents/Tools/build"));
  // The stand-in launcher ran, so its mode came through.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(record), "--updated\n");
}

TEST_F(Installer, UnsafeAndDamagedZipsAreRefusedAndNothingLandsAnywhere) {
  const fs::path outside = w.dir.path() / "outside";
  const std::string absolute = (w.dir.path() / "absolute.txt").string();
  struct Case {
    const char* name;
    std::function<std::string(Installer&)> zip;
    // The part of the message after the common opening; where it ends in a colon, further detail
    // follows that is not compared.
    std::string message_part;
  };
  const Case cases[] = {
      {"a name that climbs out",
       [](Installer& t) {
         // The first .. cancels Korvane-1.2.3 and the other two climb above the unpack folder, so
         // a check of the first name alone would miss it.
         return t.build_zip_entries("1.2.3", {{"Korvane-1.2.3/../../../outside", "escaped"}});
       },
       "the archive holds \"Korvane-1.2.3/../../../outside\", which would land outside the folder it unpacks into"},
      {"an absolute name",
       [&](Installer& t) { return t.build_zip_entries("1.2.3", {{absolute, "escaped"}}); },
       "the archive holds \"" + absolute + "\", which would land outside the folder it unpacks into"},
      {"a link out of the folder",
       [&](Installer& t) {
         return t.build_zip_entries("1.2.3", {{"Korvane-1.2.3/Korvane.app/Contents/out", outside.string(), true}});
       },
       "the archive holds the link \"Korvane-1.2.3/Korvane.app/Contents/out\" to \"" + outside.string() +
           "\", outside the folder it unpacks into"},
      {"a link that climbs out",
       [](Installer& t) {
         return t.build_zip_entries("1.2.3", {{"Korvane-1.2.3/up", "../../..", true}});
       },
       "the archive holds the link \"Korvane-1.2.3/up\" to \"../../..\", outside the folder it unpacks into"},
      {"a link out through another link",
       [](Installer& t) {
         // Read as plain text, the second target ends at the unpack folder itself: from x up to
         // Korvane-1.2.3, into here, then up twice. But here is a link to its own folder, so
         // following it makes those two steps start at Korvane-1.2.3 and end one level above the
         // unpack folder. Only resolving the links shows the escape.
         return t.build_zip_entries("1.2.3",
                                    {{"Korvane-1.2.3/here", ".", true}, {"Korvane-1.2.3/x/back", "../here/../..", true}});
       },
       "the archive holds the link \"Korvane-1.2.3/x/back\", which leads to nothing inside the folder it unpacks into"},
      {"a truncated central directory",
       [](Installer& t) {
         std::string zip = t.build_zip_entries("1.2.3", {});
         // The end record's sizes stay; half of the directory they describe goes.
         const std::size_t end = zip.size() - 22;
         // Zip files store numbers with the low byte first. The casts through unsigned char stop
         // bytes of 128 and above from being sign-extended.
         auto u32 = [&](std::size_t at) {
           return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at])) |
                  static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 1])) << 8 |
                  static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 2])) << 16 |
                  static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 3])) << 24;
         };
         EXPECT_EQ(u32(end), 0x06054b50u);
         // In the end record, offset 16 holds where the central directory starts and offset 12 its
         // size in bytes.
         const std::size_t cd = u32(end + 16), cd_size = u32(end + 12);
         // With a directory of 400 bytes at 1000, this keeps the first 1200 bytes and appends the
         // 22 of the end record, which still promises 400.
         return zip.substr(0, cd + cd_size / 2) + zip.substr(end);
       },
       "the download is not a readable zip archive: "},
      {"an entry whose bytes do not match their checksum",
       [](Installer& t) {
         std::string zip = t.build_zip_entries("1.2.3", {{"Korvane-1.2.3/notes.txt", "the original bytes of the notes"}});
         // The text can be found because entries are stored uncompressed.
         const std::size_t at = zip.find("the original bytes");
         EXPECT_NE(at, std::string::npos);
         // One letter changes and the length does not, so only the entry's own checksum can reveal
         // the damage.
         zip[at] = 'T';
         return zip;
       },
       "the archive is damaged at \"Korvane-1.2.3/notes.txt\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    releases = json::array();
    w.open("1.0.0");
    SetUp();
    // publish() computes its digest from the altered bytes, so the download passes its checksum
    // and the refusal has to come from the unpacking.
    publish("v1.2.3", c.zip(*this));
    auto answer = install();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->resolved);
    ASSERT_TRUE(answer->value.is_string()) << answer->value.dump();
    const std::string text = answer->value.get<std::string>();
    EXPECT_TRUE(text.starts_with("Could not unpack the update (" + c.message_part)) << text;
    EXPECT_TRUE(text.ends_with("). Nothing was changed.")) << text;
    expect_untouched();
    EXPECT_FALSE(fs::exists(record));
    // Checked besides the message, because a refusal that came only after an entry had been
    // written would read the same.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(absolute));
  }
}

TEST(ChecksumFile, FindsTheDigestOfTheArchiveOnly) {
  const std::string d(64, 'a');
  // Upper-case digits are accepted, and the digest is returned in lower case.
  const std::string up(64, 'A');
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  };
  // The accepted lines vary in line ends, spacing, leading byte order marks and the asterisk that
  // marks binary mode. The rejected ones have 63 or 65 digits, a g among the digits, a longer file
  // name, or no name at all. Where two archives are listed, the name decides and not the position.
  const Case cases[] = {
      {d + "  Korvane.zip\n", d},
      {d + "  *Korvane.zip\r\n", d},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + up + " Korvane.zip", d},
      {"  " + d + "\t**Korvane.zip  \n", d},
      {d + "  Other.zip\n" + std::string(64, 'b') + "  Korvane.zip\n", std::string(64, 'b')},
      {std::string(63, 'a') + "  Korvane.zip\n", std::nullopt},
      {std::string(65, 'a') + "  Korvane.zip\n", std::nullopt},
      {std::string(63, 'a') + "g  Korvane.zip\n", std::nullopt},
      {d + "  Korvane.zip.sig\n", std::nullopt},
      {d + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::expected_digest(c.text, "Korvane.zip"), c.digest) << c.text;
}

}  // namespace
