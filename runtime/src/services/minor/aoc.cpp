/*
 * Answers a game's questions about its add-on content from two sources: the profile's program id
 * and the list that add_on_contents() returns. Commands with real work are methods bound in a
 * kCommands table, while those with a constant answer are rows given to fixed_rows or
 * FixedService. Both listing commands end in aoc_list, which is also open to callers outside this
 * namespace and differs between them only in where paging starts and whether the title matched.
 * The manager creates the purchase and contents objects on request and keeps no state of its own.
 */
#include "services/minor/aoc.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/log.h"
#include "services/event.h"
#include "services/minor/registry.h"
#include "services/minor/reply.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

constexpr const char* kAocTag = "aoc";
constexpr uint64_t kAddOnBaseOffset = 0x1000;
// The low 9 bits plus 2000 give the first number and the bits from 9 up the second: 0x320A4 is 400
// * 512 + 164, hence 2164-0400.
constexpr uint32_t kResultNoPurchase = 0x320A4;  // 2164-0400
constexpr uint32_t kResultOffline = 0x2586E;     // 2110-0300

using ipc::Request;
using ipc::Response;

uint64_t program_id() { return profile().program_id; }

constexpr FixedRow kPurchaseRows[] = {
    {3, "PopPurchasedProductInfo", Fixed::refuse, kResultNoPurchase},
    {4, "PopPurchasedProductInfoWithUid", Fixed::refuse, kResultNoPurchase},
};
constexpr FixedRow kContentsRows[] = {
    {0, "RequestContentsAuthorizationToken", Fixed::refuse, kResultOffline},
};
// With Fixed::zeros the last value is a size, with Fixed::refuse it is a result code. No id here
// may also appear in AddOnContentManager::kCommands, since the constructor registers both tables
// on one service.
constexpr FixedRow kAocRows[] = {
    {6, "PrepareAddOnContentByApplicationId"},
    {7, "PrepareAddOnContent"},
    {9, "GetAddOnContentLostErrorCode", Fixed::zeros, 8},
    {11, "NotifyMountAddOnContent"},
    {12, "NotifyUnmountAddOnContent"},
    {13, "IsAddOnContentMountedForDebug", Fixed::zeros, 1},
    {50, "CheckAddOnContentMountStatus"},
    {200, "SetRequiredAddOnContentsOnContentsAvailabilityTransition"},
};

// No purchase ever happens while the game runs.
class PurchaseEvents final : public ipc::Service {
 public:
  PurchaseEvents();

 private:
  static const Row<PurchaseEvents> kCommands[];
  uint32_t purchased_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::aoc_purchase); }
};

// The add-ons are the game's installed ones (the profile's list), with
// their indices as the console numbers them.
class AddOnContentManager final : public ipc::Service {
 public:
  AddOnContentManager();

 private:
  static const Row<AddOnContentManager> kCommands[];

  uint32_t count_by_application(Request& rq, Response& rs) {
    const uint64_t id = rq.arg<uint64_t>(0);
    // Another title's id is not an error: it counts 0 add-ons and the command still succeeds.
    const int count = id == program_id() ? static_cast<int>(add_on_contents().size()) : 0;
    logf(LogLevel::info, kAocTag, "CountAddOnContentByApplicationId(0x%016llX): %d", static_cast<unsigned long long>(id),
         count);
    rs.push(static_cast<uint32_t>(count));
    return 0;
  }
  uint32_t list_by_application(Request& rq, Response& rs) {
    // The application id fills bytes 0 to 7, so the offset is read at byte 8 and the count at byte
    // 12.
    return aoc_list(rq, rs, 8, rq.arg<uint64_t>(0) == program_id(), "ListAddOnContentByApplicationId");
  }
  uint32_t count(Request&, Response& rs) {
    const int n = static_cast<int>(add_on_contents().size());
    logf(LogLevel::info, kAocTag, "CountAddOnContent: %d", n);
    rs.push(static_cast<uint32_t>(n));
    return 0;
  }
  uint32_t list(Request& rq, Response& rs) { return aoc_list(rq, rs, 0, true, "ListAddOnContent"); }
  uint32_t base_id_by_application(Request& rq, Response& rs) {
    // Pure arithmetic on the id passed in, without the program_id() comparison of the count and
    // list commands, so another title gets a base too.
    rs.push(rq.arg<uint64_t>(0) + kAddOnBaseOffset);
    return 0;
  }
  uint32_t base_id(Request&, Response& rs) {
    const uint64_t base = program_id() + kAddOnBaseOffset;
    logf(LogLevel::info, kAocTag, "GetAddOnContentBaseId: 0x%016llX", static_cast<unsigned long long>(base));
    rs.push(base);
    return 0;
  }
  uint32_t list_changed_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::aoc_list_changed); }
  uint32_t purchase_events(Request&, Response& rs) {
    // Each call makes a fresh session object; commands 100 and 101 both come here.
    rs.objects.push_back(std::make_shared<PurchaseEvents>());
    return 0;
  }
  uint32_t contents_service(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<FixedService>("IContentsServiceManager", kAocTag, kContentsRows));
    return 0;
  }
};

