/*
 * Examines the machine and the game folder before setup and reports what would stop it or make it
 * slow. run_preflight first estimates the space still needed, then collects one entry per check in
 * display order, derives the blocked and warning totals from them, and logs each entry. Facts
 * about the machine come through SystemInfo, while the write test really creates, reads back and
 * deletes small files. The estimate depends on progress already in the game folder, so a resumed
 * setup can ask for less. The lower half holds the public helpers: the write test with its
 * explanations, the version parser and the CPU name matcher.
 */
#include "setup/preflight.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime_files.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "setup/gamebuild.h"
#include "setup/setup_status.h"
#include "setup/stages.h"

namespace launcher {

namespace {

// The least space asked for whenever the game build has to run, however little shader work is
// left.
constexpr std::uint64_t kBuildFloor = 6 * kGiB;
constexpr std::uint64_t kShaderSources = 5 * kGiB;
// The loose and packed figures stand for a complete set of shaders; estimate_setup_space scales
// them to the part not yet translated. kPackingExtra is added whole and is not scaled.
constexpr std::uint64_t kLooseShaders = 26 * kGiB;
constexpr std::uint64_t kPackedShaders = 7 * kGiB;
constexpr std::uint64_t kPackingExtra = 2 * kGiB;
// The total used when the shader marker has no block count yet. It must stay above zero, as it
// becomes the divisor in scale().
constexpr std::uint64_t kAssumedShaders = 99012;

constexpr std::uint32_t kMacosMajor = 14;
constexpr std::uint32_t kMacosMinor = 4;

// Text for messages only. The "~" is not expanded here, so these strings are no use as paths.
constexpr const char* kDefaultGameDirText = "~/Library/Application Support/Korvane";
constexpr const char* kLinuxDefaultGameDirText = "~/.local/share/Korvane";

const char* default_game_dir_text(Platform platform) {
  return platform == Platform::macos ? kDefaultGameDirText : kLinuxDefaultGameDirText;
}

// Paths relative to the folder that runtime_dir returns.
constexpr const char* kVulkanFiles[] = {"libvulkan.1.dylib", "libvulkan_kosmickrisp.dylib", "libMoltenVK.dylib",
                                        "vulkan/icd.d/libkosmickrisp_icd.json", "vulkan/icd.d/MoltenVK_icd.json"};

// The product is made in 128 bits, so large counts cannot overflow before the division. Half of
// the work, 49506 of 99012 with 26 GiB, gives 13 GiB. The total must not be zero.
std::uint64_t scale(std::uint64_t count, std::uint64_t bytes, std::uint64_t total) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(count) * bytes / total);
}

// Lines of results.tsv after its header: its line feeds minus one.
std::uint64_t translated_count(const fs::path& results) {
  const int fd = ::open(results.c_str(), O_RDONLY | O_CLOEXEC);
  // No results file means that nothing has been translated yet, so this is not an error.
  if (fd < 0) return 0;
  std::uint64_t feeds = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the count like the end of the file does, and the lines seen so far still
    // count.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) feeds += buffer[i] == '\n';
  }
  ::close(fd);
  // A header and three finished rows have four line feeds and give 3. A last row without its line
  // feed is not counted. The zero case is separate because the subtraction would wrap.
  return feeds == 0 ? 0 : feeds - 1;
}

PreflightCheck check(std::string id, CheckLevel level, std::string title, std::string detail) {
  return PreflightCheck{std::move(id), level, std::move(title), std::move(detail)};
}

