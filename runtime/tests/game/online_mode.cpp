/*
 * Asks seven online services for something over guest IPC, one after another, and prints each
 * answer as a "guest: online" line; nothing is judged or returned here, so the log is the whole
 * outcome. Each step opens its port, descends through sub-sessions by command number and prints
 * result codes or reply words. The steps share one Guest and with it one IPC client, whose scratch
 * memory holds both the request strings and the handle word of event waits.
 */
#include "game/online_mode.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/abi.h"
#include "guest/ipc_builder.h"

namespace zolt::test {

namespace {

void say(const std::string& line) {
  std::printf("guest: online %s\n", line.c_str());
  std::fflush(stdout);
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

class Guest {
 public:
  explicit Guest(Ctx* ctx) : ctx_(ctx), client_(ctx) {}

  IpcReply send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    client_.send(session, rq, &r);
    return r;
  }
  uint32_t open(const char* port) { return client_.service(port); }
  // Sub-sessions arrive as moved handles, while event() below takes its handle from the copied
  // ones and gives 0 when the reply has none.
  uint32_t sub(uint32_t session, uint32_t cmd) { return send(session, IpcRequest::cmif(cmd)).move_handle(); }
  uint32_t event(uint32_t session, uint32_t cmd) {
    const IpcReply r = send(session, IpcRequest::cmif(cmd));
    return r.message.copy_handles.empty() ? 0 : r.message.copy_handles[0];
  }
  // WaitSynchronization on one handle without waiting.
  bool signalled(uint32_t handle) {
    // The timeout of 0 makes this a poll: true means the event was already signalled. The scratch
    // offset 0xD00 stays clear of the strings that text() places at 0 and 0x100.
    return zolt::test::wait_one(*ctx_, client_.scratch() + 0xD00, handle, 0) == 0;
  }
  // Guest memory for request buffers, `text` at its start.
  uint64_t text(const char* value, uint64_t at = 0) {
    // A later call with the same offset overwrites the string, so two strings in one request need
    // different offsets. The terminating NUL is copied too, and callers count it in the length
    // they send.
    const uint64_t address = client_.scratch() + at;
    std::memcpy(reinterpret_cast<void*>(address), value, std::strlen(value) + 1);
    return address;
  }

 private:
  Ctx* ctx_;
  IpcClient client_;
};

void network_status(Guest& g) {
  const uint32_t general = g.sub(g.open("nifm:u"), 5);
  const IpcReply status = g.send(general, IpcRequest::cmif(18));
  const IpcReply address = g.send(general, IpcRequest::cmif(12));
  // After a failure the value prints as 0x0 without reading the reply; otherwise the mask keeps
  // the low three bytes of the word.
  say("status " + hex(status.result) + " " + hex(status.result == 0 ? status.u32(0) & 0xFFFFFF : 0));
  say("address " + hex(address.result) + " " + hex(address.result == 0 ? address.u32(0) : 0));
  const uint32_t request = g.sub(general, 4);
  g.send(request, IpcRequest::cmif(4));  // Submit
  const IpcReply state = g.send(request, IpcRequest::cmif(0));
  const IpcReply result = g.send(request, IpcRequest::cmif(1));
  say("request state " + std::to_string(state.u32(0)) + " result " + hex(result.result));
}

void tls_handshake(Guest& g) {
  const uint32_t connection = g.sub(g.sub(g.open("ssl"), 0), 2);
  const char* host = "accounts.example.net";
  // The host name goes in before the handshake is tried; only the handshake's result is logged.
  g.send(connection, IpcRequest::cmif(1).a(g.text(host), std::strlen(host) + 1));
  say("ssl handshake " + hex(g.send(connection, IpcRequest::cmif(8)).result));
}

void name_lookup(Guest& g) {
  const char* host = "api.example.net";
  const char* service = "443";
  const IpcReply r = g.send(
      g.open("sfdnsres"),
      IpcRequest::cmif(6).a(g.text(host), std::strlen(host) + 1).a(g.text(service, 0x100), std::strlen(service) + 1));
  // The second word is read as signed, so 0xFFFFFFFF prints as -1.
  say("dns " + std::to_string(r.u32(0)) + " " + std::to_string(static_cast<int32_t>(r.u32(4))));
}

void friends(Guest& g) {
  const uint32_t service = g.sub(g.open("friend:u"), 0);
  const IpcReply list = g.send(service, IpcRequest::cmif(10101));
  // The event is fetched after the list request and polled once, so "waiting" means not signalled
  // yet, not failed.
  say("friends " + std::to_string(list.u32(0)) + (g.signalled(g.event(service, 0)) ? " done" : " waiting"));
}

void parental_control(Guest& g) {
  const uint32_t service = g.sub(g.open("pctl"), 0);
  const IpcReply available = g.send(service, IpcRequest::cmif(1018));
  say("pctl " + hex(g.send(service, IpcRequest::cmif(1001)).result) + " free " +
      std::to_string(available.data.empty() ? 0 : available.data[0]));
}

void delivery_cache(Guest& g) {
  const uint32_t creator = g.open("bcat:u");
  const uint32_t progress = g.sub(g.sub(creator, 0), 10100);
  const uint32_t file = g.sub(g.sub(creator, 1), 0);
  // Two zero-padded fields of 32 bytes: "news" fills 4 bytes of the first, "latest.bin" 10 bytes
  // from offset 32.
  uint8_t names[64] = {};
  std::memcpy(names, "news", 4);
  std::memcpy(names + 32, "latest.bin", 10);
  const IpcReply open = g.send(file, IpcRequest::cmif(0).bytes(names, sizeof names));
  say("bcat " + std::string(g.signalled(g.event(progress, 0)) ? "synced" : "syncing") + " open " + hex(open.result));
}

void network_clock(Guest& g) {
  const uint32_t task = g.sub(g.open("ntc"), 0);
  const uint32_t finished = g.event(task, 1);
  const uint32_t start = g.send(task, IpcRequest::cmif(0)).result;
  const uint32_t result = g.send(task, IpcRequest::cmif(2)).result;
  // Polled before the cancel, so the printed state can only come from the start; the result is
  // likewise read once before and once after cancelling.
  const bool signalled = g.signalled(finished);
  const uint32_t cancel = g.send(task, IpcRequest::cmif(3)).result;
  const uint32_t after = g.send(task, IpcRequest::cmif(2)).result;
  say("ntc start " + hex(start) + " result " + hex(result) + (signalled ? " signalled" : " unsignalled") + " cancel " +
      hex(cancel) + " result " + hex(after));
}

}  // namespace

void run_online_mode(Ctx* ctx) {
  Guest g(ctx);
  network_status(g);
  tls_handshake(g);
  name_lookup(g);
  friends(g);
  parental_control(g);
  delivery_cache(g);
  network_clock(g);
}

}  // namespace zolt::test
