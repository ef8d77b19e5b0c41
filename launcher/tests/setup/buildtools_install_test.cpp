// Installing the build tools from fixture archives served on loopback, with
// stand-in Python and Zig programs that behave as the real ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/paths.h"
#include "base/sha256.h"
#include "fixtures/setup/http_server.h"
#include "fixtures/setup/test_util.h"
#include "setup/buildtools.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using setup_fixtures::HttpServer;
using setup_fixtures::Route;

const fs::path kFixtures = SETUP_FIXTURES_DIR;

// Runs the command through the shell. A failure is recorded, but it returns only from this helper,
// so the caller goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so it has to outlive the object, as a string literal does. The
  // old value is copied, because setting the variable may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, which is not the same as setting it to an
  // empty value.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Fills a body with one letter and overwrites every 97th byte with its index cut to eight bits.
// The result is no real package: it only needs a fixed size and a digest of its own.
std::string wheel_bytes(std::size_t size, char seed) {
  std::string bytes(size, seed);
  for (std::size_t i = 0; i < size; i += 97) bytes[i] = static_cast<char>(i);
  return bytes;
}

// Collects the paths of files and folders but not their contents, so comparing two sets shows what
// was added or removed, not what was rewritten.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string());
  return paths;
}

// Builds small Python and Zig archives, serves them with two wheel bodies from a local server, and
// replaces the pinned rows to match. The tests then run the whole installation without any outside
// download.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setup_fixtures::fresh_dir("install");
    // Not inside an app bundle, so the tools are installed below this folder; the bundle test
    // points it elsewhere.
    tools_root_ = dir_ / "release" / "tools";
    fs::create_directories(tools_root_);
    sink_ = recorder_.sink();
    fetch_.http.connect_timeout = 2s;
    fetch_.http.read_timeout = 2s;

    const fs::path stage = dir_ / "stage";
    fs::create_directories(stage / "py" / "python" / "bin");
    // Copying a file takes over its permissions and tar stores them, so a script that can be run
    // stays so after unpacking.
    fs::copy_file(kFixtures / "fake_python3.sh", stage / "py" / "python" / "bin" / "python3");
    run("tar -czf " + (stage / "python.tar.gz").string() + " -C " + (stage / "py").string() + " python");
    // This top folder carries a platform and version, yet the tools are later found under plain
    // "zig": the installer has to rename what it unpacks.
    fs::create_directories(stage / "z" / "zig-aarch64-macos-0.17.0");
    fs::copy_file(kFixtures / "fake_zig.sh", stage / "z" / "zig-aarch64-macos-0.17.0" / "zig");
    run("tar -cJf " + (stage / "zig.tar.xz").string() + " -C " + (stage / "z").string() + " zig-aarch64-macos-0.17.0");

    // The order is that of the download rows: Python, the two wheels, then Zig. Tests rely on it
    // when they speak of rows 0 to 3.
    const std::string bodies[4] = {setup_fixtures::read_text(stage / "python.tar.gz"), wheel_bytes(150 * 1024, 'l'),
                                   wheel_bytes(90 * 1024, 'c'), setup_fixtures::read_text(stage / "zig.tar.xz")};
    for (std::size_t i = 0; i < 4; ++i) {
      ToolDownload& row = fetch_.rows[i];
      // The name stays the real one, since it becomes the file name in the downloads folder and
      // appears in messages. Address, digest and size are replaced, and computed anew on each run
      // because an archive also stores file times.
      row.name = tool_downloads()[i].name;
      row.url = server_.url("/row" + std::to_string(i));
      row.sha256 = sha256_hex(bodies[i]);
      row.size = bodies[i].size();
      // Kept so that a test can serve a damaged version of the very bytes that were pinned.
      bodies_[i] = bodies[i];
      server_.route("/row" + std::to_string(i), Route{200, bodies[i]});
    }
  }

  Result<bool> ensure() { return ensure_build_tools(tools_root_, cancel_, *sink_, fetch_); }

  // Gives the total a run should report when it has to fetch just these rows.
  std::uint64_t total_of(std::initializer_list<int> rows) const {
    std::uint64_t total = 0;
    for (const int i : rows) total += fetch_.rows[i].size;
    return total;
  }

  // Looks through all statuses so far, so a test has to empty the record first if it means the
  // second run only.
  bool reported(const std::string& message) {
    return std::any_of(recorder_.stored.begin(), recorder_.stored.end(),
                       [&](const SetupStatus& s) { return s.message == message; });
  }

  // Goes through the same function as the installer, so the path stays right when a test changes
  // the tools folder.
  fs::path downloads() const { return mac_tools_dir(tools_root_) / "downloads"; }

  HttpServer server_;
  fs::path dir_;
  fs::path tools_root_;
  setup_fixtures::StatusRecorder recorder_;
  std::unique_ptr<SetupStatusSink> sink_;
  std::atomic<bool> cancel_{false};
  ToolFetch fetch_;
  std::string bodies_[4];
};

