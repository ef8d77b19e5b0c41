/*
 * Turns lists collected by a builder into descriptor tables, enters the runtime with arguments
 * placed in guest registers, reads its log back and runs a body in a forked child under a
 * deadline. A module goes from ModuleBuilder through build, which copies the lists into kept
 * storage, to register_module, so the builder may change or go away afterwards. The call helpers
 * work on the caller's context, so registers left by one call are seen by the next.
 */
#include "guest/kit.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/abi.h"
#include "core/log.h"
#include "core/modules.h"

namespace zolt::test {

Ctx make_ctx() {
  Ctx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.monitor = ~0ull;
  return ctx;
}

void lifted_add(Ctx* ctx) { ctx->x[0] = ctx->x[0] + ctx->x[1]; }
void lifted_increment(Ctx* ctx) { ctx->x[0] += 1; }
void lifted_nop(Ctx*) {}

ModuleBuilder::ModuleBuilder(std::string name, uint32_t index, uint64_t base, uint64_t size)
    : name_(std::move(name)), index_(index), base_(base), size_(size) {}

ModuleBuilder& ModuleBuilder::function(uint64_t offset, LiftedFn fn) { return function_at(base_ + offset, fn); }

ModuleBuilder& ModuleBuilder::function_at(uint64_t address, LiftedFn fn) {
  functions_.push_back({address, fn});
  return *this;
}

ModuleBuilder& ModuleBuilder::export_symbol(const std::string& name, uint64_t address) {
  dynsyms_.push_back({name, DynSym{nullptr, address, 1, 0}});
  return *this;
}

uint32_t ModuleBuilder::import(const std::string& name) {
  dynsyms_.push_back({name, DynSym{nullptr, 0, 0, 0}});
  // Exports and imports share one table, so the id comes from the entry's position: after two
  // exports the first import is symbol 2. Entries must therefore keep their order.
  return import_id_of(static_cast<uint32_t>(dynsyms_.size() - 1));
}

ModuleBuilder& ModuleBuilder::resume_pad(uint64_t pad) {
  pads_.push_back({pad, 0});
  return *this;
}

ModuleBuilder& ModuleBuilder::fde(uint64_t address) {
  UnwindFde f{};
  f.address = address;
  fdes_.push_back(f);
  return *this;
}

namespace {

// Everything a built descriptor points at; never freed, since the runtime
// keeps registered descriptors for the life of the process.
struct Built {
  std::string name;
  std::vector<std::string> names;
  std::vector<FnEntry> functions;
  std::vector<DynSym> dynsyms;
  std::vector<ResumePad> pads;
  std::vector<UnwindFde> fdes;
  UnwindTables unwind{};
  NxModule desc{};
};

// Held from a never-destroyed list, so leak checks see them as kept, not lost.
template <class T>
T* keep(T* p) {
  static auto* kept = new std::vector<const void*>;
  static std::mutex mu;
  std::lock_guard<std::mutex> hold(mu);
  kept->push_back(p);
  return p;
}

template <class T>
const T* data_or_null(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

const NxModule* ModuleBuilder::build() const {
  auto* b = keep(new Built);
  b->name = name_;
  b->functions = functions_;
  b->pads = pads_;
  b->fdes = fdes_;
  b->names.reserve(dynsyms_.size());
  for (const auto& [name, sym] : dynsyms_) b->names.push_back(name);
  // Pointers are taken only once every name is in place: a short string may hold its characters
  // inside itself, so a vector that grew later would leave c_str() dangling.
  for (size_t i = 0; i < dynsyms_.size(); i++) {
    DynSym s = dynsyms_[i].second;
    s.name = b->names[i].c_str();
    b->dynsyms.push_back(s);
  }
  NxModule& d = b->desc;
  d.name = b->name.c_str();
  d.index = index_;
  d.base = base_;
  d.text_end = base_ + size_;
  d.functions = data_or_null(b->functions);
  d.function_count = static_cast<int32_t>(b->functions.size());
  d.dynsyms = data_or_null(b->dynsyms);
  d.dynsym_count = static_cast<int32_t>(b->dynsyms.size());
  d.resume_pads = data_or_null(b->pads);
  d.resume_pad_count = static_cast<int32_t>(b->pads.size());
  if (!b->fdes.empty()) {
    b->unwind.fdes = b->fdes.data();
    b->unwind.count = static_cast<int32_t>(b->fdes.size());
    d.unwind = &b->unwind;
  }
  return &b->desc;
}

StartRecord start_record(const NxModule* rtld, const NxModule* main, const NxModule* sdk, const NxModule* subsdk0,
                         uint32_t abi) {
  // The record holds pointers to these words and is returned by value, so they must outlive this
  // function.
  auto* words = keep(new uint32_t[4]{abi, abi, abi, abi});
  StartRecord s{};
  s.size = kStartRecordSize;
  s.version = kStartRecordVersion;
  s.rtld = rtld;
  s.main = main;
  s.sdk = sdk;
  s.subsdk0 = subsdk0;
  s.rtld_abi = &words[0];
  s.main_abi = &words[1];
  s.sdk_abi = &words[2];
  s.subsdk0_abi = &words[3];
  return s;
}

bool register_module(const NxModule* desc, std::string* message) {
  const RegResult r = nxmodule_register(nullptr, desc, kAbiVersion);
  if (message) *message = r.message;
  return r.status == RegStatus::ok;
}

namespace {

// Fills x0 upward in list order and leaves the other registers as they were; {5, 7} sets x0 and x1
// only. The list must fit in ctx.x.
void set_args(Ctx& ctx, std::initializer_list<uint64_t> args) {
  size_t i = 0;
  for (uint64_t a : args) ctx.x[i++] = a;
}

}  // namespace

uint64_t call(Ctx& ctx, uint64_t target, std::initializer_list<uint64_t> args) {
  set_args(ctx, args);
  call_indirect(&ctx, target);
  return ctx.x[0];
}

uint64_t call_import(Ctx& ctx, uint32_t id, std::initializer_list<uint64_t> args, uint64_t call_site) {
  set_args(ctx, args);
  // A64 instructions are four bytes long, so a call at 0x7100001000 returns to 0x7100001004.
  ctx.x[30] = call_site + 4;
  host_import(&ctx, id);
  return ctx.x[0];
}

LogCapture::LogCapture() {
  const char* dir = std::getenv("TMPDIR");
  // The process id keeps test processes running side by side off each other's log; captures within
  // one process share the path. An empty TMPDIR counts as unset.
  path_ = std::string(dir && *dir ? dir : "/tmp") + "/kit-" + std::to_string(getpid()) + ".log";
  LogOptions o;
  o.path = path_.c_str();
  o.level = static_cast<uint32_t>(LogLevel::debug);
  o.echo_stderr = 0;
  o.keep_previous = 0;
  log_init(o);
}

std::vector<std::string> LogCapture::lines() const {
  log_flush();
  std::vector<std::string> out;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t LogCapture::count(const std::string& needle) const {
  size_t n = 0;
  for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
  return n;
}

ChildResult run_child(const std::function<void()>& body, int timeout_ms) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  // Buffered output would otherwise be copied into the child and written a second time by its own
  // flush.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors that the child inherited from its parent.
    _exit(0);
  }
  // The read below reports end of file only when no write end is left open, this process's
  // included.
  close(fds[1]);

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  // Never negative, since poll takes a negative timeout as no limit.
  auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  };

  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, remaining_ms());
    if (ready <= 0) break;  // time is up
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the child closed standard error
    r.err.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);

  int status = 0;
  // End of the pipe does not prove the child has ended, so its exit is polled under the same
  // deadline. Trying waitpid before the time check lets a child that finished at the limit still
  // report its status.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (remaining_ms() == 0) {
      kill(pid, SIGKILL);
      // Reaps the killed child. Its SIGKILL is not reported as signaled; only timed_out is set.
      waitpid(pid, &status, 0);
      r.timed_out = true;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace zolt::test
