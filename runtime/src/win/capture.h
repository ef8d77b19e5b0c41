// The registers a thread stores in its suspend handler before it parks, and
// how the fault and suspend handlers read them from the host's ucontext.
#pragma once

#include <signal.h>
#include <sys/ucontext.h>

#include <cstdint>
#include <cstring>

namespace zwin {

#if defined(__x86_64__)

struct SuspendCapture {
  gregset_t gregs;
  _libc_fpstate fp;
  bool has_fp;
};

// Signal-safe: plain copies.
inline void capture_registers(const ucontext_t* uc, SuspendCapture* c) {
  std::memcpy(c->gregs, uc->uc_mcontext.gregs, sizeof c->gregs);
  c->has_fp = uc->uc_mcontext.fpregs != nullptr;
  if (c->has_fp) std::memcpy(&c->fp, uc->uc_mcontext.fpregs, sizeof c->fp);
}

#elif defined(__aarch64__)

// The kernel's records after the core registers: each starts with a magic
// and its size; a zero magic ends the list.
struct Arm64Record {
  uint32_t magic;
  uint32_t size;
};
constexpr uint32_t kFpsimdMagic = 0x46508001;
constexpr uint32_t kEsrMagic = 0x45535201;

struct Arm64Fpsimd {
  Arm64Record head;
  uint32_t fpsr;
  uint32_t fpcr;
  unsigned __int128 v[32];
};
struct Arm64Esr {
  Arm64Record head;
  uint64_t esr;
};

// The record with `magic` in the context's reserved area, or null. The
// vector and syndrome records always sit there; a record that runs past the
// area ends the walk.
inline const Arm64Record* find_record(const mcontext_t& m, uint32_t magic) {
  const unsigned char* p = m.__reserved;
  const unsigned char* const end = p + sizeof m.__reserved;
  while (end - p >= static_cast<long>(sizeof(Arm64Record))) {
    Arm64Record head;
    std::memcpy(&head, p, sizeof head);
    if (head.magic == 0 || head.size < sizeof head || head.size > static_cast<size_t>(end - p)) return nullptr;
    if (head.magic == magic) return reinterpret_cast<const Arm64Record*>(p);
    p += head.size;
  }
  return nullptr;
}

struct SuspendCapture {
  uint64_t regs[31];  // x0..x30
  uint64_t sp;
  uint64_t pc;
  uint64_t pstate;
  uint32_t fpsr;
  uint32_t fpcr;
  unsigned __int128 v[32];
  bool has_fp;
};

// Signal-safe: plain copies.
inline void capture_registers(const ucontext_t* uc, SuspendCapture* c) {
  const mcontext_t& m = uc->uc_mcontext;
  std::memcpy(c->regs, m.regs, sizeof c->regs);
  c->sp = m.sp;
  c->pc = m.pc;
  c->pstate = m.pstate;
  const Arm64Record* r = find_record(m, kFpsimdMagic);
  c->has_fp = r && r->size >= sizeof(Arm64Fpsimd);
  if (c->has_fp) {
    const auto* f = reinterpret_cast<const Arm64Fpsimd*>(r);
    c->fpsr = f->fpsr;
    c->fpcr = f->fpcr;
    std::memcpy(c->v, f->v, sizeof c->v);
  }
}

#else
#error "thread contexts are read from x86-64 or ARM64 registers only"
#endif

}  // namespace zwin
