/*
 * Builds IPC requests for tests, sends them through guest supervisor calls and takes the replies
 * apart. A factory picks the form, chained setters collect arguments, handles and buffer
 * descriptors, and message() lays them out only when the request is written. The client writes
 * that into its message buffer, makes the call and parses the reply from the same place, so a
 * reply has to be read before the next send overwrites it.
 */
#include "guest/ipc_builder.h"

#include <algorithm>
#include <cstring>

#include "core/abi.h"
#include "kernel/mem.h"
#include "kernel/svc.h"

namespace zolt::test {
namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

void put_cmif_header(std::vector<uint8_t>& out, uint32_t magic, uint32_t cmd) {
  put_u32(out, magic);
  put_u32(out, 0);  // version
  put_u32(out, cmd);
  put_u32(out, 0);  // token
}

}  // namespace

IpcRequest IpcRequest::cmif(uint32_t cmd) {
  IpcRequest r;
  r.form_ = Form::cmif;
  r.type_ = 4;
  r.cmd_ = cmd;
  return r;
}

IpcRequest IpcRequest::control(uint32_t cmd) {
  IpcRequest r = cmif(cmd);
  r.form_ = Form::control;
  r.type_ = 5;
  return r;
}

// The command travels in the message type itself, so command 3 becomes kTypeTipcFirst + 3, and
// message() writes the arguments without a CMIF header.
IpcRequest IpcRequest::tipc(uint32_t cmd) {
  IpcRequest r;
  r.form_ = Form::tipc;
  r.type_ = static_cast<uint16_t>(hipc::kTypeTipcFirst + cmd);
  r.cmd_ = cmd;
  return r;
}

IpcRequest IpcRequest::close_session() {
  IpcRequest r;
  r.form_ = Form::close;
  r.type_ = hipc::kTypeClose;
  return r;
}

IpcRequest IpcRequest::domain(uint32_t object, uint32_t cmd) {
  IpcRequest r = cmif(cmd);
  r.form_ = Form::domain;
  r.object_ = object;
  return r;
}

IpcRequest IpcRequest::domain_close(uint32_t object) {
  IpcRequest r = domain(object, 0);
  r.domain_kind_ = hipc::kDomainClose;
  return r;
}

IpcRequest& IpcRequest::type(uint16_t t) {
  type_ = t;
  return *this;
}
IpcRequest& IpcRequest::magic(uint32_t m) {
  magic_ = m;
  return *this;
}
IpcRequest& IpcRequest::domain_kind(uint8_t kind) {
  domain_kind_ = kind;
  return *this;
}
IpcRequest& IpcRequest::u8(uint8_t v) { return bytes(&v, 1); }
IpcRequest& IpcRequest::u32(uint32_t v) { return bytes(&v, 4); }
IpcRequest& IpcRequest::u64(uint64_t v) { return bytes(&v, 8); }
IpcRequest& IpcRequest::bytes(const void* data, size_t size) {
  if (size == 0) return *this;  // data may be null
  const auto* p = static_cast<const uint8_t*>(data);
  args_.insert(args_.end(), p, p + size);
  return *this;
}
// Fills a field of fixed width: "abc" in 8 bytes is three letters and five zeros. Longer text is
// cut to the field and then has no terminator.
IpcRequest& IpcRequest::name(const std::string& text, size_t field) {
  std::vector<uint8_t> f(field, 0);
  if (field != 0) std::memcpy(f.data(), text.data(), std::min(text.size(), field));
  return bytes(f.data(), f.size());
}
IpcRequest& IpcRequest::pid(uint64_t pid) {
  envelope_.send_pid = true;
  envelope_.pid = pid;
  return *this;
}
IpcRequest& IpcRequest::copy_handle(uint32_t h) {
  envelope_.copy_handles.push_back(h);
  return *this;
}
IpcRequest& IpcRequest::move_handle(uint32_t h) {
  envelope_.move_handles.push_back(h);
  return *this;
}
IpcRequest& IpcRequest::in_object(uint32_t id) {
  in_objects_.push_back(id);
  return *this;
}
IpcRequest& IpcRequest::x(uint64_t address, uint32_t size, uint32_t index) {
  envelope_.x.push_back({address, size, index});
  return *this;
}
IpcRequest& IpcRequest::a(uint64_t address, uint64_t size, uint32_t attribute) {
  envelope_.a.push_back({address, size, attribute});
  return *this;
}
IpcRequest& IpcRequest::b(uint64_t address, uint64_t size, uint32_t attribute) {
  envelope_.b.push_back({address, size, attribute});
  return *this;
}
IpcRequest& IpcRequest::w(uint64_t address, uint64_t size, uint32_t attribute) {
  envelope_.w.push_back({address, size, attribute});
  return *this;
}
// The flag follows from the number of entries: one gives 2, two give 4, three give 5. It is worked
// out again on each call, so it matches the list at any time.
IpcRequest& IpcRequest::c(uint64_t address, uint32_t size) {
  envelope_.c.push_back({address, size});
  envelope_.recv_flags = static_cast<uint32_t>(envelope_.c.size() == 1 ? 2 : envelope_.c.size() + 2);
  return *this;
}

