/*
 * Runs a relay engine on a thread of its own and puts two fronts on it: launcher commands that act
 * on one relay kept in the app's state, and a console host that runs until it is interrupted. Both
 * hand the engine to start_relay_thread, after which only that thread touches it. Everybody else
 * works through the RelayRecord: a stop flag going in, an ended flag and a locked copy of the
 * counters coming out. The thread leaves its loop on the stop flag or a failed pass, destroys the
 * engine, and then sets the ended flag, and the record's holder joins it. Argument parsing and
 * room code helpers serve the same two fronts.
 */
#include "relay/hosting.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "base/fsutil.h"
#include "base/paths.h"
#include "coopproto/relay.h"
#include "coopproto/room_code.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/states.h"
#include "platform/platform.h"
#include "relay/portmap.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Written from a signal handler, so it has to be a volatile sig_atomic_t. It is process-wide, and
// InterruptWatch clears it before installing the handler.
volatile sig_atomic_t g_interrupted = 0;

// A plain store is all that may safely happen here: a handler can interrupt code that holds the
// stdio or heap locks.
void note_interrupt(int) { g_interrupted = 1; }

std::string endpoint_text(RelayEndpoint e) { return ipv4_text(e.ipv4) + ":" + std::to_string(e.port); }

// Flushes every time, because a pipe or a file is fully buffered and a supervisor would otherwise
// see the lines late. The relay thread's log lines and the main thread's messages both come
// through here.
void print(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

std::string stats_line(const RelayCounts& c) {
  return "rooms " + std::to_string(c.rooms) + ", links " + std::to_string(c.links) + " (" +
         std::to_string(c.waiting) + " waiting, " + std::to_string(c.paired) + " paired); opened " +
         std::to_string(c.rooms_opened) + ", paired " + std::to_string(c.visitors_paired) + ", " +
         std::to_string(c.bytes) + " bytes, refused " + std::to_string(c.refused) + ", not found " +
         std::to_string(c.not_found) + ", bad " + std::to_string(c.bad) + ", expired " +
         std::to_string(c.expired) + "; relay UDP pairs " + std::to_string(c.udp_pairs) + ", packets " +
         std::to_string(c.udp_packets);
}

// Takes the engine over for good. The address, the UDP flag and the first counters are read before
// the move, since afterwards the engine belongs to the new thread. If the thread cannot be
// started, the closure is destroyed with the engine inside it and the caller gets the system's
// reason.
Result<std::shared_ptr<RelayRecord>> start_relay_thread(RelayEnginePtr engine, std::uint64_t interval_s,
                                                        RelayLog log, RelayPass pass) {
  auto record = std::make_shared<RelayRecord>();
  record->bound = relay_bound_address(*engine);
  record->udp = relay_udp_open(*engine);
  record->log = log;
  // No lock is needed yet, because the thread does not exist. Filling the counters here gives a
  // status asked for before the first pass real values.
  record->counts->counts = relay_counts(*engine);
  try {
    // The closure holds the shared flags and counters but not the record itself. A record kept
    // alive by its own thread would never reach its destructor, which is what stops that thread.
    record->thread = std::thread(
        [engine = std::move(engine), stop = record->stop, ended = record->ended, counts = record->counts,
         interval_s, log, pass]() mutable {
          platform::name_this_thread("relay");
          relay_thread(std::move(engine), stop, counts, interval_s, log, pass);
          // Set only after relay_thread has returned, so whoever sees true knows the engine is
          // already destroyed.
          ended->store(true);
        });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return record;
}

// Unsigned decimal with an optional "+", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // One plus sign is dropped. A lone "+" then fails as empty, and "++5" fails on its second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum, while a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Multiplies, but stops at the 64-bit maximum. A wrapped product could turn a huge limit from the
// command line into a tiny one. The test for zero also guards the division.
std::uint64_t times(std::uint64_t value, std::uint64_t unit) {
  if (value != 0 && unit > std::numeric_limits<std::uint64_t>::max() / value) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return value * unit;
}

std::optional<std::uint32_t> parse_dotted(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return std::nullopt;
  const auto parsed = parse_public_ipv4(text);
  if (!parsed) return std::nullopt;
  return parsed->ipv4;
}

std::optional<RelayEndpoint> parse_listen(std::string_view text, std::uint16_t port) {
  const std::size_t colon = text.find(':');
  const auto ip = parse_dotted(text.substr(0, colon));
  if (!ip) return std::nullopt;
  if (colon == std::string_view::npos) return RelayEndpoint{*ip, port};
  const auto p = parse_number(text.substr(colon + 1));
  if (!p || *p > 65535) return std::nullopt;
  return RelayEndpoint{*ip, static_cast<std::uint16_t>(*p)};
}

// Reads exactly `size` bytes of the random device, or the reason it cannot.
Status read_random(std::uint8_t* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t got = 0;
  int err = 0;
  // A read may return fewer bytes than asked for, so the loop goes on from where it got to. An
  // interrupted read matches none of the branches and is simply tried again.
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of file sets no errno, so a reason is supplied here; without the break the loop would
      // spin forever.
      err = EIO;
      break;
    } else if (errno != EINTR) {
      // Kept at once, because the close below may overwrite errno.
      err = errno;
      break;
    }
  }
  ::close(fd);
  if (got < size) return fail(errno_text(err));
  return {};
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the process, so a record dropped
// without stop_relay stops and joins here. After stop_relay there is nothing left to join. The
// wait lasts as long as the pass in progress.
RelayRecord::~RelayRecord() {
  if (!thread.joinable()) return;
  stop->store(true);
  thread.join();
}

const char* const kRelayHostUsage =
    "Usage: Korvane --host [--listen <IPv4>[:<port>]] [--port N] [--no-udp] [--rooms N] [--peers N] "
    "[--links N] [--per-ip N] [--new-per-ip N] [--nofind-per-min N] [--room-hours H] [--room-mib M] "
    "[--link-kib K] [--wait-s S] [--idle-s S] [--stats S] [--quiet]";

// The limits in brackets repeat the defaults of RelayEngineOptions in the flags' own units: 12
// hours for 12 * 3600000 ms, 256 KiB for 256 * 1024 bytes. A default changed there has to be
// changed here too. The options' hello_timeout has no flag.
const char* const kRelayHostOptionsHelp =
    "  --listen IPV4[:PORT]    the address to listen on (0.0.0.0), a port after a colon\n"
    "  --port N                the port, 0 to 65535 (47610)\n"
    "  --no-udp                relay over TCP only\n"
    "  --rooms N               rooms at most (64)\n"
    "  --peers N               visitors in one room (7)\n"
    "  --links N               connections at most (256)\n"
    "  --per-ip N              connections from one address (24)\n"
    "  --new-per-ip N          new connections a second from one address (10)\n"
    "  --nofind-per-min N      answers of no such room a minute to one address (60)\n"
    "  --room-hours H          hours a room lasts (12)\n"
    "  --room-mib M            MiB one room may carry (4096)\n"
    "  --link-kib K            KiB a second on one connection (256)\n"
    "  --wait-s S              seconds a visitor waits for its host (10)\n"
    "  --idle-s S              seconds a silent host is kept (30)\n"
    "  --stats S               seconds between statistics lines, 0 for none (60)\n"
    "  --quiet                 no log lines; the addresses for visitors still print\n";

// Body of the relay's thread. A given pass stands in for run_relay_loop, which lets a caller drive
// or fail the loop. The stop flag is looked at between passes only, so stopping takes up to one
// pass.
void relay_thread(RelayEnginePtr engine, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<SharedCounts> counts, std::uint64_t interval_s, RelayLog log,
                  RelayPass pass) {
  const auto seconds = [](std::uint64_t s) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(s, 1ull << 40)));
  };
  auto deadline = SteadyClock::now() + seconds(std::max<std::uint64_t>(interval_s, 1));
  while (!stop->load()) {
    const bool ok = pass ? pass(*engine) : run_relay_loop(*engine);
    if (!ok) {
      if (log) log("polling failed: the relay stops");
      break;
    }
    // Taken from the engine outside the lock, so the lock covers just a copy and a status request
    // hardly delays the relay.
    const RelayCounts now_counts = relay_counts(*engine);
    {
      std::lock_guard guard(counts->lock);
      counts->counts = now_counts;
    }
    // An interval of 0 turns the lines off. The next deadline counts from now rather than from the
    // missed one, so a long pass delays a line instead of causing a burst of them.
    if (interval_s != 0 && SteadyClock::now() >= deadline) {
      deadline = SteadyClock::now() + seconds(interval_s);
      if (log) log(stats_line(now_counts));
    }
  }
  // Destroys the engine, and with it the sockets it owns, on this thread and before the caller
  // sets the ended flag. Once the thread is joined, the port can be bound again.
  engine.reset();
}

