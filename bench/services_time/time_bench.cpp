// to_calendar and to_posix with the UTC rule next to gmtime_r and timegm,
// and a binder query (TransactParcel code 9) next to an empty command.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "core/config.h"
#include "ipc_loop.h"
#include "services/time/tz.h"

namespace {

namespace tz = zolt::services::tz;

// The generator's seed is fixed, so every call returns the same 4096 times, and to_calendar and
// gmtime_r are timed on identical input. Spreading them over the whole range keeps branches on
// year and month from settling into one pattern.
std::vector<int64_t> random_times() {
  std::mt19937_64 rng(1);
  // Both bounds are inclusive. Four-digit years also fit the int16_t that random_dates() narrows
  // them to.
  std::uniform_int_distribution<int64_t> pick(-62135596800, 253402300799);  // years 1 to 9999
  std::vector<int64_t> t(4096);
  for (auto& v : t) v = pick(rng);
  return t;
}

void BM_ToCalendar(benchmark::State& state) {
  std::vector<uint8_t> rule(tz::kRuleBytes);
  tz::make_utc_rule(rule.data());
  const std::vector<int64_t> times = random_times();
  size_t i = 0;
  for (auto _ : state) {
    tz::CalendarTime c;
    tz::CalendarAdditionalInfo info;
    // The mask works as a modulo because the table holds 4096 entries, a power of two: iteration
    // 4096 reads times[0] again. Changing the table size means changing the mask in all four
    // loops.
    benchmark::DoNotOptimize(tz::to_calendar(rule.data(), times[i++ & 4095], &c, &info));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ToCalendar);

void BM_GmtimeR(benchmark::State& state) {
  const std::vector<int64_t> times = random_times();
  size_t i = 0;
  for (auto _ : state) {
    const time_t t = static_cast<time_t>(times[i++ & 4095]);
    struct tm g;
    benchmark::DoNotOptimize(gmtime_r(&t, &g));
  }
}
BENCHMARK(BM_GmtimeR);

// Going through gmtime_r yields only dates that exist, never a 31 April, so to_posix and timegm
// are both timed on valid input.
std::vector<tz::CalendarTime> random_dates() {
  std::vector<tz::CalendarTime> out;
  for (int64_t t : random_times()) {
    const time_t tt = static_cast<time_t>(t);
    struct tm g;
    gmtime_r(&tt, &g);
    // A struct tm counts years from 1900 and months from 0. Time 0 gives tm_year 70 and tm_mon 0,
    // stored as year 1970, month 1.
    out.push_back({static_cast<int16_t>(g.tm_year + 1900), static_cast<uint8_t>(g.tm_mon + 1),
                   static_cast<uint8_t>(g.tm_mday), static_cast<uint8_t>(g.tm_hour), static_cast<uint8_t>(g.tm_min),
                   static_cast<uint8_t>(g.tm_sec), 0});
  }
  return out;
}

void BM_ToPosix(benchmark::State& state) {
  std::vector<uint8_t> rule(tz::kRuleBytes);
  tz::make_utc_rule(rule.data());
  const std::vector<tz::CalendarTime> dates = random_dates();
  size_t i = 0;
  for (auto _ : state) {
    int64_t out[2];
    benchmark::DoNotOptimize(tz::to_posix(rule.data(), dates[i++ & 4095], out));
  }
}
BENCHMARK(BM_ToPosix);

void BM_Timegm(benchmark::State& state) {
  const std::vector<tz::CalendarTime> dates = random_dates();
  size_t i = 0;
  for (auto _ : state) {
    const tz::CalendarTime& c = dates[i++ & 4095];
    // Built afresh in each iteration because timegm normalises the struct it is given. Filling the
    // fields is therefore part of the measured time.
    struct tm g{};
    g.tm_year = c.year - 1900;
    g.tm_mon = c.month - 1;
    g.tm_mday = c.day;
    g.tm_hour = c.hour;
    g.tm_min = c.minute;
    g.tm_sec = c.second;
    benchmark::DoNotOptimize(timegm(&g));
  }
}
BENCHMARK(BM_Timegm);

void BM_EmptyCommand(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static initialiser registers the service on the first call only.
  static bool once = (brv_bench::register_empty_command(), true);
  (void)once;
  zolt::test::IpcClient client;
  const uint32_t session = client.service("bench:empty");
  brv_bench::send_each_iteration(state, client, session, brv_bench::message_words(zolt::test::IpcRequest::cmif(0)));
}
BENCHMARK(BM_EmptyCommand);

void BM_TransactParcelQuery(benchmark::State& state) {
  static bool once = (zolt::services::register_vi_nv(), true);
  (void)once;
  zolt::test::IpcClient client;
  zolt::test::IpcReply r;
  client.send(client.service("vi:u"), zolt::test::IpcRequest::cmif(0), &r);
  // The handle has to be taken out before the next send, which reuses r for its own reply.
  const uint32_t app = r.move_handle();
  uint8_t raw[72] = {'D', 'e', 'f', 'a', 'u', 'l', 't'};
  const uint64_t window = client.scratch() + 0xA00;
  client.send(app, zolt::test::IpcRequest::cmif(2020).bytes(raw, 72).b(window, 60), &r);
  client.send(app, zolt::test::IpcRequest::cmif(100), &r);
  const uint32_t binder = r.move_handle();
  // The two buffers must not overlap: the input takes 0x300 to 0x31F and the output 0x400 to
  // 0x4FF, both below the window at 0xA00.
  const uint64_t in = client.scratch() + 0x300, out = client.scratch() + 0x400;
  uint8_t parcel[32] = {16, 0, 0, 0, 16};
  std::memcpy(reinterpret_cast<void*>(in), parcel, sizeof parcel);
  brv_bench::send_each_iteration(
      state, client, binder,
      brv_bench::message_words(zolt::test::IpcRequest::cmif(0).u32(1).u32(9).a(in, 32).b(out, 0x100)));
}
BENCHMARK(BM_TransactParcelQuery);

}  // namespace