const ipc::Service::Row<PurchaseEvents> PurchaseEvents::kCommands[] = {
    {2, "GetPurchasedEventReadableHandle", &PurchaseEvents::purchased_event},
};

PurchaseEvents::PurchaseEvents() : Service("IPurchaseEventManager") {
  add_cmds(this, kCommands);
  fixed_rows(*this, kAocTag, kPurchaseRows);
}

// Ids 8 and 10 share one handler, which ignores the request, so a process id passed with 10
// changes nothing.
const ipc::Service::Row<AddOnContentManager> AddOnContentManager::kCommands[] = {
    {0, "CountAddOnContentByApplicationId", &AddOnContentManager::count_by_application},
    {1, "ListAddOnContentByApplicationId", &AddOnContentManager::list_by_application},
    {2, "CountAddOnContent", &AddOnContentManager::count},
    {3, "ListAddOnContent", &AddOnContentManager::list},
    {4, "GetAddOnContentBaseIdByApplicationId", &AddOnContentManager::base_id_by_application},
    {5, "GetAddOnContentBaseId", &AddOnContentManager::base_id},
    {8, "GetAddOnContentListChangedEvent", &AddOnContentManager::list_changed_event},
    {10, "GetAddOnContentListChangedEventWithProcessId", &AddOnContentManager::list_changed_event},
    {100, "CreateEcPurchasedEventManager", &AddOnContentManager::purchase_events},
    {101, "CreatePermanentEcPurchasedEventManager", &AddOnContentManager::purchase_events},
    {110, "CreateContentsServiceManager", &AddOnContentManager::contents_service},
};

AddOnContentManager::AddOnContentManager() : Service("IAddOnContentManager") {
  add_cmds(this, kCommands);
  fixed_rows(*this, kAocTag, kAocRows);
}

}  // namespace

uint32_t aoc_list(ipc::Request& rq, ipc::Response& rs, size_t paging, bool title_matches, const char* name) {
  rq.zero_out();
  const uint32_t offset = rq.arg<uint32_t>(paging);
  const uint32_t count = rq.arg<uint32_t>(paging + 4);
  const std::vector<AddOnContent>& list = add_on_contents();
  const ipc::Buffer out = rq.out_buffer();
  uint32_t written = 0;
  // The offset test also protects the subtraction below: with an offset past the end, list.size()
  // - offset would wrap to a huge unsigned number.
  if (title_matches && out.address != 0 && offset < list.size()) {
    // Only whole 4-byte slots count. A 10-byte buffer with count 5 gives 2 slots; with 3 add-ons
    // and offset 2, one index is left, so n is 1.
    const uint64_t slots = std::min<uint64_t>(out.size / 4, count);
    const uint64_t n = std::min<uint64_t>(slots, list.size() - offset);
    std::vector<uint32_t> indices;
    indices.reserve(n);
    for (uint64_t i = 0; i < n; ++i) indices.push_back(list[offset + i].index);
    // Taken from the bytes copy_out reports, not from n, so a shorter copy is reported to the game
    // as fewer entries.
    written = static_cast<uint32_t>(rq.copy_out(0, indices.data(), n * 4) / 4);
  }
  logf(LogLevel::info, kAocTag, "%s(offset %u, count %u): %u of %zu add-ons", name, offset, count, written,
       title_matches ? list.size() : size_t{0});
  rs.push(written);
  return 0;
}

std::shared_ptr<ipc::Service> make_aoc() { return std::make_shared<AddOnContentManager>(); }

}  // namespace zolt::services::minor
