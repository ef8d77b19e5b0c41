/*
 * Keeps a pad recording as a sparse list of entries with strictly rising frames, and moves it to
 * and from text. record() adds an entry when the pad changes or the mouse is involved, and
 * otherwise just moves the end; at() finds the entry that covers a frame. to_text() and
 * from_text() are the two ends of the text format, and write() and read() put the file access
 * around them. Loading also rebuilds the last_* fields, which record() compares against, so
 * recording can go on from a loaded trace.
 */
#include "tt/input_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "tt/files.h"
#include "win/file.h"

namespace zolt::tt {
namespace {

using Tokens = std::vector<std::string>;

// The carriage return is a blank here, so files with CRLF line ends split into the same tokens.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Tokens split(const std::string& line) {
  Tokens out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string non_numeric(const char* name, const std::string& token) {
  return strf("non-numeric %s '%s'", name, token.c_str());
}
std::string out_of_range(const char* name, const std::string& token) {
  return strf("out of range %s '%s'", name, token.c_str());
}

// Decimal digits only, no sign, at most 2^64 - 1.
bool parse_unsigned(const std::string& token, const char* name, uint64_t* out, std::string* message) {
  if (token.empty() || !std::all_of(token.begin(), token.end(), is_digit)) {
    *message = non_numeric(name, token);
    return false;
  }
  uint64_t v = 0;
  for (const char c : token) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. With v = 1844674407370955161 a next
    // digit of 5 still fits and gives 2^64 - 1, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) {
      *message = out_of_range(name, token);
      return false;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_buttons(const std::string& token, uint64_t* out, std::string* message) {
  // A bare "0x" has no digits and counts as non-numeric, hence more than two characters.
  const bool prefixed = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  if (!prefixed || !std::all_of(token.begin() + 2, token.end(), [](char c) { return hex_value(c) >= 0; })) {
    *message = non_numeric("buttons", token);
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 2; i < token.size(); ++i) {
    // A bit set in the top four would be lost by the shift. The value is tested, not the digit
    // count, so leading zeros may go on for any length.
    if (v >> 60) {
      *message = out_of_range("buttons", token);
      return false;
    }
    v = (v << 4) | static_cast<uint64_t>(hex_value(token[i]));
  }
  *out = v;
  return true;
}

// -32768 is refused on purpose: a recording stays symmetric around zero.
bool parse_stick(const std::string& token, const char* name, int16_t* out, std::string* message) {
  size_t i = 0;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  // An empty token or a lone sign has no digit left at i and is refused, which also makes token[0]
  // valid further down.
  if (i == token.size() || !std::all_of(token.begin() + static_cast<ptrdiff_t>(i), token.end(), is_digit)) {
    *message = non_numeric(name, token);
    return false;
  }
  int64_t v = 0;
  for (; i < token.size(); ++i) {
    v = v * 10 + (token[i] - '0');
    // Tested after each digit, so v never passes 327679 and a very long token cannot overflow it.
    if (v > 32767) {
      *message = out_of_range(name, token);
      return false;
    }
  }
  *out = static_cast<int16_t>(token[0] == '-' ? -v : v);
  return true;
}

bool parse_mouse(const std::string& token, const char* name, float* out, std::string* message) {
  char* end = nullptr;
  const float v = std::strtof(token.c_str(), &end);
  // strtof must use up the whole token: "1.5x" stops at the x and is refused, while "nan" and
  // "inf" pass.
  if (end != token.c_str() + token.size()) {
    *message = non_numeric(name, token);
    return false;
  }
  *out = v;
  return true;
}

bool parse_entry(const Tokens& t, const std::vector<InputTrace::Entry>& entries, InputTrace::Entry* e,
                 std::string* message) {
  if (t.size() != 8) {
    *message = strf("expected 8 fields, got %zu", t.size());
    return false;
  }
  if (!parse_unsigned(t[0], "frame", &e->frame, message)) return false;
  // The search in at() needs strictly rising frames, so an equal frame is refused as well as a
  // lower one.
  if (!entries.empty() && e->frame <= entries.back().frame) {
    *message = strf("frame %s is not above previous frame %llu", t[0].c_str(),
                    static_cast<unsigned long long>(entries.back().frame));
    return false;
  }
  PadFrame& p = e->pad;
  // The chain stops at the first bad field, so the message names that one. By then the entry may
  // be partly filled, and the caller drops it.
  return parse_buttons(t[1], &p.buttons, message) && parse_stick(t[2], "stick lx", &p.lx, message) &&
         parse_stick(t[3], "stick ly", &p.ly, message) && parse_stick(t[4], "stick rx", &p.rx, message) &&
         parse_stick(t[5], "stick ry", &p.ry, message) && parse_mouse(t[6], "mouse-dx", &p.mouse_dx, message) &&
         parse_mouse(t[7], "mouse-dy", &p.mouse_dy, message);
}

bool fail(std::string* error, uint64_t line, const std::string& message) {
  if (error) *error = strf("line %llu: %s", static_cast<unsigned long long>(line), message.c_str());
  return false;
}

}  // namespace

void InputTrace::record(uint64_t frame, const PadFrame& pad) {
  if (has_last && frame <= last_frame) return;
  // Nothing new to store, so only the end moves on. A pad held unchanged over frames 10 to 12
  // leaves one entry at 10 and an end_frame of 13.
  if (has_last && pad.same_pad(last_pad) && !pad.has_mouse() && !last_had_mouse) {
    last_frame = frame;
    end_frame = frame + 1;
    return;
  }
  // After a motion frame the unchanged pad is written out again, so the
  // motion stays on its one frame.
  entries.push_back(Entry{frame, pad});
  last_pad = pad;
  last_had_mouse = pad.has_mouse();
  last_frame = frame;
  has_last = true;
  end_frame = frame + 1;
}

PadFrame InputTrace::at(uint64_t frame) const {
  // Before the first entry the pad is neutral. Past this test entries[0] is at or before the
  // frame, which the search below starts from.
  if (entries.empty() || entries[0].frame > frame) return PadFrame{};
  // The last entry at or before the frame: a search without branches, both
  // next probes fetched ahead, as entries are five words wide.
  const Entry* base = entries.data();
  // The entry sought is always among the n entries from base. With frames 0, 5, 9 and a lookup of
  // 6, half = 1 moves base to 5, then 9 is too high and base stays, and n reaches 1.
  for (size_t n = entries.size(); n > 1;) {
    const size_t half = n / 2;
    __builtin_prefetch(&base[half / 2].frame);
    __builtin_prefetch(&base[half + half / 2].frame);
    base = base[half].frame <= frame ? base + half : base;
    // Taking half away, rather than setting n to half, keeps the odd entry in the range.
    n -= half;
  }
  const Entry& e = *base;
  PadFrame p = e.pad;
  if (e.frame != frame) p.mouse_dx = p.mouse_dy = 0;
  return p;
}

std::string InputTrace::to_text() const {
  std::string out = "# nxin 1\n";
  for (const Entry& e : entries) {
    const PadFrame& p = e.pad;
    // Nine significant digits are enough for a finite float to come back from the text unchanged.
    strf_append(out, "%llu 0x%llx %d %d %d %d %.9g %.9g\n", static_cast<unsigned long long>(e.frame),
                static_cast<unsigned long long>(p.buttons), p.lx, p.ly, p.rx, p.ry, static_cast<double>(p.mouse_dx),
                static_cast<double>(p.mouse_dy));
  }
  if (end_frame != 0) strf_append(out, "end %llu\n", static_cast<unsigned long long>(end_frame));
  return out;
}

bool InputTrace::from_text(const std::string& text, std::string* error) {
  // Entries gather here and the members are assigned after the last check, so every early return
  // leaves the recording alone.
  std::vector<Entry> parsed;
  bool header = false;
  bool has_end = false;
  uint64_t end_value = 0;
  uint64_t end_line = 0;
  std::string message;
  uint64_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const Tokens t = split(text.substr(at, eol - at));
    at = eol + 1;
    // Counted before blank lines are skipped, so that messages give the line number in the file.
    ++number;
    if (t.empty()) continue;
    if (!header) {
      // Blank lines may stand before the header but comments may not, since the header itself has
      // to be the first line with tokens.
      if (t.size() != 3 || t[0] != "#" || t[1] != "nxin" || t[2] != "1")
        return fail(error, number, "expected header '# nxin 1' as the first line");
      header = true;
      continue;
    }
    if (t[0][0] == '#') continue;
    if (t[0] == "end") {
      if (has_end) return fail(error, number, "duplicate 'end' line");
      if (t.size() != 2) return fail(error, number, "'end' line needs exactly one frame number");
      if (!parse_unsigned(t[1], "end frame", &end_value, &message)) return fail(error, number, message);
      // An end equal to the last entry's frame is accepted; only a lower one is refused.
      if (!parsed.empty() && end_value < parsed.back().frame)
        return fail(error, number,
                    strf("end frame %s is below last entry frame %llu", t[1].c_str(),
                         static_cast<unsigned long long>(parsed.back().frame)));
      has_end = true;
      end_line = number;
      continue;
    }
    // Comments and blank lines may follow 'end'. Anything else is reported under the number of the
    // 'end' line, not its own.
    if (has_end) return fail(error, end_line, "'end' must be the last line");
    Entry e;
    if (!parse_entry(t, parsed, &e, &message)) return fail(error, number, message);
    parsed.push_back(e);
  }
  if (!header) return fail(error, 1, "missing header '# nxin 1'");

