/*
 * Reads typed room codes into their 16-symbol form, prints them in groups, and draws new ones from
 * the system's random device. Fresh bytes go through the same symbol mapping callers can use
 * directly, so a new code is already in normal form.
 */
#include "coopproto/room_code.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace coopproto {

namespace {

bool in_alphabet(char c) { return c != '\0' && kRoomAlphabet.find(c) != std::string_view::npos; }

}  // namespace

bool room_code_normalize(std::string_view text, std::string& out) {
  std::string code;
  code.reserve(kRoomCodeLength);
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    // Upper-casing must come before the look-alike swaps: 'o' becomes 'O' here and '0' on the next
    // line.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    if (!in_alphabet(c)) return false;
    // Checked before the push, so a 17th symbol refuses the text while trailing dashes or spaces
    // do not.
    if (code.size() == kRoomCodeLength) return false;
    code.push_back(c);
  }
  if (code.size() != kRoomCodeLength) return false;
  out = std::move(code);
  return true;
}

std::string room_code_format(std::string_view code) {
  std::string text;
  if (code.empty()) return text;
  text.reserve(code.size() + code.size() / 4);
  // Placed outside the loop because 0 % 4 is 0 and would give a leading dash.
  text.push_back(code[0]);
  for (size_t i = 1; i < code.size(); ++i) {
    if (i % 4 == 0) text.push_back('-');
    text.push_back(code[i]);
  }
  return text;
}

std::string room_code_from_bytes(const uint8_t (&bytes)[kRoomCodeLength]) {
  std::string code(kRoomCodeLength, '0');
  // 256 is a multiple of 32, so evenly spread bytes give evenly spread symbols.
  for (size_t i = 0; i < kRoomCodeLength; ++i) code[i] = kRoomAlphabet[bytes[i] & 31];
  return code;
}

std::string room_code_new() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  uint8_t bytes[kRoomCodeLength];
  size_t got = 0;
  // A short read is retried a few times; the device does not run dry.
  for (int tries = 0; got < sizeof bytes && tries < 8; ++tries) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  if (got < sizeof bytes) return {};
  return room_code_from_bytes(bytes);
}

}  // namespace coopproto
