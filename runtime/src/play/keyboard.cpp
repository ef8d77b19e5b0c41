/*
 * Runs the on-screen keyboard that answers a game's request for text. poll takes up a waiting
 * question and resets the editing state; key_event, the pad steps inside draw and clicks on the
 * drawn keys then edit that state under the keyboard's mutex. All of them end in finish, which
 * marks the question as done and sends the answer. Pad state arrives through atomics and takes
 * effect in the next draw, so the pad does nothing while draw is not called. A few atomic copies
 * of the ids let poll skip the lock on ordinary frames.
 */
#include "play/keyboard.h"

#include <SDL_clipboard.h>
#include <SDL_keycode.h>
#include <SDL_scancode.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/hostdetect.h"
#include "core/log.h"
#include "window/input.h"

namespace zolt::gfx {
namespace {

constexpr const char* kKeyboardTag = "overlay";
// A deadline no clock reaches: no repeat is armed.
constexpr double kNever = std::numeric_limits<double>::max();

// The console's pad bits, and the stick directions the overlay adds.
constexpr uint64_t kA = 1u << 0, kB = 1u << 1, kX = 1u << 2, kY = 1u << 3, kL = 1u << 6, kR = 1u << 7;
constexpr uint64_t kPlus = 1u << 10, kMinus = 1u << 11;
// Each direction joins a d-pad bit with a stick bit, so either one moves the selection, and
// passing from one to the other without a gap counts as still held.
constexpr uint64_t kLeft = (1u << 12) | (1u << 16), kUp = (1u << 13) | (1u << 17);
constexpr uint64_t kRight = (1u << 14) | (1u << 18), kDown = (1u << 15) | (1u << 19);

// Replaces SDL's clipboard as the paste source when set; null means SDL.
std::atomic<Keyboard::ClipboardFn> g_clipboard{nullptr};

// SDL returns a buffer the caller must free, so it is copied first. Null becomes an empty string.
std::string sdl_clipboard() {
  char* text = SDL_GetClipboardText();
  std::string out = text ? text : "";
  SDL_free(text);
  return out;
}

// The key widths of each row must add up to 10, as in 2 + 4 + 1 + 1 + 2 and 5 + 5: the selection
// column counts these units and draw divides the window by them. pad_step wraps over exactly six
// rows, so a new row means changing it there too.
std::vector<std::vector<KbKey>> build_layout() {
  auto chars = [](const char* plain, const char* shifted) {
    std::vector<KbKey> row;
    // Pairs the two strings by position; shifted must be at least as long as plain.
    for (size_t i = 0; plain[i]; ++i) row.push_back({uint32_t(plain[i]), uint32_t(shifted[i]), 1, kKbChar});
    return row;
  };
  std::vector<std::vector<KbKey>> rows;
  rows.push_back(chars("1234567890", "1234567890"));
  rows.push_back(chars("qwertyuiop", "QWERTYUIOP"));
  rows.push_back(chars("asdfghjkl-", "ASDFGHJKL_"));
  rows.push_back(chars("zxcvbnm,.?", "ZXCVBNM;:/"));
  rows.push_back({{0, 0, 2, kKbShift}, {' ', ' ', 4, kKbSpace}, {'!', '@', 1, kKbChar}, {'\'', '"', 1, kKbChar},
                  {0, 0, 2, kKbDelete}});
  rows.push_back({{0, 0, 5, kKbCancel}, {0, 0, 5, kKbOk}});
  return rows;
}

// Keeps control characters such as newline and tab out of the text, along with DEL; everything
// from 128 up passes.
bool printable(uint32_t c) { return c >= 32 && c != 127; }

// A held button's repeat: the first move at the press, again after 0.4 s,
// then every 0.07 s. The count of moves this step.
int repeat(double t, uint64_t held, uint64_t fresh, uint64_t bits, double* deadline) {
  const bool down = (held & bits) != 0;
  // A fresh press moves once even if the button is already up again, so a tap between two frames
  // is not lost; it just arms no repeat.
  if (fresh & bits) {
    *deadline = down ? t + 0.4 : kNever;
    return 1;
  }
  if (!down) {
    *deadline = kNever;
    return 0;
  }
  // The next deadline counts from now, not from the old deadline, so a long frame gives one move
  // rather than a burst. Pressed at 10.0 and held, the moves come at about 10.0, 10.4 and 10.47.
  if (t >= *deadline) {
    *deadline = t + 0.07;
    return 1;
  }
  return 0;
}

}  // namespace

const std::vector<std::vector<KbKey>>& kb_layout() {
  static const std::vector<std::vector<KbKey>> rows = build_layout();
  return rows;
}

// Decodes without failing: a byte that starts no complete sequence becomes U+FFFD and decoding
// resumes at the next byte. E2 82 AC starts with cp = 2, then becomes 0x82 and finally 0x20AC.
std::u32string utf8_to_u32(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    size_t len = 0;
    // least is the smallest character that needs this many bytes; a smaller result was written
    // longer than allowed, as C0 80 for 0.
    uint32_t cp = 0, least = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, least = 0x10000;
    }
    // A length of 0 marks a byte that cannot lead a sequence. The length test comes first, so the
    // loop does not read past a sequence cut off at the end of the text.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Well-formed in shape but not a character UTF-8 may carry.
    if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Encodes at most count characters, counted as code points and not bytes; draw uses this to
// measure the text before the cursor. 0x20AC gives E2 82 AC.
std::string u32_to_utf8(const std::u32string& text, size_t count) {
  std::string out;
  const size_t n = std::min(count, text.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = text[i];
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Swaps typographic spaces, dashes, quotes and the ellipsis for plain ASCII. poll applies it to
// the labels but not to the initial text, which would otherwise go back to the game altered.
std::string normalise_for_font(const std::string& text) {
  std::u32string in = utf8_to_u32(text), out;
  out.reserve(in.size());
  for (char32_t c : in) {
    switch (c) {
      case 0x00A0: case 0x2002: case 0x2003: case 0x2009: case 0x3000: out.push_back(U' '); break;
      case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2212: out.push_back(U'-'); break;
      case 0x2018: case 0x2019: case 0x201A: case 0x2032: out.push_back(U'\''); break;
      case 0x201C: case 0x201D: case 0x201E: case 0x2033: out.push_back(U'"'); break;
      case 0x2026: out += U"..."; break;
      default: out.push_back(c);
    }
  }
  return u32_to_utf8(out);
}

void Keyboard::set_clipboard(ClipboardFn fn) { g_clipboard.store(fn); }

// Takes up a new question, drops one closed elsewhere, and returns whether one is open. Ids are
// expected to grow: any id up to the last finished one counts as done. After 7 is answered, a slot
// still reporting 7 is ignored, while 8 opens.
bool Keyboard::poll() {
  namespace ui = services::swkbdui;
  const uint64_t waiting = ui::pending(nullptr);
  {
    // Every frame asks: the usual answer (nothing new) needs no lock.
    const uint64_t current = current_id_.load(std::memory_order_acquire);
    if (waiting == current || (waiting != 0 && waiting <= last_finished_id_.load(std::memory_order_acquire)))
      return current != 0;
  }
  // Copied without the keyboard mutex: the slot has a lock of its own.
  ui::Request request;
  // Asked again, because the question may have changed since the first look; this id belongs to
  // the request copied with it.
  uint64_t id = ui::pending(&request);
  std::lock_guard<std::mutex> lock(mu_);
  if (id <= last_finished_) id = 0;
  // The same tests again under the lock, since another thread may have finished the question in
  // between.
  if (id == current_) return current_ != 0;
  if (id == 0 && current_ != 0)
    logf(LogLevel::info, kKeyboardTag, "on-screen keyboard: question %llu closed elsewhere", (unsigned long long)current_);
  // Steam's keyboard may still be up for the previous question.
  close_steam();
  current_ = id;
  current_id_.store(id, std::memory_order_release);
  if (id != 0) {
    steam_wanted_ = host_steam_keyboard_wanted();
    steam_frames_ = 0;
    // With Steam's keyboard in use the drawn keys stay hidden until a pad button asks for them.
    keys_shown_ = !steam_wanted_;
    request_ = std::move(request);
    for (std::string* s : {&request_.title, &request_.header, &request_.sub, &request_.guide, &request_.ok_text})
      *s = normalise_for_font(*s);
    text_ = utf8_to_u32(request_.initial);
    // A maximum of 0 means no limit. A longer initial text is cut, and the cursor then starts at
    // the end of what is left.
    if (request_.max_length != 0 && text_.size() > request_.max_length) text_.resize(request_.max_length);
    cursor_ = text_.size();
    shift_ = 0;
    // Row 1, column 0 is the q key.
    row_ = 1;
    column_ = 0;
    // Old repeats and uncollected presses are dropped, so the button that led to this question
    // does not type into it.
    std::fill(std::begin(deadline_), std::end(deadline_), kNever);
    pending_.store(0, std::memory_order_relaxed);
    logf(LogLevel::info, kKeyboardTag, "on-screen keyboard: question %llu (max %u characters%s)", (unsigned long long)id,
         request_.max_length, request_.password ? ", password" : "");
  } else {
    steam_wanted_ = false;
    steam_frames_ = 0;
    keys_shown_ = true;
  }
  open_.store(current_ != 0, std::memory_order_release);
  return current_ != 0;
}

// Closes Steam's keyboard just when this code opened it, so calling it twice does no harm.
void Keyboard::close_steam() {
  if (steam_opened_) host_steam_keyboard_close();
  steam_opened_ = false;
}

// Inserts at the cursor one character at a time, skipping control characters, and drops the rest
// once the limit is reached. With a limit of 5 and "abc" typed, pasting "12", a newline and "3"
// gives "abc12".
void Keyboard::insert(const std::u32string& text) {
  for (char32_t c : text) {
    if (!printable(c)) continue;
    if (request_.max_length != 0 && text_.size() >= request_.max_length) return;
    text_.insert(text_.begin() + ptrdiff_t(cursor_), c);
    ++cursor_;
  }
}

void Keyboard::backspace() {
  if (cursor_ == 0) return;
  text_.erase(cursor_ - 1, 1);
  --cursor_;
}

// Ends the open question; the caller holds the mutex. Returns false, changing nothing, when none
// is open or when OK comes with fewer characters than the minimum. Cancel ignores the minimum and
// sends an empty text.
bool Keyboard::finish(bool ok) {
  if (current_ == 0) return false;
  if (ok && text_.size() < request_.min_length) return false;
  const uint64_t id = current_;
  last_finished_ = id;
  current_ = 0;
  // Stored before the current id is cleared: a poll that sees no current question then also sees
  // this id as finished and does not take it for a new one.
  last_finished_id_.store(id, std::memory_order_release);
  current_id_.store(0, std::memory_order_release);
  open_.store(false, std::memory_order_release);
  logf(LogLevel::info, kKeyboardTag, "on-screen keyboard: question %llu %s", (unsigned long long)id,
       ok ? "answered" : "cancelled");
  services::swkbdui::answer(id, ok, ok ? u32_to_utf8(text_) : std::string());
  close_steam();
  steam_wanted_ = false;
  return true;
}

// Carries out one key, from the pad or a click. True means the question has ended, and the caller
// must stop working on it.
bool Keyboard::press(const KbKey& key) {
  switch (key.kind) {
    case kKbChar: {
      // Shift is 0 off, 1 for the next character, 2 locked. A character key clears just the 1;
      // space and delete leave it alone.
      const uint32_t c = shift_ != 0 ? key.shifted : key.ch;
      if (printable(c)) insert(std::u32string(1, char32_t(c)));
      if (shift_ == 1) shift_ = 0;
      return false;
    }
    case kKbShift: shift_ = (shift_ + 1) % 3; return false;
    case kKbSpace: insert(U" "); return false;
    case kKbDelete: backspace(); return false;
    case kKbOk: return finish(true);
    case kKbCancel: return finish(false);
    default: return false;
  }
}

// Turns the column, counted in width units, into a key index. In the fifth row column 5 falls in
// space, which covers 2 to 5, so the index is 1.
int Keyboard::selected_key() const {
  const std::vector<KbKey>& row = kb_layout()[size_t(row_)];
  int start = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    if (column_ < start + row[i].width) return int(i);
    start += row[i].width;
  }
  return int(row.size()) - 1;
}

// Steps by whole keys, wraps within the row and puts the column at the new key's first unit. Up
// and down leave the column alone, so the selection keeps its place across rows of different key
// widths.
void Keyboard::move_key(int step) {
  const std::vector<KbKey>& row = kb_layout()[size_t(row_)];
  const int n = int(row.size());
  // The remainder of a negative number is negative in C++, hence the added n: from key 0 of 5, a
  // step of -1 gives (-1 + 5) % 5 = 4.
  const int k = ((selected_key() + step) % n + n) % n;
  int start = 0;
  for (int i = 0; i < k; ++i) start += row[size_t(i)].width;
  column_ = start;
}

// Characters arrive as text events, so key presses handle just editing, paste and the answer keys;
// a letter is not inserted twice. True means the question has ended.
bool Keyboard::key_event(const input::Event& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e.type == input::kText) {
    // The event's text may fill its array without a terminator, so its length is bounded.
    insert(utf8_to_u32(std::string(e.text.text, strnlen(e.text.text, sizeof e.text.text))));
    return false;
  }
  if (e.type != input::kKeyDown || current_ == 0) return false;
  const bool repeat_key = (e.flags & input::kFlagRepeat) != 0;
  const uint32_t sc = e.key.scancode;
  if (sc == SDL_SCANCODE_V && (e.mods & KMOD_CTRL)) {
    const ClipboardFn fn = g_clipboard.load();
    insert(utf8_to_u32(fn ? fn() : sdl_clipboard()));
  } else if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) {
    // Auto-repeat is ignored for Enter and Escape, so a key still held from earlier does not
    // answer a new question. The editing keys do repeat.
    if (!repeat_key) return finish(true);
  } else if (sc == SDL_SCANCODE_ESCAPE) {
    if (!repeat_key) return finish(false);
  } else if (sc == SDL_SCANCODE_BACKSPACE) {
    backspace();
  } else if (sc == SDL_SCANCODE_DELETE) {
    if (cursor_ < text_.size()) text_.erase(cursor_, 1);
  } else if (sc == SDL_SCANCODE_HOME) {
    cursor_ = 0;
  } else if (sc == SDL_SCANCODE_END) {
    cursor_ = text_.size();
  } else if (sc == SDL_SCANCODE_LEFT) {
    if (cursor_ > 0) --cursor_;
  } else if (sc == SDL_SCANCODE_RIGHT) {
    if (cursor_ < text_.size()) ++cursor_;
  }
  return false;
}