Result<std::shared_ptr<RelayRecord>> start_relay(RelayEndpoint listen, RelayEngineOptions options,
                                                 std::uint64_t interval_s, RelayPass pass) {
  // Copied before the options are moved into the engine, because the engine and the thread both
  // need the log.
  RelayLog log = options.log;
  auto engine = open_relay_engine(listen, std::move(options));
  if (!engine) return fail(engine.error());
  return start_relay_thread(std::move(engine.value()), interval_s, std::move(log), std::move(pass));
}

// Returns only when the thread has finished and its engine is gone. It also suits a thread that
// ended by itself, which still has to be joined. A second call joins nothing but logs its line
// again.
void stop_relay(RelayRecord& relay) {
  relay.stop->store(true);
  if (relay.thread.joinable()) relay.thread.join();
  if (relay.log) relay.log("relay stopped");
}

// Only the counters need the lock. The address and the UDP flag are written before the thread
// starts and do not change afterwards.
RelayStatus relay_status_snapshot(RelayRecord& relay) {
  RelayStatus status;
  {
    std::lock_guard guard(relay.counts->lock);
    status.stats = relay.counts->counts;
  }
  status.addr = endpoint_text(relay.bound);
  status.udp = relay.udp;
  return status;
}

ordered_json serialize_relay_status(const RelayStatus& status) {
  const RelayCounts& c = status.stats;
  ordered_json stats;
  stats["rooms"] = c.rooms;
  stats["links"] = c.links;
  stats["waiting"] = c.waiting;
  stats["paired"] = c.paired;
  stats["rooms_opened"] = c.rooms_opened;
  stats["visitors_paired"] = c.visitors_paired;
  stats["bytes"] = c.bytes;
  stats["refused"] = c.refused;
  stats["not_found"] = c.not_found;
  stats["bad"] = c.bad;
  stats["expired"] = c.expired;
  stats["udp_pairs"] = c.udp_pairs;
  stats["udp_packets"] = c.udp_packets;
  ordered_json out;
  out["addr"] = status.addr;
  out["udp"] = status.udp;
  // The same number as "links" in the stats, repeated at the top level.
  out["clients"] = c.links;
  out["stats"] = std::move(stats);
  return out;
}

