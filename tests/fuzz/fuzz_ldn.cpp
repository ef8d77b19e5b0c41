// The local-wireless service ("ldn:u") on arbitrary requests to a fresh
// session, with the native co-op back end hosting on loopback: no request
// crashes it or reads or writes outside its buffers, and every session's
// end puts the node back where the next one starts from.
#include <cstdint>
#include <vector>

#include "core/config.h"
#include "fuzz_ipc.h"
#include "services/services.h"

namespace {
fuzz::IpcRun* g_run = nullptr;
uint32_t g_creator = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  const std::string save = fuzz::own_folder("fuzz-ldn").string();
  zolt::config_clear();
  zolt::config_set("fs", "save_dir", save.c_str());
  zolt::config_set("net", "mode", "host:0");
  zolt::config_set("net", "uid", "00112233445566778899aabbccddeeff");
  zolt::services::register_network();
  g_run = new fuzz::IpcRun;
  g_creator = g_run->client.service("ldn:u");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::IpcRun& run = *g_run;
  zolt::test::IpcReply r;
  run.client.send(g_creator, zolt::test::IpcRequest::cmif(0), &r);
  const uint32_t session = r.move_handle();
  if (session == 0) fuzz::finding();
  fuzz::Cursor in(data, size);
  const std::vector<uint32_t> commands = {0,   1,   2,   3,   4,   5,   100, 101, 102, 103, 104, 105, 106,
                                          200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 300, 301, 302,
                                          303, 304, 400, 401, 402, 403};
  run.run(session, in, commands, nullptr);
  run.client.send(session, zolt::test::IpcRequest::cmif(401), &r);
  run.client.close(session);
  return 0;
}
