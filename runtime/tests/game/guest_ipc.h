// A guest's side of IPC in the test game's modes: requests through its own
// context, waits, and storages read through their accessors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/abi.h"
#include "guest/ipc_builder.h"

namespace testgame {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr uint64_t kWaitNs = 5000000000ull;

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
    return zolt::test::wait_one(*ctx_, ctx_->tpidrro + 0xF00, handle, kWaitNs) == 0;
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
  // A storage holding `bytes`, written through its accessor from scratch memory.
  uint32_t storage(uint32_t creator, const std::vector<uint8_t>& bytes) {
    const uint32_t s = storage(creator, bytes.size());
    const uint32_t accessor = object(s, IpcRequest::cmif(0));
    std::memcpy(reinterpret_cast<void*>(client_.scratch()), bytes.data(), bytes.size());
    send(accessor, IpcRequest::cmif(10).u64(0).a(client_.scratch(), bytes.size()));
    client_.close(accessor);
    return s;
  }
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

inline void say(const char* line) {
  std::printf("guest: %s\n", line);
  std::fflush(stdout);
}

// Asks the software keyboard over the applet interface and waits up to
// `waits` times the wait above for its answer; false (said) without one.
bool ask_keyboard(Guest& g, int waits, std::string* text);

}  // namespace testgame
