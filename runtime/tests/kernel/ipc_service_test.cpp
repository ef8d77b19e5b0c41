// The service framework: stub answers and their logging, the service
// manager's commands, handlers that throw, statistics and the summary, and
// when a service object is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/config.h"
#include "guest/guest_thread.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "ipc_fixture.h"
#include "kernel/ipc.h"
#include "kernel/result.h"
#include "kernel/service.h"
#include "kernel/sm.h"
#include "kernel/thread.h"
#include "kernel_util.h"

namespace {

using namespace ipctest;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;
using zolt::test::ReplyForm;

// The test services are registered before each test body runs, so a body can open "tst:echo"
// straight away.
class IpcServices : public ::testing::Test {
 protected:
  void SetUp() override { register_test_services(); }
  zolt::test::LogCapture log;
  IpcClient client;
};

// Each method answers what the row after it answers with a fixed value.
class FixedValueRows final : public ipc::Service {
 public:
  FixedValueRows();

 private:
  // Static and shared by all instances. It is defined below, after the methods whose addresses it
  // takes, and the constructor hands it to add_cmds with `this` so that rows can call member
  // functions.
  static const Row<FixedValueRows> kCommands[];
  // The width of the pushed type decides how many bytes the reply gets, so the method and its row
  // must use the same type as well as the same value.
  uint32_t flag(ipc::Request&, ipc::Response& rs) {
    rs.push(uint8_t{1});
    return 0u;
  }
  uint32_t index(ipc::Request&, ipc::Response& rs) {
    rs.push(int32_t{-1});
    return 0u;
  }
  uint32_t wide(ipc::Request&, ipc::Response& rs) {
    rs.push(uint64_t{255});
    return 0u;
  }
};
const ipc::Service::Row<FixedValueRows> FixedValueRows::kCommands[] = {
    {0, "Flag", &FixedValueRows::flag},   {1, "FlagRow", push_value<uint8_t{1}>},
    {2, "Index", &FixedValueRows::index}, {3, "IndexRow", push_value<int32_t{-1}>},
    {4, "Wide", &FixedValueRows::wide},   {5, "WideRow", push_value<uint64_t{255}>},
};
FixedValueRows::FixedValueRows() : Service("tst:fixed") { add_cmds(this, kCommands); }

TEST(IpcServiceRows, AFixedValueRowAnswersAsTheMethodItReplaces) {
  const auto service = std::make_shared<FixedValueRows>();
  // Even ids are methods and the next odd id is the matching fixed-value row, so 2 is compared
  // with 3.
  for (uint32_t method : {0u, 2u, 4u}) {
    ipc::Request by_method;
    by_method.cmd = method;
    ipc::Request by_row;
    by_row.cmd = method + 1;
    ipc::Response from_method;
    ipc::Response from_row;
    EXPECT_EQ(service->handle(by_method, from_method), 0u);
    EXPECT_EQ(service->handle(by_row, from_row), 0u);
    // Two empty replies would also be equal, so the data has to be there before it is compared.
    EXPECT_FALSE(from_row.data.empty()) << method;
    EXPECT_EQ(from_row.data, from_method.data) << method;
  }
}

TEST_F(IpcServices, CommandWithoutHandlerAnswersTheStubResultAndLogsOnce) {
  const uint32_t echo = client.service("tst:echo");
  // Two requests on this session and one on a second session make three in the statistics, but
  // only one log line.
  for (int i = 0; i < 2; ++i) {
    IpcReply r;
    ASSERT_EQ(client.send(echo, IpcRequest::cmif(99), &r), 0u);
    EXPECT_EQ(r.result, kernel::kResultNotImplementedHere);
  }
  const uint32_t other = client.service("tst:echo");
  ASSERT_EQ(client.send(other, IpcRequest::cmif(99)), 0u);
  EXPECT_EQ(log.count("tst:echo cmd 99 not implemented (in 8 bytes) -> 0xbcbd5"), 1u)
      << "once per service name and command in the process";
  for (const auto& s : ipc::service_stats()) {
    if (s.name == "tst:echo") {
      EXPECT_EQ(s.unhandled.at(99), 3u);
    }
  }
}

TEST_F(IpcServices, ServiceWithoutFactoryIsAStubThatAnswersEverything) {
  const uint32_t a = client.service("nosuch");
  const uint32_t b = client.service("nosuch");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(log.count("ipc: no implementation for service 'nosuch': using a stub"), 1u);
  EXPECT_NE(ipc::make_service("nosuch"), ipc::make_service("nosuch")) << "every stub is a new object";
  // Two separate stub objects get the same command, yet the log line expected below appears once.
  for (uint32_t s : {a, b}) {
    IpcReply r;
    // The argument shows up in the log in memory order, as ddccbbaa. The 12 bytes are the 8 that a
    // request without arguments counts, plus these 4.
    ASSERT_EQ(client.send(s, IpcRequest::cmif(3).u32(0xAABBCCDD), &r), 0u);
    EXPECT_EQ(r.result, kernel::kResultNotImplementedHere);
    EXPECT_TRUE(r.message.move_handles.empty());
  }
  EXPECT_EQ(log.count("STUB SERVICE nosuch cmd 3 (in 12 bytes [ddccbbaa0000000000000000], 0 copy, 0 move handles, "
                      "buffers a0 b0 x0 c0 w0) -> 0xbcbd5"),
            1u);
  // The stub still answers control commands: a domain works as usual.
  IpcReply r;
  // Control command 0 turns the session into a domain and answers the id of its first object, 1,
  // which the next request then addresses.
  ASSERT_EQ(client.send(a, IpcRequest::control(0), &r), 0u);
  EXPECT_EQ(r.u32(0), 1u);
  ASSERT_EQ(client.send(a, IpcRequest::domain(1, 3), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.result, kernel::kResultNotImplementedHere);
}

TEST_F(IpcServices, StubResultComesFromTheSettingButServiceRegistrationStaysFixed) {
  // Changes the answer for commands without a handler. The service manager's two refusals further
  // down must keep their fixed result in spite of it.
  zolt::config_set("ipc", "stub_result", "0x1234");
  const uint32_t echo = client.service("tst:echo");
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(99), &r), 0u);
  EXPECT_EQ(r.result, 0x1234u);
  uint32_t sm = 0;
  ASSERT_EQ(client.connect("sm:", &sm), 0u);
  for (uint32_t cmd : {ipc::kSmRegisterService, ipc::kSmUnregisterService}) {
    ASSERT_EQ(client.send(sm, IpcRequest::cmif(cmd).name("mine"), &r), 0u);
    EXPECT_EQ(r.result, kernel::kResultNotImplementedHere) << cmd;
  }
  EXPECT_EQ(log.count("sm: RegisterService: guest-provided services are not supported"), 1u);
  EXPECT_EQ(log.count("sm: UnregisterService: guest-provided services are not supported"), 1u);
}

