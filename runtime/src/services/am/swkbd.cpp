// The software keyboard (library applet kind 17): its configuration, the
// answer from [applet] swkbd_text, the player through the overlay or the
// game's own initial text, and the game's check of that answer. Every step
// but the prompt thread's wait runs under mu().
#include "services/am/swkbd.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "services/am/applet.h"
#include "services/am/swkbd_text.h"
#include "services/keys.h"
#include "services/profile.h"

namespace zolt::services::am {
namespace {

// The smallest configuration accepted; with anything shorter the keyboard runs on its defaults.
constexpr size_t kConfigBytes = 980;
constexpr size_t kLayoutBytes = 1328;  // the configuration with some fields moved
constexpr uint32_t kMaxLength = 500;
constexpr size_t kOutputBytes = 0x7D8;
constexpr size_t kCheckRequestBytes = 0x7DC;
constexpr size_t kCheckReplyBytes = 0x7D8;
// Both limits leave room for a terminating zero. The output has 2008 bytes, 4 of them the result,
// so 2004 remain: 2003 bytes of UTF-8 and one zero, or 1001 units (2002 bytes) and a two-byte
// zero. The check request has 2012 bytes with an 8-byte size in front, which again leaves 2004.
constexpr size_t kMaxUtf8Bytes = 2003;
constexpr size_t kMaxUtf16Units = 1001;  // 2002 bytes
constexpr size_t kCheckMessageUnits = 1002;
constexpr uint32_t kOutputAnswered = 0;
constexpr uint32_t kOutputCancelled = 1;

struct Field {
  size_t offset;
  size_t layout_offset;  // in a 1328-byte configuration
};
constexpr Field kUtf8Flag{0x3BD, 0x3AA};
constexpr Field kInitialOffset{0x3C0, 0x3BC};
constexpr Field kInitialLength{0x3C4, 0x3C0};
constexpr Field kTextCheckFlag{0x3D0, 0x48D};

// The pointer is borrowed from the queue and valid while in_data keeps that entry. An index past
// the end gives null, so callers must test it.
const std::vector<uint8_t>* storage_at(const AppletState& a, size_t i) {
  return i < a.in_data.size() ? a.in_data[i].get() : nullptr;
}

// The moved offsets apply at a size of exactly 1328 bytes; any other size uses the usual ones.
size_t at(const std::vector<uint8_t>& config, Field f) {
  return config.size() == kLayoutBytes ? f.layout_offset : f.offset;
}

// 0 for a field past the end.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
  return v;
}
uint8_t u8_at(const std::vector<uint8_t>& b, size_t offset) { return offset < b.size() ? b[offset] : 0; }

void read_config(AppletState& a, const std::vector<uint8_t>& config, const std::vector<uint8_t>* work) {
  a.ok_text = read_u16_text(config, 0x004, 9);
  a.header = read_u16_text(config, 0x024, 65);
  a.sub = read_u16_text(config, 0x0A6, 129);
  a.guide = read_u16_text(config, 0x1A8, 257);
  const uint32_t max = u32_at(config, 0x3AC);
  // 0 and values above 500 both become 500, while 12 stays 12.
  a.max_length = max >= 1 && max <= kMaxLength ? max : kMaxLength;
  a.min_length = u32_at(config, 0x3B0);
  a.password = u32_at(config, 0x3B4) != 0;
  a.utf8 = u8_at(config, at(config, kUtf8Flag)) != 0;
  a.text_check = u8_at(config, at(config, kTextCheckFlag)) != 0;
  const size_t length_at = at(config, kInitialLength);
  // Read as signed so that an offset such as 0xFFFFFFFF becomes -1 and is refused below instead of
  // being used as a huge position.
  const auto offset = static_cast<int32_t>(u32_at(config, at(config, kInitialOffset)));
  const uint32_t length = u32_at(config, length_at);
  if (length_at + 4 <= config.size() && work && offset >= 0 && length >= 1)
    a.initial = read_u16_text(*work, static_cast<size_t>(offset), length);
}

// A text as the log shows it: a password only by its length.
std::string shown(const AppletState& a, const std::string& text) {
  if (a.password) return strf("(password, %zu characters)", utf8_length(text));
  return "\"" + text + "\"";
}

// The answer in the game's encoding, cut to `utf8_bytes` or `utf16_units`.
std::vector<uint8_t> encoded(const AppletState& a, size_t utf8_bytes, size_t utf16_units) {
  // Cutting comes after the conversion because the limit counts bytes of UTF-8, not characters.
  if (a.utf8) {
    std::string text = utf16_to_utf8(a.answer);
    cut_utf8(text, utf8_bytes);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  std::u16string text = a.answer;
  cut_utf16(text, utf16_units);
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // The low byte goes first: the unit 0x3042 is stored as 42 30.
    bytes[2 * i] = static_cast<uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return bytes;
}

// Ends the applet with one output storage, the result in its first four bytes and the text from
// byte 4. The buffer starts as zeros, which terminates the text and leaves it empty on a cancel.
// Callers hold mu().
void swkbd_submit(AppletState& a, uint32_t result) {
  auto out = std::make_shared<std::vector<uint8_t>>(kOutputBytes, 0);
  std::memcpy(out->data(), &result, 4);
  if (result == kOutputAnswered) {
    const std::vector<uint8_t> text = encoded(a, kMaxUtf8Bytes, kMaxUtf16Units);
    std::memcpy(out->data() + 4, text.data(), text.size());
  }
  a.out_data.push_back(std::move(out));
  a.pop_out_event.signal();
  complete(a);
}

// Decides how the applet goes on: a cancel or an unchecked answer is submitted at once, while a
// checked one goes out as an interactive storage. In that last case the applet stays open until
// swkbd_text_check gets the game's reply.
void swkbd_answer(AppletState& a, bool ok) {
  if (a.completed) return;  // ended while the player was asked
  if (!ok) {
    logf(LogLevel::info, kAmTag, "swkbd: cancelled");
    swkbd_submit(a, kOutputCancelled);
    return;
  }
  logf(LogLevel::info, kAmTag, "swkbd: answering %s%s", shown(a, utf16_to_utf8(a.answer)).c_str(),
       a.text_check ? " (to the game's text check first)" : "");
  if (!a.text_check) {
    swkbd_submit(a, kOutputAnswered);
    return;
  }
  auto request = std::make_shared<std::vector<uint8_t>>(kCheckRequestBytes, 0);
  const std::vector<uint8_t> text = encoded(a, kMaxUtf8Bytes, kMaxUtf16Units);
  // Counts the text and its terminator but not these eight bytes: "abc" gives 4 in UTF-8 and 8 in
  // UTF-16.
  const uint64_t size = text.size() + (a.utf8 ? 1 : 2);
  std::memcpy(request->data(), &size, 8);
  std::memcpy(request->data() + 8, text.data(), text.size());
  a.interactive_out.push_back(std::move(request));
  a.pop_interactive_out_event.signal();
}

void swkbd_prompt_async(const std::shared_ptr<AppletState>& applet) {
  AppletState& a = *applet;
  if (!a.asker) a.asker = std::make_shared<swkbdui::Asker>();
  // The fields are copied while the caller holds mu(), so the thread reads nothing of the applet
  // while the player types.
  swkbdui::Request request;
  request.title = a.title;
  request.header = a.header;
  request.sub = a.sub;
  request.guide = a.guide;
  request.ok_text = a.ok_text;
  request.initial = a.initial;
  request.max_length = a.max_length;
  request.min_length = a.min_length;
  request.password = a.password;
  // The thread is detached, so it captures shared pointers that keep the applet and the asker
  // alive even if the game drops the applet meanwhile.
  std::thread([applet, request = std::move(request), asker = a.asker] {
    log_set_thread_name("swkbd-prompt");
    std::string text;
    // Waits without mu(); holding it here would block the applet manager's other commands until
    // the player answers.
    const bool ok = swkbdui::ask(request, &text, asker.get());
    std::u16string units = utf8_to_utf16(text);
    std::lock_guard lock(mu());
    // On a cancel the previous answer is left as it was.
    if (ok) {
      cut_utf16(units, applet->max_length);
      applet->answer = std::move(units);
    }
    swkbd_answer(*applet, ok);
  }).detach();
}

// The game's message of a text-check reply.
std::string check_message(const AppletState& a, const std::vector<uint8_t>& reply) {
  if (!a.utf8) return read_u16_text(reply, 4, kCheckMessageUnits);
  std::string message;
  // Copies from byte 4 up to the first zero and drops control bytes other than a newline.
  for (size_t i = 4; i < reply.size() && i < kCheckReplyBytes && reply[i] != 0; ++i)
    if (reply[i] >= 0x20 || reply[i] == '\n') message.push_back(static_cast<char>(reply[i]));
  return message;
}

}  // namespace

void swkbd_start(const std::shared_ptr<AppletState>& applet) {
  AppletState& a = *applet;
  // The order of the pushed storages gives their meaning: common arguments, configuration, then
  // the work buffer holding the initial text. Any of them may be absent.
  const std::vector<uint8_t>* common = storage_at(a, 0);
  const std::vector<uint8_t>* config = storage_at(a, 1);
  const std::vector<uint8_t>* work = storage_at(a, 2);
  const uint32_t version = common && common->size() >= 12 ? u32_at(*common, 8) : 0;
  a.title = profile().name;
  if (config && config->size() >= kConfigBytes) {
    read_config(a, *config, work);
  } else {
    logf(LogLevel::warning, kAmTag, "swkbd: no keyboard config among the %zu storages pushed: defaults used",
         a.in_data.size());
  }
  logf(LogLevel::info, kAmTag,
       "swkbd: version 0x%x, config %zu bytes, work %zu bytes, max length %u, utf8 %d, text check %d, header \"%s\", "
       "guide \"%s\", initial %s",
       version, config ? config->size() : 0, work ? work->size() : 0, a.max_length, a.utf8 ? 1 : 0,
       a.text_check ? 1 : 0, a.header.c_str(), a.guide.c_str(), shown(a, a.initial).c_str());
  std::string text;
  // A configured text wins over the prompt, and the prompt over the game's initial text; "Player"
  // is used when that is empty. The prompt path returns here without an answer, which its thread
  // delivers later.
  if (setting_given(keys::kAppletSwkbdText)) {
    text = setting(keys::kAppletSwkbdText);
  } else if (swkbdui::prompt_enabled()) {
    swkbd_prompt_async(applet);
    return;
  } else {
    text = a.initial.empty() ? "Player" : a.initial;
  }
  std::u16string units = utf8_to_utf16(text);
  cut_utf16(units, a.max_length);
  a.answer = std::move(units);
  swkbd_answer(a, true);
}

void swkbd_text_check(const std::shared_ptr<AppletState>& applet) {
  AppletState& a = *applet;
  // Returns without taking a storage unless a started, unfinished keyboard with text check has one
  // waiting, so it may be called for any applet.
  if (a.kind != kKindSoftwareKeyboard || !a.started || a.interactive_in.empty() || !a.text_check || a.completed) return;
  const Bytes reply = std::move(a.interactive_in.front());
  a.interactive_in.pop_front();
  const size_t size = reply ? reply->size() : 0;
  if (size != kCheckReplyBytes)
    logf(LogLevel::warning, kAmTag, "swkbd: text check storage is %zu bytes, 0x7D8 expected", size);
  // A reply too short to hold a result counts as 1, a rejection. One of another wrong size is
  // still read after the warning.
  const uint32_t result = size >= 4 ? u32_at(*reply, 0) : 1;
  if (result == 0 || result == 2) {
    swkbd_submit(a, kOutputAnswered);
    return;
  }
  const std::string message = size >= 4 ? check_message(a, *reply) : std::string();
  logf(LogLevel::warning, kAmTag, "swkbd: the game rejected the text (text check result %u: \"%s\")", result,
       message.c_str());
  // With a fixed text or no prompt, another round would offer the same answer again, so the applet
  // ends as cancelled.
  if (!swkbdui::prompt_enabled() || setting_given(keys::kAppletSwkbdText)) {
    swkbd_submit(a, kOutputCancelled);
    return;
  }
  // The player sees the game's reason as the guide and gets the rejected text back to edit. The
  // new answer goes through swkbd_answer and is checked again.
  if (!message.empty()) a.guide = message;
  a.initial = utf16_to_utf8(a.answer);
  swkbd_prompt_async(applet);
}

}  // namespace zolt::services::am
