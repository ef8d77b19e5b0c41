// The platform's answers about this machine, the routing table read from
// the system's own text, and the calls that stand in for Linux's one-call
// forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fixtures/socket_seams.h"
#include "platform/platform.h"

namespace launcher::platform {
namespace {

// Checks the platform calls against something independent of them: fixed table text, uname, fcntl,
// or files made on the spot. The tests share no state and can run in any order. Within a test,
// ASSERT guards come before an optional is dereferenced or a descriptor is used, since going on
// after a failure there would be meaningless.
TEST(RouteTable, DefaultRoutesWithTheirGateways) {
  // Only two rows qualify. The second eth0 row has a nonzero destination, so it is no default
  // route; "bad" has a G among its gateway's hex digits, and "short" ends before the gateway
  // column.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
      "bad\t00000000\t01G2A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "short\t00000000\n";
  // The gateway's bytes come out reversed: 0102A8C0 in the text becomes 0xC0A80201, which is
  // 192.168.2.1. A zero gateway is kept, as for wg0, and rows stay in table order, so metric 50
  // does not move ahead of 100.
  EXPECT_EQ(parse_route_table(table),
            (std::vector<DefaultRoute>{{"eth0", 0xC0A80201}, {"wg0", 0}}));
  EXPECT_TRUE(parse_route_table("").empty());
  EXPECT_TRUE(parse_route_table("eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n").empty())
      << "the first line is the header";
}

TEST(ThisMachine, ThePlatformAnswersForTheRunningProgram) {
  const std::optional<std::filesystem::path> exe = executable_path();
  ASSERT_TRUE(exe);
  // This is the test program's own file name, so renaming the binary means changing it here and in
  // the process checks below.
  EXPECT_EQ(exe->filename(), "launcher_platform_test");
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(process_running("launcher_platform_test")) << "a name longer than the kernel keeps";
  // Linux keeps 15 characters of a process name, and both names begin with "launcher_platfo". A
  // match on the shortened name alone would wrongly succeed here.
  EXPECT_FALSE(process_running("launcher_platform"));
  const std::optional<std::uint64_t> memory = memory_bytes();
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, std::uint64_t(sysconf(_SC_PAGE_SIZE)));
  EXPECT_TRUE(default_routes()) << "Linux's routing table is always readable";
}

// The system's facts as Linux tells them: the kernel's release and machine.
TEST(ThisMachine, TheSystemsVersionAndProcessor) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(os_version(), std::string(u.release));
  EXPECT_EQ(is_arm64(), std::string_view(u.machine) == "aarch64");
  const std::optional<unsigned> processors = available_processors();
  ASSERT_TRUE(processors);
  EXPECT_GE(*processors, 1u);
  EXPECT_EQ(signal_abbreviation(SIGSEGV), "SEGV");
  EXPECT_EQ(signal_abbreviation(SIGKILL), "KILL");
  // Signal 0 exists only for probing with kill, so it has no abbreviation.
  EXPECT_FALSE(signal_abbreviation(0));
  EXPECT_STREQ(opener_program(), "xdg-open");
}

// An update restarts the bundle's first executable, or a single file
// itself, with nothing before the launcher's own arguments.
TEST(ThisMachine, AnUpdatedApplicationIsStartedAgain) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("relaunch_" + std::to_string(::getpid()));
  const std::filesystem::path macos = dir / "App.app" / "Contents" / "MacOS";
  std::filesystem::create_directories(macos);
  // Has to run while the MacOS folder is still empty.
  EXPECT_FALSE(relaunch_command(dir / "App.app")) << "no executable";
  // b_launcher is created before a_launcher, so the answer expected below follows the names and
  // not the order of creation.
  for (const char* name : {"b_launcher", "a_launcher", "notes"}) {
    std::FILE* f = std::fopen((macos / name).c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    if (std::string_view(name) != "notes") std::filesystem::permissions(macos / name, std::filesystem::perms::owner_all);
  }
  std::filesystem::permissions(macos / "notes", std::filesystem::perms::owner_read);
  const std::optional<Relaunch> bundle = relaunch_command(dir / "App.app");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->program, (macos / "a_launcher").string());
  EXPECT_TRUE(bundle->args.empty());
  // Given a file, the answer is that file, even though a_launcher beside it comes first by name.
  const std::optional<Relaunch> single = relaunch_command(macos / "b_launcher");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->program, (macos / "b_launcher").string());
  std::filesystem::remove_all(dir);
}

TEST(ThisMachine, RandomBytesFillTheBuffer) {
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // The comparison above would also pass if only b had been filled, so a is checked against zeros
  // too.
  EXPECT_NE(a, (std::array<unsigned char, 64>{})) << "nothing was written";
}

// Both ends of the pipe are closed on exec, and what goes in comes out.
TEST(ThisMachine, PipesAreClosedOnExec) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(open_pipe(fds));
  for (const int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  // Two bytes fit in the pipe's buffer, so one thread can write and then read without blocking.
  ASSERT_EQ(::write(fds[1], "ok", 2), 2);
  char got[2] = {};
  ASSERT_EQ(::read(fds[0], got, 2), 2);
  EXPECT_EQ(std::memcmp(got, "ok", 2), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ThisMachine, SocketsAreClosedOnExecAndRaiseNoSigpipe) {
  fixtures::check_socket_calls({open_socket, accept_socket, kSendNoSignal});
}

TEST(ThisMachine, AThreadCanNameItself) {
  // Linux allows 16 bytes for a thread's name, terminator included.
  char name[16] = {};
  // A thread of its own leaves the test runner's name alone. It reads the name back before it
  // ends, and the join makes the buffer ready to compare.
  std::thread([&] {
    name_this_thread("portmap");
    pthread_getname_np(pthread_self(), name, sizeof name);
  }).join();
  EXPECT_STREQ(name, "portmap");
}

}  // namespace
}  // namespace launcher::platform