TEST_F(IpcServices, HandlerExceptionsBecomeInvalidState) {
  const uint32_t echo = client.service("tst:echo");
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kThrow), &r), 0u);
  EXPECT_EQ(r.result, kernel::kResultInvalidState);
  // The handler had pushed 1 before it threw, so reading 0 here means that its data was discarded.
  EXPECT_EQ(r.u32(0), 0u) << "what the handler wrote before throwing is dropped";
  EXPECT_EQ(log.count("service 'tst:echo' cmd 2 threw: boom"), 1u);

  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kThrowOther), &r), 0u);
  EXPECT_EQ(r.result, kernel::kResultInvalidState);
  EXPECT_EQ(log.count("service 'tst:echo' cmd 8 threw a non-standard exception"), 1u);

  // Repeats the failure after turning the session into a domain, where the reply has a different
  // form and could also carry objects.
  ASSERT_EQ(client.send(echo, IpcRequest::control(0)), 0u);
  ASSERT_EQ(client.send(echo, IpcRequest::domain(1, kThrow), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.result, kernel::kResultInvalidState);
  EXPECT_EQ(r.object_count, 0u);

  // Uses the same session and object that just threw.
  ASSERT_EQ(client.send(echo, IpcRequest::domain(1, kEcho).u32(9), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.u32(0), 9u) << "the session goes on working";
}

TEST_F(IpcServices, ServiceManagerNamesServicesByUpToEightBytes) {
  uint32_t sm = 0;
  ASSERT_EQ(client.connect("sm:", &sm), 0u);
  IpcReply r;
  // Taken after the connection to the manager, so any rise comes from the refused requests below.
  const size_t handles = kernel::handle_count();
  // No name bytes at all, followed by eight zero bytes; both count as an invalid name.
  ASSERT_EQ(client.send(sm, IpcRequest::cmif(ipc::kSmGetServiceHandle), &r), 0u);
  EXPECT_EQ(r.result, kernel::kResultInvalidServiceName);
  ASSERT_EQ(client.send(sm, IpcRequest::cmif(ipc::kSmGetServiceHandle).u64(0), &r), 0u);
  EXPECT_EQ(r.result, kernel::kResultInvalidServiceName);
  EXPECT_EQ(kernel::handle_count(), handles) << "nothing is created";

  // Ten bytes are sent and the first eight form the name, so "ij" is lost both in the log and in
  // the lookup.
  ASSERT_EQ(client.send(sm, IpcRequest::cmif(ipc::kSmGetServiceHandle).name("abcdefghij", 10), &r), 0u);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(log.count("sm: GetServiceHandle(abcdefgh)"), 1u);
  EXPECT_EQ(log.count("no implementation for service 'abcdefgh'"), 1u);

  // The same name read from a TIPC request.
  ASSERT_EQ(client.send(sm, IpcRequest::tipc(ipc::kSmGetServiceHandle).name("tst:echo"), &r, ReplyForm::tipc), 0u);
  ASSERT_EQ(r.result, 0u);
  IpcReply echo_reply;
  // An echoed value proves that the handle leads to the real service and not to a stub, which
  // would also have been handed out with result 0.
  ASSERT_EQ(client.send(r.move_handle(), IpcRequest::cmif(kEcho).u32(0x77), &echo_reply), 0u);
  EXPECT_EQ(echo_reply.u32(0), 0x77u);

  // sm: hands out another service manager.
  ASSERT_EQ(client.send(sm, IpcRequest::cmif(ipc::kSmGetServiceHandle).name("sm:"), &r), 0u);
  const uint32_t sm2 = r.move_handle();
  ASSERT_NE(sm2, 0u);
  // Looking up a service through the second manager shows that it works in its own right.
  ASSERT_EQ(client.send(sm2, IpcRequest::cmif(ipc::kSmGetServiceHandle).name("tst:echo"), &r), 0u);
  EXPECT_EQ(r.result, 0u);
  EXPECT_NE(r.move_handle(), 0u);

  for (uint32_t cmd : {ipc::kSmRegisterClient, ipc::kSmDetachClient}) {
    ASSERT_EQ(client.send(sm, IpcRequest::cmif(cmd).pid(1), &r), 0u);
    EXPECT_EQ(r.result, 0u) << cmd;
  }
  EXPECT_EQ(log.count("RegisterClient(pid 1)"), 1u);
}

TEST_F(IpcServices, ConnectToNamedPortChecksItsName) {
  // The preset value shows that a refused call leaves the output handle alone.
  uint32_t h = 0xDEAD;
  EXPECT_EQ(ipc::connect_named_port(nullptr, &h), kernel::kResultInvalidAddress);
  EXPECT_EQ(ipc::connect_named_port("", &h), kernel::kResultInvalidAddress);
  EXPECT_EQ(ipc::connect_named_port("sm:", nullptr), kernel::kResultInvalidAddress);
  EXPECT_EQ(h, 0xDEADu);
  EXPECT_EQ(ipc::connect_named_port("tst:echo-and-more", &h), 0u);
  EXPECT_EQ(log.count("ConnectToNamedPort(tst:echo-and) -> handle 0x"), 1u) << "12 characters are read";
}

TEST_F(IpcServices, StatisticsAndSummary) {
  // Relies on no request having been counted before this point, so nothing may be opened above it.
  EXPECT_EQ(ipc::ipc_summary(), "ipc: no service requests");
  const uint32_t echo = client.service("tst:echo");
  const uint32_t stub = client.service("nosuch");
  client.send(echo, IpcRequest::cmif(kEcho));
  client.send(echo, IpcRequest::cmif(kEcho));
  client.send(echo, IpcRequest::cmif(99));
  client.send(stub, IpcRequest::cmif(5));
  // Rows come in name order. "sm:" ends in a colon of its own, hence the two in a row, and its two
  // requests are the lookups made by client.service. Of the three echo requests only command 99
  // had no handler.
  EXPECT_EQ(ipc::ipc_summary(),
            "nosuch: 1 requests, 1 unhandled commands (stub)\n"
            "sm:: 2 requests, 0 unhandled commands\n"
            "tst:echo: 3 requests, 1 unhandled commands");
  const auto stats = ipc::service_stats();
  // The indexes below depend on the same order: 0 is "nosuch" and 2 is "tst:echo".
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_TRUE(stats[0].stub);
  EXPECT_FALSE(stats[2].stub);
}

// How a service object is let go, and the on_close calls that must follow.
// Each way closes everything it opened and returns the echo service's
// expected closes (-1 when an intermediate state was already wrong).
struct CloseCase {
  const char* name;
  int (*run)(IpcClient& c);
  // The number of sub-service closes expected once `run` has returned.
  int sub_closes;
};

int close_plain(IpcClient& c) {
  c.close(c.service("tst:echo"));
  return 1;
}

// Control command 0 makes the echo service object 1 of a domain, and OpenSub then adds the
// sub-service as object 2, which is closed by itself.
int close_domain_object(IpcClient& c) {
  const uint32_t s = c.service("tst:echo");
  c.send(s, IpcRequest::control(0));
  c.send(s, IpcRequest::domain(1, kOpenSub));
  c.send(s, IpcRequest::domain_close(2));
  // The sub-service must be closed at once, while the echo service lives on as long as the session
  // does.
  if (counters().sub_closed != 1 || counters().echo_closed != 0) return -1;
  c.close(s);
  return 1;
}

// Object 2 is never closed explicitly: closing the domain's only session has to release both
// objects.
int close_domain_session(IpcClient& c) {
  const uint32_t s = c.service("tst:echo");
  c.send(s, IpcRequest::control(0));
  c.send(s, IpcRequest::domain(1, kOpenSub));
  c.close(s);
  return 1;
}

// Control command 2 clones the session and returns a second handle. The service may close only
// after both handles are gone, so the count is checked between the two closes.
int close_clone_last(IpcClient& c) {
  const uint32_t s = c.service("tst:echo");
  IpcReply r;
  c.send(s, IpcRequest::control(2), &r);
  c.close(s);
  if (counters().echo_closed != 0) return -1;
  c.close(r.move_handle());
  return 1;
}

// Control command 1 copies object 2 out into a session of its own. Removing the object from the
// domain then drops just one of two references.
int close_copied_out_object(IpcClient& c) {
  const uint32_t s = c.service("tst:echo");
  c.send(s, IpcRequest::control(0));
  c.send(s, IpcRequest::domain(1, kOpenSub));
  IpcReply r;
  c.send(s, IpcRequest::control(1).u32(2), &r);
  c.send(s, IpcRequest::domain_close(2));
  if (counters().sub_closed != 0) return -1;  // the copied-out session holds it
  c.close(r.move_handle());
  c.close(s);
  return 1;
}

int close_shared_instance(IpcClient& c) {
  // The static pointer keeps a reference until the process ends, so closing the session can never
  // release the last one.
  static auto single = std::make_shared<EchoService>();
  ipc::register_service("tst:single", [] { return single; });
  c.close(c.service("tst:single"));
  return 0;  // its factory keeps it: never closed
}

TEST_F(IpcServices, OnCloseRunsOnceWhenTheLastReferenceGoesOutsideTheRegistryLock) {
  const CloseCase cases[] = {
      {"last handle of a plain session", close_plain, 0},
      {"a domain object", close_domain_object, 1},
      {"the last session of a domain", close_domain_session, 1},
      {"the last of two clones", close_clone_last, 0},
      {"an object copied out of its domain", close_copied_out_object, 1},
      {"an instance its factory shares", close_shared_instance, 0},
  };
  for (const CloseCase& c : cases) {
    // The cases share the process-wide counters, so each starts again from zero.
    counters().echo_closed = 0;
    counters().sub_closed = 0;
    counters().closed_with_registry_free = 0;
    const int echo_closes = c.run(client);
    EXPECT_EQ(counters().echo_closed, echo_closes) << c.name;
    EXPECT_EQ(counters().sub_closed, c.sub_closes) << c.name;
    // Every close must have found the registry usable from another thread, so the two sides have
    // to match exactly.
    EXPECT_EQ(counters().closed_with_registry_free, counters().echo_closed + counters().sub_closed) << c.name;
  }
  // With all cases done, no domain object or session may be left alive.
  EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 0);
  EXPECT_EQ(ktest::gauge("kernel.obj_session"), 0);
}

