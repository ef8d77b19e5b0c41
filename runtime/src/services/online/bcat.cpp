// Every delivery-cache command is traced (tag "bcat"), with the directory
// and file names the game asks for, so one can see what it looks for.
#include "services/online/bcat.h"

#include <cstdint>
#include <memory>
#include <span>

#include "kernel/service.h"
#include "services/event.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr const char* kBcatTag = "bcat";
// 1002 << 9 | 2 makes 0x7D402.
constexpr uint32_t kNotFound = 0x7D402;  // 2002-1002

using ipc::Request;
using ipc::Response;

constexpr Row kProgressRows[] = {{1, "GetImpl", Kind::zero_buffer, 0, 512}};
// The rows agree with each other: Open reports that nothing is there, and Read and GetSize give 0
// to a game that calls them regardless.
constexpr Row kFileRows[] = {
    {0, "Open", Kind::fail, kNotFound},
    {1, "Read", Kind::u64, 0},
    {2, "GetSize", Kind::u64, 0},
    {3, "GetDigest", Kind::zeros, 0, 16},
};
constexpr Row kDirectoryRows[] = {
    {0, "Open", Kind::fail, kNotFound},
    {1, "Read", Kind::count, 0},
    {2, "GetCount", Kind::count, 0},
};
constexpr Row kStorageRows[] = {{10, "EnumerateDeliveryCacheDirectory", Kind::count, 0}};

// A sync request that has already finished, or the notifier of a cache
// that never changes: one event each.
class BcatEventService final : public ipc::Service {
 public:
  explicit BcatEventService(bool progress);

 private:
  static const Row<BcatEventService> kCommands[];
  uint32_t event(Request&, Response& rs) { return push_event(rs, event_); }
  // One event per object, fixed at construction. No command signals or clears it later, so the
  // flag given to the constructor decides what a waiter sees: true for a finished sync, false for
  // the notifier.
  const ServiceEvent event_;
};

class BcatService final : public ipc::Service {
 public:
  BcatService();

 private:
  static const Row<BcatService> kCommands[];
  // Four sync commands lead here. The directory name and application id make no difference, since
  // each request gets its own object for an already finished sync.
  uint32_t progress(Request&, Response& rs) { return push_new<BcatEventService>(rs, true); }
  uint32_t notifier(Request&, Response& rs) { return push_new<BcatEventService>(rs, false); }
  // The returned object is built from an empty answer table; the game gets something to hold, with
  // no task behind it.
  uint32_t suspension(Request&, Response& rs) {
    return push_new<Answers>(rs, "nn::bcat::detail::ipc::IDeliveryTaskSuspensionService", kBcatTag, kNoAnswers);
  }
};

class BcatStorage final : public ipc::Service {
 public:
  BcatStorage();

 private:
  static const Row<BcatStorage> kCommands[];
  // Fixed rows answer everything a file object is asked, so the generic Answers class is enough
  // and each call can build a fresh one.
  uint32_t file(Request&, Response& rs) {
    return push_new<Answers>(rs, "nn::bcat::detail::ipc::IDeliveryCacheFileService", kBcatTag, kFileRows);
  }
  uint32_t directory(Request&, Response& rs) {
    return push_new<Answers>(rs, "nn::bcat::detail::ipc::IDeliveryCacheDirectoryService", kBcatTag, kDirectoryRows);
  }
};

// Root of the object tree. Command 0 leads to BcatService and from there to the event and
// suspension objects; commands 1 and 2 lead to BcatStorage and from there to files and
// directories.
class BcatCreator final : public ipc::Service {
 public:
  BcatCreator();

 private:
  static const Row<BcatCreator> kCommands[];
  uint32_t bcat(Request&, Response& rs) { return push_new<BcatService>(rs); }
  uint32_t storage(Request&, Response& rs) { return push_new<BcatStorage>(rs); }
};

const ipc::Service::Row<BcatEventService> BcatEventService::kCommands[] = {
    {0, "GetEvent", &BcatEventService::event},
};

BcatEventService::BcatEventService(bool progress)
    : Service(progress ? "nn::bcat::detail::ipc::IDeliveryCacheProgressService"
                       : "nn::bcat::detail::ipc::INotifierService"),
      event_(progress) {
  cmds(this, kBcatTag, kCommands);
  // GetImpl belongs to the progress interface alone, so a notifier is left without that command.
  // The same flag also chose the interface name above.
  if (progress) rows(*this, kBcatTag, kProgressRows);
}

const ipc::Service::Row<BcatService> BcatService::kCommands[] = {
    {10100, "RequestSyncDeliveryCache", &BcatService::progress},
    {10101, "RequestSyncDeliveryCacheWithDirectoryName", &BcatService::progress},
    {20100, "RequestSyncDeliveryCacheWithApplicationId", &BcatService::progress},
    {20101, "RequestSyncDeliveryCacheWithApplicationIdAndDirectoryName", &BcatService::progress},
    {20300, "GetDeliveryCacheStorageUpdateNotifier", &BcatService::notifier},
    {20301, "RequestSuspendDeliveryTask", &BcatService::suspension},
};

BcatService::BcatService() : Service("nn::bcat::detail::ipc::IBcatService") { cmds(this, kBcatTag, kCommands); }

const ipc::Service::Row<BcatStorage> BcatStorage::kCommands[] = {
    {0, "CreateFileService", &BcatStorage::file},
    {1, "CreateDirectoryService", &BcatStorage::directory},
};

// Commands that create objects need handlers, while the enumeration is a fixed count of 0 and
// comes from the rows. The ids, 0 and 1 against 10, must stay distinct.
BcatStorage::BcatStorage() : Service("nn::bcat::detail::ipc::IDeliveryCacheStorageService") {
  cmds(this, kBcatTag, kCommands);
  rows(*this, kBcatTag, kStorageRows);
}

// Commands 1 and 2 share a handler: the cache is equally empty for every application, so the id is
// not read.
const ipc::Service::Row<BcatCreator> BcatCreator::kCommands[] = {
    {0, "CreateBcatService", &BcatCreator::bcat},
    {1, "CreateDeliveryCacheStorageService", &BcatCreator::storage},
    {2, "CreateDeliveryCacheStorageServiceWithApplicationId", &BcatCreator::storage},
};

BcatCreator::BcatCreator() : Service("nn::bcat::detail::ipc::IServiceCreator") { cmds(this, kBcatTag, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_bcat_creator() { return std::make_shared<BcatCreator>(); }

}  // namespace zolt::services::online
