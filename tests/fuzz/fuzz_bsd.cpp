// The socket service ("bsd:u") on arbitrary requests, before and after
// local-wireless play made the co-op node's sockets reachable: no request
// crashes it, reads or writes outside its buffers, or blocks (every socket
// is made non-blocking and every wait is given no time, so each request
// answers at once).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/config.h"
#include "fuzz_ipc.h"
#include "services/ldn/ldn.h"
#include "services/services.h"

namespace {

constexpr uint32_t kSetFlags = 4, kNonblock = 0x800, kDontWait = 0x80, kSockNonblock = 0x20000000;

fuzz::IpcRun* g_run = nullptr;
uint32_t g_ldn = 0;

void initialise_ldn(fuzz::IpcRun& run) {
  zolt::test::IpcReply r;
  run.client.send(g_ldn, zolt::test::IpcRequest::cmif(400), &r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  const std::string save = fuzz::own_folder("fuzz-bsd").string();
  zolt::config_clear();
  zolt::config_set("fs", "save_dir", save.c_str());
  zolt::config_set("net", "mode", "host:0");
  zolt::config_set("net", "uid", "00112233445566778899aabbccddeeff");
  zolt::services::register_network();
  g_run = new fuzz::IpcRun;
  zolt::test::IpcReply r;
  g_run->client.send(g_run->client.service("ldn:u"), zolt::test::IpcRequest::cmif(0), &r);
  g_ldn = r.move_handle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::IpcRun& run = *g_run;
  // Half the inputs run with local-wireless play initialised: datagram
  // sockets then live on the co-op node.
  const bool coop = data[0] & 1;
  if (coop) initialise_ldn(run);
  const uint32_t bsd = run.client.service("bsd:u");
  fuzz::Cursor in(data + 1, size - 1);
  const std::vector<uint32_t> commands = {0, 1, 2, 3, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 17, 20, 21, 22, 24, 25,
                                          26, 4, 7, 12, 18, 19, 23, 27, 28, 29, 30, 31, 32, 33, 36, 200, 201};
  run.run(bsd, in, commands, [](uint32_t cmd, std::vector<uint32_t>& w) {
    w.resize(std::max<size_t>(w.size(), 7));
    switch (cmd) {
      case 2:
      case 3:
        w[1] |= kSockNonblock;
        break;
      case 8:
      case 9:
      case 10:
      case 11:
        w[1] |= kDontWait;
        break;
      case 20:
        if (w[1] == kSetFlags) w[2] |= kNonblock;
        break;
      case 5:  // Select: no wait
        w[2] = w[3] = w[4] = w[5] = 0;
        w[6] &= ~0xFFu;
        break;
      case 6:  // Poll: no wait
        w[1] = 0;
        break;
      default:
        break;
    }
  });
  // Every socket this input made goes, so the next input starts afresh.
  for (uint32_t s : {0u, 256u}) {
    for (uint32_t i = 0; i < 128; ++i) {
      zolt::test::IpcReply r;
      run.client.send(bsd, zolt::test::IpcRequest::cmif(26).u32(s + i), &r);
    }
  }
  run.client.close(bsd);
  if (coop) {
    zolt::test::IpcReply r;
    run.client.send(g_ldn, zolt::test::IpcRequest::cmif(401), &r);
  }
  return 0;
}
