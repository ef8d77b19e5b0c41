// Every handshake and transfer fails with 2123-0106, so a game that tries
// to reach a server over TLS sees it fail; host names are traced so one can
// see which servers it would contact.
#include "services/online/ssl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/log.h"
#include "kernel/service.h"
#include "services/minor/reply.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

using ipc::Request;
using ipc::Response;

constexpr const char* kSslTag = "ssl";
// The description sits above a 9-bit module: 126 * 512 + 123 is 0xFC7B, and 106 * 512 + 123 is
// 0xD47B for the code below.
constexpr uint32_t kRefused = 0xFC7B;       // 2123-0126
constexpr uint32_t kNoConnection = 0xD47B;  // 2123-0106

// Shared by a context and its connections, which may come and go on any thread.
using ConnectionCount = std::shared_ptr<std::atomic<int32_t>>;

// Options can be set, but whatever needs a peer or a socket fails with 0xD47B. As
// SetSocketDescriptor takes no socket, GetSocketDescriptor reports 0xFFFFFFFF, which is -1 as a
// signed number. Id 1, SetHostName, is a handler because it reads its buffer.
constexpr Row kConnectionRows[] = {
    {0, "SetSocketDescriptor", Kind::fail, kNoConnection},
    {2, "SetVerifyOption"},
    {3, "SetIoMode"},
    {4, "GetSocketDescriptor", Kind::u32, 0xFFFFFFFF},
    {5, "GetHostName", Kind::u32, 0},
    {6, "GetVerifyOption", Kind::u32, 0},
    {7, "GetIoMode", Kind::u32, 0},
    {8, "DoHandshake", Kind::fail, kNoConnection},
    {9, "DoHandshakeGetServerCert", Kind::fail, kNoConnection},
    {10, "Read", Kind::fail, kNoConnection},
    {11, "Write", Kind::fail, kNoConnection},
    {12, "Pending", Kind::count, 0},
    {13, "Peek", Kind::fail, kNoConnection},
    {14, "Poll", Kind::u32, 0},
    {15, "GetVerifyCertError", Kind::u32, 0},
    {16, "GetNeededServerCertBufferSize", Kind::count, 0},
    {17, "SetSessionCacheMode"},
    {18, "GetSessionCacheMode", Kind::u32, 0},
    {19, "FlushSessionCache"},
    {20, "SetRenegotiationMode"},
    {21, "GetRenegotiationMode", Kind::u32, 0},
    {22, "SetOption"},
    {23, "GetOption", Kind::u8, 0},
    {24, "GetVerifyCertErrors"},
    {25, "GetCipherInfo", Kind::fail, kNoConnection},
    {26, "SetNextAlpnProto"},
    {27, "GetNextAlpnProto", Kind::zeros, 0, 8},
    {28, "SetDtlsSocketDescriptor", Kind::fail, kNoConnection},
    {29, "GetDtlsHandshakeTimeout", Kind::u64, 0},
    {30, "SetPrivateOption"},
    {31, "SetSrtpCiphers"},
    {32, "GetSrtpCipher", Kind::u32, 0},
    {33, "ExportKeyingMaterial", Kind::fail, kNoConnection},
    {34, "SetIoTimeout"},
    {35, "GetIoTimeout", Kind::u64, 0},
    {36, "GetSessionTicket", Kind::count, 0},
    {37, "SetSessionTicket"},
};

// The Remove commands succeed for any id, since the imports keep nothing that could be removed.
// The ids left out here are handlers in SslContext::kCommands.
constexpr Row kContextRows[] = {
    {0, "SetOption"},
    {1, "GetOption", Kind::u32, 0},
    {6, "RemoveServerPki"},
    {7, "RemoveClientPki"},
    {9, "AddPolicyOid"},
    {11, "RemoveCrl"},
    {13, "GeneratePrivateKeyAndCert", Kind::fail, kRefused},
};
constexpr Row kServiceRows[] = {
    {2, "GetCertificates", Kind::count, 0},
    {3, "GetCertificateBufSize", Kind::count, 0},
    {4, "DebugIoctl", Kind::fail, kRefused},
    {5, "SetInterfaceVersion"},
    {6, "FlushSessionCache", Kind::u32, 0},
    {7, "SetDebugOption"},
    {8, "GetDebugOption", Kind::zero_buffer, 0, 1},
    {9, "ClearTls12FallbackFlag"},
    {10, "GetCertificateByIndex"},
    {11, "GetTrustedCertificateCount", Kind::count, 0},
};

// Counted in its context while the game holds it.
class SslConnection final : public ipc::Service {
 public:
  explicit SslConnection(ConnectionCount count);
  // Undoes the increment made in the constructor. The count falls when the session closes, not
  // when the object is destroyed.
  void on_close() override { count_->fetch_sub(1); }

