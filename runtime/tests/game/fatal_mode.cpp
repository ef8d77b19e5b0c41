// The guest throws as a game does: a session to "fatal:u", the result code
// and policy as raw data, the CPU context in a send buffer.
#include "game/fatal_mode.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "guest/ipc_builder.h"

namespace zolt::test {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void run_fatal_mode(Ctx* ctx) {
  IpcClient client(ctx);
  const uint32_t session = client.service("fatal:u");
  if (session == 0) {
    std::printf("guest: no fatal service\n");
    return;
  }
  const std::string code_text = env("BRV_TEST_FATAL_CODE");
  const uint64_t code = code_text.empty() ? 0x2A8 : std::strtoull(code_text.c_str(), nullptr, 0);
  const auto policy = static_cast<uint32_t>(std::strtoul(env("BRV_TEST_FATAL_POLICY").c_str(), nullptr, 0));
  const std::string trace = env("BRV_TEST_FATAL_TRACE");
  IpcRequest rq = IpcRequest::cmif(trace.empty() ? 1 : 2).u64(code).u32(policy).pid(0x51);
  if (!trace.empty()) {
    const uint64_t at = client.scratch();
    fill_fatal_context(reinterpret_cast<uint8_t*>(at), static_cast<uint32_t>(std::strtoul(trace.c_str(), nullptr, 0)));
    rq.a(at, kFatalContextBytes);
  }
  IpcReply reply;
  client.send(session, rq, &reply);
  std::printf("guest: fatal answered 0x%x\n", reply.result);
  std::fflush(stdout);
}

}  // namespace zolt::test