// Unknown free space only warns, because setup may still fit; only a measured shortage blocks. The
// sizes in the shortage sentence are typed out and repeat kShaderSources, kPackedShaders and
// kLooseShaders, so change them together.
PreflightCheck disk_check(const fs::path& game_dir, const SpaceEstimate& space, const SystemInfo& system) {
  const std::string label = volume_label(game_dir);
  const std::string need = size_text(space.need_bytes);
  const std::optional<std::uint64_t> free = system.free_space(game_dir);
  if (!free) {
    return check("disk", CheckLevel::warn, "Free disk space unknown",
                 "Could not read the free space of " + label + ". Setup needs about " + need + ".");
  }
  if (*free < space.need_bytes) {
    return check("disk", CheckLevel::fail, "Not enough free disk space",
                 label + " has " + size_text(*free) + " free and setup needs about " + need +
                     " (the game build, then about 5 GB of shader sources that are deleted at the end and about " +
                     (space.storage == "compact" ? "7 GB (packed)" : "26 GB") +
                     " of translated shaders that stay). Free some space, or move the game folder to a bigger "
                     "drive (Settings, game folder).");
  }
  return check("disk", CheckLevel::ok, "Free disk space",
               size_text(*free) + " free on " + label + "; setup needs about " + need + ".");
}

PreflightCheck write_check(const fs::path& game_dir, Platform platform) {
  const std::optional<WriteTestError> error = write_test(game_dir);
  if (!error) return check("write", CheckLevel::ok, "Game folder", "Setup can write in " + slash_path_text(game_dir) + ".");
  static constexpr const char* kTitles[] = {"macOS is blocking writes in the game folder",
                                            "The game folder's drive is write-protected",
                                            "The game folder's drive is full", "Cannot write in the game folder"};
  // The title is picked by the numeric value of the error kind, so the order of kTitles must
  // follow the WriteKind enumerators. Entry 0 speaks of macOS and is replaced on other platforms.
  const int kind = static_cast<int>(error->kind);
  const char* title = kind == 0 && platform != Platform::macos ? "Writing in the game folder is not allowed" : kTitles[kind];
  return check("write", CheckLevel::fail, title, explain_io_error(*error, platform));
}

// On Linux: the kernel and the distribution as they are; no minimum.
PreflightCheck linux_check(const SystemInfo& system) {
  const std::optional<std::string> raw = system.os_version();
  const std::string version = raw ? std::string(trim_unicode(*raw)) : std::string();
  const std::optional<std::string> name = system.os_name();
  const std::string distribution = name && !trim_unicode(*name).empty() ? std::string(trim_unicode(*name)) : "";
  if (version.empty()) {
    return check("os", CheckLevel::warn, "Linux version unknown",
                 "Could not read the Linux kernel version" + (distribution.empty() ? "" : " of " + distribution) + ".");
  }
  return check("os", CheckLevel::ok, "Linux",
               "Linux " + version + (distribution.empty() ? "" : " (" + distribution + ")") + ".");
}

PreflightCheck linux_processor_check(const SystemInfo& system) {
  const std::optional<std::string> brand = system.cpu_brand();
  std::string name = brand ? std::string(trim_unicode(*brand)) : std::string();
  if (name.empty()) name = "This computer's processor";
  const std::optional<bool> arm = system.is_arm64();
  // An unknown architecture leaves the suffix out instead of guessing one.
  const std::string kind = !arm ? "" : *arm ? " (64-bit ARM)" : " (x86-64)";
  return check("processor", CheckLevel::ok, "Processor", name + kind + ".");
}

// A missing loader is a warning and not a failure, because setup itself can finish without Vulkan.
PreflightCheck linux_vulkan_check(const SystemInfo& system) {
  if (const std::optional<std::string> loader = system.vulkan_loader()) {
    return check("vulkan", CheckLevel::ok, "Vulkan", "The system's Vulkan loader (" + *loader + ").");
  }
  return check("vulkan", CheckLevel::warn, "Vulkan loader missing",
               "The system has no Vulkan loader (libvulkan.so.1). Setup can finish without it, but the game cannot "
               "start: install the Vulkan loader and a driver with your package manager (on Debian and Ubuntu: "
               "libvulkan1 and mesa-vulkan-drivers).");
}

