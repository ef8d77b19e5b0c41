// The service registry front, service events and shared memory as a game
// meets them: through the service manager, sessions and IPC requests.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "guest/guest_thread.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/kernel_util.h"
#include "kernel/kobject.h"
#include "kernel/result.h"
#include "kernel/service.h"
#include "kernel/shmem.h"
#include "kernel/sync.h"
#include "services/event.h"
#include "services/services.h"
#include "services/shmem.h"

namespace {

namespace ipc = zolt::ipc;
namespace kernel = zolt::kernel;
namespace services = zolt::services;
using zolt::test::GuestThread;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// A port whose sessions hand out one module-wide event and shared memory.
struct Module {
  // Starts unsignalled. It belongs to the module and not to a session, so a signal reaches handles
  // given out through different sessions.
  services::ServiceEvent event{false};
  // Asks for 100 bytes, which become one page of 4096.
  services::ServiceSharedMemory memory{100, "tst:shared"};
  // Counts the calls of make_port, one for each object the factory makes.
  std::atomic<int> made{0};
};

// The object is never deleted, so the event and memory remain valid for sessions still open while
// the process shuts down.
Module& module() {
  static Module* m = new Module;
  return *m;
}

// The handlers capture nothing and reach the shared state through module(), so they do not depend
// on how long this call's locals live.
std::shared_ptr<ipc::Service> make_port() {
  ++module().made;
  return services::make_iface("tst:port", [](ipc::Service& s) {
    s.add_cmd(0, "GetEvent", [](ipc::Request&, ipc::Response& rs) {
      // A new handle goes into the reply for each request; the guest owns that handle and may
      // close it without touching the others.
      rs.copy_handles.push_back(module().event.new_handle());
      return 0u;
    });
    s.add_cmd(1, "GetSharedMemory", [](ipc::Request&, ipc::Response& rs) {
      rs.copy_handles.push_back(module().memory.new_handle());
      return 0u;
    });
  });
}

// Gives 0 when the send fails, when the service answers with an error, or when the reply holds no
// handle. Callers test for 0 before using the value.
uint32_t copy_handle(IpcClient& client, uint32_t session, uint32_t cmd) {
  IpcReply r;
  if (client.send(session, IpcRequest::cmif(cmd), &r) != 0 || r.result != 0) return 0;
  return r.message.copy_handles.empty() ? 0 : r.message.copy_handles[0];
}

class ServiceRegistry : public ::testing::Test {
 protected:
  // Repeated before each case, since a case below replaces the factory and the latest registration
  // wins.
  void SetUp() override { services::add("tst:port", make_port); }
  IpcClient client;
};

TEST_F(ServiceRegistry, GuestGetsTheServiceEventAndSharedMemoryAsHandles) {
  const uint32_t session = client.service("tst:port");
  ASSERT_NE(session, 0u);
  const uint32_t ev = copy_handle(client, session, 0);
  const uint32_t shm = copy_handle(client, session, 1);
  // The lookup also checks the kind, so a handle to some other object would give null here.
  const auto event = kernel::handle_get_as<kernel::KEvent>(ev, kernel::kKindEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->signaled());
  // Signalled after the handle was given out: the guest's handle must see later changes, not a
  // copy of the state at that time.
  module().event.signal();
  EXPECT_TRUE(event->signaled());

  const auto memory = kernel::handle_get_as<kernel::KSharedMemory>(shm, kernel::kKindSharedMemory);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory, module().memory.object());
  EXPECT_EQ(memory->size, 4096u);
  EXPECT_EQ(memory->name, "tst:shared");
  const uint32_t again = copy_handle(client, session, 1);
  EXPECT_NE(again, shm);
  EXPECT_EQ(kernel::handle_get(again), memory) << "every handle maps the same memory";
}

