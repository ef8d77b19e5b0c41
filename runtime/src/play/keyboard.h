// The overlay's on-screen keyboard: it takes up the software keyboard's
// waiting question, edits the answer from host keys, the clipboard, pad
// buttons and clicks, and hands the text (or a cancellation) back. Input
// arrives on the game thread, drawing runs on the render thread inside the
// overlay's ImGui frame; the keyboard mutex guards everything but the open
// flag and the pad words, and is always taken after the ImGui mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "services/am/am.h"

namespace zolt::input {
struct Event;
}

namespace zolt::gfx {

enum KbKind : int32_t { kKbChar = 0, kKbShift = 1, kKbSpace = 2, kKbDelete = 3, kKbOk = 4, kKbCancel = 5 };

struct KbKey {
  uint32_t ch = 0;
  uint32_t shifted = 0;
  int32_t width = 1;  // key units; every row is 10 wide
  int32_t kind = kKbChar;
};

// Six rows, built once.
const std::vector<std::vector<KbKey>>& kb_layout();

// Malformed sequences become U+FFFD, one byte at a time; so do over-long
// forms, surrogates and values past U+10FFFF, so the answer stays valid.
std::u32string utf8_to_u32(const std::string& text);
// At most `count` code points (all of them by default).
std::string u32_to_utf8(const std::u32string& text, size_t count = std::u32string::npos);
// Replaces the typographic spaces, dashes, quotes and the ellipsis the
// overlay's font may lack with plain ASCII.
std::string normalise_for_font(const std::string& text);

class Keyboard {
 public:
  // What the pad and drawing state look like, for the overlay and tests.
  struct View {
    uint64_t id = 0;
    std::u32string text;
    size_t cursor = 0;
    int shift = 0;
    int row = 1;
    int column = 0;
    bool keys_shown = true;
    bool steam_wanted = false;
    services::swkbdui::Request request;
  };

  // Takes up a new waiting question or notices the current one went away;
  // true while a question is open.
  bool poll();
  bool open() const { return open_.load(std::memory_order_acquire); }
  // A host key or text event while open; true when it answered the question
  // (the caller then clears ImGui's input, after this returns).
  bool key_event(const input::Event& e);
  // The pad state from the game thread.
  void set_pad(uint64_t mask, uint64_t new_presses);
  void set_abxy(bool by_label) { abxy_.store(by_label, std::memory_order_relaxed); }

  // Render thread, inside the ImGui frame with the ImGui mutex held. Pad
  // handling, then the window; true when the question was answered.
  bool draw(double t, float scale, float width, float height);
  // Pad handling alone (the first part of draw); true when it answered.
  bool pad_step(double t);

  View view() const;

  // Tests read the clipboard through this; null goes back to SDL's.
  using ClipboardFn = std::string (*)();
  static void set_clipboard(ClipboardFn fn);

 private:
  void insert(const std::u32string& text);
  void backspace();
  bool press(const KbKey& key);
  bool finish(bool ok);
  int selected_key() const;
  void move_key(int step);
  void close_steam();

  mutable std::mutex mu_;
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> mask_{0};
  std::atomic<uint64_t> pending_{0};
  std::atomic<bool> abxy_{false};

  uint64_t current_ = 0;
  uint64_t last_finished_ = 0;
  services::swkbdui::Request request_;
  std::u32string text_;
  size_t cursor_ = 0;
  int shift_ = 0;
  int row_ = 1;
  int column_ = 0;
  double deadline_[5] = {};  // up, down, left, right, delete
  bool steam_wanted_ = false;
  bool steam_opened_ = false;
  int steam_frames_ = 0;
  bool keys_shown_ = true;
};

}  // namespace zolt::gfx
