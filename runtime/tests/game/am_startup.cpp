// Test-game mode "am-startup": the guest starts as an application does,
// through the applet manager over real IPC: it opens its proxy, waits for
// and receives the first applet message, reads its focus state, pops the
// preselected user, ensures that user's save data, asks the user selector
// and starts an applet of a kind the system does not know.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/guest_ipc.h"

namespace {

using namespace testgame;

constexpr uint32_t kUserSelector = 0x10;
constexpr uint32_t kUnknownApplet = 0x1F;

}  // namespace

void am_startup(Ctx* ctx) {
  Guest g(ctx);
  const uint32_t proxy = g.object(g.client().service("appletOE"), IpcRequest::cmif(0));
  if (proxy == 0) return say("no application proxy");
  const uint32_t getter = g.object(proxy, IpcRequest::cmif(0));
  if (!g.wait(g.event(getter, 0))) return say("no applet message");
  const IpcReply message = g.send(getter, IpcRequest::cmif(1));
  if (message.result == 0) std::printf("guest: applet message %u\n", message.u32(0));
  const IpcReply focus = g.send(getter, IpcRequest::cmif(9));
  if (focus.result == 0 && !focus.data.empty()) std::printf("guest: focus state %u\n", focus.data[0]);

  const uint32_t functions = g.object(proxy, IpcRequest::cmif(20));
  const std::vector<uint8_t> user = g.read(g.object(functions, IpcRequest::cmif(1).u32(2)), 136);
  if (user.size() != 136) return say("no preselected user");
  uint64_t uid[2];
  std::memcpy(uid, user.data() + 8, 16);
  std::printf("guest: preselected user %016" PRIx64 "_%016" PRIx64 "\n", uid[0], uid[1]);
  if (g.send(functions, IpcRequest::cmif(20).u64(uid[0]).u64(uid[1])).result == 0) say("save data ensured");

  const uint32_t creator = g.object(proxy, IpcRequest::cmif(11));
  const uint32_t selector = g.run_applet(creator, kUserSelector, true);
  const std::vector<uint8_t> selected = g.read(g.object(selector, IpcRequest::cmif(101)), 24);
  if (selected.size() == 24 && std::memcmp(selected.data() + 8, uid, 16) == 0) say("user selector chose that user");
  const uint32_t unknown = g.run_applet(creator, kUnknownApplet, false);
  const IpcReply done = g.send(unknown, IpcRequest::cmif(1));
  if (unknown != 0 && !done.data.empty() && done.data[0] == 1) say("unknown applet ended at once");
  std::fflush(stdout);
}
