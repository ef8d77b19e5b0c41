// Problem reports: one zip with a short description of the machine, the
// game's logs and report files and the settings files, with private values
// and the home folder taken out; saved on the Desktop, in Downloads or in the
// game folder, revealed, and followed by the new-issue page in the browser.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// The answers of the system tools the description quotes, and the words it
// gives them. On macOS sw_vers and sysctl answer; on Linux os-release and
// the platform's machine facts answer in the same forms, under their own
// words; tests inject fixed ones.
struct SystemFacts {
  std::string os_word;    // the operating-system word of the build
  std::string arch_word;  // the architecture word of the build
  std::string system_label = "macOS";
  std::string model_label = "Mac model";
  std::string cpu_label = "Chip";
  // The output of sw_vers: "Name: value" lines.
  std::function<std::string()> sw_vers;
  // The output of `sysctl -n <name>` for hw.model, machdep.cpu.brand_string
  // and hw.memsize.
  std::function<std::string(std::string_view name)> sysctl;
};
SystemFacts host_system_facts();

// macOS's facts, from /usr/bin/sw_vers and /usr/sbin/sysctl as `run`
// answers them (run_capture on a Mac; recorded answers in tests).
using ToolRunner = std::function<std::string(const std::string& program, const std::vector<std::string>& args)>;
SystemFacts macos_system_facts(const ToolRunner& run);
// Linux's facts: os-release and the platform's model, processor and memory.
SystemFacts linux_system_facts();

// What shows a file selected in macOS's Finder: /usr/bin/open -R <zip>.
std::vector<std::string> finder_reveal_command(const fs::path& zip);

// Everything a report reaches outside the game folder; tests replace parts.
struct ReportHost {
  SystemFacts facts;
  // HOME, else USERPROFILE: the first that is not empty and starts with "/".
  std::function<std::optional<std::string>()> home;
  // The launcher's own environment, for the private values it hands the game.
  std::function<std::vector<std::pair<std::string, std::string>>()> environment;
  std::function<std::time_t()> now;
  // Shows the zip in the file browser; a report only writes the failure
  // down, the page's "Show the zip" answers with it.
  std::function<Status(const fs::path& zip)> reveal;
  // Hands the issue link to the browser.
  std::function<Status(std::string_view link)> open_link;
  // The new-issue page the link starts with.
  std::string issue_page;
};
ReportHost default_report_host();
// The host the command uses; null restores the default.
void set_report_host(std::function<ReportHost()> make);
ReportHost report_host();

struct ProblemReport {
  std::string path;  // "/" separators
  std::string name;
  std::string place;
  std::vector<std::string> files;
  bool issue = false;
};
// {path, name, place, files, issue} in that order.
nlohmann::ordered_json to_json(const ProblemReport& report);

Result<ProblemReport> make_problem_report(const fs::path& game_dir,
                                          const std::optional<fs::path>& launcher_json,
                                          std::string_view version,
                                          const std::optional<std::string>& last_message,
                                          const ReportHost& host);
Result<ProblemReport> make_problem_report(const fs::path& game_dir,
                                          const std::optional<fs::path>& launcher_json,
                                          std::string_view version,
                                          const std::optional<std::string>& last_message);

// Where the next report would be saved, as its result's `place` words: the
// first of the Desktop, the Downloads folder and the game folder that is a
// folder this process may write in (the game folder when none is).
std::string report_place(const fs::path& game_dir, const std::optional<std::string>& home);

// Whether `zip` is a report the launcher saved: a "Korvane-report-" zip in
// one of the folders reports are saved in (Desktop, Downloads, game folder).
bool is_report_zip(const fs::path& zip, const fs::path& game_dir, const std::optional<std::string>& home);

// The home folder replaced by "~", then each private value (longest first)
// replaced by "(removed)" where it stands as a whole word, ignoring ASCII case.
std::string scrub_text(const std::vector<std::string>& private_values,
                       const std::optional<std::string>& home, std::string_view text);

// The private values of the game folder, cleaned and sorted longest first.
std::vector<std::string> collect_private_values(const fs::path& game_dir,
                                                const std::vector<std::pair<std::string, std::string>>& env);

// The whole file, or its last 8 MiB after a line that says how much was left
// out; invalid UTF-8 replaced. None when it cannot be read.
inline constexpr std::uint64_t kLogTailBytes = 8ull << 20;
std::optional<std::string> read_log_tail(const fs::path& path);

// The tool's standard output, trimmed; empty when it cannot be run.
std::string run_capture(const std::string& program, const std::vector<std::string>& args);

// The trimmed text after the first colon of every line that has one.
std::vector<std::string> value_after_colon(std::string_view text);

void percent_encode(std::string_view text, std::string& out);

bool is_sensitive_key(std::string_view section, std::string_view key);

// A settings file with its private keys set to "(removed)", layout kept.
std::string redact_settings_text(std::string_view text);

// system.txt before scrubbing.
std::string system_text(const SystemFacts& facts, std::string_view version, const fs::path& game_dir,
                        const std::optional<std::string>& last_message,
                        const std::optional<std::string>& brv_log);

}  // namespace launcher
