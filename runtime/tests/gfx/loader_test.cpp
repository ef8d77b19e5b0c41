// Finding the Vulkan loader and choosing the driver manifest: the manifest
// rule over folders with and without the two manifests, the environment
// that overrides it, and a loader candidate that is not a Vulkan loader.
#include <gtest/gtest.h>
#include <volk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "gfx/vk_loader.h"
#include "guest/kit.h"
#include "guest/lavapipe.h"

namespace {

namespace fs = std::filesystem;
using zolt::gfx::detail::driver_manifest;

// Falls back to /tmp when TMPDIR is unset or empty. Whatever a former call left under the same
// name is deleted first, so a caller gets an empty folder, and two calls with one name must not be
// in use together.
std::string temp_folder(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  const fs::path p = fs::path(dir && *dir ? dir : "/tmp") / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// A folder beside the executable with the named manifests in place.
std::string exe_folder(const std::string& name, bool kosmickrisp, bool moltenvk) {
  const std::string folder = temp_folder(name);
  // The manifest directory is made even when neither file is wanted, so the "none" folder tests
  // missing files and not a missing directory.
  fs::create_directories(folder + "/vulkan/icd.d");
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before the path is returned. The rule under test needs the file to exist, not to describe a
  // driver.
  if (kosmickrisp) std::ofstream(folder + "/vulkan/icd.d/libkosmickrisp_icd.json") << "{}";
  if (moltenvk) std::ofstream(folder + "/vulkan/icd.d/MoltenVK_icd.json") << "{}";
  return folder;
}

// The environment belongs to the whole process, and the code under test writes to it. Without this
// a value written in one case would look like the user's own in the next.
void clear_environment() {
  unsetenv("VK_DRIVER_FILES");
  unsetenv("VK_ICD_FILENAMES");
  unsetenv("MVK_CONFIG_SHOULD_MAXIMIZE_CONCURRENT_COMPILATION");
  unsetenv("ZOLT_GFX_VULKAN_DRIVER");
}

// std::string cannot be built from a null pointer, so an unset variable gets a visible text, which
// also keeps it apart from one set to nothing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(unset)";
}

// The MoltenVK manifest is taken when the setting is exactly "moltenvk" and the file exists, or
// when it is the only one there. Otherwise kosmickrisp wins: {kk, "moltenvk"} gives the
// kosmickrisp file, and so does {both, "MoltenVK"}, since capitals do not match. With neither file
// the answer is empty.
TEST(VulkanLoader, ManifestRuleOverFolders) {
  const std::string none = exe_folder("none", false, false);
  const std::string kk = exe_folder("kk", true, false);
  const std::string mvk = exe_folder("mvk", false, true);
  const std::string both = exe_folder("both", true, true);
  const std::string kk_file = "/vulkan/icd.d/libkosmickrisp_icd.json";
  const std::string mvk_file = "/vulkan/icd.d/MoltenVK_icd.json";
  const struct {
    std::string folder;
    const char* setting;
    std::string manifest;
  } cases[] = {
      {none, "kosmickrisp", ""},           {none, "moltenvk", ""},
      {kk, "kosmickrisp", kk + kk_file},   {kk, "moltenvk", kk + kk_file},
      {mvk, "kosmickrisp", mvk + mvk_file}, {mvk, "moltenvk", mvk + mvk_file},
      {both, "kosmickrisp", both + kk_file}, {both, "moltenvk", both + mvk_file},
      {both, "MoltenVK", both + kk_file},  {both, "anything", both + kk_file},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_manifest(c.folder, c.setting), c.manifest) << c.folder << " " << c.setting;
}

// A variable the user set beats the manifest rule. VK_ICD_FILENAMES is respected by leaving
// VK_DRIVER_FILES unset, since writing it would override the user's choice.
TEST(VulkanLoader, EnvironmentStepsKeepWhatTheUserSet) {
  const std::string both = exe_folder("both", true, true);
  const std::string kk = exe_folder("kk", true, false);
  const struct {
    const char* name;
    std::string folder;
    const char* driver_files;  // set before, or null
    const char* icd_filenames;
    const char* setting;
    std::string after;  // VK_DRIVER_FILES afterwards
    std::string logged;
  } cases[] = {
      {"manifest chosen", both, nullptr, nullptr, "moltenvk", both + "/vulkan/icd.d/MoltenVK_icd.json",
       "Vulkan driver: " + both + "/vulkan/icd.d/MoltenVK_icd.json ([gfx] vulkan_driver = moltenvk)"},
      {"capitals keep the default", both, nullptr, nullptr, "MoltenVK",
       both + "/vulkan/icd.d/libkosmickrisp_icd.json", "([gfx] vulkan_driver = MoltenVK)"},
      {"moltenvk missing", kk, nullptr, nullptr, "moltenvk", kk + "/vulkan/icd.d/libkosmickrisp_icd.json",
       "Vulkan driver: " + kk + "/vulkan/icd.d/libkosmickrisp_icd.json ([gfx] vulkan_driver = moltenvk)"},
      {"VK_DRIVER_FILES wins", both, "/x/lvp.json", nullptr, "moltenvk", "/x/lvp.json",
       "Vulkan drivers from the environment: /x/lvp.json"},
      {"VK_ICD_FILENAMES wins and nothing is written", both, nullptr, "/y/old.json", "moltenvk", "(unset)",
       "Vulkan drivers from the environment: /y/old.json"},
      {"no manifest, nothing written", exe_folder("none", false, false), nullptr, nullptr, "moltenvk", "(unset)", ""},
  };
  for (const auto& c : cases) {
    // Needed in each round: the first case leaves VK_DRIVER_FILES written, which the second would
    // otherwise report as coming from the environment.
    clear_environment();
    zolt::test::LogCapture log;
    if (c.driver_files) setenv("VK_DRIVER_FILES", c.driver_files, 1);
    if (c.icd_filenames) setenv("VK_ICD_FILENAMES", c.icd_filenames, 1);
    zolt::config_set("gfx", "vulkan_driver", c.setting);
    zolt::gfx::detail::prepare_vulkan_environment_in(c.folder);
    EXPECT_EQ(env("VK_DRIVER_FILES"), c.after) << c.name;
    // One line about the driver, or none when the loader searches its own places.
    EXPECT_EQ(log.count("Vulkan driver"), c.logged.empty() ? 0u : 1u) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(log.count(c.logged), 1u) << c.name;
    }
  }
}