// Works on a copy of the envelope and changes nothing in the request, so the same request can be
// written many times.
hipc::Message IpcRequest::message() const {
  hipc::Message m = envelope_;
  m.type = type_;
  switch (form_) {
    case Form::cmif:
    case Form::control:
      put_cmif_header(m.raw, magic_, cmd_);
      m.raw.insert(m.raw.end(), args_.begin(), args_.end());
      break;
    case Form::tipc:
      m.raw = args_;
      break;
    case Form::close:
      break;
    case Form::domain: {
      std::vector<uint8_t> payload;
      // A close names only the object: it has no CMIF header or arguments, and the size field is
      // 0.
      if (domain_kind_ != hipc::kDomainClose) {
        put_cmif_header(payload, magic_, cmd_);
        payload.insert(payload.end(), args_.begin(), args_.end());
      }
      m.raw.push_back(domain_kind_);
      m.raw.push_back(static_cast<uint8_t>(in_objects_.size()));
      // The size is stored low byte first, so 0x118 becomes 0x18, 0x01. It covers the CMIF header
      // and arguments but not the object ids, which follow the payload.
      const auto size = static_cast<uint16_t>(payload.size());
      m.raw.push_back(static_cast<uint8_t>(size));
      m.raw.push_back(static_cast<uint8_t>(size >> 8));
      put_u32(m.raw, object_);
      // Pads the rest of the domain header with zeros, so that the payload begins at its fixed
      // offset.
      m.raw.resize(hipc::kDomainHeaderBytes, 0);
      m.raw.insert(m.raw.end(), payload.begin(), payload.end());
      for (uint32_t id : in_objects_) put_u32(m.raw, id);
      break;
    }
  }
  return m;
}

// The capacity goes to the builder in whole words, rounded down. send() takes an answer of 0 to
// mean that the request was not written.
size_t IpcRequest::write(void* buffer, size_t bytes) const {
  return hipc::build(message(), static_cast<uint32_t*>(buffer), bytes / 4, nullptr);
}

// Reading past the end gives 0 and no failure, so a test that expects 0 should check the data size
// as well.
uint32_t IpcReply::u32(size_t offset) const {
  uint32_t v = 0;
  if (offset + 4 <= data.size()) std::memcpy(&v, data.data() + offset, 4);
  return v;
}

uint64_t IpcReply::u64(size_t offset) const {
  uint64_t v = 0;
  if (offset + 8 <= data.size()) std::memcpy(&v, data.data() + offset, 8);
  return v;
}

