// Helpers of the applet-manager tests: the application proxy opened through
// "appletOE" as the game opens it, its interfaces, storages and events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fs/fsp_test_util.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "services/services.h"

namespace am_test {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// Proxy commands that answer interfaces.
constexpr uint32_t kCommonStateGetter = 0;
constexpr uint32_t kSelfController = 1;
constexpr uint32_t kWindowController = 2;
constexpr uint32_t kAudioController = 3;
constexpr uint32_t kLibraryAppletCreator = 11;
constexpr uint32_t kApplicationFunctions = 20;
constexpr uint32_t kGraphicsScaling = 60;

inline bool signalled(uint32_t handle) {
  const auto object = zolt::kernel::handle_get(handle);
  return object && object->signaled();
}

inline uint32_t copy_handle(const IpcReply& r) {
  return r.message.copy_handles.empty() ? 0 : r.message.copy_handles.front();
}

using fsp_test::guest_bytes;

// A client whose proxy comes from "appletOE"; every interface is a session.
class Am {
 public:
  Am() {
    zolt::services::register_am();
    const uint32_t port = client.service("appletOE");
    proxy = object(port, IpcRequest::cmif(0));
  }

  IpcReply send(uint32_t session, const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(session, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  uint32_t result(uint32_t session, const IpcRequest& request) { return send(session, request).result; }
  // The session of the one object a command answers; 0 when it failed.
  uint32_t object(uint32_t session, const IpcRequest& request, uint32_t* result = nullptr) {
    const IpcReply r = send(session, request);
    if (result) *result = r.result;
    return r.result == 0 ? r.move_handle() : 0;
  }
  uint32_t iface(uint32_t proxy_cmd) { return object(proxy, IpcRequest::cmif(proxy_cmd)); }

  // The library applet creator, made on first use.
  uint32_t applet_creator() {
    if (!creator) creator = iface(kLibraryAppletCreator);
    return creator;
  }
  // A new library applet `id` in `mode`; 0 when refused (the result in `*result`).
  uint32_t applet(uint32_t id, uint32_t mode = 0, uint32_t* result = nullptr) {
    return object(applet_creator(), IpcRequest::cmif(0).u32(id).u32(mode), result);
  }
  // Pushes a storage holding each of `storages` in turn to the applet's in-data.
  void push(uint32_t applet, const std::vector<std::vector<uint8_t>>& storages) {
    for (const auto& bytes : storages) EXPECT_EQ(result(applet, IpcRequest::cmif(100).move_handle(storage(bytes))), 0u);
  }

  // A storage made by the applet creator holding `bytes`.
  uint32_t storage(const std::vector<uint8_t>& bytes) {
    const uint32_t s = object(applet_creator(), IpcRequest::cmif(10).u64(bytes.size()));
    const uint32_t accessor = object(s, IpcRequest::cmif(0));
    if (!bytes.empty()) {
      EXPECT_EQ(result(accessor, IpcRequest::cmif(10).u64(0).a(guest_bytes(bytes.data(), bytes.size()), bytes.size())),
                0u);
    }
    client.close(accessor);
    return s;
  }
  // The whole content of a storage, read through a new accessor.
  std::vector<uint8_t> read(uint32_t storage) {
    const uint32_t accessor = object(storage, IpcRequest::cmif(0));
    const uint64_t size = send(accessor, IpcRequest::cmif(0)).u64(0);
    const uint64_t at = zolt::mem::alloc_kernel(size ? size : 1, 0x1000);
    EXPECT_EQ(result(accessor, IpcRequest::cmif(11).u64(0).b(at, size)), 0u);
    client.close(accessor);
    const auto* p = reinterpret_cast<const uint8_t*>(at);
    return std::vector<uint8_t>(p, p + size);
  }

  IpcClient client;
  uint32_t proxy = 0;
  uint32_t creator = 0;
};

}  // namespace am_test