PreflightCheck macos_check(const SystemInfo& system) {
  const std::string needed = std::to_string(kMacosMajor) + "." + std::to_string(kMacosMinor);
  const std::optional<std::string> raw = system.os_version();
  const std::string version = raw ? std::string(trim_unicode(*raw)) : std::string();
  // Shared by the cases where the version is missing, blank or unreadable. They warn only, so a
  // machine that may be new enough is not blocked.
  const auto unknown = [&] {
    return check("macos", CheckLevel::warn, "macOS version unknown",
                 "Could not read the macOS version. The game needs macOS " + needed + " or newer.");
  };
  if (!raw || version.empty()) return unknown();
  // The parser reads from `version`, which therefore has to stay alive and unchanged until the
  // last next().
  VersionComponents parts(version);
  const Result<std::optional<std::uint32_t>> major = parts.next();
  // Two different outcomes are tested: a part that cannot be read, and no part at all.
  if (!major || !*major) return unknown();
  const Result<std::optional<std::uint32_t>> minor = parts.next();
  if (!minor) return unknown();
  // A missing minor part counts as too old only when the major part equals the minimum. With 14.4
  // needed, "14.3.1" and a bare "14" are refused, while "14.4" and "15" pass. Parts after the
  // second are not looked at.
  const bool too_old = **major < kMacosMajor || (**major == kMacosMajor && (!*minor || **minor < kMacosMinor));
  if (too_old) {
    return check("macos", CheckLevel::fail, "A newer macOS is needed",
                 "This Mac runs macOS " + version + ". The game needs macOS " + needed +
                     " or newer: update it in System Settings > General > Software Update.");
  }
  return check("macos", CheckLevel::ok, "macOS", "macOS " + version + ".");
}

PreflightCheck processor_check(const SystemInfo& system) {
  std::optional<std::string> brand = system.cpu_brand();
  std::string name = brand ? std::string(trim_unicode(*brand)) : std::string();
  if (name.empty()) name = "this Mac's processor";
  // An unknown architecture counts as not ARM here, so it ends in the failing entry below.
  if (system.is_arm64().value_or(false)) {
    return check("apple_silicon", CheckLevel::ok, "Processor", name + ": Apple silicon.");
  }
  // Only a processor that says it is Intel's is called one.
  const bool intel = name.find("Intel") != std::string::npos || name == "this Mac's processor";
  return check("apple_silicon", CheckLevel::fail, "Apple silicon needed",
               "The game is built for Apple silicon (M1 or newer); " + name +
                   (intel ? " is an Intel processor." : " is not an Apple silicon processor."));
}