IpcReply parse_reply(const void* buffer, size_t bytes, ReplyForm form) {
  IpcReply r;
  // Parses a copy, so the type bits set for TIPC do not alter the caller's buffer. Bytes after the
  // last whole word are dropped: 10 bytes give 2 words.
  std::vector<uint32_t> words(bytes / 4);
  if (!words.empty()) std::memcpy(words.data(), buffer, words.size() * 4);
  // A TIPC reply says type 0 but is laid out unpadded, as type 16 would be.
  if (form == ReplyForm::tipc && !words.empty()) words[0] |= hipc::kTypeTipcFirst;
  r.parsed = hipc::parse(words.data(), words.size(), r.message, &r.error);
  if (!r.parsed) return r;
  const std::vector<uint8_t>& raw = r.message.raw;
  auto word = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= raw.size()) std::memcpy(&v, raw.data() + at, 4);
    return v;
  };
  size_t at = 0;
  if (form == ReplyForm::tipc) {
    r.result = word(0);
    at = 4;
  } else {
    if (form == ReplyForm::domain) {
      r.object_count = word(0);
      at = hipc::kDomainHeaderBytes;
    }
    // In a domain reply the CMIF header comes after the domain header, so both reads are relative
    // to `at`. The result is the third word of the CMIF header, and the data follows that header.
    r.magic = word(at);
    r.result = word(at + 8);
    at += hipc::kCmifHeaderBytes;
  }
  if (at < raw.size()) r.data.assign(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end());
  return r;
}

// Uses a context of its own, with a fresh page as its thread-local region; the other constructor
// works on the caller's context and leaves its registers changed.
IpcClient::IpcClient() : ctx_(&own_) {
  svc_init();
  own_.tpidrro = mem::alloc_kernel(0x1000, 0x1000);
  own_.monitor = ~0ull;
}

IpcClient::IpcClient(Ctx* ctx) : ctx_(ctx) { svc_init(); }

uint32_t IpcClient::connect(const std::string& port, uint32_t* out) {
  // The name lives in guest memory, as the game's would.
  const uint64_t at = scratch() + 0xD00;
  std::memset(reinterpret_cast<void*>(at), 0, 0x20);
  // At most 0x1F bytes go into the cleared 0x20, so a terminator always remains; longer names are
  // cut.
  std::memcpy(reinterpret_cast<void*>(at), port.data(), std::min<size_t>(port.size(), 0x1F));
  ctx_->x[1] = at;
  guest_svc(ctx_, 0x1F);
  if (out) *out = static_cast<uint32_t>(ctx_->x[1]);
  return static_cast<uint32_t>(ctx_->x[0]);
}

// Answers the supervisor call's result, or 0xFFFFFFFF when the request could not be written and
// nothing was sent. The service's own result is in the reply, so a caller has to check both.
uint32_t IpcClient::send(uint32_t session, const IpcRequest& request, IpcReply* reply, ReplyForm form) {
  std::memset(buffer(), 0, 0x100);
  if (request.write(buffer(), 0x100) == 0) return 0xFFFFFFFF;
  ctx_->x[0] = session;
  guest_svc(ctx_, 0x21);
  const auto result = static_cast<uint32_t>(ctx_->x[0]);
  if (reply) *reply = parse_reply(buffer(), 0x100, form);
  return result;
}

// Opens a short session to "sm:" and asks it for the named service. Any failure on the way gives
// 0. The session is closed before the results are looked at, so it is not left open when the
// request fails.
uint32_t IpcClient::service(const std::string& name) {
  uint32_t sm = 0;
  if (connect("sm:", &sm) != 0) return 0;
  IpcReply r;
  const uint32_t rc = send(sm, IpcRequest::cmif(1).name(name), &r);
  close(sm);
  if (rc != 0 || r.result != 0) return 0;
  return r.move_handle();
}

uint32_t IpcClient::close(uint32_t handle) {
  ctx_->x[0] = handle;
  guest_svc(ctx_, 0x16);
  return static_cast<uint32_t>(ctx_->x[0]);
}

// `list` is the address of at least 4 writable bytes, which are overwritten with the handle to
// make a list of one.
uint32_t wait_one(Ctx& ctx, uint64_t list, uint32_t handle, uint64_t timeout_ns) {
  std::memcpy(reinterpret_cast<void*>(list), &handle, 4);
  ctx.x[1] = list;
  ctx.x[2] = 1;
  ctx.x[3] = timeout_ns;
  guest_svc(&ctx, 0x18);
  return static_cast<uint32_t>(ctx.x[0]);
}

}  // namespace zolt::test
