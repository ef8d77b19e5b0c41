// One "key = value" line of a fixed section of controls.ini, and the lines
// the writer puts back for it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gfx/extras_state.h"
#include "play/controls.h"
#include "play/controls_detail.h"
#include "play/sizing.h"

namespace zolt::play::controls {
namespace {

// 0.022 degree in radians: the step the source-style sensitivities count.
constexpr double kSourceStep = 0.00038397243543875244;

// Indexed by Sec, so the order must match the enum. The two empty names stand for kBefore and
// kUnknown; kBindings lies past the end and has no entry.
constexpr const char* kSecNames[] = {"",       "",         "meta",    "mouse",   "pad",   "padmap", "timing",
                                     "display", "audio",   "hdr",     "upscale", "latency", "picture", "prompts",
                                     "fps",    "quit",     "overlay", "switch",  "aim",   "camera", "tweaks"};

// Stored upscale mode of each read word; the upscalers this machine lacks
// read as off.
constexpr uint8_t kUpscaleFromWord[] = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9};

std::string dec(int64_t v) { return std::to_string(v); }

// Accepts the text only when strtod uses all of it: "1.5x" stops at the x and is refused.
// Infinity, NaN and values that overflow to infinity are refused as well. `out` is written on
// success only.
bool read_double(const std::string& v, double* out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// The value kinds of the section tables; each leaves `reason` on refusal.
struct Reader {
  // References to the caller's strings, so a Reader must not outlive the apply_fixed call that
  // builds it.
  const std::string& key;
  const std::string& value;
  std::string* reason;

  // Returns false so that a refusal can be written as one return statement. A null `reason` drops
  // the text.
  bool fail(std::string text) const {
    if (reason) *reason = std::move(text);
    return false;
  }
  // Both bounds are allowed values. Text that is no whole number and a number out of range get
  // different messages, and `out` changes in neither case.
  bool whole(int64_t lo, int64_t hi, int64_t* out) const {
    int64_t v = 0;
    if (!to_int(value, &v)) return fail(key + " must be a whole number, got '" + value + "'");
    if (v < lo || v > hi) return fail(key + " must be " + dec(lo) + ".." + dec(hi) + ", got " + value);
    *out = v;
    return true;
  }
  // The cast is not checked, so callers must pass bounds that fit in 32 bits.
  bool whole32(int64_t lo, int64_t hi, int32_t* field) const {
    int64_t v = 0;
    if (!whole(lo, hi, &v)) return false;
    *field = static_cast<int32_t>(v);
    return true;
  }
  bool number(double* out) const {
    if (!read_double(value, out)) return fail(key + " must be a number, got '" + value + "'");
    return true;
  }
  // Inclusive range. The value goes through a local first, so a number out of range leaves the
  // field as it was.
  bool number(double lo, double hi, double* field) const {
    double v = 0;
    if (!number(&v)) return false;
    if (v < lo || v > hi) return fail(key + " must be " + g9(lo) + ".." + g9(hi) + ", got " + value);
    *field = v;
    return true;
  }
  // Takes any finite number, without a range; used where a negative or large factor is accepted.
  bool any_number(double* field) const {
    double v = 0;
    if (!number(&v)) return false;
    *field = v;
    return true;
  }
  // Lets 0 through although it lies outside the range. For peak_nits with 200..10000, 0 and 200
  // are accepted and 100 is refused.
  bool zero_or(double lo, double hi, double* field) const {
    double v = 0;
    if (!number(&v)) return false;
    if (v != 0 && (v < lo || v > hi))
      return fail(key + " must be 0 (auto) or " + g9(lo) + ".." + g9(hi) + ", got " + value);
    *field = v;
    return true;
  }
  // Compares in lower case, so "ON" and "True" work. Other numbers, such as 2, are refused instead
  // of counting as true.
  bool boolean(bool* field) const {
    const std::string v = lower(value);
    if (v == "1" || v == "true" || v == "yes" || v == "on") {
      *field = true;
      return true;
    }
    if (v == "0" || v == "false" || v == "no" || v == "off") {
      *field = false;
      return true;
    }
    return fail(key + " must be 1/0 (or true/false, yes/no, on/off), got '" + value + "'");
  }
  // Stores the position of the word in its list, not the word, so the list order is part of the
  // record's meaning.
  bool word(const std::vector<const char*>& words, uint8_t* field) const {
    uint8_t pos = 0;
    if (!pick_word(key, value, words, &pos, reason)) return false;
    *field = pos;
    return true;
  }
  // Sets no reason, unlike the other readers: the caller has to call fail() with its own text.
  // Inputs of a kind other than keyboard key are refused.
  bool keyboard_key(InputId* out) const {
    InputId id;
    if (!parse_input(value, &id) || id.kind != InputId::key) return false;
    *out = id;
    return true;
  }
};

void line(std::string* out, std::string_view key, std::string_view value) {
  out->append(key);
  out->append(" = ");
  out->append(value);
  out->push_back('\n');
}
const char* b01(bool b) { return b ? "1" : "0"; }

// Shares its result rule with the other apply functions. True with `known` cleared means no such
// key, false means the value was refused. `known` arrives as true, so just the fall-through at the
// end has to clear it.
bool apply_mouse(const std::string& k, const Reader& r, Settings& s, bool* known) {
  if (k == "yaw") return r.any_number(&s.yaw);
  if (k == "pitch") return r.any_number(&s.pitch);
  if (k == key_alt_camera()) return r.boolean(&s.alt_camera);
  if (k == key_alt_sens()) {
    double v = 0;
    if (!r.number(0.1, 20, &v)) return false;
    // One sensitivity sets both axes: 2 gives 2 * 0.000383972 = 0.000767945 radians each. A
    // separate pitch line must therefore come after this one in the file, or it is overwritten.
    s.alt_yaw = s.alt_pitch = v * kSourceStep;
    return true;
  }
  // Given in radians, unlike the shared sensitivity. The range is the same 0.1..20 steps, about
  // 0.0000384 to 0.00768.
  if (k == key_alt_pitch()) return r.number(0.1 * kSourceStep, 20 * kSourceStep, &s.alt_pitch);
  if (k == "invert_y") return r.boolean(&s.invert_y);
  if (k == "invert_x") return r.boolean(&s.invert_x);
  if (k == "menu_cursor") return r.boolean(&s.menu_cursor);
  if (k == key_wheel_cycles()) return r.boolean(&s.wheel_cycles);
  // Accepted on reading but not written back; the writer puts the yaw into the shared sensitivity.
  if (k == key_alt_yaw()) return r.number(0.1 * kSourceStep, 20 * kSourceStep, &s.alt_yaw);
  // The same two fields as "yaw" and "pitch", counted in source steps: "yaw_source = 10" stores
  // 0.00383972. When both forms are present the later line wins, and saving writes the plain form.
  if (k == "yaw_source" || k == "pitch_source") {
    double v = 0;
    if (!r.number(&v)) return false;
    (k == "yaw_source" ? s.yaw : s.pitch) = v * kSourceStep;
    return true;
  }
  // Still a known key, so it gives no warning, but its value is ignored and the writer leaves it
  // out.
  if (k == "menu_touch") return true;
  *known = false;
  return true;
}

// The left stick's deadzone and maximum may also end up on the right stick: parse_onto copies them
// when the section has no accepted right-hand value.
bool apply_pad(const std::string& k, const Reader& r, PadSettings& p, bool* known) {
  if (k == "label_abxy") return r.boolean(&p.label_abxy);
  if (k == "deadzone") return r.number(0, 0.5, &p.deadzone);
  if (k == "right_deadzone") return r.number(0, 0.5, &p.right_deadzone);
  if (k == "invert_y") return r.boolean(&p.invert_y);
  if (k == "look_sens") return r.number(0.25, 3, &p.look_sens);
  if (k == "trigger_threshold") return r.number(0.05, 1, &p.trigger_threshold);
  if (k == "stick_max") return r.number(0.5, 1, &p.stick_max);
  if (k == "right_stick_max") return r.number(0.5, 1, &p.right_stick_max);
  if (k == "gyro") return r.boolean(&p.gyro);
  if (k == "gyro_scale") return r.any_number(&p.gyro_scale);
  if (k == "rumble") return r.boolean(&p.rumble);
  if (k == "rumble_scale") return r.any_number(&p.rumble_scale);
  if (k == key_alt_orbit()) return r.number(0, 6, &p.alt_orbit);
  *known = false;
  return true;
}

bool apply_padmap(const std::string& k, const Reader& r, PadSettings& p, bool* known) {
  PadSrc src;
  if (!parse_pad_src(k, &src)) {
    *known = false;
    return true;
  }
  // A reference into the map: -1 stands for the default mapping, other values are a mask of Switch
  // buttons.
  int64_t& entry = p.map[static_cast<size_t>(src)];
  if (lower(r.value) == "default") {
    entry = -1;
    return true;
  }
  Output out;
  std::string why;
  if (!parse_output(r.value, &out, &why)) return r.fail(why);
  // An entry has room for a button mask only, so an output with a stick direction is refused
  // instead of losing that part.
  if (out.left_x != 0 || out.left_y != 0 || out.right_x != 0 || out.right_y != 0)
    return r.fail(k + " can press Switch buttons only (no stick directions), got '" + r.value + "'");
  entry = static_cast<int64_t>(out.buttons);
  return true;
}

// "auto" is stored as `auto_value`, which need not lie in lo..hi. fps_limit stores -1, yet a typed
// "-1" is refused by its range 0..1000. For monitor the value 0 is in range and means the same as
// "auto".
bool auto_or_whole(const Reader& r, int64_t lo, int64_t hi, int32_t auto_value, int32_t* field) {
  if (lower(r.value) == "auto") {
    *field = auto_value;
    return true;
  }
  return r.whole32(lo, hi, field);
}

// Accepts "auto", a ratio or a plain number. "16:9" becomes 16 / 9 = 1.7778, and "auto" becomes 0.
bool read_aspect(const Reader& r, double* field) {
  double v = 0;
  bool read = false;
  if (lower(r.value) == "auto") {
    *field = 0;
    return true;
  }
  const size_t colon = r.value.find(':');
  if (colon != std::string::npos) {
    double w = 0, h = 0;
    // Both sides must be positive, which also rules out division by zero. A failed ratio goes on
    // to the plain number test, where the ':' makes it fail too.
    if (read_double(r.value.substr(0, colon), &w) && read_double(r.value.substr(colon + 1), &h) && w > 0 && h > 0) {
      v = w / h;
      read = true;
    }
  }
  if (!read) read = read_double(r.value, &v);
  if (!read) return r.fail(r.key + " must be auto, W:H or a number, got '" + r.value + "'");
  // The limits apply to the result of a ratio as well: "9:16" gives 0.5625 and is refused, while
  // "0" passes as auto.
  if (v != 0 && (v < 1 || v > 5)) return r.fail(r.key + " must be 0 (auto) or 1.0..5.0, got " + r.value);
  *field = v;
  return true;
}

bool apply_display(const std::string& k, const Reader& r, DisplaySettings& d, bool* known) {
  if (k == "window_mode") {
    const std::string v = lower(r.value);
    if (v != "windowed" && v != "borderless" && v != "exclusive")
      return r.fail("window_mode must be windowed, borderless or exclusive, got '" + r.value + "'");
    // Stores the lower-cased word, so later comparisons and the written file see one spelling.
    d.window_mode = v;
    return true;
  }
  if (k == "vsync") return r.boolean(&d.vsync);
  // Two names for one field. The writer uses "fps_limit", so a file with "fps_cap" changes its key
  // on the next save.
  if (k == "fps_limit" || k == "fps_cap") return auto_or_whole(r, 0, 1000, -1, &d.fps_limit);
  if (k == "fps_snap") {
    const std::string v = lower(r.value);
    // Kept as text because it has three states; the on and off spellings are reduced to "true" and
    // "false".
    if (v == "auto") {
      d.fps_snap = "auto";
    } else if (v == "true" || v == "on" || v == "1" || v == "yes") {
      d.fps_snap = "true";
    } else if (v == "false" || v == "off" || v == "0" || v == "no") {
      d.fps_snap = "false";
    } else {
      return r.fail("fps_snap must be auto, true or false, got '" + r.value + "'");
    }
    return true;
  }
  if (k == "width") return r.whole32(320, 16384, &d.width);
  if (k == "height") return r.whole32(320, 16384, &d.height);
  if (k == "keep_aspect") return r.boolean(&d.keep_aspect);
  if (k == "vram_cap") return r.boolean(&d.vram_cap);
  // Stored as 0 for "auto". A typed 0 is refused, since the range starts at 25.
  if (k == "render_scale") return auto_or_whole(r, 25, 400, 0, &d.render_scale);
  if (k == "render_width" || k == "render_height") {
    int64_t v = 0;
    // The full 32-bit range here only checks for a whole number that fits the field. The real
    // rule, 0 or 320..16384, has a gap that one range can't express.
    if (!r.whole(INT32_MIN, INT32_MAX, &v)) return false;
    if (v != 0 && (v < 320 || v > 16384)) return r.fail(k + " must be 0 or 320..16384, got " + r.value);
    (k == "render_width" ? d.render_width : d.render_height) = static_cast<int32_t>(v);
    return true;
  }
  if (k == "aspect") return read_aspect(r, &d.aspect);
  if (k == "fov_offset") return r.number(-30, 40, &d.fov_offset);
  if (k == "dynamic_resolution") return r.boolean(&d.dynamic_resolution);
  if (k == "anisotropy") {
    int64_t v = 0;
    // No range is needed before the cast: the list below lets through nothing above 16.
    if (!r.whole(INT64_MIN, INT64_MAX, &v)) return false;
    if (v != 0 && v != 2 && v != 4 && v != 8 && v != 16)
      return r.fail("anisotropy must be 0, 2, 4, 8 or 16, got " + r.value);
    d.anisotropy = static_cast<int32_t>(v);
    return true;
  }
  if (k == "lod_bias") return r.number(-2, 2, &d.lod_bias);
  if (k == "bloom") return r.boolean(&d.bloom);
  if (k == "chromatic_aberration") return r.boolean(&d.chromatic_aberration);
  if (k == "quality_preset") {
    const QualityPreset* p = find_quality_preset(r.value);
    if (!p)
      return r.fail(
          "quality_preset must be switch2, high, ultra, steamdeck, legion_go_s, laptop, desktop or custom, got '" +
          r.value + "'");
    // Stores the id from the preset table, not the typed text. The other display fields are not
    // changed by this line.
    d.quality_preset = p->id;
    return true;
  }
  if (k == "fast_gpu_memory") return r.boolean(&d.fast_gpu_memory);
  if (k == "fewer_gpu_waits") return r.boolean(&d.fewer_gpu_waits);
  if (k == "shader_prewarm") return r.boolean(&d.shader_prewarm);
  if (k == "astc_quality") {
    const std::string v = lower(r.value);
    if (v != "fast" && v != "high" && v != "uncompressed")
      return r.fail("astc_quality must be fast, high or uncompressed, got " + r.value);
    d.astc_quality = v;
    return true;
  }
  if (k == "monitor") return auto_or_whole(r, 0, 32, 0, &d.monitor);
  // Accepted without effect and not written back, so the key causes no unknown-key warning.
  if (k == "view_distance") return true;
  *known = false;
  return true;
}

bool apply_upscale(const std::string& k, const Reader& r, gfx::UpscaleSettings& u, bool* known) {
  if (k == "mode") {
    uint8_t pos = 0;
    if (!r.word(upscale_read_words(), &pos)) return false;
    // Turns the word's position into the stored mode: "spatial" is word 2 but mode 1, the same as
    // "fsr1", and "metalfx" is word 9 but mode 8.
    const uint8_t mode = kUpscaleFromWord[pos];
    // Keeps fsr1, nearest, metalfx and metalfx_aa. Other modes turn to off without a warning, so
    // "dlss" (mode 3) is stored as 0 and saved as "off".
    const bool here = mode == 1 || mode == 7 || mode == 8 || mode == 9;
    u.mode = here ? mode : 0;
    return true;
  }
  if (k == "quality") return r.word(upscale_qualities(), &u.quality);
  if (k == "sharpness") return r.number(0, 1, &u.sharpness);
  if (k == "scene_scale") return r.whole32(25, 100, &u.scene_scale);
  // The comma operator assigns and then returns true. The text is taken as it stands, empty
  // included, with no check that the library exists.
  if (k == "fsr_dll") return u.fsr_dll = r.value, true;
  if (k == "dlss_dll") return u.dlss_dll = r.value, true;
  if (k == "xess_dll") return u.xess_dll = r.value, true;
  if (k == "frame_generation") return r.boolean(&u.frame_generation);
  *known = false;
  return true;
}

bool apply_picture(const std::string& k, const Reader& r, gfx::PictureSettings& p, bool* known) {
  if (k == "contrast") return r.number(0.5, 1.5, &p.contrast);
  if (k == "saturation") return r.number(0, 2, &p.saturation);
  if (k == "black") return r.number(-0.5, 0.25, &p.black);
  if (k == "gamma") return r.number(0.5, 2, &p.gamma);
  if (k == "preset") {
    // A preset replaces the whole picture record, so values on earlier lines are lost and values
    // on later lines adjust the preset. The scratch record keeps `p` intact when the name is
    // unknown.
    gfx::PictureSettings next;
    if (!gfx::picture_preset(lower(r.value), &next)) return r.fail("preset must be neutral or vivid");
    p = next;
    return true;
  }
  *known = false;
  return true;
}

// Both combo settings use this; `examples` just fills the message. The field changes only after
// the whole combo has parsed.
bool pad_combo(const Reader& r, const char* examples, uint32_t* field) {
  uint32_t mask = 0;
  if (!parse_pad_combo(r.value, &mask))
    return r.fail(std::string("pad must be none or pad buttons joined by '+' (") + examples + "), got '" + r.value +
                  "'");
  *field = mask;
  return true;
}

// Sections with few keys share this switch. A matched key returns from inside its case; a break
// means no key matched and leads to the clearing of `known` at the end.
bool apply_rest(Sec sec, const std::string& k, const Reader& r, Settings& s, bool* known) {
  switch (sec) {
    case kMeta:
      if (k == "defaults_rev") return r.whole32(0, 1000, &s.defaults_rev);
      if (k == "display_rev") return r.whole32(0, 1000, &s.display_rev);
      break;
    case kAim:
      if (k == "lock_mode") {
        if (!parse_lock_mode(r.value, &s.lock_mode))
          return r.fail("lock_mode must be classic or free, got '" + r.value + "'");
        return true;
      }
      if (k == "free_lock_margin") return r.number(0, 0.4, &s.free_lock_margin);
      break;
    case kCamera:
      if (k == "arm_drives_view") return r.boolean(&s.arm_drives_view);
      break;
    case kTiming:
      if (k == "tap_ms") return r.whole32(1, 5000, &s.tap_ms);
      if (k == "hold_ms") return r.whole32(1, 5000, &s.hold_ms);
      if (k == "double_ms") return r.whole32(1, 5000, &s.double_ms);
      if (k == "pulse_ms") return r.whole32(1, 5000, &s.pulse_ms);
      break;
    case kAudio:
      if (k == "volume") return r.number(0, 1, &s.volume);
      if (k == "mute_unfocused") return r.boolean(&s.mute_unfocused);
      // An empty name is stored as "default", so the writer puts back a word instead of a blank
      // value.
      if (k == "device") return s.audio_device = r.value.empty() ? "default" : r.value, true;
      break;
    case kHdr:
      if (k == "mode") return r.word(hdr_modes(), &s.hdr_mode);
      if (k == "format") return r.word(hdr_formats(), &s.hdr_format);
      // 0 stands for automatic in both brightness keys, outside their ranges.
      if (k == "peak_nits") return r.zero_or(200, 10000, &s.peak_nits);
      if (k == "paper_white_nits") return r.zero_or(80, 500, &s.paper_white_nits);
      if (k == "highlight_boost") return r.number(0, 2, &s.highlight_boost);
      break;
    case kLatency:
      if (k == "mode") return r.word(latency_modes(), &s.latency_mode);
      if (k == "frames_ahead") return r.whole32(-1, 3, &s.frames_ahead);
      if (k == "log_timings") return r.boolean(&s.log_timings);
      break;
    case kPrompts:
      if (k == "style") {
        if (!parse_prompt_style(r.value, &s.prompt_style))
          return r.fail("style must be switch, xbox, playstation, steam, keyboard or auto, got '" + r.value + "'");
        return true;
      }
      break;
    case kFps:
      if (k == "show") return r.boolean(&s.fps.show);
      if (k == "key") {
        if (!r.keyboard_key(&s.fps.key))
          return r.fail("key must be a keyboard key name (F2, Tab, Left Ctrl ...), got '" + r.value + "'");
        return true;
      }
      if (k == "corner") {
        if (!parse_corner(r.value, &s.fps.corner))
          return r.fail("corner must be top_left, top_right, bottom_left or bottom_right, got '" + r.value + "'");
        return true;
      }
      if (k == "detail") return r.whole32(0, 2, &s.fps.detail);
      if (k == "in_screenshots") return r.boolean(&s.fps.in_screenshots);
      break;
    case kQuit:
      if (k == "pad") return pad_combo(r, "back+start, left_shoulder+right_shoulder ...", &s.quit_pad);
      if (k == "key") {
        // An empty value counts as "none" and clears the key. This is tested before keyboard_key,
        // which would need the name of a key.
        if (r.value.empty() || lower(r.value) == "none") {
          s.quit_key = InputId{};
          return true;
        }
        if (!r.keyboard_key(&s.quit_key))
          return r.fail("key must be none or a keyboard key name (F4, End, Pause ...), got '" + r.value + "'");
        return true;
      }
      break;
    case kOverlay:
      if (k == "pad") return pad_combo(r, "left_shoulder+right_shoulder, back+start ...", &s.overlay_pad);
      break;
    case kSwitch: {
      Act a;
      // The keys of this section are action names. Act::none is treated as an unknown key, so no
      // output can be given to it.
      if (!parse_act(k, &a) || a == Act::none) break;
      Output out;
      std::string why;
      if (!parse_output(r.value, &out, &why)) return r.fail(why);
      // Keeps the complete output, stick directions included, whereas a [padmap] entry holds
      // buttons alone.
      s.outputs[static_cast<size_t>(a)] = out;
      return true;
    }
    case kTweaks: {
      bool handled = false;
      std::string why;
      // The fastboot keys live in [tweaks] too and are tried first. Only a key they do not handle
      // goes on to apply_tweaks_key, which then decides about `known`.
      if (!fastboot_apply(k, r.value, &s.fastboot, &handled, &why)) return r.fail(why);
      if (handled) return true;
      return apply_tweaks_key(k, r.value, s.tweaks, known, r.reason);
    }
    default:
      break;
  }
  *known = false;
  return true;
}

}  // namespace

// The search starts at kMeta, so the empty names of the first two slots can't match an empty
// header. The compare is exact; the caller must lower-case and trim the name.
Sec fixed_sec(std::string_view name) {
  for (int i = kMeta; i <= kTweaks; ++i)
    if (name == kSecNames[i]) return static_cast<Sec>(i);
  return kUnknown;
}

std::string sec_display_name(Sec sec) {
  // Guards the array index: kBindings is 21 and the last entry of the name table is 20.
  if (sec < kMeta || sec > kTweaks) return "";
  return std::string("[") + kSecNames[sec] + "]";
}

bool to_int(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  // strtoll needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // strtoll sets errno on overflow but does not clear it, so an older error would otherwise refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // "12x" fails because the end pointer stops at the x, a lone "-" because no digit was used, and
  // 9223372036854775808 because it is one above the largest 64-bit value.
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  if (out) *out = v;
  return true;
}

std::string g9(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string num_exact(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Compares in lower case against lists that must themselves be lower case. `pos` and `reason` may
// both be null, and `pos` changes only on a match.
bool pick_word(std::string_view key, std::string_view value, const std::vector<const char*>& words, uint8_t* pos,
               std::string* reason) {
  const std::string v = lower(std::string(value));
  for (size_t i = 0; i < words.size(); ++i) {
    if (v == words[i]) {
      if (pos) *pos = static_cast<uint8_t>(i);
      return true;
    }
  }
  if (reason) {
    std::string r(key);
    r += " must be ";
    for (size_t i = 0; i < words.size(); ++i) {
      // Puts " or " before the last word and commas before the others: "auto, hdr10 or scrgb".
      if (i > 0) r += i + 1 == words.size() ? " or " : ", ";
      r += words[i];
    }
    r += ", got '";
    r += value;
    r += "'";
    *reason = std::move(r);
  }
  return false;
}

// Built once on first use and returned by reference. The setting stores the index, so moving a
// word changes what a stored number means.
const std::vector<const char*>& hdr_modes() {
  static const std::vector<const char*> w{"off", "auto", "on", "native"};
  return w;
}
const std::vector<const char*>& hdr_formats() {
  static const std::vector<const char*> w{"auto", "hdr10", "scrgb"};
  return w;
}
const std::vector<const char*>& upscale_read_words() {
  // Must keep the length and order of kUpscaleFromWord, since a position in this list is used as
  // an index there.
  static const std::vector<const char*> w{"off", "fsr1", "spatial", "fsr3",    "dlss",      "xess",
                                          "nis", "dlaa", "nearest", "metalfx", "metalfx_aa"};
  return w;
}
const std::vector<const char*>& upscale_written_words() {
  // Indexed by the stored mode, so it has no "spatial": that word shares mode 1 with "fsr1" and is
  // saved under that name.
  static const std::vector<const char*> w{"off", "fsr1", "fsr3",    "dlss",    "xess",
                                          "nis", "dlaa", "nearest", "metalfx", "metalfx_aa"};
  return w;
}
const std::vector<const char*>& upscale_qualities() {
  static const std::vector<const char*> w{"native", "quality", "balanced", "performance", "ultra_performance", "custom"};
  return w;
}
const std::vector<const char*>& latency_modes() {
  static const std::vector<const char*> w{"off", "auto", "on", "boost"};
  return w;
}

bool apply_fixed(Sec sec, const std::string& key, const std::string& value, Settings& s, bool* known,
                 std::string* reason) {
  bool dummy = false;
  // Callers may pass null for `known`; the helpers below write through it without a check.
  if (!known) known = &dummy;
  *known = true;
  const Reader r{key, value, reason};
  switch (sec) {
    case kMouse:
      return apply_mouse(key, r, s, known);
    case kPad:
      return apply_pad(key, r, s.pad, known);
    case kPadmap:
      return apply_padmap(key, r, s.pad, known);
    case kDisplay:
      return apply_display(key, r, s.display, known);
    case kUpscale:
      return apply_upscale(key, r, s.upscale, known);
    case kPicture:
      return apply_picture(key, r, s.picture, known);
    case kMeta:
    case kAim:
    case kCamera:
    case kTiming:
    case kAudio:
    case kHdr:
    case kLatency:
    case kPrompts:
    case kFps:
    case kQuit:
    case kOverlay:
    case kSwitch:
    case kTweaks:
      return apply_rest(sec, key, r, s, known);
    // Reached for kBefore, kUnknown and kBindings, which have no fixed keys. It reports an unknown
    // key, not a refused value.
    default:
      *known = false;
      return true;
  }
}

// The counterpart of apply_fixed. Keys, units and special words must stay readable there, or a
// saved file warns or changes on the next load.
void format_fixed(Sec sec, const Settings& s, std::string* out) {
  const auto word = [](const std::vector<const char*>& words, uint8_t pos) {
    // A stored index past the end of its list is written as the first word, so the file holds a
    // word the reader accepts.
    return pos < words.size() ? words[pos] : words[0];
  };
  // The caller passes the test for auto because the fields differ: below 0 for fps_limit, below 1
  // for render_scale and monitor.
  const auto auto_or = [](int32_t v, bool is_auto) { return is_auto ? std::string("auto") : dec(v); };
  switch (sec) {
    case kMeta:
      line(out, "defaults_rev", dec(s.defaults_rev));
      line(out, "display_rev", dec(s.display_rev));
      break;
    case kMouse:
      line(out, "yaw", g9(s.yaw));
      line(out, "pitch", g9(s.pitch));
      line(out, key_alt_camera(), b01(s.alt_camera));
      // Undoes the multiplication of the reader: 0.000767945 / 0.000383972 gives 2 again.
      line(out, key_alt_sens(), g9(s.alt_yaw / kSourceStep));
      // Follows the sensitivity line because reading that one sets both axes. It is left out when
      // the axes are equal, and its value stays in radians.
      if (s.alt_pitch != s.alt_yaw) line(out, key_alt_pitch(), g9(s.alt_pitch));
      line(out, "invert_y", b01(s.invert_y));
      line(out, "invert_x", b01(s.invert_x));
      line(out, "menu_cursor", b01(s.menu_cursor));
      line(out, key_wheel_cycles(), b01(s.wheel_cycles));
      break;
    case kAim:
      line(out, "lock_mode", s.lock_mode == LockMode::free ? "free" : "classic");
      line(out, "free_lock_margin", g9(s.free_lock_margin));
      break;
    case kCamera:
      line(out, "arm_drives_view", b01(s.arm_drives_view));
      break;
    case kTweaks:
      // Both groups share the [tweaks] section, in the same way as the reader tries both for a
      // key.
      fastboot_format(s.fastboot, out);
      out->append(format_tweaks(s.tweaks));
      break;
    case kPad: {
      const PadSettings& p = s.pad;
      line(out, "label_abxy", b01(p.label_abxy));
      line(out, "deadzone", g9(p.deadzone));
      line(out, "right_deadzone", g9(p.right_deadzone));
      line(out, "invert_y", b01(p.invert_y));
      line(out, "look_sens", g9(p.look_sens));
      line(out, "trigger_threshold", g9(p.trigger_threshold));
      line(out, "stick_max", g9(p.stick_max));
      line(out, "right_stick_max", g9(p.right_stick_max));
      line(out, "gyro", b01(p.gyro));
      line(out, "gyro_scale", g9(p.gyro_scale));
      line(out, "rumble", b01(p.rumble));
      line(out, "rumble_scale", g9(p.rumble_scale));
      line(out, key_alt_orbit(), g9(p.alt_orbit));
      break;
    }
    case kPadmap:
      for (size_t i = 0; i < kPadSrcCount; ++i) {
        const int64_t m = s.pad.map[i];
        Output o;
        o.buttons = static_cast<uint64_t>(m);
        // The mask is turned into text only for entries other than -1, so the all-ones value that
        // the cast makes of -1 is not used.
        line(out, kPadSrcNames[i], m == -1 ? std::string("default") : output_text(o));
      }
      break;
    case kTiming:
      line(out, "tap_ms", dec(s.tap_ms));
      line(out, "hold_ms", dec(s.hold_ms));
      line(out, "double_ms", dec(s.double_ms));
      line(out, "pulse_ms", dec(s.pulse_ms));
      break;
    case kDisplay: {
      const DisplaySettings& d = s.display;
      line(out, "window_mode", d.window_mode);
      line(out, "vsync", b01(d.vsync));
      // 0 is written as "0" and stays distinct from "auto", which is stored as a negative number.
      line(out, "fps_limit", auto_or(d.fps_limit, d.fps_limit < 0));
      line(out, "fps_snap", d.fps_snap);
      line(out, "width", dec(d.width));
      line(out, "height", dec(d.height));
      line(out, "keep_aspect", b01(d.keep_aspect));
      line(out, "vram_cap", b01(d.vram_cap));
      line(out, "render_scale", auto_or(d.render_scale, d.render_scale < 1));
      line(out, "render_width", dec(d.render_width));
      line(out, "render_height", dec(d.render_height));
      // Written as a plain number even if it was read as "16:9"; num_exact keeps the division's
      // full result through a save and a load.
      line(out, "aspect", d.aspect <= 0 ? std::string("auto") : num_exact(d.aspect));
      line(out, "fov_offset", num_exact(d.fov_offset));
      line(out, "dynamic_resolution", b01(d.dynamic_resolution));
      line(out, "anisotropy", dec(d.anisotropy));
      line(out, "lod_bias", num_exact(d.lod_bias));
      line(out, "bloom", b01(d.bloom));
      line(out, "chromatic_aberration", b01(d.chromatic_aberration));
      line(out, "quality_preset", d.quality_preset);
      line(out, "fast_gpu_memory", b01(d.fast_gpu_memory));
      line(out, "fewer_gpu_waits", b01(d.fewer_gpu_waits));
      line(out, "shader_prewarm", b01(d.shader_prewarm));
      line(out, "astc_quality", d.astc_quality);
      line(out, "monitor", auto_or(d.monitor, d.monitor < 1));
      break;
    }
    case kAudio:
      line(out, "volume", num_exact(s.volume));
      line(out, "mute_unfocused", b01(s.mute_unfocused));
      line(out, "device", s.audio_device.empty() ? std::string("default") : s.audio_device);
      break;
    case kHdr:
      line(out, "mode", word(hdr_modes(), s.hdr_mode));
      line(out, "format", word(hdr_formats(), s.hdr_format));
      line(out, "peak_nits", num_exact(s.peak_nits));
      line(out, "paper_white_nits", num_exact(s.paper_white_nits));
      line(out, "highlight_boost", num_exact(s.highlight_boost));
      break;
    case kUpscale: {
      const gfx::UpscaleSettings& u = s.upscale;
      // A mode that the reader turned to off is written as "off", so the word from the loaded file
      // is gone after a save.
      line(out, "mode", word(upscale_written_words(), u.mode));
      line(out, "quality", word(upscale_qualities(), u.quality));
      line(out, "sharpness", num_exact(u.sharpness));
      line(out, "scene_scale", dec(u.scene_scale));
      line(out, "fsr_dll", u.fsr_dll);
      line(out, "dlss_dll", u.dlss_dll);
      line(out, "xess_dll", u.xess_dll);
      line(out, "frame_generation", b01(u.frame_generation));
      break;
    }
    case kLatency:
      line(out, "mode", word(latency_modes(), s.latency_mode));
      line(out, "frames_ahead", dec(s.frames_ahead));
      line(out, "log_timings", b01(s.log_timings));
      break;
    case kPicture:
      // Writes the four values and no preset name, since a loaded preset is just these values and
      // may have been adjusted since.
      line(out, "contrast", num_exact(s.picture.contrast));
      line(out, "saturation", num_exact(s.picture.saturation));
      line(out, "black", num_exact(s.picture.black));
      line(out, "gamma", num_exact(s.picture.gamma));
      break;
    case kPrompts:
      line(out, "style", prompt_style_name(s.prompt_style));
      break;
    case kFps:
      line(out, "show", b01(s.fps.show));
      line(out, "key", input_name(s.fps.key));
      line(out, "corner", corner_name(s.fps.corner));
      line(out, "detail", dec(s.fps.detail));
      line(out, "in_screenshots", b01(s.fps.in_screenshots));
      break;
    case kQuit:
      line(out, "pad", pad_combo_text(s.quit_pad));
      // "none" is a word the reader turns back into a cleared key.
      line(out, "key", s.quit_key.kind == InputId::none ? std::string("none") : input_name(s.quit_key));
      break;
    case kOverlay:
      line(out, "pad", pad_combo_text(s.overlay_pad));
      break;
    case kSwitch:
      // Starts at 1: the action in slot 0 gets no line.
      for (size_t a = 1; a < kActCount; ++a)
        line(out, act_info(static_cast<Act>(a)).name, output_text(s.outputs[a]));
      break;
    default:
      break;
  }
}

}  // namespace zolt::play::controls