// Names each missing file, so the message shows what is gone. When no runtime folder is found, all
// of kVulkanFiles are listed.
PreflightCheck vulkan_check(const fs::path& tools_root) {
  const std::optional<fs::path> runtime = runtime_dir(tools_root);
  std::string missing;
  for (const char* name : kVulkanFiles) {
    if (!runtime || !is_file(*runtime / name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (missing.empty()) {
    return check("vulkan", CheckLevel::ok, "Vulkan",
                 "The app's own Vulkan runtime: the Khronos loader with KosmicKrisp (Vulkan 1.4 on Metal) and "
                 "MoltenVK.");
  }
  return check("vulkan", CheckLevel::warn, "Vulkan runtime missing",
               "The app lacks " + missing +
                   ". Setup can finish without it, but the game cannot start: download the release again and "
                   "replace the app.");
}

PreflightCheck memory_check(const SystemInfo& system) {
  const std::optional<std::uint64_t> bytes = system.memory_bytes();
  if (!bytes) return check("ram", CheckLevel::warn, "Memory unknown", "Could not read the amount of RAM.");
  // A machine sold as 16 GB reports a little less.
  if (*bytes / kGiB >= 15) return check("ram", CheckLevel::ok, "Memory", size_text(*bytes) + " of RAM.");
  return check("ram", CheckLevel::warn, "Less than 16 GB of RAM",
               "This PC has " + size_text(*bytes) +
                   ". The game wants 16 GB. Setup still works, but the build runs fewer compiles at once and takes "
                   "longer.");
}

// Returns nothing for other processors, so the report gets no "cpu" entry at all. run_preflight
// also takes the presence of this entry as the reason to suggest the gentler build.
std::optional<PreflightCheck> cpu_check(const SystemInfo& system) {
  const std::optional<std::string> brand = system.cpu_brand();
  if (!brand || !is_intel_13_14_gen_desktop(*brand)) return std::nullopt;
  return check("cpu", CheckLevel::warn, "Intel 13th/14th generation CPU: update the BIOS",
               std::string(trim_unicode(*brand)) +
                   " has microcode that could not be read. These CPUs can become unstable, and crash Windows under "
                   "long heavy loads like the shader translation (1 to 2 hours on every core), until the "
                   "motherboard's BIOS carries Intel's microcode fix (0x12B or newer). Update the BIOS from your "
                   "motherboard maker first, and turn on \"Use fewer cores\" below.");
}

}  // namespace

// These words go into the JSON, so readers of that JSON depend on them. A value outside the enum
// is reported as "fail", the cautious end.
std::string_view level_name(CheckLevel level) {
  switch (level) {
    case CheckLevel::ok: return "ok";
    case CheckLevel::warn: return "warn";
    case CheckLevel::fail: return "fail";
  }
  return "fail";
}

// ordered_json keeps the keys in the order written here instead of sorting them.
nlohmann::ordered_json to_json(const PreflightCheck& c) {
  return nlohmann::ordered_json{{"id", c.id}, {"level", level_name(c.level)}, {"title", c.title}, {"detail", c.detail}};
}

nlohmann::ordered_json to_json(const PreflightReport& r) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const PreflightCheck& c : r.checks) checks.push_back(to_json(c));
  return nlohmann::ordered_json{{"checks", std::move(checks)},
                                {"blocked", r.blocked},
                                {"warnings", r.warnings},
                                {"need_bytes", r.need_bytes},
                                {"suggest_gentle", r.suggest_gentle}};
}

// Divides by 2^30 although the unit is written as GB, so 6 GiB is shown as "6.0 GB" and 1610612736
// bytes as "1.5 GB".
std::string size_text(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return text;
}

// Adds up what is still to be written. With nothing done and 99012 shaders assumed, loose storage
// needs 26 + 5 = 31 GiB and compact storage 7 + 2 + 5 = 14 GiB. Once half of the loose set is
// translated and the sources are on disk, 13 GiB remain. Finished shader results skip this part,
// leaving only the build floor if a build is due.
SpaceEstimate estimate_setup_space(const fs::path& tools_root, const fs::path& game_dir, bool compact) {
  SpaceEstimate space;
  // Without the build script no build is expected, whatever state the game build is in.
  space.build_runs =
      build_script_exists(tools_root) && game_build_current(game_dir, tools_root) != BuildState::current;
  const ShaderMarker marker = read_shader_marker(game_dir);
  // The storage mode is decided from the folder and its marker as well as the `compact` wish, so
  // the code below tests space.storage and not the parameter.
  space.storage = shader_storage_mode(game_dir, marker.storage, compact);
  if (!shader_results_ready(game_dir)) {
    const fs::path cache = game_dir / "shader_cache";
    const std::uint64_t translated = translated_count(cache / "spirv" / "results.tsv");
    const std::uint64_t total = marker.blocks != 0 ? marker.blocks : kAssumedShaders;
    // More rows than the total would wrap the unsigned subtraction into a huge need, so that case
    // counts as nothing remaining.
    const std::uint64_t remaining = translated > total ? 0 : total - translated;
    // Both the marker and the file itself are required; if either is missing, the sources are
    // counted as still to be extracted.
    const bool sources_kept = marker.extracted && is_file(cache / "corpus" / "unique_all.tsv");
    std::uint64_t shaders = 0;
    if (space.storage == "compact") {
      shaders = scale(remaining, kPackedShaders, total) + (translated < total ? kPackingExtra : 0);
    } else {
      shaders = scale(remaining, kLooseShaders, total);
    }
    space.need_bytes = shaders + (sources_kept ? 0 : kShaderSources);
  }
  // The larger of the two and not their sum: the floor only lifts a small shader need. A need of
  // 31 GiB stays 31, and one of 2 GiB becomes 6.
  if (space.build_runs) space.need_bytes = std::max(space.need_bytes, kBuildFloor);
  return space;
}

