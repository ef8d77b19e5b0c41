// The packets of one message come in order on one logger: the head packet
// starts it, the tail packet ends it, chunks in between carry its text and
// where it came from.
#include "services/minor/lm.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "kernel/service.h"
#include "services/minor/reply.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

using ull = unsigned long long;

constexpr const char* kLmTag = "guestlog";
// Three header fields are used: the flags at byte 16, the severity at byte 18 and the 32-bit
// payload size at byte 20. Chunks begin right after the header.
constexpr size_t kHeaderBytes = 24;
// Checked before the packet is copied, so the guest's size cannot make the copy larger than 1 MiB.
constexpr uint64_t kMaxPacketBytes = 0x100000;
constexpr size_t kMaxTextBytes = 5000;
// Seven bits per byte means a 64-bit value needs up to ten bytes.
constexpr size_t kMaxLeb128Bytes = 10;
// Bits, not values: a packet with both set (3) is a complete message by itself.
constexpr uint8_t kFlagHead = 1, kFlagTail = 2;

enum ChunkKey : uint64_t {
  kKeyText = 2,
  kKeyLine = 3,
  kKeyFile = 4,
  kKeyFunction = 5,
  kKeyModule = 6,
  kKeyThread = 7,
  kKeyDropped = 8,
};

// The message being assembled on one logger. log_command holds the lock for a whole packet, and
// the functions below rely on that without locking again.
struct LoggerState {
  std::mutex lock;
  bool in_message = false;
  uint8_t severity = 1;
  std::string text, file, function, module, thread;
  bool line_set = false;
  uint64_t line = 0;
  uint64_t dropped = 0;
  std::string line_text;  // the line being written, kept for its capacity

  void start(uint8_t packet_severity) {
    // Clears what an unfinished message left behind, so its text and location cannot show up in
    // the new one.
    close();
    in_message = true;
    severity = packet_severity;
  }
  void close() {
    in_message = false;
    severity = 1;
    text.clear();
    file.clear();
    function.clear();
    module.clear();
    thread.clear();
    line_set = false;
    line = 0;
    dropped = 0;
  }
};

// clean() of `text`, appended to `out`.
void clean_append(std::string& out, std::string_view text) {
  const size_t start = out.size();
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and turn into dots; as unsigned
    // they pass through, which keeps UTF-8 text intact.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t' || b >= 0x20) {
      out += ch;
    } else {
      out += '.';
    }
  }
  size_t end = out.size();
  while (end > start && (out[end - 1] == ' ' || out[end - 1] == '\t')) --end;
  out.resize(end);
}

LogLevel level_of(uint8_t severity) {
  switch (severity) {
    case 0:
      return LogLevel::trace;
    case 1:
      return LogLevel::info;
    case 2:
      return LogLevel::warning;
    default:
      return LogLevel::error;
  }
}

// Little-endian, at most the first 8 bytes.
uint64_t read_number(const uint8_t* data, uint64_t size) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < std::min<uint64_t>(size, 8); ++i) v |= uint64_t{data[i]} << (8 * i);
  return v;
}