TEST_F(IpcServices, SessionClosedDuringARequestClosesItsServiceWhenTheRequestEnds) {
  const uint32_t echo = client.service("tst:echo");
  // The blocking request needs its own thread and a client on that thread's context, because this
  // thread has to close the handle meanwhile.
  zolt::test::GuestThread worker([echo](Ctx& ctx) {
    IpcClient c(&ctx);
    IpcReply r;
    EXPECT_EQ(c.send(echo, IpcRequest::cmif(kBlock), &r), 0u);
    EXPECT_EQ(r.result, 0u);
  });
  // Waits until the handler is running; otherwise the close below could come before the request
  // and the test would cover a different case.
  ASSERT_TRUE(ktest::eventually([] { return counters().blocked.load(); }));
  EXPECT_EQ(ktest::gauge("ipc.requests_pending"), 1);
  EXPECT_EQ(client.close(echo), 0u);
  // Gives a close that comes too early time to happen, so that the check after it can catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counters().echo_closed, 0) << "the request in flight still holds the service";
  counters().release = true;
  // The request's reference goes away as the request ends, so the thread is joined before the
  // closes are counted.
  ASSERT_TRUE(worker.join(10000));
  EXPECT_EQ(counters().echo_closed, 1);
  EXPECT_EQ(counters().closed_with_registry_free, 1);
  EXPECT_EQ(ktest::gauge("ipc.requests_pending"), 0);
}

