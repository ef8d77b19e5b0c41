// The platform's answers about this machine, and the routing table read from
// the system's own text.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace launcher::platform