// False when the value runs past `end` or past ten bytes; `pos` is then
// just after the last byte read.
bool read_leb128(const uint8_t* p, size_t end, size_t& pos, uint64_t& out) {
  out = 0;
  for (size_t i = 0; i < kMaxLeb128Bytes; ++i) {
    if (pos >= end) return false;
    const uint8_t b = p[pos++];
    out |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

void apply_chunk(LoggerState& st, uint64_t key, const uint8_t* data, uint64_t size) {
  const auto text = [&] { return std::string_view(reinterpret_cast<const char*>(data), size); };
  switch (key) {
    case kKeyText:
      // Text is the one field that accumulates across chunks and packets; for the others the
      // latest chunk replaces the earlier value.
      st.text.append(text());
      break;
    case kKeyLine:
      st.line = read_number(data, size);
      st.line_set = true;
      break;
    case kKeyFile:
      st.file = text();
      break;
    case kKeyFunction:
      st.function = text();
      break;
    case kKeyModule:
      st.module = text();
      break;
    case kKeyThread:
      st.thread = text();
      break;
    case kKeyDropped:
      st.dropped = read_number(data, size);
      break;
    default:
      break;
  }
}

// A chunk is a key, a length and that many bytes: 02 02 68 69 appends "hi" to the text. The caller
// has already checked that the packet holds a full header.
void apply_chunks(LoggerState& st, const uint8_t* p, size_t size) {
  size_t pos = kHeaderBytes;
  while (pos < size) {
    uint64_t key = 0, length = 0;
    // The order matters: each read moves `pos`, and the length is compared with what is left after
    // both. Comparing it with size - pos avoids pos + length, which a huge length could make wrap.
    const bool ok =
        read_leb128(p, size, pos, key) && pos < size && read_leb128(p, size, pos, length) && length <= size - pos;
    if (!ok) {
      logf(LogLevel::warning, kLmTag, "malformed log chunk (%zu bytes left in the packet), rest of the packet ignored",
           size - pos);
      // Chunks already applied stay, and take_packet carries on, so a damaged tail packet still
      // finishes its message.
      return;
    }
    apply_chunk(st, key, p + pos, length);
    pos += length;
  }
}

void append_decimal(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits. to_chars adds no terminator, hence the append up to
  // r.ptr.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// Built in the logger's own buffer: a message costs no allocation once
// the buffer has grown.
void write_message(LoggerState& st) {
  std::string& line = st.line_text;
  line.clear();
  if (!st.module.empty()) {
    line += '[';
    clean_append(line, st.module);
    line += "] ";
  }
  const size_t location_at = line.size();
  clean_append(line, st.file);
  bool has_location = line.size() > location_at;
  if (st.line_set) {
    line += has_location ? ":" : "line ";
    append_decimal(line, st.line);
    has_location = true;
  }
  const size_t function_at = line.size();
  if (has_location) line += ' ';
  const size_t function_start = line.size();
  clean_append(line, st.function);
  // Takes back the separating space when no function name followed it.
  if (line.size() == function_start) line.resize(function_at);
  if (line.size() > location_at) line += ": ";
  clean_append(line, st.text);

  const size_t suffix_at = line.size();
  line += " (";
  const size_t suffix_start = line.size();
  if (!st.thread.empty()) {
    line += "thread ";
    clean_append(line, st.thread);
  }
  if (st.dropped != 0) {
    if (line.size() > suffix_start) line += ", ";
    append_decimal(line, st.dropped);
    line += " packets dropped";
  }
  // Neither thread nor drop count was added, so the opening " (" is removed again.
  if (line.size() == suffix_start) {
    line.resize(suffix_at);
  } else {
    line += ')';
  }

  if (line.empty()) {
    logf(LogLevel::debug, kLmTag, "empty message from the guest, nothing written");
    return;
  }
  logf(level_of(st.severity), kLmTag, "%s", line.c_str());
}

// One packet, under the logger's lock.
void take_packet(LoggerState& st, const uint8_t* p, size_t size) {
  if (size < kHeaderBytes) {
    logf(LogLevel::warning, kLmTag, "log packet of %zu bytes is shorter than its 0x18-byte header, dropped", size);
    return;
  }
  uint32_t payload = 0;
  // Copied because byte 20 of a byte buffer need not be aligned for a 32-bit read.
  std::memcpy(&payload, p + 20, 4);
  // Widened to 64 bits so that a payload size near the 32-bit limit cannot wrap and match a small
  // packet. A 28-byte packet must say 4.
  if (size != uint64_t{payload} + kHeaderBytes) {
    logf(LogLevel::warning, kLmTag, "log packet size mismatch (buffer 0x%zx, header says 0x%zx), dropped", size,
         static_cast<size_t>(payload) + kHeaderBytes);
    return;
  }
  const uint8_t flags = p[16];
  if (!(flags & kFlagHead)) {
    if (!st.in_message) {
      logf(LogLevel::warning, kLmTag, "continuation packet without a head packet; it starts a message");
      // The severity is read only where a message starts; later packets of that message cannot
      // change it.
      st.start(p[18]);
    }
  } else {
    if (st.in_message) {
      logf(LogLevel::warning, kLmTag, "a new message started before the previous one was completed; %zu bytes dropped",
           st.text.size());
    }
    st.start(p[18]);
  }
  apply_chunks(st, p, size);
  if (st.text.size() >= kMaxTextBytes) {
    // A message that reaches the limit is cut and written at once, without waiting for its tail.
    // With 4000 bytes held and 1500 more arriving, 500 are lost; a following packet without the
    // head flag then starts a new message with a warning.
    st.text.resize(kMaxTextBytes);
  } else if (!(flags & kFlagTail)) {
    return;
  }
  write_message(st);
  st.close();
}

// Returns 0 on every path, so a bad packet is visible in the runtime log but not to the game. A
// refused buffer leaves a message in progress untouched.
uint32_t log_command(LoggerState& st, ipc::Request& rq) {
  const ipc::Buffer in = rq.in_buffer();
  if (in.address == 0 || in.size == 0) {
    logf(LogLevel::warning, kLmTag, "Log: no message buffer");
    return 0;
  }
  if (in.size > kMaxPacketBytes) {
    logf(LogLevel::warning, kLmTag, "Log: message buffer of 0x%llx bytes refused", static_cast<ull>(in.size));
    return 0;
  }
  std::lock_guard g(st.lock);
  // Parsing works on a private copy, so guest writes to its buffer cannot change the bytes between
  // a size check and their use.
  const std::vector<uint8_t> packet = in.bytes();
  take_packet(st, packet.data(), packet.size());
  return 0;
}

// One logger per OpenLogger; its packets build messages of their own.
class Logger final : public ipc::Service {
 public:
  Logger();

 private:
  static const Row<Logger> kCommands[];
  uint32_t log(ipc::Request& rq, ipc::Response&) { return log_command(state_, rq); }
  uint32_t set_destination(ipc::Request& rq, ipc::Response&) {
    logf(LogLevel::debug, "lm", "SetDestination 0x%x", rq.arg<uint32_t>(0));
    return 0;
  }
  // Held per logger, so packets interleaved on two loggers do not mix their messages.
  LoggerState state_;
};

class LogService final : public ipc::Service {
 public:
  LogService();

 private:
  static const Row<LogService> kCommands[];
  uint32_t open_logger(ipc::Request& rq, ipc::Response& rs) {
    // The pid only goes into the log line; when the request has none or passes 0, the caller's own
    // pid is shown.
    const uint64_t raw = rq.size >= 8 ? rq.arg<uint64_t>(0) : 0;
    logf(LogLevel::info, "lm", "OpenLogger for pid %llu", static_cast<ull>(raw != 0 ? raw : rq.pid));
    rs.objects.push_back(std::make_shared<Logger>());
    return 0;
  }
};

const ipc::Service::Row<Logger> Logger::kCommands[] = {
    {0, "Log", &Logger::log},
    {1, "SetDestination", &Logger::set_destination},
};

Logger::Logger() : Service("lm:ILogger") { add_cmds(this, kCommands); }

const ipc::Service::Row<LogService> LogService::kCommands[] = {{0, "OpenLogger", &LogService::open_logger}};

LogService::LogService() : Service("lm") { add_cmds(this, kCommands); }

}  // namespace

std::string clean(std::string_view text) {
  std::string out;
  clean_append(out, text);
  return out;
}

std::shared_ptr<ipc::Service> make_lm() { return std::make_shared<LogService>(); }

}  // namespace zolt::services::minor
