/*
 * Answers a guest's synchronous IPC requests with host services. send_sync_request finds the
 * session, copies and parses the message, and chooses a path by message type: close, control,
 * plain, domain or TIPC. The last three fill a Request whose data points into the parsed message,
 * and answer runs the handler on it. write_reply then puts the result into the same guest buffer.
 * Cloned sessions can share one domain table, so lookups and changes in it happen under the
 * registry lock, while handlers run outside it.
 */
#include "kernel/ipc.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/gauge.h"
#include "core/log.h"
#include "kernel/hipc.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/sm.h"
#include "kernel/thread.h"
#include "kernel/ww.h"

namespace zolt::ipc {
namespace {

using namespace zolt::kernel;

constexpr const char* kIpcTag = "ipc";
// Larger guest buffers are cut to this size. It also sizes the local word arrays, so
// MessageBuffer::words must not go above 1024.
constexpr size_t kMaxMessageBytes = 4096;
constexpr uint32_t kPointerBufferSize = 0x8000;

// Never destroyed: guest threads may be in the transport while the process ends.
GaugeCounter& domain_objects() {
  static auto* g = new GaugeCounter("ipc.domain_objects");
  return *g;
}
GaugeCounter& requests_pending() {
  static auto* g = new GaugeCounter("ipc.requests_pending");
  return *g;
}
// Creates both gauges during static initialisation, so they exist even if no request is ever made.
const struct RegisterGauges {
  RegisterGauges() {
    domain_objects();
    requests_pending();
  }
} g_register_gauges;

// Counts a request for as long as send_sync_request runs. The destructor takes it off again on
// early returns and when an exception unwinds through.
struct Pending {
  Pending() { requests_pending().add(); }
  ~Pending() { requests_pending().sub(); }
};

// Gives 0 unless all four bytes lie inside raw. A stored 0 looks the same, so callers that must
// tell the two apart test the size too. memcpy is used because the offset need not be aligned.
uint32_t u32_at(const std::vector<uint8_t>& raw, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= raw.size()) std::memcpy(&v, raw.data() + offset, 4);
  return v;
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

void close_handles(const std::vector<uint32_t>& handles) {
  for (uint32_t h : handles) handle_close(h);
}

// Only the heap is ever write-watched; the thread-local regions are not.
bool maybe_watched(uint64_t address) { return address >= mem::kHeapBase && address < mem::kHeapBase + mem::kHeapMax; }

// The reply layout, fixed by the request path: a CMIF header, a domain header in front of a CMIF
// header, or a bare TIPC result word.
enum class Wire { cmif, domain, tipc };

// The guest message buffer, read once and written once per request.
struct MessageBuffer {
  uint64_t address = 0;
  size_t words = 0;

  // Takes the whole buffer at once, so guest writes during the request no longer change the
  // message being handled.
  void read(uint32_t* out) const {
    if (maybe_watched(address)) {
      mem::ww::OsReadScope scope(reinterpret_cast<const void*>(address), words * 4);
      std::memcpy(out, reinterpret_cast<const void*>(address), words * 4);
    } else {
      std::memcpy(out, reinterpret_cast<const void*>(address), words * 4);
    }
  }

  // n is not compared with words here; callers must pass a length that fits.
  void write(const uint32_t* from, size_t n) const {
    if (maybe_watched(address)) {
      mem::ww::OsWriteScope scope(reinterpret_cast<void*>(address), n * 4);
      std::memcpy(reinterpret_cast<void*>(address), from, n * 4);
    } else {
      std::memcpy(reinterpret_cast<void*>(address), from, n * 4);
    }
  }

