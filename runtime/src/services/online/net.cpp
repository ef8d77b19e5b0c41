/*
 * Puts a logging wrapper in front of the group's commands and turns table rows into handlers.
 * rows() passes each row through row_answer() to cmd(), which registers a lambda that calls
 * announce() and trace() while they still have something to log and then runs the handler; for a
 * row, that is answer(). First-use keys and call counts live in the process-wide NetState under
 * its lock, while per-command atomic flags let later calls skip the lock. The remaining functions
 * read guest text for log lines or build answers that several interfaces share.
 */
#include "services/keys.h"
#include "services/online/net.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/config.h"
#include "core/log.h"
#include "services/event.h"
#include "services/minor/reply.h"

namespace zolt::services::online {

namespace {

constexpr const char* kNetTag = "net";
// Limits both the "ask:" lines of one trace key and, in ask_budget(), the lines of one Ask kind.
constexpr int kTracesPerKey = 50;
constexpr size_t kRawNameChars = 32;
constexpr size_t kBufTextBytes = 255;
constexpr uint32_t kErrnoNetworkDown = 100;

// A key written into a stack buffer, so a call that finds its key already
// known allocates nothing.
class Key {
 public:
  // The arguments are taken by value because a long key formats them twice.
  template <class... Args>
  explicit Key(const char* format, Args... args) {
    // snprintf returns the length the whole text needs, without the terminator. Up to 159
    // characters fit in text_; on a negative result the view stays empty.
    const int n = std::snprintf(text_.data(), text_.size(), format, args...);
    if (n < 0) return;
    if (static_cast<size_t>(n) < text_.size()) {
      view_ = std::string_view(text_.data(), static_cast<size_t>(n));
      return;
    }
    // One extra byte holds the terminator and is dropped again below: for n = 200 the string grows
    // to 201 and ends at 200.
    long_.resize(static_cast<size_t>(n) + 1);
    std::snprintf(long_.data(), long_.size(), format, args...);
    long_.pop_back();
    view_ = long_;
  }
  // A copied view_ would still point into the source object's buffers.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::array<char, 160> text_{};
  std::string long_;
  std::string_view view_;
};

// One registered command, held by shared_ptr because the atomics cannot be copied while the lambda
// that captures it must be.
struct Wrapped {
  const char* tag;
  std::string iface;
  uint32_t id;
  const char* name;
  bool traced;
  bool bcat;
  ipc::Service::Handler handler;
  // Known once true, because the first-use set and the call counts only grow.
  std::atomic<bool> announced{false};
  std::atomic<bool> traces_spent{false};
};

bool printable(uint8_t c) { return c >= 32 && c <= 126; }

// The delivery cache's directory and file names, for its trace lines.
std::string bcat_detail(const ipc::Request& rq, std::string_view name) {
  if (name == "Open") {
    std::string d = " path=\"" + raw_name(rq, 0) + "\"";
    // The file name fills bytes 32 to 63, so it is read only when at least 64 bytes came.
    if (rq.size > 63) d += " file=\"" + raw_name(rq, 32) + "\"";
    return d;
  }
  // The transport's raw size holds the message's alignment slack, so the
  // command, not the size, tells whether an application id comes first.
  if (name.find("DirectoryName") != std::string_view::npos) {
    const bool after_id = name.find("ApplicationId") != std::string_view::npos;
    return " dir=\"" + raw_name(rq, after_id ? 8 : 0) + "\"";
  }
  return {};
}

void announce(Wrapped& w) {
  const Key key("%s %u", w.tag, w.id);
  bool fresh = false;
  {
    // Lookup and insertion happen under one lock, so of two threads racing on a new key only one
    // gets fresh. Searching by view first avoids building a string for a known key.
    NetState& st = state();
    std::lock_guard g(st.lock);
    if (st.first_use.find(key.view()) == st.first_use.end()) {
      st.first_use.emplace(key.view());
      fresh = true;
    }
  }
  w.announced.store(true, std::memory_order_relaxed);
  if (fresh) logf(LogLevel::info, kNetTag, "%s cmd %u %s: answered offline (first use)", w.tag, w.id, w.name);
}

void trace(Wrapped& w, const ipc::Request& rq) {
  const Key key("%s %s %u %s", w.tag, w.iface.c_str(), w.id, w.name);
  int before = 0;
  {
    NetState& st = state();
    std::lock_guard g(st.lock);
    auto it = st.calls.find(key.view());
    if (it == st.calls.end()) it = st.calls.emplace(std::string(key.view()), 0).first;
    before = it->second++;
  }
  // before counts from 0. The 50th call sees 49, marks the budget spent and is still logged as
  // call 50; a call that sees 50 returns without a line. Objects of the same interface share the
  // count, so a new one may find it used up.
  if (before >= kTracesPerKey - 1) w.traces_spent.store(true, std::memory_order_relaxed);
  if (before >= kTracesPerKey) return;
  const std::string detail = w.bcat ? bcat_detail(rq, w.name) : std::string();
  logf(LogLevel::info, kNetTag, "ask: %s cmd %u %s (call %d)%s", w.tag, w.id, w.name, before + 1, detail.c_str());
}

// The return value is the command's result code and the payload goes into rs. Only Kind::fail can
// return anything but 0.
uint32_t answer(const Row& row, const ipc::Request& rq, ipc::Response& rs) {
  switch (row.kind) {
    case Kind::ok:
      return 0;
    case Kind::u8:
      rs.push(static_cast<uint8_t>(row.value));
      return 0;
    case Kind::u32:
    case Kind::count:
      rs.push(static_cast<uint32_t>(row.value));
      return 0;
    case Kind::u64:
      rs.push(row.value);
      return 0;
    case Kind::fail:
      return static_cast<uint32_t>(row.value);
    case Kind::zeros:
      rs.data.insert(rs.data.end(), row.count, 0);
      return 0;
    case Kind::zero_buffer:
      rq.zero_out(0, row.count);
      return 0;
    case Kind::refusal:
      // The command itself succeeds and the error travels in the payload: with count 1 that is -1,
      // 100 and four zero bytes.
      rs.push(int32_t{-1});
      rs.push(kErrnoNetworkDown);
      rs.data.insert(rs.data.end(), size_t{4} * row.count, 0);
      return 0;
    case Kind::two_zeros:
      rs.push(uint64_t{0});
      return 0;
    case Kind::bytes:
      // The cap of 8 keeps the shift below 64 bits. Value 0x0102 with count 3 gives the bytes 02,
      // 01, 00.
      for (uint32_t i = 0; i < std::min<uint32_t>(row.count, 8); ++i)
        rs.data.push_back(static_cast<uint8_t>(row.value >> (8 * i)));
      return 0;
  }
  return 0;
}

}  // namespace

void cmd(ipc::Service& service, const char* tag, uint32_t id, const char* name, ipc::Service::Handler handler) {
  auto w = std::make_shared<Wrapped>();
  const std::string_view t(tag);
  w->tag = tag;
  w->iface = service.name();
  w->id = id;
  w->name = name;
  w->traced = t == "nifm" || t == "bcat" || t == "ntc";
  w->bcat = t == "bcat";
  w->handler = std::move(handler);
  service.add_cmd(id, name, [w = std::move(w)](ipc::Request& rq, ipc::Response& rs) {
    // Logging comes before the handler, so a call leaves its line whatever the handler returns.
    if (!w->announced.load(std::memory_order_relaxed)) announce(*w);
    if (w->traced && !w->traces_spent.load(std::memory_order_relaxed)) trace(*w, rq);
    return w->handler(rq, rs);
  });
}

ipc::Service::Handler row_answer(const Row& row) {
  // The row is captured by copy, so the handler does not depend on the table's lifetime; only name
  // must outlive it.
  return [row](ipc::Request& rq, ipc::Response& rs) { return answer(row, rq, rs); };
}

void rows(ipc::Service& service, const char* tag, std::span<const Row> list) {
  for (const Row& row : list) cmd(service, tag, row.id, row.name, row_answer(row));
}

void rows(ipc::Service& service, const char* tag, std::initializer_list<Row> list) {
  rows(service, tag, std::span<const Row>(list.begin(), list.size()));
}

// Made once and kept past exit: guest threads may still call in while
// static objects go away.
NetState& state() {
  static NetState* const st = new NetState;
  return *st;
}

bool ask_budget(Ask kind) {
  static std::array<std::atomic<int>, 3> counters{};
  // fetch_add returns the earlier count, so 0 to 49 pass and the 51st call is the first refused.
  // The modulo keeps the index inside the array.
  return counters[static_cast<uint32_t>(kind) % counters.size()].fetch_add(1, std::memory_order_relaxed) <
         kTracesPerKey;
}

bool online_test() {
  static const bool on = setting(keys::kNetOnlineTest);
  return on;
}

std::string raw_name(const ipc::Request& request, size_t offset) {
  if (!request.data || offset >= request.size) return {};
  // With offset 32 and size 40 at most 8 characters are read.
  const size_t end = std::min(request.size, offset + kRawNameChars);
  std::string out;
  for (size_t i = offset; i < end && request.data[i] != 0; ++i) {
    // One bad byte replaces the whole text, not just that character.
    if (!printable(request.data[i])) return "?";
    out.push_back(static_cast<char>(request.data[i]));
  }
  return out;
}

std::string buf_text(const ipc::Buffer& buffer) {
  const std::vector<uint8_t> bytes = buffer.bytes(kBufTextBytes);
  std::string out;
  for (size_t i = 0; i < bytes.size() && bytes[i] != 0; ++i) {
    if (!printable(bytes[i])) return "?";
    out.push_back(static_cast<char>(bytes[i]));
  }
  return out;
}

std::string buf_text(const ipc::Buffer* buffer) { return buffer ? buf_text(*buffer) : std::string(); }

uint32_t push_event(ipc::Response& response, const ServiceEvent& event) {
  response.copy_handles.push_back(event.new_handle());
  return 0;
}

// The input buffer copied unchanged into the output buffer, cut to its size.
void pass_input(const ipc::Request& request) {
  const ipc::Buffer out = request.out_buffer();
  // An output buffer at address 0 sets the limit to 0, so no input is asked for.
  const std::vector<uint8_t> bytes = request.copy_in(0, out.address != 0 ? out.size : 0);
  out.write(0, bytes.data(), bytes.size());
}

uint32_t pass_text(ipc::Request& request, ipc::Response&) {
  pass_input(request);
  return 0;
}

uint32_t pass_text_then_zero(ipc::Request& request, ipc::Response& response) {
  pass_input(request);
  // The zero goes into the response data, not into the text buffer.
  response.push(uint32_t{0});
  return 0;
}

}  // namespace zolt::services::online