TEST_F(ServiceRegistry, EveryRequestGetsItsOwnHandleAndAllWakeTogether) {
  const uint32_t a = copy_handle(client, client.service("tst:port"), 0);
  const uint32_t b = copy_handle(client, client.service("tst:port"), 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(a, b);
  // Starts at 1 so that the 0 checked below can come only from a wait that succeeded.
  std::atomic<uint32_t> got_a{1}, got_b{1};
  GuestThread wa([&](Ctx&) { got_a = kernel::wait_synchronization(&a, 1, 5'000'000'000, nullptr); });
  GuestThread wb([&](Ctx&) { got_b = kernel::wait_synchronization(&b, 1, 5'000'000'000, nullptr); });
  // Both threads must be blocked before the signal. Otherwise a wait could begin on an event
  // already signalled and the case would pass without waking anyone.
  ASSERT_TRUE(ktest::blocked("sync", 2));
  module().event.signal();
  ASSERT_TRUE(wa.join());
  ASSERT_TRUE(wb.join());
  EXPECT_EQ(got_a.load(), 0u);
  EXPECT_EQ(got_b.load(), 0u);

  module().event.clear();
  // A timeout of 0 polls: it reports the state at once and never blocks.
  EXPECT_EQ(kernel::wait_synchronization(&a, 1, 0, nullptr), kernel::kResultTimedOut);
  EXPECT_EQ(kernel::wait_synchronization(&b, 1, 0, nullptr), kernel::kResultTimedOut);
  kernel::handle_close(a);
  module().event.signal();
  EXPECT_EQ(kernel::wait_synchronization(&b, 1, 0, nullptr), 0u) << "closing one handle leaves the other working";
}

TEST_F(ServiceRegistry, EverySessionGetsAFreshObjectFromTheLatestFactory) {
  // The counter covers the whole process, so the checks compare against its value at the start
  // rather than against fixed numbers.
  const int before = module().made.load();
  ASSERT_NE(client.service("tst:port"), 0u);
  ASSERT_NE(client.service("tst:port"), 0u);
  EXPECT_EQ(module().made.load(), before + 2);

  // Replaces the factory under the same port name. The new object's name and the unchanged counter
  // together show that the old factory is no longer called.
  services::add("tst:port", [] { return services::make_iface("tst:later", [](ipc::Service&) {}); });
  EXPECT_EQ(ipc::make_service("tst:port")->name(), "tst:later");
  EXPECT_EQ(module().made.load(), before + 2);
  services::add("tst:port", [] { return std::shared_ptr<ipc::Service>(); });
  EXPECT_TRUE(ipc::make_service("tst:port")->is_stub()) << "a factory giving null leaves the stub";
}

TEST(ServiceInterface, SetupRunsOnceOnTheNamedObject) {
  int calls = 0;
  const auto s = services::make_iface("nn::fssrv::sf::IFileSystem", [&](ipc::Service& svc) {
    ++calls;
    svc.add_cmd(7, "Seven", [](ipc::Request&, ipc::Response&) { return 7u; });
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s->name(), "nn::fssrv::sf::IFileSystem");
  // Calls the object directly, with no session or message in between, so the handler's return
  // value 7 comes back untouched.
  ipc::Request rq;
  ipc::Response rs;
  rq.cmd = 7;
  EXPECT_EQ(s->handle(rq, rs), 7u);
}

TEST(ServiceEvents, InitialStateDecidesWhetherNewHandlesAreSignalled) {
  const services::ServiceEvent set(true), quiet(false);
  const uint32_t hs = set.new_handle(), hq = quiet.new_handle();
  EXPECT_EQ(kernel::wait_synchronization(&hs, 1, 0, nullptr), 0u);
  EXPECT_EQ(kernel::wait_synchronization(&hq, 1, 0, nullptr), kernel::kResultTimedOut);
  // The copy refers to the same flag as the original, so signalling through it is seen by both.
  const services::ServiceEvent copy = quiet;
  copy.signal();
  EXPECT_TRUE(quiet.is_signaled()) << "copies share the one flag";
}

// Sizes round up to the next multiple of 4096 and an exact multiple stays as it is: 4097 becomes
// 8192, and 12289 becomes 16384.
TEST(ServiceSharedMemorySize, RoundsUpToWholePages) {
  const struct {
    uint64_t asked, mapped;
  } cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {3 * 4096 + 1, 4 * 4096}};
  for (const auto& c : cases) {
    const services::ServiceSharedMemory m(c.asked, "tst:size");
    ASSERT_TRUE(m) << c.asked;
    EXPECT_EQ(m.size(), c.mapped) << c.asked;
    EXPECT_EQ(m.object()->address.load() % 4096, 0u);
  }
}

TEST(ServiceSharedMemorySize, AllHandlesMapTheOneObject) {
  const services::ServiceSharedMemory m(64, "tst:one");
  const uint32_t a = m.new_handle(), b = m.new_handle();
  ASSERT_NE(a, b);
  EXPECT_EQ(kernel::handle_get(a), kernel::handle_get(b));
  EXPECT_EQ(kernel::handle_get(a), m.object());
}

// A failed allocation leaves an object that tests false, has size 0 and gives handle 0, so a
// service can hold it without a check of its own at construction.
TEST(ServiceSharedMemorySize, ExhaustedKernelRegionGivesNullHandlesAndALogLine) {
  zolt::test::LogCapture log;
  const services::ServiceSharedMemory m(uint64_t{1} << 50, "tst:huge");
  EXPECT_FALSE(m);
  EXPECT_EQ(m.new_handle(), 0u);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(log.count("shared memory 'tst:huge' (1125899906842624 bytes): kernel region exhausted"), 1u);
  // Adding 4095 to round up would wrap UINT64_MAX to 4094, which is zero whole pages, so the size
  // has to be checked before the rounding is trusted.
  const services::ServiceSharedMemory wrap(UINT64_MAX, "tst:wrap");
  EXPECT_FALSE(wrap) << "a size that wraps when rounded is refused, not made tiny";
}

// make_service answers for unknown ports too, with a stub, so a non-null result proves nothing and
// the checks ask is_stub() or the name. The account objects are named after their port, the hid
// one after its interface.
TEST(ServiceRegistration, RegisterAllMakesTheAccountPortsReal) {
  services::register_all();
  for (const char* port : {"acc:u0", "acc:u1"}) {
    const auto s = ipc::make_service(port);
    EXPECT_FALSE(s->is_stub()) << port;
    EXPECT_EQ(s->name(), port);
  }
  EXPECT_TRUE(ipc::make_service("zz:none")->is_stub()) << "a port no module registers answers as the stub";
  EXPECT_EQ(ipc::make_service("hid")->name(), "nn::hid::IHidServer");
  EXPECT_FALSE(ipc::make_service("time:u")->is_stub());
}

}  // namespace
