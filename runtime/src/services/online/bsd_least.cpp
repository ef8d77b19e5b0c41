// The socket service in its least form, until sockets run over the co-op
// network: every command answers ret -1 with errno 100 (the network is
// down), followed by the zero words the command's answer carries after it.
#include <array>

#include "kernel/service.h"
#include "services/online/bsd.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr Row down(uint32_t id, const char* name, uint32_t extra_words = 0) {
  return {id, name, Kind::refusal, 0, extra_words};
}

constexpr std::array<Row, 47> kBsdRows = {{
    down(0, "RegisterClient"),
    down(1, "StartMonitoring"),
    down(2, "Socket"),
    down(3, "SocketExempt"),
    down(4, "Open"),
    down(5, "Select"),
    down(6, "Poll"),
    down(7, "Sysctl", 1),
    down(8, "Recv"),
    down(9, "RecvFrom", 1),
    down(10, "Send"),
    down(11, "SendTo"),
    down(12, "Accept", 1),
    down(13, "Bind"),
    down(14, "Connect"),
    down(15, "GetPeerName", 1),
    down(16, "GetSockName", 1),
    down(17, "GetSockOpt", 1),
    down(18, "Listen"),
    down(19, "Ioctl"),
    down(20, "Fcntl"),
    down(21, "SetSockOpt"),
    down(22, "Shutdown"),
    down(23, "ShutdownAllSockets"),
    down(24, "Write"),
    down(25, "Read"),
    down(26, "Close"),
    down(27, "DuplicateSocket"),
    down(28, "GetResourceStatistics"),
    down(29, "RecvMMsg"),
    down(30, "SendMMsg"),
    down(31, "EventFd"),
    down(32, "RegisterResourceStatisticsName"),
    down(33, "RegisterClientShared"),
    down(34, "GetSocketStatistics"),
    down(35, "NifIoctl"),
    down(36, "Cmd36"),
    down(37, "SetSocketBufferAttribute"),
    down(38, "Cmd38"),
    down(39, "NoSfEventFd"),
    down(40, "ShutdownAllSockets"),
    down(41, "Cmd41"),
    down(42, "SendMMsgNoMem"),
    down(43, "RecvMMsgNoMem"),
    down(44, "Cmd44"),
    down(200, "SetThreadCoreMask"),
    down(201, "GetThreadCoreMask"),
}};

}  // namespace

std::shared_ptr<ipc::Service> make_bsd_client() {
  return make_iface("nn::socket::sf::IClient", [](ipc::Service& s) { rows(s, "bsd", kBsdRows); });
}

}  // namespace zolt::services::online
