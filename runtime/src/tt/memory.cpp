/*
 * Carries out memory requests from text files, one per line: peeks write their bytes as hex to an
 * answer file, pokes change guest memory. Both kinds of line start with a hexadecimal address and
 * may add a pointer chain, which follow_chain() resolves before the range is checked. A peek that
 * fails is answered with "-" and a poke that fails its checks is dropped; the lines after it still
 * run.
 */
#include "tt/memory.h"

#include <setjmp.h>

#include <cstdio>
#include <vector>

#include "kernel/mem.h"
#include "kernel/ww.h"
#include "tt/files.h"
#include "tt/probes.h"
#include "tt/text.h"
#include "win/exception.h"
#include "win/file.h"

namespace zolt::tt::detail {
namespace {

constexpr uint64_t kLowest = 0x10000;
constexpr uint64_t kMaxPeek = 4096;

// The whole range inside the guest window: a request file names game
// memory, and must never read or write the host's own.
bool in_window(uint64_t address, uint64_t n) {
  // Compares n with the room left instead of adding it to the address, as the sum could wrap. The
  // test against kWindowEnd comes first so that the subtraction cannot.
  return address >= mem::kWindowBase && address <= mem::kWindowEnd && n <= mem::kWindowEnd - address;
}

bool read_guest(uint64_t address, void* out, size_t n) {
  return address >= kLowest && in_window(address, n) && read_mem(address, out, n);
}

bool c_number(const std::string& token, uint64_t* out) { return whole_number(token, 0, out); }

bool decimal(const std::string& token, uint64_t* out) {
  for (const char c : token) {
    if (c < '0' || c > '9') return false;
  }
  return whole_number(token, 10, out);
}

// Hexadecimal, with or without "0x".
bool hex_address(const std::string& token, uint64_t* out) {
  const bool prefix = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  return whole_number(prefix ? token.substr(2) : token, 16, out);
}

// The start address and chain of tokens[0..]: "+n" adds, any other token
// dereferences the pointer at a + token.
bool follow_chain(const std::vector<std::string>& tokens, size_t first_chain, uint64_t* address) {
  // For the address 20001000 and the chain "+8 4", a becomes 0x20001008, then the pointer stored
  // at 0x2000100C. Each dereference is range-checked and a null pointer fails the chain, but the
  // final address is left for the caller to check.
  uint64_t a = 0;
  if (tokens.empty() || !hex_address(tokens[0], &a)) return false;
  for (size_t i = first_chain; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    uint64_t n = 0;
    if (t[0] == '+') {
      if (!c_number(t.substr(1), &n)) return false;
      a += n;
      continue;
    }
    if (!c_number(t, &n)) return false;
    uint64_t pointer = 0;
    if (!read_guest(a + n, &pointer, sizeof pointer) || pointer == 0) return false;
    a = pointer;
  }
  *address = a;
  return true;
}

std::string peek_line(const std::string& line) {
  const std::vector<std::string> tokens = split_ws(line);
  uint64_t size = 0, address = 0;
  // The second token is the size and the chain starts at the third. The size is limited before the
  // buffer is allocated.
  if (tokens.size() < 2 || !decimal(tokens[1], &size) || size == 0 || size > kMaxPeek) return "-";
  if (!follow_chain(tokens, 2, &address)) return "-";
  std::vector<uint8_t> bytes(size);
  if (!read_guest(address, bytes.data(), bytes.size())) return "-";
  return hex_bytes(bytes.data(), bytes.size());
}

// Left to right: non-digits are skipped; at a digit the next two
// characters make one byte (a lone digit its own value).
std::vector<uint8_t> scan_bytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  // i never passes the end, so the unsigned difference cannot wrap. "12 3 4F" gives 0x12, 0x03 and
  // 0x4F; a single character left at the end makes no byte.
  while (text.size() - i >= 2) {
    const int high = hex_digit(text[i]);
    if (high < 0) {
      ++i;
      continue;
    }
    const int low = hex_digit(text[i + 1]);
    bytes.push_back(static_cast<uint8_t>(low < 0 ? high : high * 16 + low));
    i += 2;
  }
  return bytes;
}

void poke_line(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  uint64_t address = 0;
  if (!follow_chain(split_ws(line.substr(0, colon)), 1, &address)) return;
  const std::vector<uint8_t> bytes = scan_bytes(line.substr(colon + 1));
  // The whole range has to fit, so a poke reaching past the window writes nothing at all.
  if (bytes.empty() || address < kLowest || !in_window(address, bytes.size())) return;
  uint8_t probe = 0;
  if (!read_guest(address, &probe, 1)) return;
  guarded_copy(address, bytes.data(), bytes.size());
}

// The request's lines; a final line feed ends the last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  // Drops one empty line at most. Empty lines inside the request stay and get their "-", which
  // keeps answer n on the line of request n.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

void guarded_copy(uint64_t address, const void* bytes, size_t n) {
  mem::ww::OsWriteScope scope(reinterpret_cast<const void*>(address), n);
  zwin::SehFrame frame;
  // A fault in the copy lands here with a nonzero value and ends it quietly; bytes already stored
  // remain. The write scope was opened earlier, so this return closes it too.
  if (sigsetjmp(frame.jmp, 0) != 0) return;
  auto* to = reinterpret_cast<volatile uint8_t*>(address);
  const auto* from = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

bool peek_memory(const std::string& request_path, const std::string& answer_path, std::string* error) {
  FILE* in = _wfopen(request_path.c_str(), L"rb");
  if (!in) {
    if (error) *error = "cannot read " + request_path;
    return false;
  }
  FILE* out = _wfopen(answer_path.c_str(), L"wb");
  if (!out) {
    std::fclose(in);
    if (error) *error = "cannot write " + answer_path;
    return false;
  }
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
  std::fclose(in);
  for (const std::string& line : lines_of(text)) {
    const std::string answer = peek_line(line) + "\n";
    std::fwrite(answer.data(), 1, answer.size(), out);
  }
  std::fclose(out);
  return true;
}

bool poke_memory(const std::string& path, std::string* error) {
  std::string text;
  if (read_file(path, &text) != ReadResult::ok) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  // Lines run in order, so a later chain can go through a pointer that an earlier line wrote.
  // Dropped lines do not change the result, which only tells whether the file was read.
  for (const std::string& line : lines_of(text)) poke_line(line);
  return true;
}

}  // namespace zolt::tt::detail
