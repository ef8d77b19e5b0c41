#include "services/online/filter.h"

#include "kernel/service.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

std::shared_ptr<ipc::Service> make_ngct() {
  return make_iface("nn::ngct::detail::IService", [](ipc::Service& s) {
    constexpr const char* kTag = "ngct";
    rows(s, kTag, {{0, "Match", Kind::u8, 0}});
    cmd(s, kTag, 1, "Filter", pass_text);
  });
}

std::shared_ptr<ipc::Service> make_ngc() {
  return make_iface("nn::ngc::detail::IService", [](ipc::Service& s) {
    constexpr const char* kTag = "ngc";
    rows(s, kTag,
         {
             {0, "GetContentVersion", Kind::u32, 1},
             {1, "Check", Kind::u32, 0},
             {3, "Reload"},
         });
    cmd(s, kTag, 2, "Mask", pass_text_then_zero);
  });
}

}  // namespace zolt::services::online