// Set only if the send comes back to the guest thread's code.
std::atomic<bool> g_returned{false};

// A service whose handler ends the calling thread, as guest code it calls
// back may with svcExitThread.
class ExitingService final : public ipc::Service {
 public:
  ExitingService() : Service("tst:exit") {
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void.
    add_cmd(0, "Exit", [](ipc::Request&, ipc::Response& rs) -> uint32_t {
      rs.push(7u);
      kernel::thread_exit();
    });
  }
};

// A thread that ends inside a handler unwinds through the IPC layer's
// catch-alls: they let it pass (under either standard library), nothing is
// logged as thrown, its handle is signalled, and the layer serves on.
TEST_F(IpcServices, AThreadThatEndsInsideAHandlerLeavesTheLayerSound) {
  ipc::register_service("tst:exit", [] { return std::make_shared<ExitingService>(); });
  // The second round needs the layer to be usable after the first thread ended inside it.
  for (int round = 0; round < 2; ++round) {
    zolt::test::GuestThread t([](Ctx& ctx) {
      IpcClient c(&ctx);
      c.send(c.service("tst:exit"), IpcRequest::cmif(0));
      g_returned = true;  // never reached: the thread ended in the handler
    });
    // Joining within the time limit shows that the thread really ended and did not hang while
    // unwinding.
    ASSERT_TRUE(t.join(10000)) << round;
  }
  EXPECT_FALSE(g_returned.load()) << "ended inside the handler, not by returning";
  // Matches both log forms, "threw: ..." and "threw a non-standard exception", so neither catch
  // path may have reported the exit.
  EXPECT_EQ(log.count("threw"), 0u);
  EXPECT_EQ(ktest::gauge("ipc.requests_pending"), 0);
  // A normal request from another thread shows that no lock or pending request was left behind.
  const uint32_t echo = client.service("tst:echo");
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kEcho).u32(5), &r), 0u);
  EXPECT_EQ(r.result, 0u);
}

}  // namespace
