#include "services/minor/aoc.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "services/event.h"
#include "services/minor/registry.h"
#include "services/minor/reply.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

constexpr const char* kTag = "aoc";
constexpr uint64_t kAddOnBaseOffset = 0x1000;
constexpr uint32_t kResultNoPurchase = 0x320A4;  // 2164-0400
constexpr uint32_t kResultOffline = 0x2586E;     // 2110-0300

uint64_t program_id() { return profile().program_id; }

uint32_t count_by_application(ipc::Request& rq, ipc::Response& rs) {
  const uint64_t id = rq.arg<uint64_t>(0);
  const int count = id == program_id() ? static_cast<int>(add_on_contents().size()) : 0;
  logf(LogLevel::info, kTag, "CountAddOnContentByApplicationId(0x%016llX): %d", static_cast<unsigned long long>(id),
       count);
  rs.push(static_cast<uint32_t>(count));
  return 0;
}

uint32_t count(ipc::Request&, ipc::Response& rs) {
  const int n = static_cast<int>(add_on_contents().size());
  logf(LogLevel::info, kTag, "CountAddOnContent: %d", n);
  rs.push(static_cast<uint32_t>(n));
  return 0;
}

uint32_t base_id(ipc::Request&, ipc::Response& rs) {
  const uint64_t base = program_id() + kAddOnBaseOffset;
  logf(LogLevel::info, kTag, "GetAddOnContentBaseId: 0x%016llX", static_cast<unsigned long long>(base));
  rs.push(base);
  return 0;
}

std::shared_ptr<ipc::Service> make_purchase_events() {
  return make_iface("IPurchaseEventManager", [](ipc::Service& s) {
    s.add_cmd(2, "GetPurchasedEventReadableHandle", hand_out(MiscEvent::aoc_purchase));
    s.add_cmd(3, "PopPurchasedProductInfo", refuse(kResultNoPurchase, kTag, "PopPurchasedProductInfo"));
    s.add_cmd(4, "PopPurchasedProductInfoWithUid", refuse(kResultNoPurchase, kTag, "PopPurchasedProductInfoWithUid"));
  });
}

std::shared_ptr<ipc::Service> make_contents_service() {
  return make_iface("IContentsServiceManager", [](ipc::Service& s) {
    s.add_cmd(0, "RequestContentsAuthorizationToken",
              refuse(kResultOffline, kTag, "RequestContentsAuthorizationToken"));
  });
}

ipc::Service::Handler sub_interface(std::shared_ptr<ipc::Service> (*make)()) {
  return [make](ipc::Request&, ipc::Response& rs) {
    rs.objects.push_back(make());
    return 0u;
  };
}

void setup_aoc(ipc::Service& s) {
  s.add_cmd(0, "CountAddOnContentByApplicationId", count_by_application);
  s.add_cmd(1, "ListAddOnContentByApplicationId", [](ipc::Request& rq, ipc::Response& rs) {
    return aoc_list(rq, rs, 8, rq.arg<uint64_t>(0) == program_id(), "ListAddOnContentByApplicationId");
  });
  s.add_cmd(2, "CountAddOnContent", count);
  s.add_cmd(3, "ListAddOnContent",
            [](ipc::Request& rq, ipc::Response& rs) { return aoc_list(rq, rs, 0, true, "ListAddOnContent"); });
  s.add_cmd(4, "GetAddOnContentBaseIdByApplicationId", [](ipc::Request& rq, ipc::Response& rs) {
    rs.push(rq.arg<uint64_t>(0) + kAddOnBaseOffset);
    return 0u;
  });
  s.add_cmd(5, "GetAddOnContentBaseId", base_id);
  s.add_cmd(6, "PrepareAddOnContentByApplicationId", accept(kTag, "PrepareAddOnContentByApplicationId"));
  s.add_cmd(7, "PrepareAddOnContent", accept(kTag, "PrepareAddOnContent"));
  s.add_cmd(8, "GetAddOnContentListChangedEvent", hand_out(MiscEvent::aoc_list_changed));
  s.add_cmd(9, "GetAddOnContentLostErrorCode", reply_value(uint64_t{0}));
  s.add_cmd(10, "GetAddOnContentListChangedEventWithProcessId", hand_out(MiscEvent::aoc_list_changed));
  s.add_cmd(11, "NotifyMountAddOnContent", accept(kTag, "NotifyMountAddOnContent"));
  s.add_cmd(12, "NotifyUnmountAddOnContent", accept(kTag, "NotifyUnmountAddOnContent"));
  s.add_cmd(13, "IsAddOnContentMountedForDebug", reply_value(uint8_t{0}));
  s.add_cmd(50, "CheckAddOnContentMountStatus", accept(kTag, "CheckAddOnContentMountStatus"));
  s.add_cmd(100, "CreateEcPurchasedEventManager", sub_interface(make_purchase_events));
  s.add_cmd(101, "CreatePermanentEcPurchasedEventManager", sub_interface(make_purchase_events));
  s.add_cmd(110, "CreateContentsServiceManager", sub_interface(make_contents_service));
  s.add_cmd(200, "SetRequiredAddOnContentsOnContentsAvailabilityTransition",
            accept(kTag, "SetRequiredAddOnContentsOnContentsAvailabilityTransition"));
}

}  // namespace

uint32_t aoc_list(ipc::Request& rq, ipc::Response& rs, size_t paging, bool title_matches, const char* name) {
  rq.zero_out();
  const uint32_t offset = rq.arg<uint32_t>(paging);
  const uint32_t count = rq.arg<uint32_t>(paging + 4);
  const std::vector<AddOnContent>& list = add_on_contents();
  const ipc::Buffer out = rq.out_buffer();
  uint32_t written = 0;
  if (title_matches && out.address != 0 && offset < list.size()) {
    const uint64_t slots = std::min<uint64_t>(out.size / 4, count);
    const uint64_t n = std::min<uint64_t>(slots, list.size() - offset);
    std::vector<uint32_t> indices;
    indices.reserve(n);
    for (uint64_t i = 0; i < n; ++i) indices.push_back(list[offset + i].index);
    written = static_cast<uint32_t>(rq.copy_out(0, indices.data(), n * 4) / 4);
  }
  logf(LogLevel::info, kTag, "%s(offset %u, count %u): %u of %zu add-ons", name, offset, count, written,
       title_matches ? list.size() : size_t{0});
  rs.push(written);
  return 0;
}

std::shared_ptr<ipc::Service> make_aoc() { return make_iface("IAddOnContentManager", setup_aoc); }

}  // namespace zolt::services::minor
