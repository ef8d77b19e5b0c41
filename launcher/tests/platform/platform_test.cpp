// The platform's answers about this machine, the routing table read from
// the system's own text, and the calls that stand in for Linux's one-call
// forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "fixtures/socket_seams.h"
#include "platform/platform.h"

namespace launcher::platform {
namespace {

TEST(RouteTable, DefaultRoutesWithTheirGateways) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
      "bad\t00000000\t01G2A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "short\t00000000\n";
  EXPECT_EQ(parse_route_table(table),
            (std::vector<DefaultRoute>{{"eth0", 0xC0A80201}, {"wg0", 0}}));
  EXPECT_TRUE(parse_route_table("").empty());
  EXPECT_TRUE(parse_route_table("eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n").empty())
      << "the first line is the header";
}

TEST(ThisMachine, ThePlatformAnswersForTheRunningProgram) {
  const std::optional<std::filesystem::path> exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "launcher_platform_test");
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(process_running("launcher_platform_test")) << "a name longer than the kernel keeps";
  EXPECT_FALSE(process_running("launcher_platform"));
  const std::optional<std::uint64_t> memory = memory_bytes();
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, std::uint64_t(sysconf(_SC_PAGE_SIZE)));
  EXPECT_TRUE(default_routes()) << "Linux's routing table is always readable";
}

TEST(ThisMachine, RandomBytesFillTheBuffer) {
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 64>{})) << "nothing was written";
}

// Both ends of the pipe are closed on exec, and what goes in comes out.
TEST(ThisMachine, PipesAreClosedOnExec) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(open_pipe(fds));
  for (const int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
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
  char name[16] = {};
  std::thread([&] {
    name_this_thread("portmap");
    pthread_getname_np(pthread_self(), name, sizeof name);
  }).join();
  EXPECT_STREQ(name, "portmap");
}

}  // namespace
}  // namespace launcher::platform
