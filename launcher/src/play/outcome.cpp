/*
 * Turns the raw end of a play into what the player is told, and works out the clock offset for a
 * timed event. Report files are stamped before the start and compared afterwards, which decides
 * whether they belong to this play; that freshness and the exit status together decide whether it
 * crashed. The log and standard error scanners share one sentence builder and give the first
 * usable message. The clock part reads the event from brv.ini, finds 09:00 local time on its date
 * and returns the distance from now in minutes.
 */
#include "play/outcome.h"

#include <csignal>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/ini.h"
#include "base/json_text.h"
#include "base/text.h"

namespace launcher {

Result<std::string> game_status_json(const GameStatus& status) {
  // An exception while the record is built or written out becomes a failed result, so callers need
  // no handler of their own.
  try {
    return json_text::dump(to_json(status));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string signal_name(int number) {
  // By name, not number: the platforms number some of these differently.
  struct Named {
    int number;
    const char* text;
  };
  static const Named kNames[] = {
      {SIGILL, "SIGILL, illegal instruction"}, {SIGTRAP, "SIGTRAP, a trap or a failed check"},
      {SIGABRT, "SIGABRT, aborted"},           {SIGFPE, "SIGFPE, arithmetic error"},
      {SIGKILL, "SIGKILL, killed"},            {SIGBUS, "SIGBUS, bad memory access"},
      {SIGSEGV, "SIGSEGV, bad memory access"}, {SIGPIPE, "SIGPIPE"},
      {SIGTERM, "SIGTERM, asked to end"},
  };
  for (const Named& n : kNames) {
    if (n.number == number) return n.text;
  }
  return "a signal";
}

std::string exit_text(const GameEnd& end) {
  const std::string name(kGameName);
  if (!end.status) return "Lost track of " + name + ": " + end.wait_error;
  const ExitStatus& s = *end.status;
  if (s.code) {
    if (*s.code == 0) return name + " exited normally.";
    // Eight digits and the terminator fit easily; the cast shows a negative code as its bit
    // pattern, so -1 reads FFFFFFFF.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(*s.code));
    return name + " exited with code " + std::to_string(*s.code) + " (0x" + hex + ").";
  }
  if (s.signal && *s.signal >= 1 && *s.signal <= 126) {
    return name + " was ended by signal " + std::to_string(*s.signal) + " (" + signal_name(*s.signal) + ").";
  }
  return name + " was ended by the system.";
}

ReportSnapshot snapshot_report_files(const fs::path& game_dir) {
  ReportSnapshot snapshot;
  for (const std::string_view name : kReportFileNames) {
    ReportStamp stamp;
    if (Result<Metadata> meta = read_metadata(game_dir / std::string(name))) {
      stamp.exists = true;
      stamp.modified_ns = meta->modified_ns;
      stamp.size = meta->size;
    }
    // Pushed for an absent file too, because report_files matches stamps to names by position.
    snapshot.push_back(stamp);
  }
  return snapshot;
}

std::vector<GameFile> report_files(const fs::path& game_dir, const timespec& start, const ReportSnapshot* before) {
  const std::int64_t start_ns = static_cast<std::int64_t>(start.tv_sec) * 1'000'000'000 + start.tv_nsec;
  std::vector<GameFile> files;
  std::size_t i = 0;
  for (const std::string_view name : kReportFileNames) {
    // Without a snapshot, or with one that is too short, the time test alone decides.
    const ReportStamp* was = before && i < before->size() ? &(*before)[i] : nullptr;
    ++i;
    Result<Metadata> meta = read_metadata(game_dir / std::string(name));
    if (!meta) continue;
    // With a start at 100 s, a file changed at 98 s still counts as fresh and one changed at 97 s
    // does not.
    bool fresh = meta->modified_ns + 2'000'000'000 >= start_ns;
    // A file that was absent from the snapshot stays fresh, as it can only have appeared since.
    if (fresh && was && was->exists) fresh = was->modified_ns != meta->modified_ns || was->size != meta->size;
    files.push_back(GameFile{std::string(name), fresh});
  }
  return files;
}

bool play_crashed(const std::vector<GameFile>& files, const GameEnd& end) {
  for (const GameFile& f : files) {
    // The log is left out because a fresh one is no sign of a crash.
    if (f.fresh && f.name != "brv.log") return true;
  }
  // A signal, a non-zero code and a failed wait all count as a crash.
  return !(end.status && end.status->code && *end.status->code == 0);
}

namespace {

// The text trimmed and ending as a sentence; none when nothing is left.
std::optional<std::string> as_sentence(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string message(trim_unicode(text));
  if (message.empty()) return std::nullopt;
  // Punctuation that already ends a sentence is kept: "disk full" gains a full stop, "disk full!"
  // does not.
  if (message.back() != '.' && message.back() != '!' && message.back() != '?') message += '.';
  return message;
}

}  // namespace

std::optional<std::string> first_error_line(std::string_view log) {
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    // "[" seconds " " level " t" thread " " name "] " tag ": " message
    if (!line.starts_with("[")) continue;
    const std::size_t close = line.find("] ");
    if (close == std::string_view::npos) continue;
    // The brackets are cut off before the split, so "[   0.001234 E t42 main] boot: no disk" gives
    // the level E as the second word, and the message becomes "no disk."
    const std::vector<std::string_view> head = split_whitespace(line.substr(1, close - 1));
    if (head.size() < 2 || head[1] != "E") continue;
    std::string_view rest = line.substr(close + 2);
    // Only the first ": " ends the tag, so later colons stay in the message. Without one the whole
    // rest is taken.
    if (const std::size_t colon = rest.find(": "); colon != std::string_view::npos) rest = rest.substr(colon + 2);
    // An error line with a blank message is passed over and the search goes on.
    if (std::optional<std::string> message = as_sentence(rest)) return message;
  }
  return std::nullopt;
}

std::optional<std::string> first_stderr_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (std::optional<std::string> message = as_sentence(line)) return message;
  }
  return std::nullopt;
}

