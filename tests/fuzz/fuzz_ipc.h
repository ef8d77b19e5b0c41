// A service fuzzed through the guest's IPC: each input is a run of
// requests to one fresh session, each with its command, raw words, input
// buffers and a receive buffer, as lifted game code would send them. The
// receive buffers sit between guard bytes that no reply may touch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "fuzz_runtime.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/mem.h"

namespace fuzz {

class IpcRun {
 public:
  static constexpr uint64_t kMaxIn = 4096, kMaxOut = 8192, kGuard = 64;
  static constexpr uint8_t kFill = 0xCD;

  IpcRun() {
    for (auto& b : in_) b = zolt::mem::alloc_kernel(kMaxIn, 16);
    for (auto& b : out_) b = zolt::mem::alloc_kernel(kMaxOut + 2 * kGuard, 16);
  }

  zolt::test::IpcClient client;

  // Commands come from `commands` (a byte past its end picks any number);
  // `adjust` may rewrite a request's words before it is sent.
  void run(uint32_t session, Cursor& in, const std::vector<uint32_t>& commands,
           const std::function<void(uint32_t cmd, std::vector<uint32_t>& words)>& adjust, size_t max_requests = 24) {
    for (size_t n = 0; n < max_requests && !in.empty(); ++n) {
      const uint8_t pick = in.u8();
      const uint32_t cmd = pick < commands.size() ? commands[pick] : in.u16();
      std::vector<uint32_t> words(in.u8() % 48);
      for (uint32_t& w : words) w = in.u32();
      if (adjust) adjust(cmd, words);
      zolt::test::IpcRequest rq = zolt::test::IpcRequest::cmif(cmd);
      for (uint32_t w : words) rq.u32(w);
      const uint8_t shape = in.u8();
      for (int i = 0; i < (shape & 3) && i < 3; ++i) {
        size_t got = 0;
        const uint8_t* p = in.take(in.u16() % kMaxIn, &got);
        if (got) std::memcpy(reinterpret_cast<void*>(in_[i]), p, got);
        rq.a(got ? in_[i] : 0, got);
      }
      const int outs = (shape >> 2) & 3;
      const uint64_t out_size = in.u16() % kMaxOut;
      for (int i = 0; i < outs && i < 2; ++i) {
        std::memset(reinterpret_cast<void*>(out_[i]), kFill, kMaxOut + 2 * kGuard);
        if (shape & 0x10)
          rq.c(out_[i] + kGuard, static_cast<uint32_t>(out_size));
        else
          rq.b(out_[i] + kGuard, out_size);
      }
      zolt::test::IpcReply reply;
      const uint32_t rc = client.send(session, rq, &reply);
      if (trace_) std::fprintf(stderr, "cmd %u: svc 0x%x result 0x%x\n", cmd, rc, reply.result);
      // Handles a reply hands out go at once, or the table would fill.
      for (uint32_t h : reply.message.copy_handles) client.close(h);
      for (uint32_t h : reply.message.move_handles) client.close(h);
      for (int i = 0; i < outs && i < 2; ++i) check_guards(out_[i], out_size);
    }
  }

 private:
  static void check_guards(uint64_t base, uint64_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(base);
    for (uint64_t i = 0; i < kGuard; ++i)
      if (p[i] != kFill || p[kGuard + size + i] != kFill) finding();
  }

  const bool trace_ = std::getenv("FUZZ_IPC_TRACE") != nullptr;  // what each request got, for a look by hand
  uint64_t in_[3] = {};
  uint64_t out_[2] = {};
};

}  // namespace fuzz
