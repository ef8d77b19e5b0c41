// The online command wrapper's cost: a u32 row through the wrapper next to
// the same row's answer called directly, with the heap allocations per call
// counted by a counting allocator (none are expected once a command has
// been called); and a traced nifm command past its 50 traces next to an
// untraced command, both logging to the null device.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/counting_new.h"
#include "common/null_log.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/online/net.h"
#include "services/services.h"

namespace {

namespace ipc = zolt::ipc;
namespace online = zolt::services::online;

using benchlog::open_null_log;

const online::Row kRow{25, "GetSsidListVersion", online::Kind::u32, 0};

std::shared_ptr<ipc::Service> one_row_service(const char* tag, uint32_t calls_before) {
  auto s = zolt::services::make_iface("nn::nifm::detail::IGeneralService",
                                      [tag](ipc::Service& service) { online::rows(service, tag, {kRow}); });
  ipc::Request rq;
  rq.cmd = kRow.id;
  for (uint32_t i = 0; i < calls_before; ++i) {
    ipc::Response rs;
    s->handle(rq, rs);
  }
  return s;
}

void report_allocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(benchalloc::allocations() - before) / static_cast<double>(state.iterations()));
}

// Calls the row's command on `service` for as long as the state runs.
void call_row(benchmark::State& state, const std::shared_ptr<ipc::Service>& service) {
  ipc::Request rq;
  rq.cmd = kRow.id;
  ipc::Response rs;
  rs.data.reserve(64);
  const uint64_t before = benchalloc::allocations();
  for (auto _ : state) {
    rs.data.clear();
    benchmark::DoNotOptimize(service->handle(rq, rs));
  }
  report_allocations(state, before);
}

// Through the wrapper of an untraced tag, after its first call.
void BM_RowThroughWrapper(benchmark::State& state) {
  open_null_log();
  call_row(state, one_row_service("ssl", 1));
}
BENCHMARK(BM_RowThroughWrapper);

void BM_RowDirect(benchmark::State& state) {
  const ipc::Service::Handler answer = online::row_answer(kRow);
  ipc::Request rq;
  ipc::Response rs;
  rs.data.reserve(64);
  const uint64_t before = benchalloc::allocations();
  for (auto _ : state) {
    rs.data.clear();
    benchmark::DoNotOptimize(answer(rq, rs));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RowDirect);

// A nifm command past its 50 traces.
void BM_TracedPastItsTraces(benchmark::State& state) {
  open_null_log();
  call_row(state, one_row_service("nifm", 60));
}
BENCHMARK(BM_TracedPastItsTraces);

}  // namespace