  entries = std::move(parsed);
  end_frame = has_end ? end_value : 0;
  if (entries.empty()) {
    // With has_last false, the next record() stores its pad whatever it holds.
    last_pad = PadFrame{};
    last_frame = 0;
    has_last = false;
    last_had_mouse = false;
  } else {
    last_pad = entries.back().pad;
    last_frame = entries.back().frame;
    has_last = true;
    last_had_mouse = last_pad.has_mouse();
  }
  return true;
}

bool InputTrace::write(const std::string& path, std::string* error) const {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  const std::string text = to_text();
  const size_t wrote = std::fwrite(text.data(), 1, text.size(), f);
  // Closed before either result is judged, so a short write does not leak the file. Buffered bytes
  // may reach the disk only here, so a failed close counts as a failed write.
  const bool closed = std::fclose(f) == 0;
  if (wrote != text.size() || !closed) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool InputTrace::read(const std::string& path, std::string* error) {
  std::string text;
  switch (detail::read_file(path, &text)) {
    case detail::ReadResult::cannot_open:
      if (error) *error = "cannot open " + path;
      return false;
    case detail::ReadResult::cannot_read:
      if (error) *error = "cannot read " + path;
      return false;
    case detail::ReadResult::ok:
      break;
  }
  return from_text(text, error);
}

}  // namespace zolt::tt
