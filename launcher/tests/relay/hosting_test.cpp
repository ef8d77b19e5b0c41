// The headless relay as a process and in-process, the launcher's relay
// commands and the room-code commands.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child.h"
#include "handle_fixture.h"
#include "relay/hosting.h"
#include "relay/portmap.h"
#include "relay_clients.h"

namespace {

using launcher::HostSeams;
using launcher::LanReport;
using launcher::RelayHostConfig;
using launcher_test::AppFixture;

// Held as a std::string so that the expected messages below can be joined with +.
const std::string kUsage = launcher::kRelayHostUsage;

// No router in tests: no gateway by either method, so a mapping fails at
// once and sends nothing.
void no_router() {
  launcher::RouterAccess access;
  access.find_upnp = [] { return std::unique_ptr<launcher::UpnpGateway>(); };
  access.natpmp_gateway = [] { return std::optional<std::uint32_t>(); };
  // Answers the loopback address whatever gateway it is asked about, so no lookup depends on the
  // machine's own interfaces.
  access.local_address = [](std::uint32_t) { return std::optional<std::uint32_t>(relay_test::loopback(1)); };
  // The replacement is handed to the launcher library and not to an AppFixture, so a test that
  // starts a relay calls no_router first.
  launcher::set_router_access(access);
}

// One run of the launcher: the name labels a failure, args follow the executable, and status and
// err are the exit code and the complete stderr text expected.
struct ProcessCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

// Runs the real executable once per case. Arguments that cannot be parsed end it with 2, an
// address it cannot bind ends it with 1. Every case has to end by itself, because the test reads
// the exit code from the finished process.
TEST(RelayHostProcess, BadArgumentsAndUnbindableAddresses) {
  const ProcessCase cases[] = {
      {"port above 65535", {"--host", "--port", "70000"}, 2, "unknown argument --port 70000. " + kUsage + "\n"},
      {"negative port", {"--host", "--port", "-1"}, 2, "--port -1: a number >= 0 wanted\n"},
      {"flag without value", {"--host", "--rooms"}, 2, "--rooms needs a value. " + kUsage + "\n"},
      {"unknown flag", {"--host", "--room"}, 2, "unknown argument --room. " + kUsage + "\n"},
      {"lone plus", {"--stats", "+", "--host"}, 2, "--stats +: a number >= 0 wanted\n"},
      {"bad listen", {"--host", "--listen", "127.0.0:5"}, 2, "--listen 127.0.0:5: <IPv4>[:<port>] wanted\n"},
      {"listen port too big", {"--host", "--listen", "127.0.0.1:65536"}, 2,
       "--listen 127.0.0.1:65536: <IPv4>[:<port>] wanted\n"},
      {"address not ours", {"--host", "--quiet", "--stats", "0", "--listen", "192.0.2.10:47700"}, 1,
       "cannot listen on 192.0.2.10:47700: Cannot assign requested address\n"},
      {"later port changes only the port", {"--host", "--listen", "192.0.2.10:47700", "--port", "1"}, 1,
       "cannot listen on 192.0.2.10:1: Cannot assign requested address\n"},
  };
  for (const ProcessCase& c : cases) {
    launcher::ChildCommand command = launcher::clean_child_command(BRV_LAUNCHER_EXE);
    for (const std::string& a : c.args) command.arg(a);
    auto out = launcher::run_output(std::move(command));
    // A launcher that cannot be run at all ends the test here, since out would hold no result to
    // compare.
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(out->status.code, c.status) << c.name;
    EXPECT_EQ(out->err, c.err) << c.name;
    // Errors belong on stderr alone; not even a banner may reach stdout before the failure.
    EXPECT_EQ(out->out, "") << c.name;
  }
}

// Learns the port from the relay's own output, then opens a room through it, which shows that the
// printed address is the one being served.
TEST(RelayHostProcess, ServesRoomsOnThePrintedAddress) {
  launcher::ChildCommand command = launcher::clean_child_command(BRV_LAUNCHER_EXE);
  // Port 0 lets the kernel pick a free port, so runs side by side do not collide. The real number
  // is known only from the text the relay prints.
  for (const char* a : {"--host", "--listen", "127.0.0.1", "--port", "0", "--stats", "0"}) command.arg(a);
  command.in = launcher::Stdio::null;
  command.out = launcher::Stdio::pipe;
  command.err = launcher::Stdio::null;
  auto child = launcher::spawn(command);
  ASSERT_TRUE(child.ok());
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Output may arrive in pieces, so it is gathered until the banner's closing hint is there. The
  // listening line has to be in the text by then, because nothing more is read afterwards.
  while (text.find("Ctrl+C") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    // A poll that times out or is interrupted goes back to the loop condition, so the deadline is
    // looked at about every 200 ms even when the relay prints nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    // End of file or an error: the relay has closed its output, and waiting longer would bring no
    // more text.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = "relay listening on 127.0.0.1:";
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  // stoi stops at the first character that is no digit, so "50123 (TCP and UDP)" gives 50123.
  const int port = std::stoi(text.substr(at + head.size()));
  EXPECT_NE(text.find(" (TCP and UDP)\n"), std::string::npos);
  // The banner must name the same bound port as the listening line, not the 0 that was asked for.
  EXPECT_NE(text.find("running on 127.0.0.1:" + std::to_string(port) + ". Ctrl+C stops it.\n"), std::string::npos);

  relay_test::Client host(static_cast<std::uint16_t>(port));
  host.send(relay_test::hello(1, relay_test::room_id(1)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // take_record needs enough bytes in the buffer. The loop ends at 16 bytes, when the relay closes
  // the link or after five seconds, and the assertion below tells success from the other two.
  while (host.in().size() < 16 && !host.closed() && std::chrono::steady_clock::now() < until) {
    pollfd p{host.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    host.drain();
  }
  const auto ready = host.take_record();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, 1);
  // This relay would serve on without end, so it is killed; the wait collects the process so that
  // no zombie stays behind.
  child->kill();
  (void)child->wait();
}

// Started by a script that ignores SIGINT (its children inherit that), the
// relay still stops on Ctrl+C, and ends by that signal as a shell expects.
TEST(RelayHostProcess, CtrlCStopsItEvenWhenItsStarterIgnoresSigint) {
  // The relay writes its stdout into out[1] and the test reads it from out[0].
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Forked by hand and not through launcher::spawn, because the child has to change its own signal
  // handling between fork and exec.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    ::dup2(out[1], 1);
    ::close(out[0]);
    // An ignored signal stays ignored across execve, whereas a handler would be reset to the
    // default. That is how the relay inherits the state under test. Both arrays end in a null
    // pointer as execve requires, and the casts only satisfy its older parameter type.
    const char* argv[] = {BRV_LAUNCHER_EXE, "--host", "--listen", "127.0.0.1", "--port", "0", "--stats", "0", nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own copy of the write end above. Otherwise read would never report
  // end of file after the relay's exit, and read_until would wait out its full limit.
  std::string text;
  // Appends to the shared text and searches all of it, so a later call also finds what an earlier
  // one has already read. The result is taken from the text itself, whether the loop ended by a
  // match, end of file or the time limit.
  const auto read_until = [&](const std::string& what, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.find(what) != std::string::npos;
  };
  // SIGINT may be sent only once the relay says it is running. Before that the inherited ignore
  // could still be in force and the signal would be lost.
  const bool running = read_until("Ctrl+C stops it.", std::chrono::seconds(10));
  // Not an ASSERT: leaving the test here would skip the kill and wait below and leave the child
  // running.
  EXPECT_TRUE(running) << text;
  ::kill(pid, SIGINT);
  int status = 0;
  bool ended = false;
  // Asks with WNOHANG every 50 ms for up to ten seconds, since a blocking waitpid would hang the
  // test if the relay ignored the signal.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !ended && std::chrono::steady_clock::now() < end;) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL cannot be ignored, so the blocking waitpid that follows it returns.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "SIGINT did not stop the relay";
  // The process must have died of SIGINT itself. An exit code such as 130 would not do, as a shell
  // tells the two apart to decide whether its script goes on.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  // The pipe keeps what was written before the process ended, so the last line can still be read
  // now.
  EXPECT_TRUE(read_until("relay stopped\n", std::chrono::seconds(2))) << text;
  ::close(out[0]);
}

// Checks how command-line units become the engine's units, what the defaults are, and where a
// large number is clamped and where it is refused.
TEST(RelayHostArgs, UnitsAndSaturation) {
  // Hours and seconds become milliseconds: 2 h is 2 * 3600 * 1000 = 7200000. MiB and KiB become
  // bytes, so +3 gives 3072, and the leading plus is allowed when digits follow. 99999999999 does
  // not fit the int limit and is clamped to 2147483647. Of two --port flags the later one counts.
  auto c = launcher::parse_relay_host_args({"--per-ip", "99999999999", "--room-hours", "2", "--room-mib", "1",
                                            "--link-kib", "+3", "--wait-s", "4", "--idle-s", "5", "--no-udp",
                                            "--links", "1", "--port", "9", "--port", "10"});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->options.links_per_address, 2147483647);
  EXPECT_EQ(c->options.room_age, 7200000u);
  EXPECT_EQ(c->options.room_bytes, 1048576u);
  EXPECT_EQ(c->options.link_rate, 3072u);
  EXPECT_EQ(c->options.visitor_wait, 4000u);
  EXPECT_EQ(c->options.host_idle, 5000u);
  EXPECT_FALSE(c->options.udp);
  EXPECT_EQ(c->listen.port, 10);
  // Without --listen the address is 0, which stands for every address of the machine.
  EXPECT_EQ(c->listen.ipv4, 0u);
  // An empty list is valid and yields the defaults; --host is not required by the parser.
  const auto d = launcher::parse_relay_host_args({});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->listen.port, 47610);
  EXPECT_EQ(d->stats_s, 60u);
  EXPECT_EQ(d->options.peers, 7u);
  EXPECT_EQ(d->options.links_per_address, 24);
  // This is 2 to the power of 64, one more than a 64-bit unsigned number can hold. It is refused,
  // unlike the --per-ip value above, which can be read and is then clamped.
  EXPECT_FALSE(launcher::parse_relay_host_args({"--rooms", "18446744073709551616"}).ok());
}

// Runs relay_host_main on a thread with its output in a file.
class InProcessHost {
 public:
  // Everything the relay thread uses is set before the thread starts at the end. An empty pass
  // leaves the relay its normal loop.
  explicit InProcessHost(std::vector<std::string> args, launcher::RelayPass pass = {}) {
    // tmpfile gives each host its own unnamed file, which disappears when it is closed.
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    seams_.out = out_;
    seams_.err = err_;
    seams_.pass = std::move(pass);
    seams_.quit = &quit_;
    // A fixed report keeps the printed addresses independent of the interfaces of the machine that
    // runs the test.
    seams_.report = [] {
      LanReport r;
      r.lan.push_back({"192.168.1.20", "en0", true, false});
      r.lan.push_back({"10.0.0.7", "en5", false, true});
      r.overlay.push_back({"100.101.102.103", "utun3", "internet via Tailscale"});
      r.skipped.push_back({"169.254.3.4", "en7", "link-local (169.254), no DHCP answer"});
      return r;
    };
    // The thread works on this object's seams_ and status_, so the object must stay in place until
    // the thread is joined. The return value of relay_host_main replaces the -1 in status_, which
    // is how finish sees the end.
    thread_ = std::thread([this, args = std::move(args)] { status_ = launcher::relay_host_main(args, seams_); });
  }
  // The join comes before the files are closed, because the relay may still print while it stops.
  // After quit() the thread is no longer joinable and the join is skipped.
  ~InProcessHost() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    std::fclose(out_);
    std::fclose(err_);
  }
  // Waits for the thread to return (bounded); none when it still runs.
  std::optional<int> finish(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && status_.load() < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read once, so the check and the returned value come from the same load.
    const int status = status_.load();
    return status < 0 ? std::nullopt : std::optional<int>(status);
  }
  std::string out() const { return read(out_); }
  // Call it at most once, since joining a thread a second time throws. The destructor can follow
  // it.
  void quit() {
    quit_ = true;
    thread_.join();
  }
  // Reads the whole output again every 20 ms until the text shows up, and returns false at the
  // limit. Text printed before the call counts too.
  bool printed(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // The stream has a single position for reading and writing. Pending output is flushed first, the
  // file is read from its start, and the position goes back to the end, where the relay's next
  // line belongs.
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::string text;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fseek(f, 0, SEEK_END);
    return text;
  }
  std::FILE* out_;
  std::FILE* err_;
  HostSeams seams_;
  // Shared with the relay thread through the pointer in seams_, hence atomic.
  std::atomic<bool> quit_{false};
  std::atomic<int> status_{-1};  // -1 while it runs
  std::thread thread_;
};

// A relay on every address is reached at the LAN's addresses; one bound to a
// single address only there.
TEST(RelayHost, VisitorsAreGivenTheAddressesTheRelayListensOn) {
  const auto report = [] {
    LanReport r;
    r.lan.push_back({"192.168.1.20", "en0", true, false});
    r.lan.push_back({"10.0.0.7", "en5", false, true});
    r.overlay.push_back({"100.101.102.103", "utun3", "internet via Tailscale"});
    r.skipped.push_back({"169.254.3.4", "en7", "link-local (169.254), no DHCP answer"});
    r.warning = "no default route";
    return r;
  };
  // Address 0 means every address, so the report is used: the first LAN entry becomes the main
  // line, further ones follow as alternatives, then overlay, skipped addresses and the warning.
  EXPECT_EQ(launcher::visitor_address_lines({0, 47610}, report),
            "Give visitors this address: 192.168.1.20:47610 (en0)\n"
            "  other LAN address: 10.0.0.7:47610 (en5, Public network)\n"
            "  internet via Tailscale: 100.101.102.103:47610 (utun3)\n"
            "  not offered: 169.254.3.4 on en7 (link-local (169.254), no DHCP answer)\n"
            "WARNING: no default route\n");
  EXPECT_EQ(launcher::visitor_address_lines({0, 47610}, [] { return LanReport{}; }),
            "No usable LAN address found on this PC.\n");
  bool asked = false;
  // The address is in host order with the first octet on top: C0 A8 01 14 is 192.168.1.20. With
  // one fixed address the report must not even be asked for, which the flag records.
  EXPECT_EQ(launcher::visitor_address_lines({0xC0A80114, 5000}, [&] { asked = true; return report(); }),
            "Give visitors this address: 192.168.1.20:5000\n");
  EXPECT_FALSE(asked) << "the LAN report names addresses where nothing listens";
  // A loopback address is never one to give out.
  EXPECT_EQ(launcher::visitor_address_lines({0x7F000001, 5000}, [&] { return report(); }),
            "Only this PC can reach 127.0.0.1:5000: visitors on other PCs cannot use it.\n");
}

TEST(RelayHostInProcess, QuietWithoutStatisticsStillPrintsBannerAndTheBoundAddress) {
  InProcessHost host({"--host", "--listen", "127.0.0.1", "--port", "0", "--stats", "0", "--quiet"});
  // This is the last line of the expected output, so once it is there the banner is complete.
  ASSERT_TRUE(host.printed("Only this PC can reach"));
  // Gives unwanted listening or statistics lines time to appear before the output is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string out = host.out();
  EXPECT_EQ(out.find("relay listening"), std::string::npos);
  EXPECT_EQ(out.find("rooms 0, links"), std::string::npos);
  const auto at = out.find("running on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  const std::string port = out.substr(at + 21, out.find('.', at + 21) - at - 21);
  const std::string expected =
      "Korvane relay for Brenvia co-op (native co-op relay protocol) running on 127.0.0.1:" + port +
      ". Ctrl+C stops it.\n"
      "Anyone who can reach this address can open rooms here; rooms are authenticated end to end by the players, "
      "but their traffic is not encrypted.\n"
      "Only this PC can reach 127.0.0.1:" + port + ": visitors on other PCs cannot use it.\n";
  // Compared as a whole, so one extra line of any kind fails the test.
  EXPECT_EQ(out, expected);
  host.quit();
}

TEST(RelayHostInProcess, StatisticsLinesAtTheInterval) {
  // The port may also be given inside --listen, and --host need not come first.
  InProcessHost host({"--listen", "127.0.0.1:0", "--stats", "1", "--host"});
  EXPECT_TRUE(host.printed("relay listening on 127.0.0.1:"));
  // With an interval of one second the line is due well within the four seconds. All counters are
  // 0 because no client connects.
  EXPECT_TRUE(host.printed("rooms 0, links 0 (0 waiting, 0 paired); opened 0, paired 0, 0 bytes, refused 0, "
                           "not found 0, bad 0, expired 0; relay UDP pairs 0, packets 0\n",
                           std::chrono::seconds(4)));
}

// A failed pass ends the relay thread; the process then ends with 1 rather
// than sleep on as if it still served.
TEST(RelayHostInProcess, FailedPassEndsTheProcessWithOne) {
  // Declared before host, so it is destroyed after host's destructor has joined the thread that
  // counts in it.
  int passes = 0;
  // The third call returns false without entering run_relay_loop, which stands in for a failed
  // poll after the relay has been serving.
  InProcessHost host({"--listen", "127.0.0.1", "--port", "0", "--stats", "0"},
                     [&passes](launcher::RelayEngine& e) { return ++passes < 3 && launcher::run_relay_loop(e); });
  // Nobody sets quit here: the relay has to return because of the failed pass alone.
  const auto status = host.finish(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(host.out().find("polling failed: the relay stops\n"), std::string::npos);
}

// Binds to port 0 on loopback so that the kernel chooses, reads the number back with getsockname
// and closes the socket. The port is not reserved after the return.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(relay_test::loopback(1));
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(LauncherRelay, StartTwiceOnOnePortStatusAndStop) {
  no_router();
  AppFixture f;
  const std::uint16_t port = free_port();
  const std::uint32_t lo = relay_test::loopback(1);
  auto first = launcher::relay_start(*f.app, port, lo);
  ASSERT_TRUE(first.ok()) << first.error();
  // Starting again on the same port works only if the first relay has let go of it, so this call
  // has to replace the running relay and not add one beside it.
  auto second = launcher::relay_start(*f.app, port, lo);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["addr"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*second)["udp"], true);
  EXPECT_EQ((*second)["clients"], 0);
  // The names are gathered in the order in which they are stored, so the comparison fixes their
  // order as well as the set.
  std::vector<std::string> keys;
  for (auto& [k, v] : (*second)["stats"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rooms", "links", "waiting", "paired", "rooms_opened", "visitors_paired",
                                            "bytes", "refused", "not_found", "bad", "expired", "udp_pairs",
                                            "udp_packets"}));
  // The relay's port is asked of the router once, and kept across the restart.
  const auto maps = launcher::port_mappings();
  // The mapping is listed although no gateway answers. A count of 2 would mean that the restart
  // had asked again.
  ASSERT_EQ(std::count_if(maps.begin(), maps.end(), [&](const launcher::PortMapping& m) {
              return m.purpose == "relay" && m.port == port;
            }),
            1);

  relay_test::Client c(port, 5);
  c.send(relay_test::hello(1, relay_test::room_id(3)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The relay handles the hello on its own time, so the status is polled until the room is counted
  // or five seconds have passed.
  while (launcher::relay_status(*f.app)["stats"]["rooms"] != 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(launcher::relay_status(*f.app)["stats"]["rooms_opened"], 1);

  // Stops through the command by name, while the status is read both directly and as a command.
  // Both must give null once nothing runs.
  const auto stopped = f.call("relay_stop");
  ASSERT_TRUE(stopped && stopped->resolved);
  EXPECT_TRUE(launcher::relay_status(*f.app).is_null());
  const auto status = f.call("relay_status");
  ASSERT_TRUE(status && status->resolved);
  EXPECT_TRUE(status->value.is_null());
}

TEST(LauncherRelay, PortInUseIsAnsweredAndNothingRuns) {
  no_router();
  AppFixture f;
  // This socket holds the port in the listening state until relay_start has returned. Closed
  // earlier, it would leave the port free and the start would succeed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(relay_test::loopback(1));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const std::uint16_t port = ntohs(a.sin_port);
  auto started = launcher::relay_start(*f.app, port, relay_test::loopback(1));
  ::close(fd);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Cannot open port " + std::to_string(port) + ": Address already in use");
  // A failed start must leave no half-started relay behind in the app's state.
  EXPECT_TRUE(launcher::relay_status(*f.app).is_null());
}

TEST(RoomCodes, CheckNormalisesOrRefuses) {
  const std::string refusal = "A room code has 16 letters and digits: XXXX-XXXX-XXXX-XXXX.";
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"abcd efgh jkmn pqrs", "ABCD-EFGH-JKMN-PQRS"},
      {"oooo-iiii-llll-2345", "0000-1111-1111-2345"},
      {"  ABCDEFGHJKMNPQRS", "ABCD-EFGH-JKMN-PQRS"},
      {"ABCD-EFGH-JKMN-PQRU", nullptr},
      {"ABCD-EFGH-JKMN-PQR", nullptr},
      {"ABCD-EFGH-JKMN-PQRST", nullptr},
      {"ABCD-EFGH-JKMN-PQR\xC3\xA9", nullptr},
      {"", nullptr},
  };
  AppFixture f;
  for (const auto& c : cases) {
    const auto answer = f.call("room_code_check", {{"code", c.in}});
    ASSERT_TRUE(answer) << c.in;
    EXPECT_EQ(answer->resolved, c.out != nullptr) << c.in;
    // The same field carries the normalised code when resolved and the refusal text when not.
    EXPECT_EQ(answer->value, c.out ? nlohmann::ordered_json(c.out) : nlohmann::ordered_json(refusal)) << c.in;
  }
}

TEST(RoomCodes, NewCodesAreFormattedAndReadBack) {
  AppFixture f;
  const auto answer = f.call("room_code_new");
  ASSERT_TRUE(answer && answer->resolved);
  const std::string code = answer->value.get<std::string>();
  // 16 characters and 3 dashes. Asserted first because the loop below relies on this layout.
  ASSERT_EQ(code.size(), 19u);
  for (std::size_t i = 0; i < code.size(); ++i) {
    // The dashes stand at indexes 4, 9 and 14, the last place of each group of five.
    if (i % 5 == 4) {
      EXPECT_EQ(code[i], '-');
    } else {
      // The alphabet leaves out I, L, O and U. A new code with one of the first three would be
      // changed by the check and fail the comparison below.
      EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(code[i]), std::string_view::npos);
    }
  }
  // The check must return a new code unchanged, so the form that is shown is also the normal form.
  const auto check = launcher::room_code_check(code);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(*check, code);
}

TEST(RoomCodes, HostCodeIsTheGamesFileOrNull) {
  AppFixture f;
  const auto game = f.dir / "game";
  std::filesystem::create_directories(game);
  launcher::Config config;
  config.game_dir = game.string();
  // Written before the first call, because the command finds the game directory through the
  // launcher's configuration.
  ASSERT_TRUE(launcher::write_launcher_config(*f.app, config).ok());
  auto answer = f.call("room_code_host");
  ASSERT_TRUE(answer && answer->resolved);
  // A missing file is an ordinary answer: the call resolves with null and is not refused.
  EXPECT_TRUE(answer->value.is_null());
  // Text that is no code also gives null, not the refusal that room_code_check would return.
  launcher_test::write_text(game / "room-code.txt", "not a code\n");
  answer = f.call("room_code_host");
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_TRUE(answer->value.is_null());
  // Surrounding spaces, a Windows line end and lower case are accepted, and the answer is in the
  // normal form.
  launcher_test::write_text(game / "room-code.txt", "  abcd-efgh-jkmn-pqrs\r\n");
  answer = f.call("room_code_host");
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_EQ(answer->value, "ABCD-EFGH-JKMN-PQRS");
}

}  // namespace