// Takes no lock, so the input side does not wait for drawing. The held mask is replaced, while
// presses pile up until pad_step collects them; a press and release between two frames still
// counts.
void Keyboard::set_pad(uint64_t mask, uint64_t new_presses) {
  mask_.store(mask, std::memory_order_relaxed);
  if (new_presses) pending_.fetch_or(new_presses, std::memory_order_acq_rel);
}

bool Keyboard::pad_step(double t) {
  const uint64_t c = mask_.load(std::memory_order_relaxed);
  uint64_t n = pending_.exchange(0, std::memory_order_acq_rel);
  // While the keys are hidden, the first button other than + or - just reveals them and is then
  // dropped, so it types nothing. Its repeat was not armed either, so holding it does not start
  // moving the selection.
  if (!keys_shown_) {
    if (n & ~(kPlus | kMinus)) keys_shown_ = true;
    n &= kPlus | kMinus;
  }
  // Adding 5 modulo 6 steps up one row without going negative: row 0 goes to row 5.
  for (int i = repeat(t, c, n, kUp, &deadline_[0]); i > 0; --i) row_ = (row_ + 5) % 6;
  for (int i = repeat(t, c, n, kDown, &deadline_[1]); i > 0; --i) row_ = (row_ + 1) % 6;
  for (int i = repeat(t, c, n, kLeft, &deadline_[2]); i > 0; --i) move_key(-1);
  for (int i = repeat(t, c, n, kRight, &deadline_[3]); i > 0; --i) move_key(1);
  // Stops at once when the key ended the question, so the remaining buttons do not act on a closed
  // one.
  if ((n & kA) && press(kb_layout()[size_t(row_)][size_t(selected_key())])) return true;
  for (int i = repeat(t, c, n, kB, &deadline_[4]); i > 0; --i) backspace();
  if (n & kY) insert(U" ");
  if (n & kX) shift_ = (shift_ + 1) % 3;
  if ((n & kL) && cursor_ > 0) --cursor_;
  if ((n & kR) && cursor_ < text_.size()) ++cursor_;
  // + on a text that is still too short changes nothing, and the question stays open.
  if ((n & kPlus) && finish(true)) return true;
  if ((n & kMinus) && finish(false)) return true;
  return false;
}