// Replaces a running relay rather than refusing to start a second one. The whole exchange happens
// under the relay state's lock, so two starts cannot interleave. If opening fails, the slot stays
// empty and the former relay is not brought back.
Result<ordered_json> relay_start(AppHandle& app, std::optional<std::uint16_t> port, std::uint32_t listen_ipv4) {
  // A port of 0 means the default here, as a missing one does.
  const std::uint16_t wanted = port && *port != 0 ? *port : coopproto::kRelayPort;
  std::uint16_t bound_port = 0;
  auto started = app.relay().relay.with([&](std::shared_ptr<RelayRecord>& slot) -> Result<ordered_json> {
    // Stopped before the new engine opens, because the old one may hold the very port that is
    // wanted and the bind would then fail.
    if (slot) {
      stop_relay(*slot);
      slot.reset();
    }
    auto engine = open_relay_engine({listen_ipv4, wanted}, RelayEngineOptions{});
    if (!engine) return fail("Cannot open port " + std::to_string(wanted) + ": " + engine.error());
    // Interval 0 and an empty log keep this relay silent; its counters are read through
    // relay_status instead.
    auto record = start_relay_thread(std::move(engine.value()), 0, {}, {});
    if (!record) return fail("Cannot open port " + std::to_string(wanted) + ": " + record.error());
    slot = *record;
    bound_port = slot->bound.port;
    ordered_json status = serialize_relay_status(relay_status_snapshot(*slot));
    // Still under RelayState: the one order in which both states are held.
    map_relay_port(app, bound_port);
    return status;
  });
  return started;
}