  // A TIPC reply goes out with type 0 in word 0, though built as type 16
  // for its unpadded layout.
  size_t build(const hipc::Message& m, Wire wire, std::string* error) const {
    uint32_t local[kMaxMessageBytes / 4];
    // The buffer's word count is the capacity, so a reply that is too long returns 0 with the
    // guest buffer untouched, and write_reply can still send a shorter one.
    const size_t n = hipc::build(m, local, words, error);
    if (n == 0) return 0;
    // Only the type in the low 16 bits is cleared; the descriptor counts in the upper half stay.
    if (wire == Wire::tipc) local[0] &= 0xFFFF0000u;
    write(local, n);
    return n;
  }
};

bool buffer_mapped(uint64_t address, uint64_t size) {
  // An empty descriptor passes whatever its address, null included. A range that wraps past the
  // top of the address space is refused before is_mapped sees it.
  if (size == 0) return true;
  if (address + size < address) return false;
  return mem::is_mapped(address, size);
}

// Every buffer a request names must be guest memory the handler can touch.
bool buffers_mapped(uint32_t handle, const hipc::Message& m) {
  auto bad = [&](char kind, size_t i, uint64_t address, uint64_t size) {
    logf(LogLevel::error, kIpcTag, "SendSyncRequest(0x%x): %c buffer %zu at 0x%llx (0x%llx bytes) is not mapped", handle,
         kind, i, static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
    return false;
  };
  for (size_t i = 0; i < m.x.size(); ++i)
    if (!buffer_mapped(m.x[i].address, m.x[i].size)) return bad('X', i, m.x[i].address, m.x[i].size);
  for (auto [kind, list] : {std::pair{'A', &m.a}, std::pair{'B', &m.b}, std::pair{'W', &m.w}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const hipc::BufDesc& d = (*list)[i];
      if (!buffer_mapped(d.address, d.size)) return bad(kind, i, d.address, d.size);
    }
  }
  for (size_t i = 0; i < m.c.size(); ++i)
    if (!buffer_mapped(m.c[i].address, m.c[i].size)) return bad('C', i, m.c[i].address, m.c[i].size);
  return true;
}

// Takes over addresses and sizes only; descriptor attributes and X indexes are dropped. The pid is
// 0 when the message sends none.
void fill_request_buffers(const hipc::Message& m, Request& rq) {
  rq.pid = m.send_pid ? m.pid : 0;
  rq.copy_handles = m.copy_handles;
  rq.move_handles = m.move_handles;
  for (const hipc::BufDesc& d : m.a) rq.a.push_back({d.address, d.size});
  for (const hipc::BufDesc& d : m.b) rq.b.push_back({d.address, d.size});
  for (const hipc::BufDesc& d : m.w) rq.w.push_back({d.address, d.size});
  for (const hipc::PtrDesc& d : m.x) rq.x.push_back({d.address, d.size});
  for (const hipc::RecvDesc& d : m.c) rq.c.push_back({d.address, d.size});
}

// Outside a domain, each moved handle that is a session stands for its service.
void objects_from_moved_handles(Request& rq) {
  for (uint32_t h : rq.move_handles) {
    std::shared_ptr<KSession> s = handle_get_as<KSession>(h, kKindSession);
    // A handle that is not a session adds a null, so positions in objects match those in
    // move_handles. The shared pointer keeps the service alive after answer closes the handle.
    rq.objects.push_back(s ? s->service : nullptr);
  }
}

// Turns an exception from the handler into kResultInvalidState with an empty response, so the
// guest still gets a reply. The thread-exit clauses must stay ahead of the general ones: caught
// there, an exit would be treated as a failed command.
uint32_t run_handler(Service& service, Request& rq, Response& rs) {
  detail::note_request(service);
  uint32_t result = kResultInvalidState;
  try {
    result = service.handle(rq, rs);
  } catch (const kernel::detail::ThreadExit&) {
    throw;  // the handler ended its thread (svcExitThread in guest code it called)
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // a thread exit unwinding through the handler (libstdc++ names it; libc++abi has no such type)
#endif
  } catch (const std::exception& e) {
    logf(LogLevel::error, kIpcTag, "service '%s' cmd %u threw: %s", service.name().c_str(), rq.cmd, e.what());
    // Closed before the reset, which would forget their numbers and leave them open. Copy handles
    // are not closed.
    close_handles(rs.move_handles);
    rs = Response{};
    result = kResultInvalidState;
  } catch (...) {
    logf(LogLevel::error, kIpcTag, "service '%s' cmd %u threw a non-standard exception", service.name().c_str(), rq.cmd);
    close_handles(rs.move_handles);
    rs = Response{};
    result = kResultInvalidState;
  }
  if (log_enabled(LogLevel::trace)) {
    logf(LogLevel::trace, kIpcTag, "%s cmd %u (in %zu bytes, %zu copy, %zu move) -> 0x%x (out %zu bytes, %zu copy, %zu objects)",
         service.name().c_str(), rq.cmd, rq.size, rq.copy_handles.size(), rq.move_handles.size(), result,
         rs.data.size(), rs.copy_handles.size(), rs.objects.size());
  }
  return result;
}

// extra only sizes the reservation. A domain reply starts with the object count and zeros up to 16
// bytes, then the 16-byte CMIF header with the result as its third word; a TIPC reply has just the
// 4-byte result.
std::vector<uint8_t> reply_header(Wire wire, uint32_t result, uint32_t object_count, size_t extra) {
  std::vector<uint8_t> raw;
  raw.reserve(hipc::kDomainHeaderBytes + hipc::kCmifHeaderBytes + extra);
  if (wire == Wire::tipc) {
    append_u32(raw, result);
    return raw;
  }
  if (wire == Wire::domain) {
    append_u32(raw, object_count);
    raw.resize(hipc::kDomainHeaderBytes, 0);
  }
  append_u32(raw, hipc::kCmifResponseMagic);
  append_u32(raw, 0);
  append_u32(raw, result);
  append_u32(raw, 0);
  return raw;
}

// Sends result and, if it is 0, the contents of rs; a null rs means a bare error reply. Returned
// objects get their ids or handles first, because those numbers are part of the message. If it
// then cannot be built, they are taken back and a header with kResultIpcSessionError goes out
// instead.
void write_reply(const MessageBuffer& buf, Wire wire, uint32_t result, Response* rs,
                 const std::shared_ptr<DomainState>& domain) {
  const bool ok = result == 0 && rs;
  std::vector<uint32_t> new_handles, new_ids;
  std::string failure;
  if (ok) {
    if (wire == Wire::domain && domain) {
      // Held over the whole loop, so two sessions sharing the table cannot draw the same id, and
      // the ids of one reply are consecutive.
      std::lock_guard g(detail::registry_lock());
      for (const std::shared_ptr<Service>& obj : rs->objects) {
        const uint32_t id = domain->next_id++;
        domain->objects[id] = detail::open_ref(obj);
        domain_objects().add();
        new_ids.push_back(id);
      }
    } else {
      for (const std::shared_ptr<Service>& obj : rs->objects) {
        // 0 also comes back for a null object. The sessions made so far stay in new_handles, to be
        // closed below.
        const uint32_t h = create_session_handle(obj);
        if (h == 0) {
          failure = "no free handle for a returned object";
          break;
        }
        new_handles.push_back(h);
      }
    }
  } else if (rs) {
    // A failed command sends nothing: the handles it meant to hand over go.
    close_handles(rs->move_handles);
    // Cleared so that the failure path below does not close the same handles a second time.
    rs->move_handles.clear();
  }

  size_t written = 0;
  if (failure.empty()) {
    hipc::Message m;
    m.type = wire == Wire::tipc ? hipc::kTypeTipcFirst : 0;
    m.raw = reply_header(wire, result, ok ? static_cast<uint32_t>(new_ids.size()) : 0,
                         ok ? rs->data.size() + 4 * new_ids.size() : 0);
    if (ok) {
      m.raw.insert(m.raw.end(), rs->data.begin(), rs->data.end());
      // The ids follow the response data directly, in the order of rs->objects.
      for (uint32_t id : new_ids) append_u32(m.raw, id);
      m.copy_handles = rs->copy_handles;
      m.move_handles = rs->move_handles;
      m.move_handles.insert(m.move_handles.end(), new_handles.begin(), new_handles.end());
    }
    written = buf.build(m, wire, &failure);
    if (written == 0 && failure.empty()) failure = "message buffer too small";
  }
  if (written != 0) return;

  logf(LogLevel::error, kIpcTag, "reply does not fit the message buffer (%s): answering 0x%x", failure.c_str(),
       kResultIpcSessionError);
  // The guest never received these numbers, so nobody else would close them.
  close_handles(new_handles);
  if (rs) close_handles(rs->move_handles);
  if (!new_ids.empty()) {
    std::vector<std::shared_ptr<Service>> removed;  // released after the lock
    {
      std::lock_guard g(detail::registry_lock());
      for (uint32_t id : new_ids) {
        auto it = domain->objects.find(id);
        // Another thread may have closed the id through a cloned session meanwhile; that close
        // already lowered the gauge.
        if (it == domain->objects.end()) continue;
        removed.push_back(std::move(it->second));
        domain->objects.erase(it);
        domain_objects().sub();
      }
    }
  }
  // The shortest reply for each layout: 10 words for CMIF (2 header words, 16 bytes of padding, 16
  // of header), 14 for a domain, 3 for TIPC. If even this does not fit, the guest buffer keeps the
  // request.
  hipc::Message m;
  m.type = wire == Wire::tipc ? hipc::kTypeTipcFirst : 0;
  m.raw = reply_header(wire, kResultIpcSessionError, 0, 0);
  std::string again;
  if (buf.build(m, wire, &again) == 0) logf(LogLevel::error, kIpcTag, "reply header does not fit the message buffer");
}

// Commands to the session itself rather than to its service. The returned value becomes the result
// in the reply; handles put into rs.move_handles belong to the reply, and write_reply closes them
// if it cannot send them.
uint32_t control(KSession& session, const hipc::Message& m, Response& rs) {
  const uint32_t magic = u32_at(m.raw, 0);
  if (m.raw.size() < 4 || magic != hipc::kCmifRequestMagic) {
    logf(LogLevel::error, kIpcTag, "control message without an SFCI header (magic 0x%08x)", magic);
    return kResultIpcSessionError;
  }
  const uint32_t cmd = m.raw.size() < 12 ? 0 : u32_at(m.raw, 8);
  switch (cmd) {
    case 0: {  // convert to a domain
      std::lock_guard g(detail::registry_lock());
      // A second conversion keeps the existing table and answers id 1 again.
      if (!session.domain) {
        auto d = std::make_shared<DomainState>();
        // The session's own service becomes object 1, hence next_id starts at 2. The table holds
        // its own reference, so closing id 1 leaves session.service in place.
        d->objects[1] = session.service;
        domain_objects().add();
        d->next_id = 2;
        session.domain_state = std::move(d);
        session.domain = true;
      }
      rs.push(uint32_t{1});
      return 0;
    }
    case 1: {  // copy an object out of the domain
      // The id is the first argument after the 16-byte header. When it is absent, 0 is looked up;
      // ids are handed out from 1 upwards.
      const uint32_t id = m.raw.size() < 20 ? 0 : u32_at(m.raw, 16);
      std::shared_ptr<Service> target;
      {
        std::lock_guard g(detail::registry_lock());
        if (!session.domain || !session.domain_state) return kResultInvalidState;
        auto it = session.domain_state->objects.find(id);
        if (it == session.domain_state->objects.end()) return kResultIpcSessionError;
        // The copied reference keeps the service alive if another thread closes the id once the
        // lock is gone.
        target = it->second;
      }
      const uint32_t h = create_session_handle(std::move(target));
      if (h == 0) return kResultOutOfResource;
      rs.move_handles.push_back(h);
      return 0;
    }
    case 2:
    case 4: {  // clone the session
      auto clone = std::make_shared<KSession>(session.service);
      {
        std::lock_guard g(detail::registry_lock());
        clone->domain = session.domain;
        // The table is shared, not copied: an object opened or closed through one session is
        // opened or closed for the other as well.
        clone->domain_state = session.domain_state;
      }
      const uint32_t h = handle_add(std::move(clone));
      if (h == 0) return kResultOutOfResource;
      rs.move_handles.push_back(h);
      return 0;
    }
    case 3:
      rs.push(kPointerBufferSize);
      return 0;
    default:
      logf(LogLevel::warning, kIpcTag, "control command %u not implemented", cmd);
      return kResultNotImplemented;
  }
}

// Runs the handler, closes the handles the request moved in, and replies.
void answer(Service& service, Request& rq, const MessageBuffer& buf, Wire wire,
            const std::shared_ptr<DomainState>& domain) {
  Response rs;
  const uint32_t result = run_handler(service, rq, rs);
  // After the handler, which may still need them, and before write_reply, which may ask for new
  // handles. A failed command closes them too.
  close_handles(rq.move_handles);
  write_reply(buf, wire, result, &rs, domain);
}

void plain_request(Ctx* ctx, KSession& session, const hipc::Message& m, const MessageBuffer& buf) {
  const uint32_t magic = u32_at(m.raw, 0);
  if (m.raw.size() < 4 || magic != hipc::kCmifRequestMagic || !session.service) {
    logf(LogLevel::error, kIpcTag, "service '%s': bad SFCI magic 0x%08x",
         session.service ? session.service->name().c_str() : "?", magic);
    write_reply(buf, Wire::cmif, kResultIpcSessionError, nullptr, nullptr);
    return;
  }
  Request rq;
  rq.ctx = ctx;
  rq.type = m.type;
  rq.cmd = m.raw.size() < 12 ? 0 : u32_at(m.raw, 8);
  rq.data = m.raw.data() + hipc::kCmifHeaderBytes;
  // send_sync_request has made sure of 16 bytes, so this cannot wrap. The size can include
  // trailing padding: a request without arguments has 8 raw words, 8 leading bytes are removed,
  // and the remaining 24 give a size of 8.
  rq.size = m.raw.size() - hipc::kCmifHeaderBytes;
  fill_request_buffers(m, rq);
  // Must follow fill_request_buffers, which fills the move_handles it walks through.
  objects_from_moved_handles(rq);
  answer(*session.service, rq, buf, Wire::cmif, nullptr);
}

// Returns false when the request is malformed and gets no reply.
bool domain_request(Ctx* ctx, KSession& session, const std::shared_ptr<DomainState>& domain, const hipc::Message& m,
                    const MessageBuffer& buf) {
  // The domain header holds the kind in byte 0, the number of input objects in byte 1, the payload
  // length in bytes 2-3 and the target id in bytes 4-7. The caller's 16-byte minimum covers these
  // reads.
  const uint8_t kind = m.raw[0];
  const uint8_t in_count = m.raw[1];
  uint16_t payload = 0;
  std::memcpy(&payload, m.raw.data() + 2, 2);
  const uint32_t target_id = u32_at(m.raw, 4);
  const char* session_name = session.service ? session.service->name().c_str() : "?";

  if (kind == hipc::kDomainClose) {
    std::shared_ptr<Service> removed;  // released after the lock
    {
      std::lock_guard g(detail::registry_lock());
      // An unknown id is answered with success as well; only a real removal lowers the gauge.
      auto it = domain->objects.find(target_id);
      if (it != domain->objects.end()) {
        removed = std::move(it->second);
        domain->objects.erase(it);
        domain_objects().sub();
      }
    }
    Response rs;
    write_reply(buf, Wire::domain, 0, &rs, domain);
    return true;
  }
  if (kind != hipc::kDomainSendMessage) {
    logf(LogLevel::error, kIpcTag, "domain request kind %u not supported", kind);
    write_reply(buf, Wire::domain, kResultIpcSessionError, nullptr, domain);
    return true;
  }
  // The payload length includes the CMIF header, and the object ids follow the payload. With
  // payload 24 and two ids, raw needs 16 + 24 + 8 = 48 bytes. Passing this also keeps rq.size
  // below from wrapping.
  if (payload < hipc::kCmifHeaderBytes || m.raw.size() < hipc::kDomainHeaderBytes + payload + 4u * in_count)
    return false;

  Request rq;
  rq.ctx = ctx;
  rq.type = m.type;
  rq.data = m.raw.data() + hipc::kDomainHeaderBytes + hipc::kCmifHeaderBytes;
  // Exact, unlike in plain_request, since the domain header states the length: payload 24 gives 8
  // argument bytes.
  rq.size = payload - hipc::kCmifHeaderBytes;
  fill_request_buffers(m, rq);
  std::shared_ptr<Service> target;
  {
    std::lock_guard g(detail::registry_lock());
    const size_t ids_at = hipc::kDomainHeaderBytes + payload;
    for (uint32_t i = 0; i < in_count; ++i) {
      auto it = domain->objects.find(u32_at(m.raw, ids_at + 4 * i));
      // An unknown id leaves a null in its place, so later objects keep their positions.
      rq.objects.push_back(it == domain->objects.end() ? nullptr : it->second);
    }
    auto it = domain->objects.find(target_id);
    // Target and inputs are held by reference from here on, so a close on another thread cannot
    // destroy them during the handler. The lock ends with this block because write_reply takes it
    // itself.
    if (it != domain->objects.end()) target = it->second;
  }
  const uint32_t magic = u32_at(m.raw, hipc::kDomainHeaderBytes);
  if (m.raw.size() < 20 || magic != hipc::kCmifRequestMagic) {
    logf(LogLevel::error, kIpcTag, "domain request to object %u: bad SFCI magic 0x%08x", target_id, magic);
    write_reply(buf, Wire::domain, kResultIpcSessionError, nullptr, domain);
    return true;
  }
  rq.cmd = m.raw.size() < 28 ? 0 : u32_at(m.raw, hipc::kDomainHeaderBytes + 8);
  if (!target) {
    logf(LogLevel::warning, kIpcTag, "service '%s': domain object %u not found", session_name, target_id);
    write_reply(buf, Wire::domain, kResultIpcSessionError, nullptr, domain);
    return true;
  }
  answer(*target, rq, buf, Wire::domain, domain);
  return true;
}

void tipc_request(Ctx* ctx, KSession& session, const hipc::Message& m, const MessageBuffer& buf) {
  if (!session.service) {
    write_reply(buf, Wire::tipc, kResultIpcSessionError, nullptr, nullptr);
    return;
  }
  Request rq;
  rq.ctx = ctx;
  rq.type = m.type;
  rq.tipc = true;
  // The command travels in the message type, so type 17 is command 1. There is no header and no
  // leading padding, and all of raw is arguments.
  rq.cmd = m.type - hipc::kTypeTipcFirst;
  rq.data = m.raw.data();
  rq.size = m.raw.size();
  fill_request_buffers(m, rq);
  objects_from_moved_handles(rq);
  answer(*session.service, rq, buf, Wire::tipc, nullptr);
}

}  // namespace

// Takes off the entries still in the table; removed ones were taken off when erased. The body runs
// before the members are destroyed, so size() still counts them.
DomainState::~DomainState() { domain_objects().sub(static_cast<int64_t>(objects.size())); }

// Members go in reverse order: the domain's objects close before the
// session's own service. Neither is released under a lock.
KSession::~KSession() = default;

// Returns 0 for a null service, the same value callers treat as a failed handle_add. On success
// the handle's session holds the reference.
uint32_t create_session_handle(std::shared_ptr<Service> service) {
  if (!service) return 0;
  return handle_add(std::make_shared<KSession>(detail::open_ref(std::move(service))));
}

uint32_t connect_named_port(const char* name, uint32_t* out_handle) {
  if (!name || !out_handle) return kResultInvalidAddress;
  // Reads at most 12 characters, so the name needs no terminator within them; a longer one is cut
  // there.
  const size_t len = strnlen(name, 12);
  if (len == 0) return kResultInvalidAddress;
  const std::string port(name, len);
  std::shared_ptr<Service> service = port == "sm:" ? make_sm() : make_service(port);
  const uint32_t h = create_session_handle(std::move(service));
  if (h == 0) return kResultOutOfResource;
  *out_handle = h;
  logf(LogLevel::info, kIpcTag, "ConnectToNamedPort(%s) -> handle 0x%x", port.c_str(), h);
  return 0;
}

// A non-zero return means the request got no reply and the buffer was left as it was. Otherwise
// the return is 0 and the command's own result, good or bad, is inside the reply.
uint32_t send_sync_request(Ctx* ctx, uint32_t handle, uint64_t address, uint64_t size) {
  Pending pending;
  // The shared pointer keeps the session alive for the whole request, even if its handle is closed
  // meanwhile.
  std::shared_ptr<KSession> session = handle_get_as<KSession>(handle, kKindSession);
  if (!session) return kResultInvalidHandle;
  if (address == 0) return kResultInvalidAddress;

  MessageBuffer buf;
  buf.address = address;
  // Capped, then rounded down to whole words: 4100 bytes give 1024 words, 10 bytes give 2. With 0
  // words nothing is read, and parse refuses the message as too short.
  buf.words = static_cast<size_t>(std::min<uint64_t>(size, kMaxMessageBytes)) / 4;
  if (buf.words > 0 && !buffer_mapped(address, buf.words * 4)) {
    logf(LogLevel::error, kIpcTag, "SendSyncRequest(0x%x): message buffer 0x%llx is not mapped", handle,
         static_cast<unsigned long long>(address));
    return kResultInvalidAddress;
  }
  uint32_t words[kMaxMessageBytes / 4];
  if (buf.words > 0) buf.read(words);
  hipc::Message m;
  std::string error;
  if (!hipc::parse(words, buf.words, m, &error)) {
    logf(LogLevel::error, kIpcTag, "SendSyncRequest(0x%x): malformed message (%zu bytes): %s", handle, buf.words * 4,
         error.c_str());
    return kResultInvalidCombination;
  }

  switch (m.type) {
    case hipc::kTypeClose:
    case hipc::kTypeTipcClose: {
      const uint32_t zero[2] = {0, 0};
      // parse has required at least two words, so this fits. The session handle itself is not
      // closed here.
      buf.write(zero, 2);
      return 0;
    }
    case 5:
    case 7: {
      // Counted after the leading padding. The request paths read and subtract header sizes
      // relying on these 16 bytes.
      if (m.raw.size() < hipc::kCmifHeaderBytes) return kResultInvalidCombination;
      if (!buffers_mapped(handle, m)) return kResultInvalidAddress;
      Response rs;
      const uint32_t result = control(*session, m, rs);
      write_reply(buf, Wire::cmif, result, &rs, nullptr);
      return 0;
    }
    case 1:
    case 3:
    case 4:
    case 6: {
      if (m.raw.size() < hipc::kCmifHeaderBytes) return kResultInvalidCombination;
      if (!buffers_mapped(handle, m)) return kResultInvalidAddress;
      std::shared_ptr<DomainState> domain;
      {
        std::lock_guard g(detail::registry_lock());
        // Flag and table are read under the lock that control holds while setting both. The copy
        // keeps the table alive until the request ends.
        if (session->domain) domain = session->domain_state;
      }
      if (!domain) {
        plain_request(ctx, *session, m, buf);
        return 0;
      }
      return domain_request(ctx, *session, domain, m, buf) ? 0 : kResultInvalidCombination;
    }
    default:
      break;
  }
  // The open-ended TIPC range cannot be listed as cases. Types 0 and 8 to 14 fall through to the
  // error below.
  if (m.type >= hipc::kTypeTipcFirst) {
    if (!buffers_mapped(handle, m)) return kResultInvalidAddress;
    tipc_request(ctx, *session, m, buf);
    return 0;
  }
  logf(LogLevel::error, kIpcTag, "SendSyncRequest(0x%x): unknown message type %u", handle, m.type);
  return kResultInvalidCombination;
}

}  // namespace zolt::ipc
