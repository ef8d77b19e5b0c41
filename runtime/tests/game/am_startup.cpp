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

#include "core/abi.h"
#include "guest/ipc_builder.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr uint64_t kWaitNs = 5000000000ull;
constexpr uint32_t kUserSelector = 0x10;
constexpr uint32_t kUnknownApplet = 0x1F;

class Guest {
 public:
  explicit Guest(Ctx* ctx) : ctx_(ctx), client_(ctx) {}

  IpcReply send(uint32_t session, const IpcRequest& request) {
    IpcReply r;
    if (client_.send(session, request, &r) != 0) r.result = 0xFFFFFFFFu;
    return r;
  }
  uint32_t object(uint32_t session, const IpcRequest& request) {
    const IpcReply r = send(session, request);
    return r.result == 0 ? r.move_handle() : 0;
  }
  uint32_t event(uint32_t session, uint32_t cmd) {
    const IpcReply r = send(session, IpcRequest::cmif(cmd));
    return r.result == 0 && !r.message.copy_handles.empty() ? r.message.copy_handles[0] : 0;
  }
  // svcWaitSynchronization on one handle; true when it was signalled in time.
  bool wait(uint32_t handle) {
    const uint64_t word = ctx_->tpidrro + 0xF00;
    std::memcpy(reinterpret_cast<void*>(word), &handle, 4);
    ctx_->x[1] = word;
    ctx_->x[2] = 1;
    ctx_->x[3] = kWaitNs;
    guest_svc(ctx_, 0x18);
    return ctx_->x[0] == 0;
  }
  // The bytes of a storage, read through its accessor into scratch memory.
  std::vector<uint8_t> read(uint32_t storage, uint64_t size) {
    const uint32_t accessor = object(storage, IpcRequest::cmif(0));
    if (accessor == 0 || send(accessor, IpcRequest::cmif(11).u64(0).b(client_.scratch(), size)).result != 0) return {};
    client_.close(accessor);
    const auto* p = reinterpret_cast<const uint8_t*>(client_.scratch());
    return std::vector<uint8_t>(p, p + size);
  }
  uint32_t storage(uint32_t creator, uint64_t size) { return object(creator, IpcRequest::cmif(10).u64(size)); }
  // Creates, starts and waits for an applet; its accessor, or 0.
  uint32_t run_applet(uint32_t creator, uint32_t id, bool with_arguments) {
    const uint32_t applet = object(creator, IpcRequest::cmif(0).u32(id).u32(0));
    if (applet == 0) return 0;
    if (with_arguments) {
      for (uint64_t size : {0x20u, 0xA0u}) send(applet, IpcRequest::cmif(100).move_handle(storage(creator, size)));
    }
    const uint32_t changed = event(applet, 0);
    if (send(applet, IpcRequest::cmif(10)).result != 0 || !wait(changed)) return 0;
    return applet;
  }

  IpcClient& client() { return client_; }

 private:
  Ctx* ctx_;
  IpcClient client_;
};

void say(const char* line) {
  std::printf("guest: %s\n", line);
  std::fflush(stdout);
}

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
