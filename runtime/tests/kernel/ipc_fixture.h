// Test services for the IPC tests: "tst:echo" with commands that echo,
// open sub-interfaces, fail, throw, block and return handles, and the
// sub-interface "tst:sub". Each counts its on_close calls and notes whether
// the framework's registry could be used from another thread meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "kernel/ipc.h"
#include "kernel/kobject.h"
#include "kernel/result.h"
#include "kernel/service.h"

namespace ipctest {

namespace ipc = zolt::ipc;
namespace kernel = zolt::kernel;

// The numbers also appear in log texts the tests expect, such as "cmd 2 threw", so renumbering a
// command means updating those.
enum : uint32_t {
  kEcho = 0,
  kOpenSub = 1,
  kThrow = 2,
  kFailWithHandle = 3,
  kTooBig = 4,
  kEvent = 5,
  kBlock = 6,
  kTwoSubs = 7,
  kThrowOther = 8,
  kFillB = 9,
  kInfo = 10,
};

// One set for the whole process, atomic because handlers may run on a different thread from the
// test that reads it. A test that compares exact counts over several cases has to zero them
// between cases.
struct Counters {
  std::atomic<int> echo_closed{0};
  std::atomic<int> sub_closed{0};
  std::atomic<int> closed_with_registry_free{0};
  std::atomic<int> handled{0};
  // Recorded outside the reply, so a test can look the handle up without depending on what the
  // reply carried.
  std::atomic<uint32_t> failed_handle{0};
  std::atomic<uint32_t> event_handle{0};
  // kBlock waits until `release` is set, after setting `blocked`.
  std::atomic<bool> blocked{false};
  std::atomic<bool> release{false};
};

// The static inside an inline function gives every source file that includes this header the same
// object.
inline Counters& counters() {
  static Counters c;
  return c;
}

// Another thread can take the registry lock while on_close runs.
inline void note_close_context() {
  // If on_close ran with the registry lock held, the other thread would still be waiting for it
  // when the two seconds end and nothing would be counted. The async policy is required: a
  // deferred task would never report ready.
  auto other = std::async(std::launch::async, [] { return ipc::service_stats().size(); });
  if (other.wait_for(std::chrono::seconds(2)) == std::future_status::ready) ++counters().closed_with_registry_free;
}

class SubService final : public ipc::Service {
 public:
  SubService() : Service("tst:sub") {
    add_cmd(0, "Magic", [](ipc::Request&, ipc::Response& rs) {
      rs.push(uint32_t{0xABCD});
      return 0u;
    });
  }
  void on_close() override {
    note_close_context();
    ++counters().sub_closed;
  }
};

class EchoService final : public ipc::Service {
 public:
  EchoService() : Service("tst:echo") {
    add_cmd(kEcho, "Echo", [](ipc::Request& rq, ipc::Response& rs) {
      ++counters().handled;
      // The raw bytes go back unchanged, and an empty request gives an empty reply.
      rs.data.assign(rq.data, rq.data + rq.size);
      return 0u;
    });
    add_cmd(kOpenSub, "OpenSub", [](ipc::Request&, ipc::Response& rs) {
      rs.objects.push_back(std::make_shared<SubService>());
      return 0u;
    });
    // Mixes raw data, a moved handle and two objects in one reply, so their order and counts can
    // be told apart.
    add_cmd(kTwoSubs, "TwoSubs", [](ipc::Request&, ipc::Response& rs) {
      rs.push(uint32_t{0x11223344});
      rs.move_handles.push_back(new_event_handle());
      rs.objects.push_back(std::make_shared<SubService>());
      rs.objects.push_back(std::make_shared<SubService>());
      return 0u;
    });
    add_cmd(kThrow, "Throw", [](ipc::Request&, ipc::Response& rs) -> uint32_t {
      // Written before the throw so a test can see that partial output is dropped.
      rs.push(uint32_t{1});
      throw std::runtime_error("boom");
    });
    // An int does not derive from std::exception, so this one gets past handlers that catch only
    // that type.
    add_cmd(kThrowOther, "ThrowOther", [](ipc::Request&, ipc::Response&) -> uint32_t { throw 42; });
    add_cmd(kFailWithHandle, "FailWithHandle", [](ipc::Request&, ipc::Response& rs) {
      // Fails only after adding a handle and data, leaving a response that is filled in although
      // the result is an error.
      const uint32_t h = new_event_handle();
      counters().failed_handle = h;
      rs.move_handles.push_back(h);
      rs.push(uint32_t{7});
      return 0x1234u;
    });
    add_cmd(kTooBig, "TooBig", [](ipc::Request&, ipc::Response& rs) {
      const uint32_t h = new_event_handle();
      counters().failed_handle = h;
      rs.move_handles.push_back(h);
      rs.data.assign(300, 0x5A);
      return 0u;
    });
    add_cmd(kEvent, "Event", [](ipc::Request&, ipc::Response& rs) {
      const uint32_t h = new_event_handle();
      counters().event_handle = h;
      // Listed as a copy handle instead of a moved one, with the handler's own handle kept in
      // event_handle.
      rs.copy_handles.push_back(h);
      return 0u;
    });
    add_cmd(kBlock, "Block", [](ipc::Request&, ipc::Response&) {
      counters().blocked = true;
      // The deadline keeps a test that fails before setting `release` from leaving this thread
      // blocked for good.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!counters().release && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0u;
    });
    add_cmd(kFillB, "FillB", [](ipc::Request& rq, ipc::Response& rs) {
      for (const ipc::Buffer& b : rq.b) {
        // An empty descriptor may have no memory behind it, so it is skipped here but still
        // counted in the reply.
        if (b.size != 0) std::memset(reinterpret_cast<void*>(b.address), 0xB5, b.size);
      }
      rs.push(static_cast<uint32_t>(rq.b.size()));
      return 0u;
    });
    // What the handler saw: counts of everything the request carried.
    add_cmd(kInfo, "Info", [](ipc::Request& rq, ipc::Response& rs) {
      rs.push(static_cast<uint32_t>(rq.cmd));
      rs.push(static_cast<uint32_t>(rq.size));
      rs.push(static_cast<uint32_t>(rq.tipc));
      rs.push(rq.pid);
      // Readers pick these words out by position, so the order is part of the contract: copy and
      // move handles, then A, B, W, X, C and objects.
      for (size_t n : {rq.copy_handles.size(), rq.move_handles.size(), rq.a.size(), rq.b.size(), rq.w.size(),
                       rq.x.size(), rq.c.size(), rq.objects.size()})
        rs.push(static_cast<uint32_t>(n));
      // Null entries are left out, so this differs from the object count above when an entry did
      // not resolve to an object.
      uint32_t live_objects = 0;
      for (const auto& o : rq.objects) live_objects += o ? 1 : 0;
      rs.push(live_objects);
      rs.push(rq.arg<uint32_t>(0));
      return 0u;
    });
  }
  void on_close() override {
    note_close_context();
    ++counters().echo_closed;
  }

  // Static, so that the handlers, which capture nothing, can call it.
  static uint32_t new_event_handle() {
    return kernel::handle_add(std::make_shared<kernel::KEvent>(std::make_shared<kernel::EventState>()));
  }
};

inline void register_test_services() {
  // The factory makes a new object each time, so every opened service accounts for its own close.
  ipc::register_service("tst:echo", [] { return std::make_shared<EchoService>(); });
}

}  // namespace ipctest