 private:
  static const Row<SslConnection> kCommands[];
  uint32_t set_host_name(Request& rq, Response&) {
    // Past the budget the command still succeeds; only the trace is left out.
    if (!ask_budget(Ask::tls_host)) return 0;
    const std::string host = buf_text(rq.in_buffer());
    logf(LogLevel::info, "net", "ask: ssl host=\"%s\"", host.c_str());
    return 0;
  }
  // Shares ownership of the counter, so a connection that closes after its context is gone still
  // has a valid counter to lower.
  const ConnectionCount count_;
};

// Counted in the process while the game holds it; the count never goes
// below 0, whatever order the closes come in.
class SslContext final : public ipc::Service {
 public:
  SslContext();
  void on_close() override {
    NetState& st = state();
    // Each access to tls_contexts in this file holds this lock; the test and the decrement must
    // stay under one guard, or two closes could both pass the test at 1.
    std::lock_guard g(st.lock);
    if (st.tls_contexts > 0) --st.tls_contexts;
  }

 private:
  static const Row<SslContext> kCommands[];
  // Hands each new connection the same counter, so GetConnectionCount covers all the connections
  // this context has created and the game has not closed.
  uint32_t connection(Request&, Response& rs) { return push_new<SslConnection>(rs, count_); }
  uint32_t connection_count(Request&, Response& rs) {
    rs.push(static_cast<uint32_t>(count_->load()));
    return 0;
  }
  uint32_t import_certificate(Request&, Response& rs) {
    // The certificate or key in the request is not read; the game only gets a number to refer to
    // it by. The five import commands draw on one counter.
    rs.push(take_next(&NetState::next_certificate_id));
    return 0;
  }
  // A new counter per context, starting at 0: connections of one context do not show in the count
  // of another.
  const ConnectionCount count_ = std::make_shared<std::atomic<int32_t>>(0);
};

// Keeps no state of its own. The number of contexts lives in the shared NetState, so sessions
// opened through "ssl" and "ssl:s" report the same total.
class SslService final : public ipc::Service {
 public:
  SslService();

 private:
  static const Row<SslService> kCommands[];
  uint32_t context(Request&, Response& rs) { return push_new<SslContext>(rs); }
  uint32_t context_count(Request&, Response& rs) {
    // Copied out under the lock, which is released before the reply is written.
    int32_t n = 0;
    {
      NetState& st = state();
      std::lock_guard g(st.lock);
      n = st.tls_contexts;
    }
    rs.push(static_cast<uint32_t>(n));
    return 0;
  }
};

const ipc::Service::Row<SslConnection> SslConnection::kCommands[] = {
    {1, "SetHostName", &SslConnection::set_host_name},
};

SslConnection::SslConnection(ConnectionCount count) : Service("nn::ssl::sf::ISslConnection"), count_(std::move(count)) {
  // Uses the member count_, because the parameter was moved from in the initialiser list and is
  // now empty; going through it here would dereference a null pointer.
  count_->fetch_add(1);
  cmds(this, kSslTag, kCommands);
  rows(*this, kSslTag, kConnectionRows);
}

const ipc::Service::Row<SslContext> SslContext::kCommands[] = {
    {2, "CreateConnection", &SslContext::connection},
    {3, "GetConnectionCount", &SslContext::connection_count},
    {4, "ImportServerPki", &SslContext::import_certificate},
    {5, "ImportClientPki", &SslContext::import_certificate},
    {8, "RegisterInternalPki", &SslContext::import_certificate},
    {10, "ImportCrl", &SslContext::import_certificate},
    {12, "ImportClientCertKeyPki", &SslContext::import_certificate},
};

SslContext::SslContext() : Service("nn::ssl::sf::ISslContext") {
  {
    // The inner block ends the lock before the command tables are registered, which does not need
    // it. The increment pairs with the decrement in on_close.
    NetState& st = state();
    std::lock_guard g(st.lock);
    ++st.tls_contexts;
  }
  cmds(this, kSslTag, kCommands);
  rows(*this, kSslTag, kContextRows);
}

const ipc::Service::Row<SslService> SslService::kCommands[] = {
    {0, "CreateContext", &SslService::context},
    {1, "GetContextCount", &SslService::context_count},
};

SslService::SslService() : Service("nn::ssl::sf::ISslService") {
  cmds(this, kSslTag, kCommands);
  rows(*this, kSslTag, kServiceRows);
}

}  // namespace

// Each call makes a new service object; this is safe for the context count because that is not
// stored in the object.
std::shared_ptr<ipc::Service> make_ssl_service() { return std::make_shared<SslService>(); }

}  // namespace zolt::services::online