// The setting can write "1" only where the variable is unset. A user's "0" survives "true", and
// "false" writes nothing at all. The folder has no manifests, so the driver choice plays no part.
TEST(VulkanLoader, MetalCompileSettingKeepsAValueTheUserSet) {
  const std::string none = exe_folder("none", false, false);
  const struct {
    const char* before;
    const char* setting;
    const char* after;
  } cases[] = {{nullptr, "true", "1"}, {"0", "true", "0"}, {nullptr, "false", "(unset)"}};
  for (const auto& c : cases) {
    clear_environment();
    if (c.before) setenv("MVK_CONFIG_SHOULD_MAXIMIZE_CONCURRENT_COMPILATION", c.before, 1);
    zolt::config_set("gfx", "metal_max_compile", c.setting);
    zolt::gfx::detail::prepare_vulkan_environment_in(none);
    EXPECT_EQ(env("MVK_CONFIG_SHOULD_MAXIMIZE_CONCURRENT_COMPILATION"), c.after) << c.setting;
  }
}

// The folder beside the executable is tried first. A library there that loads but lacks the Vulkan
// entry point must not end the search: the plain library name is tried next, and that is what gets
// logged.
TEST(VulkanLoader, ACandidateWithoutTheEntryPointIsSkipped) {
  const struct {
    const char* name;
    const char* beside;  // what lies next to the executable as the loader
    bool from_folder;
  } cases[] = {
      {"not a Vulkan loader", BRV_NOT_A_LOADER, false},
      {"the real loader", kSystemVulkanLoader, true},
  };
  for (const auto& c : cases) {
    const std::string folder = temp_folder("exe");
    // copy_file fails if the target exists, so it relies on temp_folder having emptied "exe" since
    // the round before.
    fs::copy_file(c.beside, folder + "/libvulkan.so.1");
    zolt::test::LogCapture log;
    ASSERT_TRUE(zolt::gfx::detail::load_vulkan_in(folder)) << c.name;
    // The bare name leaves the search to the dynamic linker, while the full path pins the copy in
    // the folder.
    const std::string used = c.from_folder ? folder + "/libvulkan.so.1" : std::string("libvulkan.so.1");
    EXPECT_EQ(log.count("Vulkan loader: " + used), 1u) << c.name;
    // The prefix alone must occur once as well, so a skipped candidate is not announced as the
    // loader.
    EXPECT_EQ(log.count("Vulkan loader: "), 1u) << c.name;
    // volk keeps the entry points in global pointers; this one is checked before it is called, as
    // a null call would bring down the test program.
    ASSERT_NE(vkEnumerateInstanceVersion, nullptr) << c.name;
    uint32_t version = 0;
    // Calling through the pointer shows that the library picked really answers, not merely that
    // something was opened.
    EXPECT_EQ(vkEnumerateInstanceVersion(&version), VK_SUCCESS) << c.name;
    EXPECT_GE(version, VK_API_VERSION_1_3) << c.name;
  }
}

}  // namespace