PreflightReport run_preflight(const fs::path& tools_root, const fs::path& game_dir, bool compact) {
  return run_preflight(tools_root, game_dir, compact, *system_info());
}

// Takes the system facts as a parameter, so the platform branch follows the given SystemInfo and
// not the host this was built for.
PreflightReport run_preflight(const fs::path& tools_root, const fs::path& game_dir, bool compact,
                              const SystemInfo& system) {
  PreflightReport report;
  const Platform platform = system.platform();
  // Taken once and used for both the disk entry and need_bytes, so the two cannot disagree.
  const SpaceEstimate space = estimate_setup_space(tools_root, game_dir, compact);
  report.checks.push_back(disk_check(game_dir, space, system));
  report.checks.push_back(write_check(game_dir, platform));
  if (platform == Platform::macos) {
    report.checks.push_back(macos_check(system));
    report.checks.push_back(processor_check(system));
    report.checks.push_back(vulkan_check(tools_root));
  } else {
    report.checks.push_back(linux_check(system));
    report.checks.push_back(linux_processor_check(system));
    report.checks.push_back(linux_vulkan_check(system));
  }
  report.checks.push_back(memory_check(system));
  if (std::optional<PreflightCheck> cpu = cpu_check(system)) {
    report.checks.push_back(std::move(*cpu));
    report.suggest_gentle = true;
  }
  // Runs after the last entry is added, so that the optional CPU warning is counted too. One
  // failing entry is enough to block; warnings are only counted.
  for (const PreflightCheck& c : report.checks) {
    report.blocked = report.blocked || c.level == CheckLevel::fail;
    report.warnings += c.level == CheckLevel::warn;
  }
  report.need_bytes = space.need_bytes;

  const LogHandle log = rotate_setup_log(game_dir);
  for (const PreflightCheck& c : report.checks) {
    // Logs the level as the enum's number, not as the word from level_name, so reordering
    // CheckLevel would change how log lines read.
    append_log(*log, "preflight " + std::to_string(static_cast<int>(c.level)) + ": " + c.title + ": " + c.detail);
  }
  return report;
}

std::optional<std::uint64_t> free_space(const fs::path& path) { return system_info()->free_space(path); }

std::string volume_label(const fs::path& path) {
  std::string text = utf8_lossy(path.string());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.size() >= 2 && text[1] == ':' && letter(text[0])) return text.substr(0, 2);
  return text;
}

// These phrases open the detail built in explain_io_error, as in "creating a test file in FOLDER
// failed: ERROR", so they must fit in front of " in ".
std::string_view write_stage_name(WriteStage stage) {
  switch (stage) {
    case WriteStage::create_folder: return "creating the folder";
    case WriteStage::create_file: return "creating a test file";
    case WriteStage::write_file: return "writing a test file";
    case WriteStage::read_back: return "reading the test file back";
    case WriteStage::delete_file: return "deleting the test file";
  }
  return "creating the folder";
}

WriteKind write_error_kind(int os_error) {
  switch (os_error) {
    // Zero is what test_one_folder passes when the calls succeeded but the content read back
    // differs; that is reported as a blocked write.
    case 0:
    case EPERM:
    case EACCES: return WriteKind::blocked;
    case EROFS: return WriteKind::read_only;
    case ENOSPC: return WriteKind::full;
    default: return WriteKind::other;
  }
}

namespace {

// A text given by the caller replaces the system's wording, which is needed where no system error
// exists.
WriteTestError write_error(const fs::path& folder, WriteStage stage, int os_error, std::string text = {}) {
  return WriteTestError{folder, text.empty() ? errno_text(os_error) : std::move(text), stage, write_error_kind(os_error)};
}

std::optional<WriteTestError> test_one_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An error is ignored when the folder is there all the same, since only its existence matters
  // for the steps below.
  if (ec && !is_dir(folder)) return write_error(folder, WriteStage::create_folder, ec.value());

