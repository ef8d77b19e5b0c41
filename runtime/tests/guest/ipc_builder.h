// IPC requests as the guest's own library writes them, and their replies
// read back, so a service test sends a command in a few lines:
//
//   zolt::test::IpcClient client;
//   uint32_t fs = client.service("fsp-srv");
//   zolt::test::IpcReply r;
//   client.send(fs, zolt::test::IpcRequest::cmif(18).u64(1).b(buf, 0x100), &r);
//   EXPECT_EQ(r.result, 0u);
//
// Requests go through guest_svc like lifted code's: SendSyncRequest with
// the message in the context's thread-local region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "kernel/hipc.h"

namespace zolt::test {

class IpcRequest {
 public:
  // A CMIF command (message type 4).
  static IpcRequest cmif(uint32_t cmd);
  // A control command (type 5): 0 converts to a domain, 1 copies an object
  // out, 2 and 4 clone, 3 asks the pointer buffer size.
  static IpcRequest control(uint32_t cmd);
  // A TIPC command (type 16 + cmd).
  static IpcRequest tipc(uint32_t cmd);
  // Closes the session (type 2).
  static IpcRequest close_session();
  // A command to object `object` of a domain session.
  static IpcRequest domain(uint32_t object, uint32_t cmd);
  // Closes object `object` of a domain.
  static IpcRequest domain_close(uint32_t object);

  IpcRequest& type(uint16_t t);
  // The magic word of the CMIF header (to send a bad one).
  IpcRequest& magic(uint32_t m);
  // A domain header kind other than the usual one.
  IpcRequest& domain_kind(uint8_t kind);

  // Arguments, appended in order after the header.
  IpcRequest& u8(uint8_t v);
  IpcRequest& u32(uint32_t v);
  IpcRequest& u64(uint64_t v);
  IpcRequest& bytes(const void* data, size_t size);
  // A zero-padded name field of `field` bytes (service names take 8).
  IpcRequest& name(const std::string& text, size_t field = 8);

  IpcRequest& pid(uint64_t pid);
  IpcRequest& copy_handle(uint32_t h);
  IpcRequest& move_handle(uint32_t h);
  // An input object id of a domain command.
  IpcRequest& in_object(uint32_t id);

  IpcRequest& x(uint64_t address, uint32_t size, uint32_t index = 0);
  IpcRequest& a(uint64_t address, uint64_t size, uint32_t attribute = 0);
  IpcRequest& b(uint64_t address, uint64_t size, uint32_t attribute = 0);
  IpcRequest& w(uint64_t address, uint64_t size, uint32_t attribute = 0);
  IpcRequest& c(uint64_t address, uint32_t size);

  hipc::Message message() const;
  // Words written at `buffer`, 0 when the message does not fit `bytes`.
  size_t write(void* buffer, size_t bytes = 0x100) const;

 private:
  enum class Form { cmif, control, tipc, close, domain };
  Form form_ = Form::cmif;
  uint16_t type_ = 4;
  uint32_t cmd_ = 0;
  uint32_t magic_ = hipc::kCmifRequestMagic;
  uint8_t domain_kind_ = hipc::kDomainSendMessage;
  uint32_t object_ = 0;
  std::vector<uint8_t> args_;
  std::vector<uint32_t> in_objects_;
  hipc::Message envelope_;
};

enum class ReplyForm { cmif, domain, tipc };

struct IpcReply {
  bool parsed = false;
  std::string error;
  hipc::Message message;
  uint32_t magic = 0;         // SFCO (not for TIPC)
  uint32_t result = 0xFFFFFFFF;
  uint32_t object_count = 0;  // domain replies
  // The output data after the headers, trailing padding included.
  std::vector<uint8_t> data;

  uint32_t u32(size_t offset) const;
  uint64_t u64(size_t offset) const;
  // Output object id `i` of a domain reply whose data is `data_size` bytes.
  uint32_t object_id(size_t data_size, size_t i = 0) const { return u32(data_size + 4 * i); }
  uint32_t move_handle(size_t i = 0) const { return i < message.move_handles.size() ? message.move_handles[i] : 0; }
};

IpcReply parse_reply(const void* buffer, size_t bytes, ReplyForm form);

// A client with a guest context. Without one given, it makes a context
// whose thread-local region is fresh kernel memory (for host test threads).
class IpcClient {
 public:
  IpcClient();
  explicit IpcClient(Ctx* ctx);

  Ctx& ctx() { return *ctx_; }
  // The message buffer: the first 256 bytes of the thread-local region.
  uint8_t* buffer() { return reinterpret_cast<uint8_t*>(ctx_->tpidrro); }
  // Scratch guest memory next to it (0xE00 bytes) for request buffers.
  uint64_t scratch() const { return ctx_->tpidrro + 0x100; }

  // ConnectToNamedPort through guest_svc; the result, handle in `*out`.
  uint32_t connect(const std::string& port, uint32_t* out);
  // SendSyncRequest through guest_svc; the supervisor call's result, the
  // reply parsed into `*reply` when given.
  uint32_t send(uint32_t session, const IpcRequest& request, IpcReply* reply = nullptr,
                ReplyForm form = ReplyForm::cmif);
  // A session to `name` from a fresh sm: session; 0 on any failure.
  uint32_t service(const std::string& name);
  // CloseHandle through guest_svc.
  uint32_t close(uint32_t handle);

 private:
  Ctx own_{};
  Ctx* ctx_;
};

// svcWaitSynchronization on one handle, its one-entry list written at the
// guest address `list`; answers the call's result (0 when signalled).
uint32_t wait_one(Ctx& ctx, uint64_t list, uint32_t handle, uint64_t timeout_ns);

}  // namespace zolt::test