std::optional<std::string> first_error_line(const fs::path& log_file) {
  constexpr std::size_t kLooked = 16u << 20;
  std::ifstream in(log_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kLooked, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the limit ends the read early; cutting to the count read keeps the zero
  // filling out of the search.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return first_error_line(std::string_view(head));
}

namespace {

struct LocalStart {
  bool exists = false;
  bool ambiguous = false;
  std::time_t when = 0;
};

// 09:00:00 local time on a date, told apart from a daylight-saving gap (no
// such time) or overlap (twice): each reading of the wall time is taken back
// through localtime and kept only when it comes back unchanged.
LocalStart local_nine_oclock(int year, int month, int day) {
  // Index 0 holds the standard-time reading and index 1 the daylight-saving one.
  std::optional<std::time_t> found[2];
  for (int dst = 0; dst <= 1; ++dst) {
    // Built afresh in each round, since mktime rewrites the fields it is given.
    std::tm want{};
    want.tm_year = year - 1900;
    want.tm_mon = month - 1;
    want.tm_mday = day;
    want.tm_hour = 9;
    want.tm_isdst = dst;
    const std::time_t t = std::mktime(&want);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    // On a date without daylight saving, the reading that asks for it does not come back with the
    // same flag and is dropped.
    if (back.tm_year == year - 1900 && back.tm_mon == month - 1 && back.tm_mday == day && back.tm_hour == 9 &&
        back.tm_min == 0 && back.tm_sec == 0 && (back.tm_isdst > 0) == (dst > 0)) {
      found[dst] = t;
    }
  }
  LocalStart start;
  // Two different instants leave exists false, so an ambiguous time is refused by the caller just
  // as a missing one is.
  if (found[0] && found[1] && *found[0] != *found[1]) {
    start.ambiguous = true;
  } else if (found[0] || found[1]) {
    start.exists = true;
    start.when = found[0] ? *found[0] : *found[1];
  }
  return start;
}

// For example, 89 seconds give 1 minute, 90 give 2 and -90 give -2.
std::int64_t minutes_rounded(std::int64_t seconds) {
  // Halves away from zero.
  return seconds >= 0 ? (seconds + 30) / 60 : -((-seconds + 30) / 60);
}

}  // namespace

Result<std::optional<std::int64_t>> timed_event_offset(const fs::path& game_dir) {
  return timed_event_offset(game_dir, std::time(nullptr));
}

Result<std::optional<std::int64_t>> timed_event_offset(const fs::path& game_dir, std::time_t now) {
  // Picks up the current time zone first, since localtime_r is not required to do so.
  tzset();
  Result<std::string> text = read_file(game_dir / "brv.ini");
  // An unreadable brv.ini is parsed as empty text, which means no event rather than an error.
  const IniDoc doc = ini_parse(text ? *text : std::string(), inigrammar::kBrvIni);
  const std::string value = ini_get(doc, "time", "event_preset").value_or("");
  // Compared trimmed and in lower case, while the error messages quote the value as it was
  // written.
  const std::string name = ascii_lower(trim_unicode(value));
  if (name.empty() || name == "off") return std::optional<std::int64_t>();

  const TimedEvent* event = nullptr;
  for (const TimedEvent& e : kTimedEvents) {
    if (e.name == name) event = &e;
  }
  if (!event) {
    return fail("Unknown timed event '" + value +
                "' in brv.ini. Choose a valid event or turn all event toggles off.");
  }
  const LocalStart start = local_nine_oclock(event->year, event->month, event->day);
  if (!start.exists) {
    return fail("The local start time for timed event '" + value + "' is not available in this time zone.");
  }
  std::int64_t minutes = minutes_rounded(static_cast<std::int64_t>(start.when) - static_cast<std::int64_t>(now));
  // Positive while the event lies ahead: two hours before it the offset is 120. Both directions
  // are held to the limit.
  if (minutes > kClockOffsetLimit) minutes = kClockOffsetLimit;
  if (minutes < -kClockOffsetLimit) minutes = -kClockOffsetLimit;
  return std::optional<std::int64_t>(minutes);
}

}  // namespace launcher