  // Process id, counter and clock together keep names apart between processes, between calls in
  // one process, and from a file left behind by an earlier run.
  static std::atomic<std::uint64_t> counter{0};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() %
                     1000000000;
  const std::string name = ".brv-write-test-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "-" +
                           std::to_string(nanos);
  const fs::path file = folder / name;
  // For failures after the test file exists: it tries to remove the file and then builds the
  // error. Callers pass errno as an argument, so its value is taken before this unlink can change
  // it.
  const auto failed = [&](WriteStage stage, int err, std::string text = {}) {
    ::unlink(file.c_str());  // a second try; its outcome does not matter
    return write_error(folder, stage, err, std::move(text));
  };

  // O_EXCL refuses a name that already exists, so no existing file is overwritten. For the same
  // reason a failure here returns through write_error and not failed(), which would delete a file
  // that this test did not create.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return write_error(folder, WriteStage::create_file, errno);
  const std::string content = "Korvane write test " + name + "\n";
  std::size_t written = 0;
  // write may accept only part of the data, so the loop goes on from the bytes already written.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return failed(WriteStage::write_file, err);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only on close, so its result counts as part of
  // the write stage.
  if (::close(fd) != 0) return failed(WriteStage::write_file, errno);

  std::string back;
  const int rd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (rd < 0) return failed(WriteStage::read_back, errno);
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(rd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(rd);
      return failed(WriteStage::read_back, err);
    }
    if (n == 0) break;
    back.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(rd);
  // Compares the whole content and not just the length, so a file of the right size with other
  // bytes fails too.
  if (back != content) {
    return failed(WriteStage::read_back, 0,
                  "the file read back as " + std::to_string(back.size()) + " bytes, not the " +
                      std::to_string(content.size()) + " written");
  }
  // A file that can be created but not deleted is an error as well; failed() then tries the
  // deletion a second time.
  if (::unlink(file.c_str()) != 0) return failed(WriteStage::delete_file, errno);
  return std::nullopt;
}

}  // namespace

// Subfolders from earlier runs can have other owners or permissions than the game folder, so those
// that exist are tested too. Missing ones are not created. The game folder comes first, and the
// first error ends the test.
std::optional<WriteTestError> write_test(const fs::path& folder) {
  std::vector<fs::path> folders{folder};
  for (const char* sub : {"build", "shader_cache", "shader_cache/spirv", "nup_dump"}) {
    if (is_dir(folder / sub)) folders.push_back(folder / sub);
  }
  for (const fs::path& f : folders) {
    if (std::optional<WriteTestError> error = test_one_folder(f)) return error;
  }
  return std::nullopt;
}

std::string explain_io_error(const WriteTestError& e) { return explain_io_error(e, kHostPlatform); }