TEST_F(InstallTest, InstallsPythonWithWheelsAndZigThenCleansUp) {
  const Result<bool> result = ensure();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(mac_tools_dir(tools_root_), tools_root_ / "macos");
  EXPECT_TRUE(python_ready(python_path(tools_root_)));
  EXPECT_TRUE(fs::is_regular_file(zig_path(tools_root_)));
  // Both work folders are gone after success: the finished downloads and the folder used for
  // unpacking.
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_FALSE(fs::exists(mac_tools_dir(tools_root_) / ".unpack-python"));

  const std::uint64_t total = total_of({0, 1, 2, 3});
  ASSERT_FALSE(recorder_.stored.empty());
  // The very first report already has the sum of all four rows, so the total does not grow from
  // file to file.
  EXPECT_EQ(recorder_.stored.front().total, total);
  const SetupStatus python{"running", "tools", total, total, "Installing the macOS build tools: Python..."};
  const SetupStatus zig{"running", "tools", total, total, "Installing the macOS build tools: Zig..."};
  // The last two reports are the install steps, Python before Zig. By then everything is
  // downloaded, so done equals total in both.
  EXPECT_EQ(recorder_.stored[recorder_.stored.size() - 2], python);
  EXPECT_EQ(recorder_.stored.back(), zig);

  // Ready tools are left alone: nothing is fetched or reported.
  recorder_.stored.clear();
  // Taken after the first run, so an equal count later means that the second run asked for
  // nothing.
  const std::size_t requests = server_.requests().size();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_TRUE(recorder_.stored.empty());
}

TEST_F(InstallTest, MissingZigAloneIsFetchedAlone) {
  ASSERT_TRUE(ensure());
  // Only Zig is taken away. The downloads folder is already gone, so the run has to judge by the
  // installed tools which rows it still needs.
  fs::remove_all(mac_tools_dir(tools_root_) / "zig");
  recorder_.stored.clear();
  ASSERT_TRUE(ensure());
  // Python's archive and both wheels stay at the one request of the first run, while Zig's archive
  // is asked for twice.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server_.hits("/row" + std::to_string(i)), 1);
  EXPECT_EQ(server_.hits("/row3"), 2);
  ASSERT_FALSE(recorder_.stored.empty());
  // The total covers only what is missing, so the progress still ends at the full amount.
  EXPECT_EQ(recorder_.stored.front().total, fetch_.rows[3].size);
  EXPECT_FALSE(reported("Installing the macOS build tools: Python..."));
  EXPECT_TRUE(fs::is_regular_file(zig_path(tools_root_)));
}

// Paused in the second download, then set up again: the first file is kept
// and verified, the second is fetched from the start.
TEST_F(InstallTest, PausedSetupContinuesWithTheMissingDownloads) {
  const std::uint64_t first = fetch_.rows[0].size;
  // Reports of the first file reach at most its own size, and the comparison is strict, so a count
  // above it means bytes of the second file have arrived. The pause therefore always lands in the
  // second download.
  recorder_.on_store = [&](const SetupStatus& s) {
    if (s.done > first) cancel_ = true;
  };
  Result<bool> result = ensure();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_TRUE(fs::exists(downloads() / fetch_.rows[0].name));
  EXPECT_FALSE(fs::exists(downloads() / fetch_.rows[1].name));
  EXPECT_FALSE(fs::exists(downloads() / (fetch_.rows[1].name + ".part")));
  // The Python archive is complete by now but not unpacked: installing waits until every download
  // is there.
  EXPECT_FALSE(fs::exists(mac_tools_dir(tools_root_) / "python"));

  // The hook is removed first, since the second run also passes the size of the first file and
  // would be paused again.
  recorder_.on_store = nullptr;
  cancel_ = false;
  result = ensure();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  // One request over both runs: the kept file was reused. The second file was asked for twice
  // because its part was deleted.
  EXPECT_EQ(server_.hits("/row0"), 1);
  EXPECT_EQ(server_.hits("/row1"), 2);
  EXPECT_TRUE(python_ready(python_path(tools_root_)));
}