// Gives JSON null when no relay runs, including the one call that discovers a dead relay and
// clears it away.
ordered_json relay_status(AppHandle& app) {
  // A relay whose thread ended by itself serves nobody: its last counters
  // would tell the page it still runs, so it is let go with its mapping.
  std::shared_ptr<RelayRecord> ended;
  ordered_json status = app.relay().relay.with([&](std::shared_ptr<RelayRecord>& slot) -> ordered_json {
    if (!slot) return nullptr;
    if (slot->ended->load()) {
      // Only the swap happens under the lock; joining and releasing the mapping come after it. The
      // lease state is therefore locked with the relay state already free, which keeps to the
      // single nesting order used in relay_start.
      ended.swap(slot);
      return nullptr;
    }
    return serialize_relay_status(relay_status_snapshot(*slot));
  });
  if (ended) {
    stop_relay(*ended);
    std::shared_ptr<PortLease> lease;
    app.relay_lease().lease.with([&](std::shared_ptr<PortLease>& slot) { lease.swap(slot); });
    if (lease) release_port_lease(std::move(lease), 0);
  }
  return status;
}

// Each slot is emptied under its lock and the slow work is done outside it. Of two concurrent
// callers just one gets the relay or the lease, and the other finds null. With nothing running it
// does nothing.
void stop_relay_and_port_mapping(ManagedStates& states) {
  std::shared_ptr<RelayRecord> relay;
  states.relay.relay.with([&](std::shared_ptr<RelayRecord>& slot) { relay.swap(slot); });
  if (relay) stop_relay(*relay);
  std::shared_ptr<PortLease> lease;
  states.relay_lease.lease.with([&](std::shared_ptr<PortLease>& slot) { lease.swap(slot); });
  if (lease) release_port_lease(std::move(lease), 0);
}

std::string visitor_address_lines(const RelayEndpoint& bound, const LanReportSource& lan_report) {
  // Bound to one address, the relay is reached there and nowhere else.
  // A loopback address is this PC's own on every PC: it is never given out.
  if (bound.ipv4 != 0 && endpoint_text(bound).starts_with("127."))
    return "Only this PC can reach " + endpoint_text(bound) + ": visitors on other PCs cannot use it.\n";
  if (bound.ipv4 != 0) return "Give visitors this address: " + endpoint_text(bound) + "\n";
  const LanReport report = lan_report();
  const std::string port = std::to_string(bound.port);
  std::string lines;
  // Not an early return: overlay addresses may still be usable without a LAN one, and the skipped
  // entries tell why the others were left out.
  if (report.lan.empty()) {
    lines += "No usable LAN address found on this PC.\n";
  } else {
    // The report's order decides which address is recommended; the rest follow as indented
    // alternatives.
    lines += "Give visitors this address: " + report.lan[0].ip + ":" + port + " (" + report.lan[0].adapter + ")\n";
    for (std::size_t i = 1; i < report.lan.size(); ++i) {
      const LanEntry& e = report.lan[i];
      lines += "  other LAN address: " + e.ip + ":" + port + " (" + e.adapter +
               (e.public_profile ? ", Public network" : "") + ")\n";
    }
  }
  for (const OverlayEntry& e : report.overlay) lines += "  " + e.label + ": " + e.ip + ":" + port + " (" + e.adapter + ")\n";
  for (const SkippedEntry& e : report.skipped) {
    lines += "  not offered: " + e.ip + " on " + e.adapter + " (" + e.reason + ")\n";
  }
  if (report.warning) lines += "WARNING: " + *report.warning + "\n";
  if (report.firewall_hint) lines += "Hint: " + *report.firewall_hint + "\n";
  return lines;
}