// Copies everything under the lock, so the caller gets one consistent moment.
Keyboard::View Keyboard::view() const {
  std::lock_guard<std::mutex> lock(mu_);
  View v;
  v.id = current_;
  v.text = text_;
  v.cursor = cursor_;
  v.shift = shift_;
  v.row = row_;
  v.column = column_;
  v.keys_shown = keys_shown_;
  v.steam_wanted = steam_wanted_;
  v.request = request_;
  return v;
}

bool Keyboard::draw(double t, float s, float W, float H) {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_ == 0) return false;
  // Runs before any window begins, so returning here leaves no ImGui Begin without its End.
  if (pad_step(t)) return true;

  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(0, 0, 0, 110));
  // At s = 1 a 1280-wide screen gives min(1248, 760) = 760; the floor of 320 wins on very small
  // ones.
  const float width = std::max(std::min(W - 32 * s, 760 * s), 320.0f);
  // Placed near the top for Steam's keyboard, which leaves the lower part of the screen free;
  // centred otherwise.
  if (steam_wanted_)
    ImGui::SetNextWindowPos(ImVec2(W * 0.5f, std::round(0.04f * H)), ImGuiCond_Always, ImVec2(0.5f, 0));
  else
    ImGui::SetNextWindowPos(ImVec2(W * 0.5f, H * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                           ImGuiWindowFlags_AlwaysAutoResize;
  if (!keys_shown_) flags |= ImGuiWindowFlags_NoTitleBar;
  // ImGui takes the window's identity from the part after ###, so a different title does not make
  // a different window.
  const std::string title = (request_.title.empty() ? std::string("Keyboard") : request_.title) + "###zolt_swkbd";
  bool answered = false;
  ImGui::Begin(title.c_str(), nullptr, flags);
  if (!request_.header.empty()) ImGui::TextWrapped("%s", request_.header.c_str());
  if (!request_.sub.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("%s", request_.sub.c_str());
    ImGui::PopStyleColor();
  }

  // The text field.
  const ImGuiStyle& style = ImGui::GetStyle();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float line = ImGui::GetTextLineHeight();
  const float font_size = line * 1.25f;
  const float field_w = ImGui::GetContentRegionAvail().x;
  const float field_h = std::round(line * 1.25f * 1.7f);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + field_w, p0.y + field_h);
  dl->AddRectFilled(p0, p1, ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);
  dl->AddRect(p0, p1, ImGui::GetColorU32(ImGuiCol_Border), style.FrameRounding, 0, 1.0f);
  const float pad = 1.5f * style.FramePadding.x;
  ImFont* font = ImGui::GetFont();
  // One star per character, not per byte; otherwise the cursor, measured from the same kind of
  // string, would drift on accented text.
  const std::string shown = request_.password ? std::string(text_.size(), '*') : u32_to_utf8(text_);
  const std::string before =
      request_.password ? std::string(cursor_, '*') : u32_to_utf8(text_, cursor_);
  const float before_w = font->CalcTextSizeA(font_size, FLT_MAX, 0, before.c_str()).x;
  // Scrolls just far enough to keep the cursor in view. In a field 400 wide with a pad of 12, text
  // of width 500 before the cursor gives 500 - 376 + 2 = 126.
  const float scroll = std::max(before_w - (field_w - 2 * pad) + 2, 0.0f);
  const float ty = p0.y + (field_h - font_size) * 0.5f;
  const ImVec4 clip(p0.x + pad * 0.5f, p0.y, p1.x - pad * 0.5f, p1.y);
  if (text_.empty() && !request_.guide.empty()) {
    dl->AddText(font, font_size, ImVec2(p0.x + pad, ty), ImGui::GetColorU32(ImGuiCol_TextDisabled),
                request_.guide.c_str(), nullptr, 0, &clip);
  } else {
    dl->AddText(font, font_size, ImVec2(p0.x + pad - scroll, ty), ImGui::GetColorU32(ImGuiCol_Text), shown.c_str(),
                nullptr, 0, &clip);
  }
  // The cursor shows for the first 0.6 of each second.
  if (t - std::floor(t) < 0.6) {
    const float cx = p0.x + pad - (text_.empty() ? 0 : scroll) + before_w;
    dl->AddLine(ImVec2(cx, ty), ImVec2(cx, ty + font_size), ImGui::GetColorU32(ImGuiCol_Text),
                std::max(1.5f * s, 1.0f));
  }
  // Drawing through the draw list takes up no layout space; this reserves the field's rectangle so
  // the next item lands below it.
  ImGui::Dummy(ImVec2(field_w, field_h));
  // Opens Steam's keyboard once, on the third drawn frame. ImGui sizes the window from earlier
  // frames' contents, so the rectangle passed on the first frame could still move.
  if (steam_wanted_ && !steam_opened_ && ++steam_frames_ == 3) {
    host_steam_keyboard_open(int(p0.x), int(p0.y), int(field_w), int(field_h));
    steam_opened_ = true;
  }
  if (request_.max_length != 0) {
    char count[48];
    std::snprintf(count, sizeof count, "%zu / %u", text_.size(), request_.max_length);
    const float cw = ImGui::CalcTextSize(count).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(ImGui::GetContentRegionAvail().x - cw, 0.0f));
    ImGui::TextDisabled("%s", count);
  }

  if (keys_shown_) {
    const float k = std::round(0.75f * style.ItemSpacing.x);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(k, k));
    // Ten units share the width with nine gaps: 700 with gaps of 6 gives (700 - 54) / 10 = 64.6.
    const float unit = (ImGui::GetContentRegionAvail().x - 9 * k) / 10;
    const float key_h = std::round(line * 2.3f);
    const int selected = selected_key();
    const auto& rows = kb_layout();
    for (size_t r = 0; r < rows.size() && !answered; ++r) {
      int start = 0;
      for (size_t i = 0; i < rows[r].size() && !answered; ++i) {
        const KbKey& key = rows[r][i];
        if (i) ImGui::SameLine();
        char label[64];
        bool lit = false, disabled = false;
        switch (key.kind) {
          case kKbChar: {
            const std::string c = u32_to_utf8(std::u32string(1, char32_t(shift_ ? key.shifted : key.ch)));
            std::snprintf(label, sizeof label, "%s", c.c_str());
            break;
          }
          case kKbShift:
            std::snprintf(label, sizeof label, "%s", shift_ == 0 ? "Shift" : shift_ == 1 ? "SHIFT" : "CAPS");
            lit = shift_ != 0;
            break;
          case kKbSpace: std::snprintf(label, sizeof label, "Space"); break;
          case kKbDelete: std::snprintf(label, sizeof label, "Delete"); break;
          case kKbOk:
            std::snprintf(label, sizeof label, "%s", request_.ok_text.empty() ? "OK" : request_.ok_text.c_str());
            // The same test as in finish, so the button looks disabled exactly when OK would be
            // refused for length.
            disabled = text_.size() < request_.min_length;
            break;
          default: std::snprintf(label, sizeof label, "Cancel"); break;
        }
        // Keeps keys with equal labels apart, as when the game names its OK button "Delete".
        // Numbers stay distinct up to 32 keys per row.
        ImGui::PushID(int(r * 32 + i));
        if (lit) ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_ButtonActive]);
        if (disabled) ImGui::BeginDisabled();
        // A wide key also covers the gaps inside it, which keeps the rows' right edges level:
        // width 4 gives 4 * 64.6 + 3 * 6 = 276.4.
        const float w = unit * float(key.width) + k * float(key.width - 1);
        const bool clicked = ImGui::Button(label, ImVec2(w, key_h));
        if (disabled) ImGui::EndDisabled();
        if (lit) ImGui::PopStyleColor();
        if (int(r) == row_ && int(i) == selected)
          dl->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), IM_COL32(255, 200, 40, 255),
                      style.FrameRounding, 0, std::max(2.5f * s, 2.0f));
        ImGui::PopID();
        if (clicked) {
          // The pad's selection follows the click. An answer stops both loops, but the style and
          // window calls below must still be closed.
          row_ = int(r);
          column_ = start;
          answered = press(key);
        }
        start += key.width;
      }
    }
    ImGui::PopStyleVar();
  }
  if (!answered) {
    // Without this setting the hints add each face button's position, for pads whose letters
    // differ.
    const bool abxy = abxy_.load(std::memory_order_relaxed);
    if (keys_shown_) {
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
      ImGui::TextWrapped("Pad: %s type, %s delete, %s space, %s shift, L/R move, + OK, - cancel",
                         abxy ? "A" : "A (right)", abxy ? "B" : "B (bottom)", abxy ? "Y" : "Y (left)",
                         abxy ? "X" : "X (top)");
      ImGui::TextWrapped("Keyboard: type, Enter OK, Esc cancel, Ctrl+V paste");
      if (steam_wanted_) ImGui::TextWrapped("Steam keyboard: Steam + X");
      ImGui::PopStyleColor();
    } else {
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
      ImGui::TextWrapped(
          "Type on Steam's keyboard, Enter to confirm. Steam + X brings it back; any button shows the on-screen "
          "keys.");
      ImGui::PopStyleColor();
    }
  }
  ImGui::End();
  // True just for the frame in which a click answered; an answer from the pad has already returned
  // above.
  return answered;
}

}  // namespace zolt::gfx