// A refused download stops the run before anything is unpacked or run.
TEST_F(InstallTest, RejectedDownloadLeavesNothingInstalled) {
  // The last row is damaged by one bit at the same size. The three before it are accepted first,
  // so this shows that good downloads are not installed while another one is refused.
  std::string corrupted = bodies_[3];
  corrupted[corrupted.size() / 2] ^= 1;
  server_.route("/row3", Route{200, corrupted});
  const Result<bool> result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fetch_.rows[3].name + " does not match its pinned size and SHA-256 (" +
                                std::to_string(corrupted.size()) + " bytes, " + sha256_hex(corrupted) +
                                "): not used. Try Set up again.");
  // No Python folder either, although its own archive was fine.
  EXPECT_FALSE(fs::exists(mac_tools_dir(tools_root_) / "python"));
  EXPECT_FALSE(fs::exists(mac_tools_dir(tools_root_) / "zig"));
  EXPECT_FALSE(fs::exists(downloads() / fetch_.rows[3].name));
  EXPECT_FALSE(fs::exists(downloads() / (fetch_.rows[3].name + ".part")));
  EXPECT_TRUE(fs::exists(downloads() / fetch_.rows[2].name));  // kept for the next run
}

TEST_F(InstallTest, FailedPipNamesTheInterpreterAndItsError) {
  // The variable reaches the test interpreter through the inherited environment and makes its pip
  // step fail.
  const ScopedEnv fail_pip("FAKE_PIP_FAIL", "1");
  const Result<bool> result = ensure();
  ASSERT_FALSE(result);
  // The message gives the interpreter's path and then pip's own error line, which names the first
  // wheel.
  EXPECT_EQ(result.error(), "Installing lz4 and capstone into " + slash_path_text(python_path(tools_root_)) +
                                " failed: ERROR: Could not install " + fetch_.rows[1].name);
}

TEST_F(InstallTest, ToolsOfABundleLiveInTheUserDataFolder) {
  // Lays out an app bundle, with Info.plist in Contents and the tools folder in Resources. The
  // tools folder is replaced before the first call, so every path helper sees the bundle.
  const fs::path app = dir_ / "Korvane.app";
  setup_fixtures::write_text(app / "Contents" / "Info.plist", "<plist/>");
  tools_root_ = app / "Contents" / "Resources" / "tools";
  fs::create_directories(tools_root_);
  // Points the home folder into the test's own folder, so the real user data is left alone. It has
  // to stay in force up to the checks, which work out the same paths again.
  const ScopedEnv home("HOME", (dir_ / "home").string());
  // Taken after the bundle is laid out and before the installation, so the comparison at the end
  // shows whether anything was added inside it.
  const std::set<std::string> before = tree_of(app);

  const Result<bool> result = ensure();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(mac_tools_dir(tools_root_), data_dir() / "tools" / "macos");
  EXPECT_TRUE(python_ready(python_path(tools_root_)));
  EXPECT_EQ(tree_of(app), before);
}

// Tests the unpacking step by itself, with small archives made on the spot and no server.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = setup_fixtures::fresh_dir("unpack"); }
  fs::path dir_;
};

TEST_F(UnpackTest, OneTopFolderReplacesTheTarget) {
  setup_fixtures::write_text(dir_ / "stage" / "zig-0.17" / "zig", "new");
  run("tar -czf " + (dir_ / "a.tar.gz").string() + " -C " + (dir_ / "stage").string() + " zig-0.17");
  // An older installation with a file that the new archive lacks. It must be gone afterwards,
  // which shows that the folder is replaced and not merged.
  setup_fixtures::write_text(dir_ / "tools" / "zig" / "old-file", "old");
  ASSERT_TRUE(unpack_tool_archive(dir_ / "a.tar.gz", dir_ / "tools", "zig"));
  // The archive's top folder "zig-0.17" does not appear in the path: its contents now lie directly
  // under the target name.
  EXPECT_EQ(setup_fixtures::read_text(dir_ / "tools" / "zig" / "zig"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "tools" / "zig" / "old-file"));
  EXPECT_FALSE(fs::exists(dir_ / "tools" / ".unpack-zig"));
}

TEST_F(UnpackTest, BadArchivesKeepTheInstalledFolder) {
  setup_fixtures::write_text(dir_ / "stage" / "one" / "a", "a");
  setup_fixtures::write_text(dir_ / "stage" / "two" / "b", "b");
  // Two top folders in one archive: it unpacks without trouble, but there is no single folder that
  // could become the target.
  run("tar -czf " + (dir_ / "two.tar.gz").string() + " -C " + (dir_ / "stage").string() + " one two");
  setup_fixtures::write_text(dir_ / "not-an-archive.tar.gz", "plain text");
  // The earlier installation, which has to survive both failures.
  setup_fixtures::write_text(dir_ / "tools" / "python" / "keep", "kept");

  struct Case {
    const char* archive;
    std::string error_start;
  };
  // One archive is readable but has the wrong shape, the other cannot be read at all. The second
  // message ends in a reason that is not compared.
  const Case cases[] = {
      {"two.tar.gz", slash_path_text(dir_ / "two.tar.gz") + " does not hold one folder"},
      {"not-an-archive.tar.gz", "Unpacking " + slash_path_text(dir_ / "not-an-archive.tar.gz") + " failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const Status status = unpack_tool_archive(dir_ / c.archive, dir_ / "tools", "python");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind(c.error_start, 0), 0u) << status.error();
    EXPECT_GT(status.error().size(), c.error_start.size() - 1);
    // The old folder may be replaced only after the new one is unpacked and checked; otherwise
    // this file would be lost.
    EXPECT_EQ(setup_fixtures::read_text(dir_ / "tools" / "python" / "keep"), "kept");
    EXPECT_FALSE(fs::exists(dir_ / "tools" / ".unpack-python"));
  }
}

// Checks how the shader tools are found, with small test interpreters in folders of their own.
class ShaderToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setup_fixtures::fresh_dir("shadertools");
    tools_root_ = dir_ / "tools";
    fs::create_directories(tools_root_);
  }

  // A python3 stand-in in `bin`, with lz4 installed or not.
  void python_in(const fs::path& bin, bool with_lz4) {
    fs::create_directories(bin);
    fs::copy_file(kFixtures / "fake_python3.sh", bin / "python3", fs::copy_options::overwrite_existing);
    if (with_lz4) setup_fixtures::write_text(bin.parent_path() / "lib" / "site" / "lz4-4.4.5.whl", "whl");
  }

  fs::path dir_;
  fs::path tools_root_;
};

