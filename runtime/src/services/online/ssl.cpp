// Every handshake and transfer fails with 2123-0106, so a game that tries
// to reach a server over TLS sees it fail; host names are traced so one can
// see which servers it would contact.
#include "services/online/ssl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "kernel/service.h"
#include "services/minor/reply.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr const char* kTag = "ssl";
constexpr uint32_t kRefused = 0xFC7B;       // 2123-0126
constexpr uint32_t kNoConnection = 0xD47B;  // 2123-0106

// Shared by a context and its connections, which may come and go on any thread.
using ConnectionCount = std::shared_ptr<std::atomic<int32_t>>;

uint32_t import_certificate(ipc::Request&, ipc::Response& rs) {
  rs.push(take_next(&NetState::next_certificate_id));
  return 0;
}

uint32_t set_host_name(ipc::Request& rq, ipc::Response&) {
  if (!ask_budget(Ask::tls_host)) return 0;
  const std::string host = buf_text(rq.in_buffer());
  logf(LogLevel::info, "net", "ask: ssl host=\"%s\"", host.c_str());
  return 0;
}

void connection_commands(ipc::Service& s) {
  cmd(s, kTag, 1, "SetHostName", set_host_name);
  rows(s, kTag,
       {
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
       });
}

std::shared_ptr<ipc::Service> make_ssl_connection(const ConnectionCount& count) {
  count->fetch_add(1);
  return tracked(
      "nn::ssl::sf::ISslConnection", [count] { count->fetch_sub(1); }, connection_commands);
}

// The context count never goes below 0, whatever order the closes come in.
void context_closed() {
  NetState& st = state();
  std::lock_guard g(st.lock);
  if (st.tls_contexts > 0) --st.tls_contexts;
}

std::shared_ptr<ipc::Service> make_ssl_context() {
  {
    NetState& st = state();
    std::lock_guard g(st.lock);
    ++st.tls_contexts;
  }
  const ConnectionCount count = std::make_shared<std::atomic<int32_t>>(0);
  return tracked("nn::ssl::sf::ISslContext", context_closed, [count](ipc::Service& s) {
    cmd(s, kTag, 2, "CreateConnection", opens([count] { return make_ssl_connection(count); }));
    cmd(s, kTag, 3, "GetConnectionCount", [count](ipc::Request&, ipc::Response& rs) {
      rs.push(static_cast<uint32_t>(count->load()));
      return 0u;
    });
    cmd(s, kTag, 4, "ImportServerPki", import_certificate);
    cmd(s, kTag, 5, "ImportClientPki", import_certificate);
    cmd(s, kTag, 8, "RegisterInternalPki", import_certificate);
    cmd(s, kTag, 10, "ImportCrl", import_certificate);
    cmd(s, kTag, 12, "ImportClientCertKeyPki", import_certificate);
    rows(s, kTag,
         {
             {0, "SetOption"},
             {1, "GetOption", Kind::u32, 0},
             {6, "RemoveServerPki"},
             {7, "RemoveClientPki"},
             {9, "AddPolicyOid"},
             {11, "RemoveCrl"},
             {13, "GeneratePrivateKeyAndCert", Kind::fail, kRefused},
         });
  });
}

uint32_t context_count(ipc::Request&, ipc::Response& rs) {
  int32_t n = 0;
  {
    NetState& st = state();
    std::lock_guard g(st.lock);
    n = st.tls_contexts;
  }
  rs.push(static_cast<uint32_t>(n));
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_ssl_service() {
  return make_iface("nn::ssl::sf::ISslService", [](ipc::Service& s) {
    cmd(s, kTag, 0, "CreateContext", opens(make_ssl_context));
    cmd(s, kTag, 1, "GetContextCount", context_count);
    rows(s, kTag,
         {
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
         });
  });
}

}  // namespace zolt::services::online