// Reads the flags from left to right over the defaults, so the last of a repeated flag wins.
// Errors come back complete with their newline, ready to print.
Result<RelayHostConfig> parse_relay_host_args(const std::vector<std::string>& args) {
  const std::string usage = kRelayHostUsage;
  RelayHostConfig config;
  RelayEngineOptions& options = config.options;
  RelayEndpoint& listen = config.listen;
  // Checked before a value is fetched, so an unknown flag in last place is reported as unknown and
  // not as lacking a value. A new flag needs an entry here and a branch below; with the entry
  // alone it would be accepted and have no effect.
  static constexpr std::string_view kValueFlags[] = {
      "--listen", "--port",  "--rooms",    "--peers",    "--links",    "--per-ip", "--new-per-ip",
      "--nofind-per-min", "--room-hours", "--room-mib", "--link-kib", "--wait-s", "--idle-s", "--stats"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--host") continue;
    if (a == "--quiet") {
      config.quiet = true;
      continue;
    }
    if (a == "--no-udp") {
      options.udp = false;
      continue;
    }
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), a) == std::end(kValueFlags)) {
      return fail("unknown argument " + a + ". " + usage + "\n");
    }
    if (i + 1 >= args.size()) {
      return fail(a + " needs a value. " + usage + "\n");
    }
    // Taken whatever it looks like: in "--port --quiet" the second word is the value and fails as
    // a number.
    const std::string& v = args[++i];
    if (a == "--listen") {
      const auto parsed = parse_listen(v, listen.port);
      if (!parsed) {
        return fail("--listen " + v + ": <IPv4>[:<port>] wanted\n");
      }
      listen = *parsed;
      continue;
    }
    const auto n = parse_number(v);
    if (!n) {
      return fail(a + " " + v + ": a number >= 0 wanted\n");
    }
    if (a == "--port") {
      if (*n > 65535) {
        return fail("unknown argument " + a + " " + v + ". " + usage + "\n");
      }
      listen.port = static_cast<std::uint16_t>(*n);
    } else if (a == "--rooms") {
      options.rooms = *n;
    } else if (a == "--peers") {
      options.peers = *n;
    } else if (a == "--links") {
      options.links = *n;
    } else if (a == "--per-ip") {
      // The option is a signed 32-bit number, so larger values are clamped rather than turning
      // negative in the cast.
      options.links_per_address = static_cast<std::int32_t>(std::min<std::uint64_t>(*n, 2147483647));
    } else if (a == "--new-per-ip") {
      options.new_links_per_second = *n;
    } else if (a == "--nofind-per-min") {
      options.lookups_per_minute = *n;
    } else if (a == "--room-hours") {
      // The engine counts milliseconds, so 12 becomes 43200000. Absurdly large values saturate in
      // times() instead of wrapping to a short life.
      options.room_age = times(*n, 3600000);
    } else if (a == "--room-mib") {
      options.room_bytes = times(*n, 1048576);
    } else if (a == "--link-kib") {
      options.link_rate = times(*n, 1024);
    } else if (a == "--wait-s") {
      options.visitor_wait = times(*n, 1000);
    } else if (a == "--idle-s") {
      options.host_idle = times(*n, 1000);
    } else if (a == "--stats") {
      config.stats_s = *n;
    }
  }
  return config;
}