TEST_F(ShaderToolsTest, NamesEveryMissingTool) {
  python_in(dir_ / "nolz4" / "bin", false);
  // Replaces PATH as a whole, so a Python installed on the machine cannot be found. The one that
  // is there lacks lz4 and therefore counts as missing.
  const ScopedEnv path("PATH", (dir_ / "nolz4" / "bin").string());
  const Result<ShaderTools> tools = find_shader_tools(tools_root_);
  ASSERT_FALSE(tools);
  // One message lists all three gaps, so the user need not repair them one at a time. For each it
  // gives the path where the tool was expected.
  EXPECT_EQ(tools.error(),
            "Shader setup cannot run, missing: the shader translator (" +
                slash_path_text(tools_root_ / "spirv_harness" / "spirv_harness") + "); the shader extractor (" +
                slash_path_text(tools_root_ / "shaders" / "extract_corpus.py") +
                "); Python 3 with the lz4 package (" + slash_path_text(python_path(tools_root_)) +
                ", or python.exe on PATH with `pip install lz4`). Re-extract the launcher's release folder so "
                "tools/ is complete.");
}

TEST_F(ShaderToolsTest, FirstPythonWithLz4OnPathIsUsed) {
  // Empty files will do, since the search only looks for the translator and the extractor and does
  // not run them.
  setup_fixtures::write_text(tools_root_ / "spirv_harness" / "spirv_harness", "");
  setup_fixtures::write_text(tools_root_ / "shaders" / "extract_corpus.py", "");
  // The first interpreter lacks the package and the next two have it. Choosing "b" shows both
  // rules: an unusable one is passed over, and the first usable one wins over later ones.
  python_in(dir_ / "a" / "bin", false);
  python_in(dir_ / "b" / "bin", true);
  python_in(dir_ / "c" / "bin", true);
  // The system folders come last, so the test interpreters are reached before a Python of the
  // machine.
  const ScopedEnv path("PATH", (dir_ / "a" / "bin").string() + ":" + (dir_ / "b" / "bin").string() + ":" +
                                   (dir_ / "c" / "bin").string() + ":/usr/bin:/bin");
  const Result<ShaderTools> tools = find_shader_tools(tools_root_);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tools->python, dir_ / "b" / "bin" / "python3");
  EXPECT_EQ(tools->extractor, tools_root_ / "shaders" / "extract_corpus.py");
  EXPECT_EQ(tools->translator, tools_root_ / "spirv_harness" / "spirv_harness");
}

TEST_F(ShaderToolsTest, CandidatesFollowPathAndSkipEmptyEntries) {
  // Neither has lz4, yet both are expected in the list: this function gathers interpreters, and
  // the package is not its concern.
  python_in(dir_ / "a" / "bin", false);
  python_in(dir_ / "c" / "bin", false);
  // An empty entry would name the working folder, which holds a python3 too.
  python_in(dir_ / "cwd", false);
  const fs::path old_cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after the call and
  // before the check.
  fs::current_path(dir_ / "cwd");
  // The string has five entries: "a/bin", an empty one from the double colon, a folder that does
  // not exist, "c/bin", and an empty one after the last colon. Two remain, in their original
  // order.
  const auto found = python_candidates(
      (dir_ / "a" / "bin").string() + "::" + (dir_ / "missing").string() + ":" + (dir_ / "c" / "bin").string() + ":",
      "python3");
  fs::current_path(old_cwd);
  EXPECT_EQ(found, (std::vector<fs::path>{dir_ / "a" / "bin" / "python3", dir_ / "c" / "bin" / "python3"}));
}

}  // namespace
}  // namespace launcher
