// The online-port tests' table harness: one request per row, sent twice
// through real IPC, and everything the reply and the receive buffer show of
// it (result, raw output, the buffer's bytes between guard bytes, copied
// handles and output objects, each made anew per call).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/ipc.h"
#include "kernel/kobject.h"
#include "minor/minor_test_util.h"

namespace onlinetest {

using Bytes = std::vector<uint8_t>;
using minortest::GuestBuffer;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

inline Bytes u8(uint8_t v) { return {v}; }
inline Bytes u32(uint32_t v) { return minortest::words({v}); }
inline Bytes u64(uint64_t v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Where the receive buffer goes: none, B, C, or a null B before a C.
enum class Out { none, b, c, b_null_then_c };

struct Case {
  const char* name;
  uint32_t cmd;
  Bytes raw = {};
  Bytes in = {};   // sent as the first A buffer when not empty
  Bytes in2 = {};  // the second A buffer
  Out out = Out::none;
  uint64_t out_size = 0;
  uint32_t result = 0;
  Bytes reply = {};
  Bytes written = {};  // the receive buffer's first bytes afterwards; the rest untouched
  size_t copy_handles = 0;
  const char* object = nullptr;  // the interface of the one output object
};

struct Exchange {
  uint32_t result = 0;
  Bytes reply;
  std::vector<uint32_t> copy_handles;
  std::vector<uint32_t> objects;
};

inline const zolt::ipc::Service* session_service(uint32_t handle) {
  const auto s = zolt::kernel::handle_get_as<zolt::ipc::KSession>(handle, zolt::kernel::kKindSession);
  return s ? s->service.get() : nullptr;
}

class Harness {
 public:
  IpcClient client;

  uint32_t open(const char* port) {
    const uint32_t s = client.service(port);
    EXPECT_NE(s, 0u) << port;
    return s;
  }

  Exchange send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    Exchange e;
    e.result = r.result;
    e.reply = minortest::raw_reply(r);
    e.copy_handles = r.message.copy_handles;
    e.objects = r.message.move_handles;
    return e;
  }

  // The session of the one output object of command `cmd`.
  uint32_t sub(uint32_t session, uint32_t cmd, const Bytes& raw = {}) {
    IpcRequest rq = IpcRequest::cmif(cmd);
    if (!raw.empty()) rq.bytes(raw.data(), raw.size());
    const Exchange e = send(session, rq);
    EXPECT_EQ(e.objects.size(), 1u) << "cmd " << cmd;
    return e.objects.empty() ? 0 : e.objects[0];
  }

  // One copied handle of command `cmd`.
  uint32_t handle(uint32_t session, uint32_t cmd) {
    const Exchange e = send(session, IpcRequest::cmif(cmd));
    EXPECT_EQ(e.copy_handles.size(), 1u) << "cmd " << cmd;
    return e.copy_handles.empty() ? 0 : e.copy_handles[0];
  }

  // Sends one case and checks what came back; the output objects stay open.
  Exchange run_once(uint32_t session, const Case& c) {
    GuestBuffer out(std::max<uint64_t>(c.out_size, 1));
    GuestBuffer in(std::max<size_t>(c.in.size(), 1)), in2(std::max<size_t>(c.in2.size(), 1));
    in.fill(c.in.data(), c.in.size());
    in2.fill(c.in2.data(), c.in2.size());
    IpcRequest rq = IpcRequest::cmif(c.cmd);
    if (!c.raw.empty()) rq.bytes(c.raw.data(), c.raw.size());
    if (!c.in.empty()) rq.a(in.address(), c.in.size());
    if (!c.in2.empty()) rq.a(in2.address(), c.in2.size());
    switch (c.out) {
      case Out::none:
        break;
      case Out::b:
        rq.b(out.address(), c.out_size);
        break;
      case Out::c:
        rq.c(out.address(), static_cast<uint32_t>(c.out_size));
        break;
      case Out::b_null_then_c:
        rq.b(0, 0).c(out.address(), static_cast<uint32_t>(c.out_size));
        break;
    }
    const Exchange e = send(session, rq);
    const std::string what = std::string(c.name) + " (cmd " + std::to_string(c.cmd) + ")";
    EXPECT_EQ(e.result, c.result) << what << std::hex << ": got 0x" << e.result;
    Bytes padded = c.reply;  // the wire carries whole words
    padded.resize((padded.size() + 3) / 4 * 4, 0);
    EXPECT_EQ(e.reply, padded) << what;
    EXPECT_TRUE(out.guards_intact()) << what << ": written outside the receive buffer";
    EXPECT_LE(c.written.size(), c.out_size) << what << ": the case expects more bytes than its buffer";
    Bytes want(c.out_size, minortest::kFill);
    std::copy_n(c.written.begin(), std::min<size_t>(c.written.size(), want.size()), want.begin());
    if (c.out_size > 0) {
      EXPECT_EQ(out.bytes(), want) << what << ": receive buffer";
    }
    EXPECT_EQ(e.copy_handles.size(), c.copy_handles) << what;
    EXPECT_EQ(e.objects.size(), c.object ? 1u : 0u) << what;
    if (c.object && !e.objects.empty()) {
      EXPECT_EQ(minortest::session_interface(e.objects[0]), c.object) << what;
    }
    return e;
  }

  // The case sent straight to the session's service, for the raw output
  // byte for byte (the wire pads it to whole words).
  void run_direct(uint32_t session, const Case& c) {
    zolt::ipc::Service* service = const_cast<zolt::ipc::Service*>(session_service(session));
    ASSERT_NE(service, nullptr) << c.name;
    GuestBuffer out(std::max<uint64_t>(c.out_size, 1));
    GuestBuffer in(std::max<size_t>(c.in.size(), 1)), in2(std::max<size_t>(c.in2.size(), 1));
    in.fill(c.in.data(), c.in.size());
    in2.fill(c.in2.data(), c.in2.size());
    zolt::ipc::Request rq;
    rq.cmd = c.cmd;
    rq.type = 4;
    rq.data = c.raw.data();
    rq.size = c.raw.size();
    if (!c.in.empty()) rq.a.push_back({in.address(), c.in.size()});
    if (!c.in2.empty()) rq.a.push_back({in2.address(), c.in2.size()});
    if (c.out == Out::b) rq.b.push_back({out.address(), c.out_size});
    if (c.out == Out::b_null_then_c) rq.b.push_back({0, 0});
    if (c.out == Out::c || c.out == Out::b_null_then_c) rq.c.push_back({out.address(), c.out_size});
    zolt::ipc::Response rs;
    EXPECT_EQ(service->handle(rq, rs), c.result) << c.name << " (cmd " << c.cmd << "), called directly";
    EXPECT_EQ(rs.data, c.reply) << c.name << " (cmd " << c.cmd << "), called directly";
    for (uint32_t h : rs.copy_handles) client.close(h);
  }

  // Every case twice through IPC (the same answer, fresh handles and
  // objects) and once straight.
  void run(uint32_t session, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      run_direct(session, c);
      const Exchange first = run_once(session, c);
      const Exchange second = run_once(session, c);
      for (size_t i = 0; i < std::min(first.copy_handles.size(), second.copy_handles.size()); ++i)
        EXPECT_NE(first.copy_handles[i], second.copy_handles[i]) << c.name << ": handle reused";
      if (!first.objects.empty() && !second.objects.empty()) {
        EXPECT_NE(session_service(first.objects[0]), session_service(second.objects[0]))
            << c.name << ": one object handed out twice";
      }
      for (const Exchange* e : {&first, &second}) {
        for (uint32_t h : e->objects) client.close(h);
        for (uint32_t h : e->copy_handles) client.close(h);
      }
    }
  }
};

// Cases of commands that succeed without output, one per id.
inline std::vector<Case> accepted(std::initializer_list<uint32_t> ids) {
  std::vector<Case> out;
  for (uint32_t id : ids) out.push_back({.name = "accepted", .cmd = id});
  return out;
}
// Cases of commands that answer the same bytes, one per id.
inline std::vector<Case> answering(std::initializer_list<uint32_t> ids, const Bytes& reply) {
  std::vector<Case> out;
  for (uint32_t id : ids) out.push_back({.name = "fixed answer", .cmd = id, .reply = reply});
  return out;
}
inline std::vector<Case> failing(std::initializer_list<uint32_t> ids, uint32_t result) {
  std::vector<Case> out;
  for (uint32_t id : ids) out.push_back({.name = "fails", .cmd = id, .result = result});
  return out;
}
inline std::vector<Case> join(std::initializer_list<std::vector<Case>> parts) {
  std::vector<Case> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace onlinetest