// Returns 2 for bad arguments, 1 when the relay cannot start or ends by itself, and 0 when the
// quit seam asks for it. An interrupt normally ends the process by signal.
int relay_host_main(const std::vector<std::string>& args, const HostSeams& seams) {
  std::FILE* out = seams.out ? seams.out : stdout;
  std::FILE* err = seams.err ? seams.err : stderr;
  auto parsed = parse_relay_host_args(args);
  if (!parsed) {
    print(err, parsed.error());
    return 2;
  }
  const RelayEndpoint listen = parsed->listen;
  RelayEngineOptions options = parsed->options;
  const std::uint64_t stats_s = parsed->stats_s;
  const bool quiet = parsed->quiet;
  RelayLog log;
  // Called on the relay thread as well as on this one. When quiet, the function stays empty, which
  // is why each use of it is guarded by a test.
  if (!quiet) log = [out](std::string_view line) { print(out, std::string(line) + "\n"); };
  options.log = log;
  // Ctrl+C stops it even when whatever started it ignores SIGINT, which its
  // children inherit; the relay then ends by that signal, as it would have.
  // Set before the banner that says so, so that no Ctrl+C after it is lost.
  // SIGINT is blocked in every thread (the relay's inherits the mask) and
  // taken by one waiting for it, so that no handler has to run at the moment
  // it comes: a sanitizer that defers handlers to a later safe point may
  // never get there. The handler stays installed so that the signal is
  // caught, not ignored, while it waits to be taken.
  struct InterruptWatch {
    struct sigaction before {};
    sigset_t only_int{};
    sigset_t mask_before{};
    std::atomic<bool> taken{false};
    std::atomic<bool> done{false};
    std::thread waiter;
    InterruptWatch() {
      struct sigaction own {};
      own.sa_handler = note_interrupt;
      sigemptyset(&own.sa_mask);
      // Cleared before the handler goes in, so that an interrupt from an earlier run in this
      // process does not stop this one.
      g_interrupted = 0;
      sigaction(SIGINT, &own, &before);
      sigemptyset(&only_int);
      sigaddset(&only_int, SIGINT);
      // Has to precede every thread made from here on: they inherit the mask, and sigwait needs
      // the signal blocked in the thread that calls it.
      pthread_sigmask(SIG_BLOCK, &only_int, &mask_before);
      waiter = std::thread([this] {
        int sig = 0;
        // The signal that release() sends wakes this wait too. By then done is set, so that
        // wake-up is not mistaken for Ctrl+C.
        if (sigwait(&only_int, &sig) == 0 && !done.load()) taken = true;
      });
    }
    // The second flag covers a signal that reached the handler itself, as one can between
    // installing it and blocking SIGINT.
    bool interrupted() const { return taken.load() || g_interrupted; }
    // Ends the waiter and gives the thread back its mask and the process
    // its former action; SIGINT then acts at once if it is unblocked.
    void release() {
      // Makes a second call harmless, since the destructor calls this again after an explicit
      // release.
      if (!waiter.joinable()) return;
      done = true;
      // Aimed at the waiter alone, to get it out of sigwait. If an interrupt was already taken,
      // the waiter has left the wait and needs no waking.
      if (!taken.load()) pthread_kill(waiter.native_handle(), SIGINT);
      waiter.join();
      // The action goes back before the mask, so that a pending SIGINT, delivered on unblocking,
      // meets the former action and not this handler.
      sigaction(SIGINT, &before, nullptr);
      pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    }
    ~InterruptWatch() { release(); }
  } interrupt;
  auto engine = open_relay_engine(listen, std::move(options));
  if (!engine) {
    print(err, "cannot listen on " + endpoint_text(listen) + ": " + engine.error() + "\n");
    return 1;
  }
  // Read before the engine is moved away. The messages after this show the address the engine
  // reports, not the one asked for.
  const RelayEndpoint bound = relay_bound_address(**engine);
  const bool udp = relay_udp_open(**engine);
  if (!quiet) print(out, "relay listening on " + endpoint_text(bound) + " (TCP" + (udp ? " and UDP" : "") + ")\n");
  auto relay = start_relay_thread(std::move(engine.value()), stats_s, log, seams.pass);
  if (!relay) {
    print(err, "cannot listen on " + endpoint_text(listen) + ": " + relay.error() + "\n");
    return 1;
  }
  print(out, "Korvane relay for Brenvia co-op (native co-op relay protocol) running on " + endpoint_text(bound) +
                 ". Ctrl+C stops it.\n"
                 "Anyone who can reach this address can open rooms here; rooms are authenticated end to end by "
                 "the players, but their traffic is not encrypted.\n");
  print(out, visitor_address_lines(bound, seams.report ? seams.report : LanReportSource(collect_lan_report)));

  // The relay runs until the process is stopped. Should its thread end (a
  // failed pass), the process ends too rather than look alive to whatever
  // supervises it.
  std::shared_ptr<RelayRecord> running = std::move(relay.value());
  // Looks at three ways out every 200 ms: the thread's own end, an interrupt, and the quit seam.
  while (!running->ended->load()) {
    if (interrupt.interrupted()) {
      // Comes first because death by signal runs no destructors: the sockets are closed and the
      // last log line is printed while that is still possible.
      stop_relay(*running);
      interrupt.release();
      ::signal(SIGINT, SIG_DFL);
      sigset_t only_int;
      sigemptyset(&only_int);
      sigaddset(&only_int, SIGINT);
      // The mask and action just restored may themselves block or ignore SIGINT. Both the default
      // action and this unblocking are needed for the raise below to end the process.
      pthread_sigmask(SIG_UNBLOCK, &only_int, nullptr);
      ::raise(SIGINT);
      // Reached only if the raise did not end the process; 130 is the shell's value for it, 128
      // plus signal number 2.
      return 130;
    }
    if (seams.quit && seams.quit->load()) {
      stop_relay(*running);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The ended flag is already set, so this returns almost at once.
  running->thread.join();
  return 1;
}

std::string format_room_code(std::string_view symbols) { return coopproto::room_code_format(symbols); }

std::optional<std::string> parse_room_code(std::string_view text) {
  std::string code;
  if (!coopproto::room_code_normalize(text, code)) return std::nullopt;
  return code;
}

// Fails rather than building a code from a partly filled buffer when the random device gives too
// little.
Result<std::string> room_code_new() {
  std::uint8_t bytes[coopproto::kRoomCodeLength];
  if (Status s = read_random(bytes, sizeof bytes); !s) return fail("Cannot make a room code: " + s.error());
  return format_room_code(coopproto::room_code_from_bytes(bytes));
}

// Returns the code in its standard written form, so the caller can show that in place of what was
// typed.
Result<std::string> room_code_check(std::string_view code) {
  const auto parsed = parse_room_code(code);
  if (!parsed) return fail("A room code has 16 letters and digits: XXXX-XXXX-XXXX-XXXX.");
  return format_room_code(*parsed);
}

// A missing file, an unreadable one and a malformed code all give nothing. Surrounding white space
// is trimmed first, so the newline an editor leaves at the end does no harm.
std::optional<std::string> room_code_host(const std::filesystem::path& game_dir) {
  const auto text = read_file(game_dir / "room-code.txt");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  const auto parsed = parse_room_code(t);
  if (!parsed) return std::nullopt;
  return format_room_code(*parsed);
}

// Ties the command names to the functions above. JSON null is a successful answer meaning there is
// nothing to report; failures travel as errors.
void install_relay_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("relay_start", [](CommandContext& ctx) -> CommandResult {
    return relay_start(ctx.app, ctx.args.opt_port("port"));
  });
  dispatcher.set_body("relay_stop", [](CommandContext& ctx) -> CommandResult {
    stop_relay_and_port_mapping(ctx.app.states());
    return ordered_json(nullptr);
  });
  dispatcher.set_body("relay_status", [](CommandContext& ctx) -> CommandResult { return relay_status(ctx.app); });
  dispatcher.set_body("room_code_new", [](CommandContext&) -> CommandResult {
    auto code = room_code_new();
    if (!code) return fail(code.error());
    return ordered_json(*code);
  });
  dispatcher.set_body("room_code_check", [](CommandContext& ctx) -> CommandResult {
    auto code = room_code_check(ctx.args.text("code"));
    if (!code) return fail(code.error());
    return ordered_json(*code);
  });
  dispatcher.set_body("room_code_host", [](CommandContext& ctx) -> CommandResult {
    // The configuration is read on each call, so a changed game folder counts from the next
    // request.
    const auto code = room_code_host(game_dir_from_config(read_launcher_config(ctx.app).game_dir));
    return code ? ordered_json(*code) : ordered_json(nullptr);
  });
  dispatcher.set_body("port_forward_status",
                      [](CommandContext& ctx) -> CommandResult { return port_forward_status(ctx.app); });
  dispatcher.set_body("port_forward_set", [](CommandContext& ctx) -> CommandResult {
    return port_forward_set(ctx.app, ctx.args.flag("enabled"));
  });
  dispatcher.set_body("lan_report", [](CommandContext& ctx) -> CommandResult {
    auto report = ctx.blocking([] { return to_json(collect_lan_report()); });
    if (!report) return fail(report.error());
    return *report;
  });
  dispatcher.set_body("public_ip", [](CommandContext& ctx) -> CommandResult {
    auto address = ctx.blocking([] { return query_public_ip(); });
    if (!address) return fail(address.error());
    // Two levels are unpacked: a failed query was returned as an error above, while a query that
    // worked but found no address gives null.
    return *address ? ordered_json(**address) : ordered_json(nullptr);
  });
}

}  // namespace launcher
