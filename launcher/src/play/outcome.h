// How a play ended, in the words the player sees: the game status record as
// JSON, signal names, the exit sentence, the report files the runtime left in
// the game folder, and the game clock of a timed event.
#pragma once

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "base/result.h"
#include "core/events.h"

namespace launcher {

namespace fs = std::filesystem;

// The name messages give the game executable.
inline constexpr std::string_view kGameName = "brv";

// The record in compact JSON: {"state","code","crashed","files","message"}.
Result<std::string> game_status_json(const GameStatus& status);

// "SIGSEGV, bad memory access" and the like; "a signal" for the rest.
std::string signal_name(int number);

// What the wait for the game answered: its status, or why it failed.
struct GameEnd {
  std::optional<ExitStatus> status;
  std::string wait_error;  // when there is no status
};

// "brv exited normally.", "brv exited with code 1 (0x00000001).", "brv was
// ended by signal 9 (SIGKILL, killed).", "brv was ended by the system.",
// "Lost track of brv: {}".
std::string exit_text(const GameEnd& end);

// The report files in the order they are looked for.
inline constexpr std::string_view kReportFileNames[] = {"brv_crash.txt", "brv_freeze.txt", "brv_fatal.txt",
                                                         "brv.log"};

// A report file as it was just before the game started (none: absent).
struct ReportStamp {
  std::optional<std::int64_t> modified_ns;
  std::optional<std::uint64_t> size;
  bool exists = false;
};
using ReportSnapshot = std::vector<ReportStamp>;  // one per kReportFileNames entry

ReportSnapshot snapshot_report_files(const fs::path& game_dir);

// The report files that exist. One is fresh when it was changed no more than
// 2 s before `start` and, with a snapshot, changed (time or size) since it
// was taken: a preparation run's report from a moment earlier is not this
// play's.
std::vector<GameFile> report_files(const fs::path& game_dir, const timespec& start,
                                   const ReportSnapshot* before = nullptr);

// Any fresh file but the log, or anything but a normal exit.
bool play_crashed(const std::vector<GameFile>& files, const GameEnd& end);

// The message of the first error line of a game log, "[   0.001234 E t42
// main] boot: <message>", trimmed and ending as a sentence; none without
// one. Only the first 16 MiB of a long log are looked at.
std::optional<std::string> first_error_line(std::string_view log);
std::optional<std::string> first_error_line(const fs::path& log_file);

// The first line of what the game wrote to standard error that holds more
// than blanks, trimmed and ending as a sentence: what a game that ended
// before its log opened said.
std::optional<std::string> first_stderr_line(std::string_view text);

struct TimedEvent {
  std::string_view name;
  int year, month, day;
};
inline constexpr TimedEvent kTimedEvents[] = {
    {"lantrel", 2026, 4, 2}, {"fennow", 2026, 3, 12}, {"mossard", 2026, 4, 21}, {"gemmok", 2026, 5, 1}};

inline constexpr std::int64_t kClockOffsetLimit = 5'270'400;  // minutes, 3,660 days

// The minutes between now and 09:00 local time on the date of the event set
// by [time] event_preset of brv.ini; none for no event (empty or "off").
Result<std::optional<std::int64_t>> timed_event_offset(const fs::path& game_dir);
Result<std::optional<std::int64_t>> timed_event_offset(const fs::path& game_dir, std::time_t now);

}  // namespace launcher