std::string explain_io_error(const WriteTestError& e, Platform platform) {
  const std::string base =
      std::string(write_stage_name(e.stage)) + " in " + slash_path_text(e.folder) + " failed: " + e.error;
  // Other platforms get advice on owner and permissions, since the System Settings and Finder
  // steps below exist only on macOS. In both switches the `other` kind breaks out to the general
  // sentence after it.
  if (platform != Platform::macos) {
    const std::string fallback = default_game_dir_text(platform);
    switch (e.kind) {
      case WriteKind::blocked:
        return "This user may not write in this folder (" + base +
               "). Check the folder's owner and permissions, or clear the game folder in Settings to use the "
               "default, " + fallback + ".";
      case WriteKind::read_only:
        return "The volume is read-only (" + base + "). Clear the game folder in Settings to use the default, " +
               fallback + ", or pick a folder on a writable drive.";
      case WriteKind::full:
        return "The drive is full (" + base + "). Free some space, or move the game folder to a bigger drive.";
      case WriteKind::other:
        break;
    }
    return "Setup cannot write in this folder (" + base +
           "). Check its owner and permissions, or clear the game folder in Settings to use the default, " + fallback +
           ".";
  }
  switch (e.kind) {
    case WriteKind::blocked:
      return "macOS is blocking writes in this folder (" + base +
             "). Desktop, Documents, Downloads and external drives are protected: allow Korvane in System Settings "
             "> Privacy & Security > Files and Folders (or Full Disk Access), or clear the game folder in Settings "
             "to use the default, " +
             kDefaultGameDirText + ".";
    case WriteKind::read_only:
      return "The volume is read-only (" + base + "). Clear the game folder in Settings to use the default, " +
             kDefaultGameDirText + ", or pick a folder on a writable drive.";
    case WriteKind::full:
      return "The drive is full (" + base + "). Free some space, or move the game folder to a bigger drive.";
    case WriteKind::other:
      break;
  }
  return "Setup cannot write in this folder (" + base +
         "). Check its permissions in Finder (Get Info), or clear the game folder in Settings to use the default, " +
         kDefaultGameDirText + ".";
}

// Has three outcomes: a number, an empty optional once the parts are used up, or an error for a
// part that is not a number. "14.5" gives 14, then 5, then empty. The position moves on before the
// part is checked, so a call after an error continues with the next part.
Result<std::optional<std::uint32_t>> VersionComponents::next() {
  if (done_) return std::optional<std::uint32_t>();
  const std::size_t dot = rest_.find('.');
  std::string_view part = rest_.substr(0, dot);
  // Without a further dot this is the last part. After a trailing dot, as in "14.", one empty part
  // is still to come, and it gives an error and not the end.
  if (dot == std::string_view::npos) {
    done_ = true;
  } else {
    rest_.remove_prefix(dot + 1);
  }
  const std::string shown(part);
  // One leading plus sign is accepted, so "+5" reads as 5, while a lone "+" becomes empty and
  // fails. `shown` was copied before this and keeps the sign for the message.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return fail("cannot read version part \"" + shown + "\"");
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return fail("cannot read version part \"" + shown + "\"");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value stays small enough that the next multiplication by 10
    // cannot overflow 64 bits, however long the part is.
    if (value > UINT32_MAX) return fail("version part \"" + shown + "\" is too large");
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

// Matches names such as "13th Gen Intel(R) Core(TM) i7-13700K": a digit before the dash, five
// digits starting with 13 or 14 after it, then a listed suffix or none. "i7-12700K" fails on the
// generation and "i7-13700H" on the suffix.
bool is_intel_13_14_gen_desktop(std::string_view brand) {
  if (brand.find("Intel") == std::string_view::npos) return false;
  // Only the first "-1" in the name is looked at; the model number is expected to start with that
  // 1.
  const std::size_t dash = brand.find("-1");
  if (dash == std::string_view::npos) return false;
  const std::string_view prefix = brand.substr(0, dash);
  std::string_view trimmed = prefix;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed.back() < '0' || trimmed.back() > '9') return false;
  if (prefix.find(" i") == std::string_view::npos) return false;

  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t end = dash + 1;
  while (end < brand.size() && alnum(brand[end])) ++end;
  // The run ends at the first character that is no letter or digit, so text after the model, such
  // as a clock speed, does not become part of the suffix.
  const std::string_view run = brand.substr(dash + 1, end - dash - 1);
  if (run.size() < 5) return false;
  // Requires five digits, which rules out four-digit models: "1340P" is five characters long but
  // fails at the P.
  for (std::size_t i = 0; i < 5; ++i) {
    if (run[i] < '0' || run[i] > '9') return false;
  }
  if (!run.starts_with("13") && !run.starts_with("14")) return false;
  const std::string_view suffix = run.substr(5);
  return suffix.empty() || suffix == "K" || suffix == "KF" || suffix == "KS" || suffix == "F" || suffix == "T";
}

}  // namespace launcher
