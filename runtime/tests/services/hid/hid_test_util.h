// A game's view of port "hid" for the tests: one session, the commands it
// sends, a settable input source, and the shared memory where the kernel
// object keeps it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "core/config.h"
#include "guest/ipc_builder.h"
#include "kernel/kobject.h"
#include "services/hid/hid.h"
#include "services/hid/input_source.h"
#include "services/services.h"

namespace hid_test {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

class TestSource final : public zolt::hid::InputSource {
 public:
  void poll(zolt::hid::InputSnapshot& out) override {
    std::lock_guard hold(mu);
    out = state;
  }
  void set(const zolt::hid::InputSnapshot& s) {
    std::lock_guard hold(mu);
    state = s;
  }
  std::mutex mu;
  zolt::hid::InputSnapshot state;
};

struct Hid {
  explicit Hid(const char* operation_mode = "handheld") {
    zolt::config_set("am", "operation_mode", operation_mode);
    zolt::services::register_hid();
    session = client.service("hid");
  }
  IpcReply send(const IpcRequest& request) { return send_to(session, request); }
  IpcReply send_to(uint32_t to, const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(to, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  uint32_t result(const IpcRequest& request) { return send(request).result; }
  // One sample, then the block as it is now.
  const uint8_t* sample() {
    zolt::services::hid_sample_once();
    return shm();
  }
  const uint8_t* shm() { return reinterpret_cast<const uint8_t*>(zolt::services::hid_shared_memory_address()); }
  std::shared_ptr<TestSource> install_source() {
    auto s = std::make_shared<TestSource>();
    zolt::hid::set_input_source(s);
    return s;
  }

  IpcClient client;
  uint32_t session = 0;
};

inline uint32_t copy_handle(const IpcReply& r, size_t i = 0) {
  return r.message.copy_handles.size() > i ? r.message.copy_handles[i] : 0;
}

}  // namespace hid_test
