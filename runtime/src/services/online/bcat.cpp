// Every delivery-cache command is traced (tag "bcat"), with the directory
// and file names the game asks for, so one can see what it looks for.
#include "services/online/bcat.h"

#include <cstdint>

#include "kernel/service.h"
#include "services/event.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr const char* kTag = "bcat";
constexpr uint32_t kNotFound = 0x7D402;  // 2002-1002

// A sync request that has already finished.
std::shared_ptr<ipc::Service> make_bcat_progress() {
  const ServiceEvent done(true);
  return make_iface("nn::bcat::detail::ipc::IDeliveryCacheProgressService", [done](ipc::Service& s) {
    cmd(s, kTag, 0, "GetEvent", event_handle(done));
    rows(s, kTag, {{1, "GetImpl", Kind::zero_buffer, 0, 512}});
  });
}

// The cache never changes.
std::shared_ptr<ipc::Service> make_bcat_notifier() {
  const ServiceEvent event(false);
  return make_iface("nn::bcat::detail::ipc::INotifierService",
                    [event](ipc::Service& s) { cmd(s, kTag, 0, "GetEvent", event_handle(event)); });
}

std::shared_ptr<ipc::Service> make_bcat_suspension() {
  return make_iface("nn::bcat::detail::ipc::IDeliveryTaskSuspensionService", nullptr);
}

std::shared_ptr<ipc::Service> make_bcat_service() {
  return make_iface("nn::bcat::detail::ipc::IBcatService", [](ipc::Service& s) {
    cmd(s, kTag, 10100, "RequestSyncDeliveryCache", opens(make_bcat_progress));
    cmd(s, kTag, 10101, "RequestSyncDeliveryCacheWithDirectoryName", opens(make_bcat_progress));
    cmd(s, kTag, 20100, "RequestSyncDeliveryCacheWithApplicationId", opens(make_bcat_progress));
    cmd(s, kTag, 20101, "RequestSyncDeliveryCacheWithApplicationIdAndDirectoryName", opens(make_bcat_progress));
    cmd(s, kTag, 20300, "GetDeliveryCacheStorageUpdateNotifier", opens(make_bcat_notifier));
    cmd(s, kTag, 20301, "RequestSuspendDeliveryTask", opens(make_bcat_suspension));
  });
}

std::shared_ptr<ipc::Service> make_bcat_file() {
  return make_iface("nn::bcat::detail::ipc::IDeliveryCacheFileService", [](ipc::Service& s) {
    rows(s, kTag,
         {
             {0, "Open", Kind::fail, kNotFound},
             {1, "Read", Kind::u64, 0},
             {2, "GetSize", Kind::u64, 0},
             {3, "GetDigest", Kind::zeros, 0, 16},
         });
  });
}

std::shared_ptr<ipc::Service> make_bcat_directory() {
  return make_iface("nn::bcat::detail::ipc::IDeliveryCacheDirectoryService", [](ipc::Service& s) {
    rows(s, kTag,
         {
             {0, "Open", Kind::fail, kNotFound},
             {1, "Read", Kind::count, 0},
             {2, "GetCount", Kind::count, 0},
         });
  });
}

std::shared_ptr<ipc::Service> make_bcat_storage() {
  return make_iface("nn::bcat::detail::ipc::IDeliveryCacheStorageService", [](ipc::Service& s) {
    cmd(s, kTag, 0, "CreateFileService", opens(make_bcat_file));
    cmd(s, kTag, 1, "CreateDirectoryService", opens(make_bcat_directory));
    rows(s, kTag, {{10, "EnumerateDeliveryCacheDirectory", Kind::count, 0}});
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_bcat_creator() {
  return make_iface("nn::bcat::detail::ipc::IServiceCreator", [](ipc::Service& s) {
    cmd(s, kTag, 0, "CreateBcatService", opens(make_bcat_service));
    cmd(s, kTag, 1, "CreateDeliveryCacheStorageService", opens(make_bcat_storage));
    cmd(s, kTag, 2, "CreateDeliveryCacheStorageServiceWithApplicationId", opens(make_bcat_storage));
  });
}

}  // namespace zolt::services::online
