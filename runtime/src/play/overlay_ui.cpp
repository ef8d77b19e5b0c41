/*
 * Decides, lays out and draws the overlay's ImGui frame: diagnostics, added panels, software
 * keyboard, quit prompt, counter, notices and pointer. Host events and pad state come in through
 * OverlayUi and end up in atomics or, under the ImGui mutex, in ImGui's input. For a frame, plan
 * settles what is shown, imgui_frame and set_scale prepare ImGui, imgui_body lays everything out,
 * and draw records the result into the renderer's command buffer. Choices that touch the swapchain
 * or the window are only noted while drawing; apply_present_pending carries them out and refreshes
 * the window values the diagnostics read. The headless path shares plan and layout but records no
 * Vulkan commands.
 */
#include "play/overlay_ui.h"

#include <SDL_keyboard.h>
#include <SDL_scancode.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "core/config.h"
#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"
#include "gfx/output_pass.h"
#include "gfx/renderer.h"
#include "gfx/vk_device.h"
#include "nvn/front/nvn_loader.h"
#include "play/back_end.h"
#include "play/keyboard.h"
#include "services/fs/volume.h"
#include "window/input.h"
#include "window/platform.h"
#include "play/keys.h"

namespace zolt::gfx {
namespace {

constexpr const char* kOverlayUiTag = "overlay";
constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The console's pad bits the overlay reads.
constexpr uint64_t kA = 1u << 0, kB = 1u << 1, kX = 1u << 2, kPlus = 1u << 10;
constexpr uint64_t kDLeft = 1u << 12, kDUp = 1u << 13, kDRight = 1u << 14, kDDown = 1u << 15;
// set_keyboard_pad adds these from the stick position, so imgui_frame can treat stick and d-pad
// alike.
constexpr uint64_t kSLeft = 1u << 16, kSUp = 1u << 17, kSRight = 1u << 18, kSDown = 1u << 19;

// The default clock. A steady clock never runs backwards, so frame gaps and the timers in plan do
// not jump when the system time is changed.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The address make's loader hands out for a name that neither the device nor the instance
// resolves. ImGui's loading fails on a null pointer, so a headless device would otherwise get no
// overlay; should the entry be called after all, the log says so.
void unused_entry() { logf(LogLevel::error, kOverlayUiTag, "the ImGui back end called a window entry point"); }

// Only logs, so a caller still has to deal with the failed result itself. ImGui's back end reports
// its own calls through it too.
void check_vk(VkResult r) {
  if (r != VK_SUCCESS) logf(LogLevel::error, kOverlayUiTag, "ImGui Vulkan call failed (%d)", int(r));
}

// The keys ImGui is fed; others are not.
bool fed_key(uint32_t sc) {
  // The list also bounds an index: feed uses the scancode directly in io.KeysDown, and the highest
  // one let through is right Alt, 230.
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return true;
  // SDL numbers the digit row 1 to 9 and then 0, which is why the range ends at 0.
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0) return true;
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return true;
  switch (sc) {
    case SDL_SCANCODE_RETURN: case SDL_SCANCODE_ESCAPE: case SDL_SCANCODE_BACKSPACE: case SDL_SCANCODE_TAB:
    case SDL_SCANCODE_SPACE: case SDL_SCANCODE_INSERT: case SDL_SCANCODE_HOME: case SDL_SCANCODE_PAGEUP:
    case SDL_SCANCODE_DELETE: case SDL_SCANCODE_END: case SDL_SCANCODE_PAGEDOWN: case SDL_SCANCODE_LEFT:
    case SDL_SCANCODE_RIGHT: case SDL_SCANCODE_UP: case SDL_SCANCODE_DOWN: case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL: case SDL_SCANCODE_LSHIFT: case SDL_SCANCODE_RSHIFT: case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT:
      return true;
    default:
      return false;
  }
}

// A labelled separator, as later ImGui versions draw it.
void section(const char* label) {
  ImGui::Spacing();
  ImGui::TextDisabled("%s", label);
  ImGui::Separator();
}

// Text counts as a key, so the quit prompt and the software keyboard hold back the typed
// characters along with the key presses behind them.
bool is_key(uint8_t type) { return type == input::kKeyDown || type == input::kKeyUp || type == input::kText; }
// Focus events are in neither group: handle_event still feeds them to ImGui, but reports them as
// not consumed.
bool is_mouse(uint8_t type) {
  return type == input::kMouseMotion || type == input::kMouseDown || type == input::kMouseUp ||
         type == input::kWheel;
}

// Makes a context current for a scope and puts the previous one back.
class ContextScope {
 public:
  explicit ContextScope(ImGuiContext* ctx) : prev_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(ctx); }
  ~ContextScope() { ImGui::SetCurrentContext(prev_); }

 private:
  ImGuiContext* prev_;
};

}  // namespace

// Scale 1 belongs to a height of 1080, and the touch button raises both the factor and the floor
// to 1.25. Rounding to steps of 0.05 keeps small resizes from rebuilding the font atlas: 1440
// gives 1.333, then 26.67 rounded to 27, so 1.35. At 720 with the touch button, 0.833 is lifted to
// 1.25.
float overlay_ui_scale(float height, bool touch_button) {
  const float base = touch_button ? 1.25f : 1.0f;
  const float scale = std::clamp(base * height / 1080.0f, base, 3.0f);
  return std::round(scale * 20.0f) / 20.0f;
}

// State that crosses threads sits in atomics; the ImGui context, its input and the report are
// guarded by mu. The Vulkan objects have no lock of their own and belong to creation, drawing and
// shutdown, which must not overlap.
struct OverlayUi::Impl {
  struct Panel {
    std::string name;
    void (*draw)(void*) = nullptr;
    void* user = nullptr;
  };

  // Creation.
  OverlayContext ctx;
  Clock clock = steady_ns;
  ImGuiContext* imgui = nullptr;
  // The style before any scaling. ScaleAllSizes multiplies in place, so set_scale starts from this
  // copy each time; scaling the current style again would compound the factors.
  ImGuiStyle base_style;
  bool gpu = false;
  bool backend = false;
  VkFormat backend_format = VK_FORMAT_UNDEFINED;
  // With backend_format, names the render pass the back end's pipeline was made for. draw compares
  // both and starts the back end again when either differs.
  bool backend_clear = false;
  VkFormat format = VK_FORMAT_UNDEFINED;
  bool use_composite = false;
  bool composite_failed = false;
  gfx::OverlayComposite composite;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::map<std::pair<VkFormat, bool>, VkRenderPass> passes;
  std::map<std::tuple<VkImageView, uint32_t, uint32_t, VkRenderPass>, VkFramebuffer> framebuffers;

  // Input and visibility.
  std::atomic<bool> visible{false};
  uint32_t toggle_key = SDL_SCANCODE_F1;
  bool restore_relative = false;
  mutable std::mutex mu;  // the ImGui context and its input
  uint8_t mouse_seen = 0;     // buttons pressed since the last frame
  uint8_t mouse_release = 0;  // releases held back to the next frame
  // Pad bits passed to ImGui's navigation. set_keyboard_pad sets them while the panels have the
  // pad and zeroes them otherwise, so a held direction does not keep moving the focus under the
  // keyboard or the prompt.
  std::atomic<uint64_t> nav{0};

  // Frame state.
  int64_t last_draw = 0;
  float scale = 0;
  bool scale_touch = false;
  // Pixel size of the current atlas. Different scales can round to the same size, and then no
  // rebuild is needed.
  float font_px = 0;
  bool fonts_dirty = true;
  // Copies for the event side, which tests touches against the button without taking mu. The
  // height stays 0 until a first frame is laid out, and handle_event reads that as no button on
  // screen yet.
  std::atomic<float> last_w{0}, last_h{0}, last_scale{0};

  // Neither add_panel nor build_ui locks this list on its own behalf, so panels have to be added
  // while no frame is being drawn.
  std::vector<Panel> panels;

  // Diagnostics.
  float ring[120] = {};
  int ring_at = 0;
  // This and the next two pairs are requests from the diagnostics window. The value is stored
  // before its flag, and apply_present_pending clears the flag before reading the value, so a
  // raised flag never goes with a value older than the request.
  std::atomic<bool> present_pending{false};
  std::atomic<int> present_mode{0};
  std::atomic<bool> window_pending{false};
  std::atomic<int> window_mode{0};
  std::atomic<bool> raw_pending{false};
  std::atomic<bool> raw_value{false};
  // The game thread's view of the window, taken each frame.
  std::atomic<bool> snap_window{false};
  std::atomic<int> snap_mode{0};
  std::atomic<bool> snap_relative{false};
  std::atomic<float> snap_hz{0};

  // Counter.
  std::atomic<bool> counter_show{false};
  std::atomic<int> counter_corner{0};
  std::atomic<int> counter_detail{1};
  std::atomic<bool> counter_shots{false};
  // Whether the counter was on in the previous planned frame; the change from off to on resets the
  // statistics.
  bool counter_last = false;
  bool have_sample = false;
  int64_t sample_ns = 0;
  FpsStats fps;
  // Far enough in the past that the first refresh passes the quarter-second test at once.
  double refresh_at = -1e9;
  std::vector<std::string> lines;

  // Shader note.
  bool note_read = false;
  bool note_on = true;
  // Start of the current run of shader work, and below it the time the backlog reached zero. A
  // negative value means there is none.
  double episode = -1;
  double zero_at = -1;

  // Save notice.
  uint32_t failures_seen = 0;
  double notice_until = -1;

  // Pointer.
  std::atomic<bool> pointer_shown{false};
  std::atomic<bool> pointer_shots{true};
  std::atomic<float> pointer_x{0}, pointer_y{0};

  // Touch button.
  std::atomic<bool> touch{false};
  // A touch that began on the button and has not ended. It is a plain bool because handle_event
  // alone uses it.
  bool touch_press = false;
  std::atomic<bool> touch_request{false};

  // Quit prompt.
  std::atomic<bool> quit_open{false};
  std::atomic<bool> quit_confirmed{false};
  std::atomic<bool> settings_wanted{false};
  std::atomic<bool> abxy{false};

  // Pad.
  std::atomic<uint64_t> pad_prev{0};
  // Buttons that were down while the overlay had the pad and have not been let go since.
  // set_keyboard_pad keeps them from the game until they are released.
  std::atomic<uint64_t> hold{0};

  // Mutable because the const queries call poll, which can take up a new question.
  mutable Keyboard kb;
  OverlayFrame report;

  ~Impl() { shutdown(); }

  // The order matters: the GPU must be idle before anything it may still use is destroyed, the
  // back end goes before the descriptor pool its sets come from, framebuffers go before their
  // render passes, and the ImGui context goes last because the back end's shutdown needs it
  // current. A headless overlay has gpu false and only destroys the context.
  void shutdown() {
    if (gpu && ctx.device) {
      Device& d = *ctx.device;
      d.wait_idle();
      composite.shutdown();
      if (backend) {
        ContextScope scope(imgui);
        ImGui_ImplVulkan_Shutdown();
        backend = false;
      }
      destroy_targets();
      for (auto& [key, rp] : passes) vkDestroyRenderPass(d.device, rp, nullptr);
      passes.clear();
      if (pool) vkDestroyDescriptorPool(d.device, pool, nullptr);
      pool = VK_NULL_HANDLE;
    }
    if (imgui) ImGui::DestroyContext(imgui);
    imgui = nullptr;
  }

  // The GPU must be idle here, since a frame in flight may still refer to a framebuffer. Each
  // caller waits first.
  void destroy_targets() {
    for (auto& [key, fb] : framebuffers) vkDestroyFramebuffer(ctx.device->device, fb, nullptr);
    framebuffers.clear();
  }

  void wait_idle() { ctx.device->wait_idle(); }

  // ---- ImGui set-up --------------------------------------------------------

  void make_context(float width, float height) {
    IMGUI_CHECKVERSION();
    ImGuiContext* prev = ImGui::GetCurrentContext();
    imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui);
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from writing its settings and log files into the working directory. Window
    // positions therefore last only as long as this context.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    const std::pair<ImGuiKey, int> keys[] = {
        {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
        {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
        {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
        {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
        {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
        {ImGuiKey_Delete, SDL_SCANCODE_DELETE},    {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
        {ImGuiKey_Space, SDL_SCANCODE_SPACE},      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
        {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_A, SDL_SCANCODE_A},
        {ImGuiKey_C, SDL_SCANCODE_C},              {ImGuiKey_V, SDL_SCANCODE_V},
        {ImGuiKey_X, SDL_SCANCODE_X},              {ImGuiKey_Y, SDL_SCANCODE_Y},
        {ImGuiKey_Z, SDL_SCANCODE_Z},
    };
    // Makes ImGui look its keys up by SDL scancode, the index feed writes io.KeysDown with.
    for (const auto& [key, sc] : keys) io.KeyMap[key] = sc;
    ImGui::StyleColorsDark();
    // Taken before any scaling, for set_scale to start from.
    base_style = ImGui::GetStyle();
    io.DisplaySize = ImVec2(width, height);
    // The caller may have a context of its own, so the new one is not left current; later users
    // enter it through ContextScope.
    ImGui::SetCurrentContext(prev);
  }

  // The atlas at the UI scale: DejaVu Sans, or ImGui's own font scaled when
  // the file is missing.
  void build_fonts(float s) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    // Scale 1 gives 16 pixels and 1.35 gives 21.6, rounded to 22.
    const float px = std::round(16.0f * s);
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    if (!io.Fonts->AddFontFromFileTTF(kFontPath, px, &cfg)) {
      ImFontConfig def;
      def.SizePixels = px;
      io.Fonts->AddFontDefault(&def);
    }
    io.Fonts->Build();
    // With no back end, nothing uploads the atlas or gives it a texture id. Any nonzero value will
    // do, because a headless frame is never rasterised.
    if (!gpu) io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(1)));
    font_px = px;
    // The GPU still holds the old atlas. The flag makes draw start the back end again, which
    // uploads the new one.
    fonts_dirty = true;
  }

  // Cached by format and load operation, so later frames get back the very handle the back end's
  // pipeline and the framebuffers were made with. A failure returns null and is not cached, so the
  // next call tries again.
  VkRenderPass render_pass(VkFormat f, bool clear) {
    auto it = passes.find({f, clear});
    if (it != passes.end()) return it->second;
    VkAttachmentDescription a{};
    a.format = f;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    // The composite's own target starts empty, while a direct draw has to keep the game's picture
    // that is already in the image.
    a.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The pass changes no layout: the image has to arrive as a colour attachment and is left as
    // one.
    a.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency deps[2]{};
    // Makes the overlay wait for whatever put the picture there, whether it was rendered or
    // copied; without this the load or the blending could read unfinished pixels.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // Makes the overlay's pixels visible to what follows in the queue: further rendering, sampling
    // in a fragment shader, or a copy out of the image.
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                           VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &a;
    info.subpassCount = 1;
    info.pSubpasses = &sub;
    info.dependencyCount = 2;
    info.pDependencies = deps;
    VkRenderPass rp = VK_NULL_HANDLE;
    const VkResult r = vkCreateRenderPass(ctx.device->device, &info, nullptr, &rp);
    if (r != VK_SUCCESS) {
      check_vk(r);
      return VK_NULL_HANDLE;
    }
    passes[{f, clear}] = rp;
    return rp;
  }

  // The ImGui back end for a target of format `f`: its pipeline is made for
  // one render pass, so a frame of another format (or a new font atlas)
  // starts it again.
  bool init_backend(VkFormat f, bool clear) {
    Device& d = *ctx.device;
    if (backend) {
      // Earlier frames may still be using the pipeline, the font texture and the framebuffers, so
      // nothing goes before the GPU is idle.
      wait_idle();
      ImGui_ImplVulkan_Shutdown();
      backend = false;
      destroy_targets();
    }
    // A fresh pool comes with each start. The old one can go only after the back end's shutdown
    // above, since the font's descriptor set was allocated from it.
    if (pool) vkDestroyDescriptorPool(d.device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo pinfo{};
    pinfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Vulkan allows a single set to be returned to a pool only when the pool was created with this
    // flag.
    pinfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pinfo.maxSets = 16;
    pinfo.poolSizeCount = 1;
    pinfo.pPoolSizes = &size;
    if (vkCreateDescriptorPool(d.device, &pinfo, nullptr, &pool) != VK_SUCCESS) return false;
    const VkRenderPass rp = render_pass(f, clear);
    if (!rp) return false;
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = d.instance;
    info.PhysicalDevice = d.physical;
    info.Device = d.device;
    info.QueueFamily = d.queue_family;
    info.Queue = d.queue;
    info.DescriptorPool = pool;
    // The back end asserts at least two images and keeps one group of vertex and index buffers per
    // image. A renderer with one image is therefore counted as two, and one with three keeps its
    // three.
    info.MinImageCount = 2;
    const uint32_t images = ctx.renderer->image_count();
    info.ImageCount = images > 2 ? images : 2;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.CheckVkResultFn = check_vk;
    // On failure backend stays false, so the next frame with something to show tries again.
    if (!ImGui_ImplVulkan_Init(&info, rp)) return false;
    backend = true;
    backend_format = f;
    backend_clear = clear;
    const bool fonts = d.submit_once([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); });
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    // A failed upload is logged but does not fail the start, and the dirty flag is cleared either
    // way, so the back end is not torn down and rebuilt each frame over it.
    if (!fonts) logf(LogLevel::error, kOverlayUiTag, "the overlay's font texture could not be uploaded");
    fonts_dirty = false;
    return true;
  }

  VkFramebuffer framebuffer(VkImageView view, VkExtent2D e, VkRenderPass rp) {
    // The size and the pass belong to the key as much as the view: a framebuffer is created for
    // one extent and has to be used with a compatible render pass.
    const auto key = std::make_tuple(view, e.width, e.height, rp);
    auto it = framebuffers.find(key);
    if (it != framebuffers.end()) return it->second;
    // Views of swapchains gone by stay behind; drop them now and then.
    if (framebuffers.size() >= 32) {
      // The cache does not know which views are still in use, so it drops all of them and the live
      // ones are made again on demand. The wait stalls the GPU, but only once per 32 new
      // framebuffers.
      wait_idle();
      destroy_targets();
    }
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = rp;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = e.width;
    info.height = e.height;
    info.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    const VkResult r = vkCreateFramebuffer(ctx.device->device, &info, nullptr, &fb);
    if (r != VK_SUCCESS) {
      check_vk(r);
      return VK_NULL_HANDLE;
    }
    framebuffers[key] = fb;
    return fb;
  }

  // Asks the platform for the window's state on the caller's thread, so that the drawing code
  // reads stored copies instead. With no window the other values keep their last contents, which
  // is why diagnostics_body checks snap_window before using them.
  void apply_snapshot() {
    const bool window = platform::has_window();
    snap_window.store(window, std::memory_order_relaxed);
    if (!window) return;
    snap_mode.store(platform::fullscreen_mode(), std::memory_order_relaxed);
    snap_relative.store(platform::relative_mouse(), std::memory_order_relaxed);
    snap_hz.store(platform::display_refresh_hz(), std::memory_order_relaxed);
  }

  // ---- input ---------------------------------------------------------------

  void clear_input_locked() {
    // Needs mu held and the context current. While the keyboard or the prompt is open, key events
    // do not reach feed, so a key held at that moment would never see its release and would stay
    // down in ImGui.
    ImGuiIO& io = ImGui::GetIO();
    io.ClearInputKeys();
    io.ClearInputCharacters();
    for (bool& b : io.MouseDown) b = false;
    io.MouseWheel = io.MouseWheelH = 0;
    mouse_seen = mouse_release = 0;
  }

  void clear_input() {
    // For callers outside the frame. The mutex is not recursive, so code that runs inside
    // imgui_body must use the locked form.
    std::lock_guard<std::mutex> lock(mu);
    ContextScope scope(imgui);
    clear_input_locked();
  }

  // Feeds one event to ImGui; true when ImGui wants it.
  bool feed(const input::Event& e) {
    std::lock_guard<std::mutex> lock(mu);
    ContextScope scope(imgui);
    ImGuiIO& io = ImGui::GetIO();
    switch (e.type) {
      case input::kKeyDown:
      case input::kKeyUp: {
        const uint32_t sc = e.key.scancode;
        if (!fed_key(sc)) return false;
        io.KeysDown[sc] = e.type == input::kKeyDown;
        // Each modifier is worked out from both of its keys, so letting go of left Ctrl while
        // right Ctrl is held keeps KeyCtrl set.
        io.KeyCtrl = io.KeysDown[SDL_SCANCODE_LCTRL] || io.KeysDown[SDL_SCANCODE_RCTRL];
        io.KeyShift = io.KeysDown[SDL_SCANCODE_LSHIFT] || io.KeysDown[SDL_SCANCODE_RSHIFT];
        io.KeyAlt = io.KeysDown[SDL_SCANCODE_LALT] || io.KeysDown[SDL_SCANCODE_RALT];
        return io.WantCaptureKeyboard;
      }
      case input::kText:
        // The text may fill its array with no terminating zero, so the length is bounded before a
        // terminated copy is made.
        io.AddInputCharactersUTF8(std::string(e.text.text, strnlen(e.text.text, sizeof e.text.text)).c_str());
        return io.WantTextInput;
      case input::kMouseMotion:
        io.MousePos = ImVec2(e.motion.x, e.motion.y);
        return io.WantCaptureMouse;
      case input::kMouseDown:
      case input::kMouseUp: {
        io.MousePos = ImVec2(e.button.x, e.button.y);
        int b = -1;
        // The host numbers the buttons left, middle, right from 1, while ImGui orders them left,
        // right, middle from 0, so 2 and 3 swap places. Other buttons only move the pointer.
        switch (e.button.button) {
          case 1: b = 0; break;
          case 3: b = 1; break;
          case 2: b = 2; break;
          case 4: b = 3; break;
          case 5: b = 4; break;
          default: break;
        }
        if (b >= 0) {
          const uint8_t bit = uint8_t(1u << b);
          if (e.type == input::kMouseDown) {
            io.MouseDown[b] = true;
            // Marks the press as not yet seen by a frame. If the release comes before the next
            // NewFrame, it is parked in mouse_release and MouseDown stays true; otherwise ImGui
            // would never notice a quick click. A new press of the same button cancels the parked
            // release.
            mouse_seen |= bit;
            mouse_release &= uint8_t(~bit);
          } else if (mouse_seen & bit) {
            // A click within one frame: the next frame still sees it down.
            mouse_release |= bit;
          } else {
            io.MouseDown[b] = false;
          }
        }
        return io.WantCaptureMouse;
      }
      case input::kWheel:
        // Added up because several wheel events can arrive between two frames; ImGui resets both
        // sums at the end of its frame.
        io.MouseWheelH += e.wheel.x;
        io.MouseWheel += e.wheel.y;
        return io.WantCaptureMouse;
      case input::kFocusGained:
      case input::kFocusLost:
        io.AddFocusEvent(e.type == input::kFocusGained);
        return false;
      default:
        return false;
    }
  }

  // Must match the rectangle in draw_touch_button. At a height of 1080 the touch scale is 1.25,
  // which gives x from 15 to 85 and y from 1000 to 1065.
  bool touch_rect_holds(float x, float y) const {
    const float s = last_scale.load(std::memory_order_relaxed), h = last_h.load(std::memory_order_relaxed);
    return x >= 12 * s && x <= 68 * s && y >= h - 64 * s && y <= h - 12 * s;
  }

  // ---- the frame -----------------------------------------------------------

  void set_scale(float height) {
    // Has to run before ImGui::NewFrame: it may rebuild the font atlas, which ImGui locks for the
    // duration of a frame. The scale starts at 0, so the first call always gets past the early
    // return.
    const bool t = touch.load(std::memory_order_relaxed);
    const float s = overlay_ui_scale(height, t);
    if (s == scale && t == scale_touch) return;
    scale = s;
    scale_touch = t;
    ImGuiStyle& style = ImGui::GetStyle();
    style = base_style;
    style.ScaleAllSizes(s);
    if (t) {
      // Lower limits that keep rows, scrollbars and slider grabs large enough for a finger,
      // whatever the base style says.
      style.FramePadding.y = std::max(style.FramePadding.y, 8 * s);
      style.ItemSpacing.y = std::max(style.ItemSpacing.y, 8 * s);
      style.ScrollbarSize = std::max(style.ScrollbarSize, 22 * s);
      style.GrabMinSize = std::max(style.GrabMinSize, 20 * s);
    }
    if (std::round(16.0f * s) != font_px) build_fonts(s);
    last_scale.store(s, std::memory_order_relaxed);
  }

  void refresh_counter_text(double t) {
    // The text changes at most four times a second, so the digits stay readable. A change of
    // detail shows up at the next refresh as well.
    if (t - refresh_at < 0.25) return;
    refresh_at = t;
    const FpsStats::Snapshot snap = fps.snapshot(t);
    const int detail = counter_detail.load(std::memory_order_relaxed);
    char buf[64];
    lines.clear();
    // Until there are enough samples, dashes take the place of the numbers. The number of lines
    // depends on the detail alone (one, two or four), so the box keeps its height when values
    // arrive.
    if (snap.valid)
      std::snprintf(buf, sizeof buf, "%.0f FPS", snap.fps);
    else
      std::snprintf(buf, sizeof buf, "-- FPS");
    lines.emplace_back(buf);
    if (detail >= 1) {
      if (snap.valid)
        std::snprintf(buf, sizeof buf, "%.1f ms", snap.avg_ms);
      else
        std::snprintf(buf, sizeof buf, "-- ms");
      lines.emplace_back(buf);
    }
    if (detail >= 2) {
      if (snap.valid)
        std::snprintf(buf, sizeof buf, "1%% low %.0f", snap.low1_fps);
      else
        std::snprintf(buf, sizeof buf, "1%% low --");
      lines.emplace_back(buf);
      if (snap.valid)
        std::snprintf(buf, sizeof buf, "max %.1f ms", snap.max_ms);
      else
        std::snprintf(buf, sizeof buf, "max -- ms");
      lines.emplace_back(buf);
    }
  }

  void draw_counter(double t, float W, float H) {
    refresh_counter_text(t);
    // Sized from the picture height, not from the UI scale. At 1080 the text is 24 pixels high
    // with a margin of 19.2, and two lines make a box 70.8 high: 48 of text, 3.6 of gap and 19.2
    // of padding.
    const float f = std::clamp(std::round(H / 45.0f), 14.0f, 40.0f);
    const float p = 0.4f * f, m = 0.8f * f, g = 0.15f * f;
    ImFont* font = ImGui::GetFont();
    float widest = 0;
    for (const std::string& l : lines) widest = std::max(widest, font->CalcTextSizeA(f, FLT_MAX, 0, l.c_str()).x);
    const float n = float(lines.size());
    const float bw = widest + 2 * p, bh = n * f + (n - 1) * g + 2 * p;
    const int corner = counter_corner.load(std::memory_order_relaxed);
    // The corners run top left, top right, bottom left, bottom right, so 1 and 3 are right and 2
    // and 3 are bottom.
    const bool right = corner == 1 || corner == 3, bottom = corner >= 2;
    const float left = right ? W - m - bw : m;
    const float top = bottom ? H - m - bh : m;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(ImVec2(left, top), ImVec2(left + bw, top + bh), IM_COL32(0, 0, 0, 140), 0.3f * f);
    for (size_t i = 0; i < lines.size(); ++i) {
      const float y = top + p + float(i) * (f + g);
      float x = left + p;
      // In a right-hand corner each line ends at the same edge, so lines of different length do
      // not look ragged against the border.
      if (right) x = left + bw - p - font->CalcTextSizeA(f, FLT_MAX, 0, lines[i].c_str()).x;
      dl->AddText(font, f, ImVec2(x, y), IM_COL32(255, 255, 255, 255), lines[i].c_str());
    }
    report.counter_lines = lines;
  }

  // Centres a box on cx. With from_bottom the given y is the box's lower edge and the box grows
  // upwards, so the caller need not know the text height.
  void draw_box_text(const char* text, float f, float p, float cx, float top_or_bottom, bool from_bottom,
                     ImU32 fill, ImU32 colour) {
    ImFont* font = ImGui::GetFont();
    const ImVec2 size = font->CalcTextSizeA(f, FLT_MAX, 0, text);
    const float bw = size.x + 2 * p, bh = size.y + 2 * p;
    const float left = cx - bw * 0.5f;
    const float top = from_bottom ? top_or_bottom - bh : top_or_bottom;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(ImVec2(left, top), ImVec2(left + bw, top + bh), fill, 0.3f * f);
    dl->AddText(font, f, ImVec2(left + p, top + p), colour, text);
  }

  void draw_note(float W, float H) {
    // The backlog is read again here and can differ from what plan saw. Zero is an expected value,
    // as plan keeps the note up for a second after the work ends.
    const int b = shader_backlog();
    char text[64];
    if (b >= 1)
      std::snprintf(text, sizeof text, "Preparing shaders (%d left)", b);
    else
      std::snprintf(text, sizeof text, "Preparing shaders (done)");
    const float f = std::clamp(std::round(H / 60.0f), 12.0f, 28.0f);
    draw_box_text(text, f, 0.4f * f, W * 0.5f, H - 0.8f * f, true, IM_COL32(0, 0, 0, 120),
                  IM_COL32(255, 255, 255, 220));
    report.note_text = text;
  }

  void draw_save_notice(float W, float H) {
    // One word carries two values: the number of failures in the low 32 bits, which plan compares,
    // and the reason in the high 32 bits, which is turned into text here.
    const uint64_t failures = services::fsapi::save_failures();
    char text[160];
    std::snprintf(text, sizeof text, "Save failed: %s. The last good save is kept.",
                  services::fsapi::save_failure_reason(uint32_t(failures >> 32)));
    const float f = std::clamp(std::round(H / 45.0f), 14.0f, 36.0f);
    draw_box_text(text, f, 0.5f * f, W * 0.5f, f, false, IM_COL32(120, 0, 0, 200), IM_COL32(255, 255, 255, 255));
    report.notice_text = text;
  }

  void draw_pointer(float H) {
    // The arrow is 12 by 19 pixels at heights up to 720 and grows from there, so it is 1.5 times
    // that size at 1080. Its tip is the shape's origin and lands exactly on the pointer position.
    const float k = std::max(H / 720.0f, 1.0f);
    const float x = pointer_x.load(std::memory_order_relaxed), y = pointer_y.load(std::memory_order_relaxed);
    static constexpr float kShape[7][2] = {{0, 0}, {0, 16}, {4, 12.5f}, {7.5f, 19}, {10, 18}, {6.5f, 11.5f}, {12, 11.5f}};
    ImVec2 pts[7];
    for (int i = 0; i < 7; ++i) pts[i] = ImVec2(x + kShape[i][0] * k, y + kShape[i][1] * k);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddConvexPolyFilled(pts, 7, IM_COL32(255, 255, 255, 255));
    dl->AddPolyline(pts, 7, IM_COL32(0, 0, 0, 255), ImDrawFlags_Closed, 1.5f * k);
  }

  void draw_quit_prompt(float W, float H) {
    const float s = scale > 0 ? scale : 1;
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(0, 0, 0, 110));
    ImGui::SetNextWindowPos(ImVec2(W * 0.5f, H * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // 440 units wide, less on a narrow picture but never under 280 pixels: at scale 1, a width of
    // 400 gives 368 and a width of 300 gives 280.
    ImGui::SetNextWindowSize(ImVec2(std::max(std::min(W - 32 * s, 440 * s), 280.0f), 0));
    // Repeated each frame, so that no other window keeps the focus while the prompt is up.
    ImGui::SetNextWindowFocus();
    // Navigation is off because set_keyboard_pad and handle_event answer the prompt themselves;
    // with it on, one press of A could also activate a focused button.
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize;
    bool closed = false;
    ImGui::Begin("Close the game?###zolt_quit", nullptr, flags);
    const bool confirmed = quit_confirmed.load();
    ImGui::TextWrapped("%s", confirmed ? "Closing ..." : "Progress since the game's last save is lost.");
    ImGui::Spacing();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float bw = (ImGui::GetContentRegionAvail().x - spacing) / 2;
    const float bh = std::round(ImGui::GetTextLineHeight() * 2.2f);
    // Once the quit is confirmed the buttons stop working, so a late click on Cancel cannot take
    // it back. The pad and key paths check the same flag.
    ImGui::BeginDisabled(confirmed);
    if (ImGui::Button("Quit", ImVec2(bw, bh))) quit_confirmed.store(true);
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(bw, bh))) {
      quit_open.store(false);
      closed = true;
    }
    if (ImGui::Button("Settings", ImVec2(bw * 2 + spacing, bh))) {
      settings_wanted.store(true);
      quit_open.store(false);
      closed = true;
    }
    ImGui::EndDisabled();
    ImGui::Spacing();
    const bool by_label = abxy.load(std::memory_order_relaxed);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("Pad: %s quit, %s cancel, %s settings", by_label ? "A" : "A (right)",
                       by_label ? "B" : "B (bottom)", by_label ? "X" : "X (top)");
    ImGui::TextWrapped("Keyboard: Enter quit, Esc cancel");
    ImGui::PopStyleColor();
    ImGui::End();
    // Comes after End, when the window is complete. mu is already held here, hence the locked
    // form; it drops the press that closed the prompt so that it does not carry on into the
    // panels.
    if (closed) clear_input_locked();
  }

  void draw_touch_button(bool panels, float H) {
    const float s = scale;
    // The same rectangle as in touch_rect_holds; a change to one has to be made in both.
    const ImVec2 a(12 * s, H - 64 * s), b(68 * s, H - 12 * s);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(a, b, panels ? IM_COL32(20, 20, 24, 200) : IM_COL32(20, 20, 24, 150), 10 * s);
    dl->AddRect(a, b, panels ? IM_COL32(255, 255, 255, 230) : IM_COL32(255, 255, 255, 160), 10 * s, 0, 1.5f * s);
    const char* label = panels ? "Close" : "Menu";
    const ImVec2 ts = ImGui::CalcTextSize(label);
    dl->AddText(ImVec2((a.x + b.x - ts.x) * 0.5f, (a.y + b.y - ts.y) * 0.5f), IM_COL32(255, 255, 255, 235), label);
    // With the panels closed the button is just a picture, and handle_event tests touches against
    // the rectangle. With the panels open, mouse events go to ImGui, so an invisible button in a
    // small window takes the click. Both ways end in touch_request.
    if (!panels) return;
    ImGui::SetNextWindowPos(a);
    ImGui::SetNextWindowSize(ImVec2(b.x - a.x, b.y - a.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##zolt_touch_menu", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings);
    if (ImGui::InvisibleButton("##close", ImVec2(b.x - a.x, b.y - a.y))) touch_request.store(true);
    ImGui::End();
    ImGui::PopStyleVar();
  }

  void build_ui(float W, float H) {
    const float s = scale > 0 ? scale : 1;
    // Placement applies to a window's first appearance only, so the player can move it afterwards.
    // At 1920 wide and scale 1 the width is 420 and the window starts at x = 1484.
    const float width = std::min(std::max(W - 32 * s, 200.0f), 420 * s);
    ImGui::SetNextWindowPos(ImVec2(std::max(16 * s, W - width - 16 * s), 16 * s), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowCollapsed(true, ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Diagnostics")) diagnostics_body();
    // ImGui requires End after each Begin, even when Begin returned false for a collapsed window.
    ImGui::End();
    for (const Panel& p : panels) {
      ImGui::SetNextWindowPos(ImVec2(16 * s, 16 * s), ImGuiCond_FirstUseEver);
      ImGui::SetNextWindowSize(
          ImVec2(std::min(760 * s, std::max(W - 32 * s, 240.0f)), std::min(680 * s, std::max(H - 32 * s, 200.0f))),
          ImGuiCond_FirstUseEver);
      // The callback runs with mu held and inside the ImGui frame. It must not call
      // set_visible(false) or last_frame, since both lock mu again and would block for good.
      if (ImGui::Begin(p.name.c_str()) && p.draw) p.draw(p.user);
      ImGui::End();
    }
  }

  void diagnostics_body() {
    Device* d = ctx.device;
    Renderer* r = ctx.renderer;
    // Device, renderer and limiter are each optional here: a headless overlay has none of them and
    // still gets the timing section.
    if (d) {
      ImGui::Text("GPU: %s", d->props.deviceName);
      ImGui::Text("Vulkan 1.3, driver 0x%08x, validation %s%s", d->props.driverVersion,
                  d->validation ? "on" : "off", d->surface == VK_NULL_HANDLE ? ", headless" : "");
    }
    if (r) {
      const VkExtent2D e = r->extent();
      ImGui::Text("Target: %ux%u, %u images, %u frames in flight", e.width, e.height, r->image_count(),
                  r->frames_in_flight());
      section("Presentation");
      const PresentMode requested = r->requested_present_mode();
      if (ImGui::BeginCombo("Present mode", present_mode_name(requested))) {
        for (int m = 0; m < 4; ++m) {
          const PresentMode pm = PresentMode(m);
          ImGui::BeginDisabled(!r->present_mode_supported(pm));
          if (ImGui::Selectable(present_mode_name(pm), pm == requested)) {
            // Only noted at this point. Changing the mode while this frame is being recorded could
            // pull the swapchain out from under it, so apply_present_pending does it later.
            present_mode.store(m);
            present_pending.store(true);
          }
          ImGui::EndDisabled();
        }
        ImGui::EndCombo();
      }
      if (r->present_mode() != requested)
        ImGui::TextDisabled("in use: %s (requested mode unavailable)", present_mode_name(r->present_mode()));
    }
    const bool has_window = snap_window.load(std::memory_order_relaxed);
    if (FrameLimiter* lim = ctx.limiter) {
      const double target = lim->target_fps();
      char preview[32];
      if (target <= 0)
        std::snprintf(preview, sizeof preview, "unlimited");
      else
        std::snprintf(preview, sizeof preview, "%.0f fps", target);
      if (ImGui::BeginCombo("Frame cap", preview)) {
        if (ImGui::Selectable("unlimited", target <= 0)) lim->set_target_fps(0);
        for (double fps_item : {30.0, 60.0, 90.0, 120.0, 144.0, 165.0, 240.0, 360.0}) {
          char item[32];
          std::snprintf(item, sizeof item, "%.0f fps", fps_item);
          if (ImGui::Selectable(item, target == fps_item)) lim->set_target_fps(fps_item);
        }
        ImGui::EndCombo();
      }
      const float hz = snap_hz.load(std::memory_order_relaxed);
      if (has_window && hz > 0) {
        // Offered only with a window and a known refresh rate; a rate of 0 means there is nothing
        // to base a cap on.
        const double cap = suggest_vrr_cap(hz);
        ImGui::TextDisabled("display %.2f Hz; VRR-friendly cap %.1f fps", double(hz), cap);
        ImGui::SameLine();
        if (ImGui::SmallButton("Use VRR cap")) lim->set_target_fps(cap);
      }
    }
    if (ctx.windowed && has_window) {
      section("Window");
      const int mode = snap_mode.load(std::memory_order_relaxed);
      const char* names[] = {"Windowed", "Borderless", "Exclusive"};
      for (int i = 0; i < 3; ++i) {
        if (i) ImGui::SameLine();
        if (ImGui::RadioButton(names[i], mode == i)) {
          window_mode.store(i);
          window_pending.store(true);
        }
      }
      // A copy of the snapshot, so after a click the box shows the new state for the rest of this
      // frame and then follows whatever apply_snapshot reads back.
      bool rel = snap_relative.load(std::memory_order_relaxed);
      if (ImGui::Checkbox("Raw mouse (relative mode)", &rel)) {
        raw_value.store(rel);
        raw_pending.store(true);
      }
      ImGui::SameLine();
      // SDL's relative mode reads unaccelerated motion unless it warps.
      ImGui::TextDisabled("%s", rel ? "(unaccelerated)" : "(system scaling!)");
    }
    section("Timing");
    const float ms = ImGui::GetIO().DeltaTime * 1000.0f;
    // Filled only while the window is expanded, because build_ui skips this body otherwise. After
    // the step, ring_at points at the oldest sample, and passing it as the plot's offset draws the
    // values from oldest to newest.
    ring[ring_at] = ms;
    ring_at = (ring_at + 1) % 120;
    const Renderer::Stats st = r ? r->stats() : Renderer::Stats{};
    ImGui::Text("CPU frame %.2f ms (%.0f fps)   GPU %.2f ms (avg %.2f)", double(ms), ms > 0 ? 1000.0 / ms : 0.0,
                st.gpu_ms, st.gpu_ms_smoothed);
    ImGui::PlotLines("##ft", ring, 120, ring_at, nullptr, 0.0f, 33.0f, ImVec2(0, 48));
    ImGui::Text("frames %llu, swapchains %llu, out-of-date %llu, screenshots %llu", (unsigned long long)st.frames,
                (unsigned long long)st.recreations, (unsigned long long)st.out_of_date,
                (unsigned long long)st.screenshots);
    if (d) {
      const ValidationStats v = d->validation_stats();
      ImGui::Text("validation: %llu errors, %llu warnings", (unsigned long long)v.errors,
                  (unsigned long long)v.warnings);
    }
    const play::BackEndCalls& front = play::back_end_calls();
    // The section needs all five callbacks; if one of them is unset, it is left out.
    if (!front.entry_count || !front.implemented_count || !front.stub_calls_total || !front.stubs_called_distinct ||
        !front.called_entries)
      return;
    section("NVN front end");
    ImGui::Text("%zu entry points, %zu implemented; stub calls %llu (%zu distinct)", front.entry_count(),
                front.implemented_count(), (unsigned long long)front.stub_calls_total(), front.stubs_called_distinct());
    if (ImGui::TreeNode("Most called stubs")) {
      int shown = 0;
      for (const nvn::front::CallStat& c : front.called_entries()) {
        if (c.implemented || c.count == 0) continue;
        // Implemented and uncalled entries are skipped before the count, so up to twelve real
        // stubs are listed.
        if (shown++ == 12) break;
        ImGui::Text("%8llu  %s", (unsigned long long)c.count, c.entry ? c.entry->name : "?");
      }
      if (shown == 0) ImGui::TextDisabled("none called");
      ImGui::TreePop();
    }
  }

  // One frame's decisions, taken once so that the layout cannot disagree with them when an atomic
  // changes halfway through.
  struct Plan {
    bool counter = false, note = false, pointer = false, keyboard = false, quit = false, touch = false;
    bool notice = false, panels = false;
  };

  // Steps before any ImGui work: what this frame shows. False when nothing.
  bool plan(int64_t now, bool capture, Plan* out) {
    // Times below are in seconds and come from the overlay's clock, so a headless overlay with its
    // own clock can step through the delays.
    const double t = double(now) * 1e-9;
    Plan p;
    const bool shots = counter_shots.load(std::memory_order_relaxed);
    if (!note_read) {
      // The setting is read on the first planned frame and kept, so a later change has no effect
      // on this overlay.
      note_read = true;
      note_on = setting(keys::kNvnCompileNote);
    }
    bool note_due = false;
    if (note_on) {
      // A run has to last 1.5 s before the note shows, and it ends one second after the backlog
      // empties. Work from 10 to 13 s shows the note at 11.5 and its done text from 13 to 14; work
      // from 10 to 10.4 s ends its run at 11.4 and shows nothing. New work within that last second
      // continues the same run.
      const int b = shader_backlog();
      if (b >= 1) {
        if (episode < 0) episode = t;
        zero_at = -1;
        note_due = t - episode >= 1.5;
      } else if (episode >= 0) {
        if (zero_at < 0) zero_at = t;
        if (t - zero_at >= 1.0) {
          episode = -1;
          zero_at = -1;
        } else {
          note_due = t - episode >= 1.5;
        }
      }
    }
    // The counter's screenshot setting covers the note as well; the pointer has a setting of its
    // own.
    p.note = note_due && !(capture && !shots);
    p.pointer = pointer_shown.load(std::memory_order_relaxed) &&
                (pointer_shots.load(std::memory_order_relaxed) || !capture);
    p.quit = quit_open.load(std::memory_order_acquire);
    // The quit prompt goes first: while it is open the keyboard is neither polled here nor drawn,
    // and a question that is still waiting is picked up again afterwards.
    p.keyboard = !p.quit && kb.poll();
    const uint64_t failures = services::fsapi::save_failures();
    // Only the count is compared. Each change restarts the ten seconds, and since the count seen
    // starts at 0, a failure from before the first frame is reported too.
    if (uint32_t(failures) != failures_seen) {
      failures_seen = uint32_t(failures);
      notice_until = t + 10;
    }
    p.notice = t < notice_until;
    p.touch = touch.load(std::memory_order_relaxed) && !p.keyboard;
    p.panels = visible.load(std::memory_order_acquire);
    const bool counter_on = counter_show.load(std::memory_order_relaxed);
    // Tests counter_on and note_due rather than the fields of the plan, so a screenshot frame that
    // hides the counter still goes on to record its sample below.
    if (!counter_on && !note_due && !p.panels && !p.pointer && !p.keyboard && !p.notice && !p.quit && !p.touch) {
      // Kept current on frames without drawing as well; otherwise the next drawn frame would see
      // the whole idle time as its delta.
      last_draw = now;
      counter_last = false;
      return false;
    }
    if (counter_on) {
      if (!counter_last) {
        // Samples from before the counter was switched off say nothing about the current speed.
        // Resetting refresh_at makes the text follow at once.
        fps.reset();
        refresh_at = -1e9;
      }
      if (have_sample) {
        const double gap_ms = double(now - sample_ns) * 1e-6;
        // A gap of over a second is a pause or a long load, not a frame time, and would spoil the
        // average and the maximum.
        if (gap_ms <= 1000) fps.push(t, gap_ms);
      }
      have_sample = true;
      sample_ns = now;
      counter_last = true;
      p.counter = !(capture && !shots);
    } else {
      counter_last = false;
    }
    *out = p;
    // Catches what the first test let through: a captured frame whose only content is kept out of
    // screenshots.
    if (!p.counter && !p.note && !p.panels && !p.pointer && !p.keyboard && !p.notice && !p.quit && !p.touch) {
      last_draw = now;
      return false;
    }
    return true;
  }

  // The frame's inputs (mutex held, context current).
  void imgui_frame(int64_t now, float W, float H) {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui asserts a positive delta, so two frames with the same clock reading count as 1 ms. The
    // upper limit keeps a long stall, or the first frame with last_draw at 0, from jumping ahead
    // by more than a quarter second.
    io.DeltaTime = float(std::clamp(double(now - last_draw) * 1e-9, 0.001, 0.25));
    last_draw = now;
    io.DisplaySize = ImVec2(W, H);
    last_w.store(W, std::memory_order_relaxed);
    last_h.store(H, std::memory_order_relaxed);
    const uint64_t n = nav.load(std::memory_order_relaxed);
    // All inputs are rebuilt from the current bits, so a released button reads 0 without any
    // release event.
    for (float& v : io.NavInputs) v = 0;
    io.NavInputs[ImGuiNavInput_DpadUp] = (n & (kDUp | kSUp)) ? 1.0f : 0.0f;
    io.NavInputs[ImGuiNavInput_DpadDown] = (n & (kDDown | kSDown)) ? 1.0f : 0.0f;
    io.NavInputs[ImGuiNavInput_DpadLeft] = (n & (kDLeft | kSLeft)) ? 1.0f : 0.0f;
    io.NavInputs[ImGuiNavInput_DpadRight] = (n & (kDRight | kSRight)) ? 1.0f : 0.0f;
    io.NavInputs[ImGuiNavInput_Activate] = (n & kA) ? 1.0f : 0.0f;
    io.NavInputs[ImGuiNavInput_Cancel] = (n & kB) ? 1.0f : 0.0f;
  }

  void imgui_body(int64_t now, const Plan& p, float W, float H) {
    const double t = double(now) * 1e-9;
    ImGui::NewFrame();
    // Releases that came in the same frame as their press land now.
    ImGuiIO& io = ImGui::GetIO();
    for (int b = 0; b < 5; ++b)
      if (mouse_release & (1u << b)) io.MouseDown[b] = false;
    // NewFrame has now seen the presses made before it, so from here a release may go straight to
    // MouseDown again.
    mouse_release = mouse_seen = 0;
    report = OverlayFrame{};
    report.drawn = true;
    report.scale = scale;
    // The panels step aside for the keyboard and the prompt but stay marked visible, so they
    // return once either is closed.
    if (p.panels && !p.keyboard && !p.quit) {
      build_ui(W, H);
      report.diagnostics = true;
    }
    if (p.keyboard) {
      report.keyboard = true;
      // mu is held here, so the locked form is needed. It drops the press that gave the answer
      // before the panels can see it.
      if (kb.draw(t, scale, W, H)) clear_input_locked();
    }
    if (p.quit) {
      draw_quit_prompt(W, H);
      report.quit = true;
    }
    if (p.touch && !p.quit) {
      draw_touch_button(p.panels, H);
      report.touch = true;
    }
    if (p.counter) {
      draw_counter(t, W, H);
      report.counter = true;
    }
    if (p.note) {
      draw_note(W, H);
      report.note = true;
    }
    if (p.notice) {
      draw_save_notice(W, H);
      report.notice = true;
    }
    if (p.pointer) {
      draw_pointer(H);
      report.pointer = true;
    }
    ImGui::Render();
  }

  // One attempt only: a composite that failed once is not retried every
  // frame, and the warning is logged once.
  bool try_composite() {
    if (!use_composite && !composite_failed) {
      if (composite.init(*ctx.device)) {
        use_composite = true;
      } else {
        composite_failed = true;
        logf(LogLevel::warning, kOverlayUiTag,
             "HDR overlay composite failed to initialise: the overlay is drawn straight into the HDR swapchain "
             "(colours will look wrong)");
      }
    }
    return use_composite;
  }

  // Runs in the renderer's overlay hook. plan comes before the mutex and before any ImGui work, so
  // a frame with nothing to show costs neither.
  void draw(const FrameInfo& f) {
    const int64_t now = clock();
    Plan p;
    if (!plan(now, ctx.renderer && ctx.renderer->capture_pending(), &p)) return;
    // The composite only for HDR frames; an SDR frame (the output went back
    // to SDR) is drawn straight into it.
    if (f.hdr) try_composite();
    const bool via_composite = use_composite && f.hdr;
    // With no target to draw into, this frame simply goes out without the overlay.
    if (via_composite && !composite.ensure_target(f.extent)) return;
    // For HDR the overlay is drawn into an ordinary 8-bit target of its own and mapped onto the
    // HDR image afterwards.
    const VkFormat target_format = via_composite ? VK_FORMAT_R8G8B8A8_UNORM : VkFormat(f.format);

    std::lock_guard<std::mutex> lock(mu);
    ContextScope scope(imgui);
    const float W = float(f.extent.width), H = float(f.extent.height);
    imgui_frame(now, W, H);
    // Before the back end check, because a new scale can mark the fonts dirty, and the new atlas
    // has to be uploaded before NewFrame.
    set_scale(H);
    if (!backend || backend_format != target_format || backend_clear != via_composite || fonts_dirty) {
      if (!init_backend(target_format, via_composite)) {
        logf(LogLevel::error, kOverlayUiTag, "ImGui_ImplVulkan_Init failed");
        return;
      }
    }
    ImGui_ImplVulkan_NewFrame();
    imgui_body(now, p, W, H);
    ImDrawData* data = ImGui::GetDrawData();
    const VkRenderPass rp = render_pass(target_format, via_composite);
    const VkImageView view = via_composite ? composite.target().view : f.view;
    const VkFramebuffer fb = rp ? framebuffer(view, f.extent, rp) : VK_NULL_HANDLE;
    // ImGui's frame is already closed by Render at this point, so leaving here keeps its frame
    // calls paired; only the recording is skipped.
    if (!fb) return;
    if (via_composite) composite.begin_overlay(f.cmd);
    // All zero, which is transparent black: where the overlay draws nothing, the composite has
    // nothing to add to the game's picture.
    VkClearValue clear{};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = rp;
    begin.framebuffer = fb;
    begin.renderArea = {{0, 0}, f.extent};
    begin.clearValueCount = via_composite ? 1 : 0;
    begin.pClearValues = via_composite ? &clear : nullptr;
    vkCmdBeginRenderPass(f.cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, f.cmd);
    vkCmdEndRenderPass(f.cmd);
    // Comes after the render pass has ended, since the composite reads the target that pass wrote.
    // The brightness values are read per frame, so changed HDR settings apply from the next frame.
    if (via_composite) {
      const gfx::HdrState hs = gfx::hdr_state();
      composite.composite(f.cmd, f.view, VkFormat(f.format), f.extent, ctx.renderer->output_kind(),
                          hs.paper_white_nits, hs.peak_nits);
    }
  }

  // Takes the same steps as draw up to the layout. The report is copied while mu is held, and a
  // frame with nothing to show returns a blank one instead of the previous frame's.
  OverlayFrame headless_frame(uint32_t w, uint32_t h, bool capture) {
    const int64_t now = clock();
    Plan p;
    if (!plan(now, capture, &p)) {
      std::lock_guard<std::mutex> lock(mu);
      report = OverlayFrame{};
      return report;
    }
    std::lock_guard<std::mutex> lock(mu);
    ContextScope scope(imgui);
    imgui_frame(now, float(w), float(h));
    set_scale(float(h));
    // No back end exists to upload the atlas, so the flag is just cleared.
    if (fonts_dirty) fonts_dirty = false;
    imgui_body(now, p, float(w), float(h));
    return report;
  }
};

OverlayUi::OverlayUi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OverlayUi::~OverlayUi() = default;

std::unique_ptr<OverlayUi> OverlayUi::make(const OverlayContext& context, std::string* error) {
  if (!context.device || !context.renderer) {
    if (error) *error = "overlay needs a device and a renderer";
    return nullptr;
  }
  auto m = std::make_unique<Impl>();
  m->ctx = context;
  m->gpu = true;
  Renderer& r = *context.renderer;
  m->format = r.format();
  // On an HDR output the back end is made for the composite's target from the start, so the first
  // HDR frame need not rebuild it. If the composite cannot be set up, the swapchain's own format
  // is kept.
  if (r.output_kind() != gfx::OutputKind::sdr8 && m->try_composite()) m->format = VK_FORMAT_R8G8B8A8_UNORM;
  const std::string key = setting(keys::kGfxOverlayKey);
  const SDL_Scancode sc = SDL_GetScancodeFromName(key.c_str());
  if (sc == SDL_SCANCODE_UNKNOWN) {
    logf(LogLevel::warning, kOverlayUiTag, "unknown [gfx] overlay_key '%s': using F1", key.c_str());
    m->toggle_key = SDL_SCANCODE_F1;
  } else {
    m->toggle_key = sc;
  }
  const VkExtent2D e = r.extent();
  m->make_context(float(e.width), float(e.height));
  {
    ContextScope scope(m->imgui);
    // The atlas has to exist before init_backend uploads it. The first frame rebuilds it if the
    // real scale gives another size.
    m->build_fonts(1.0f);
    Device* d = context.device;
    // The device's own entry points: the back end has no prototypes.
    const bool loaded = ImGui_ImplVulkan_LoadFunctions(
        [](const char* name, void* user) -> PFN_vkVoidFunction {
          Device* dev = static_cast<Device*>(user);
          // The device's own address skips the loader's dispatch; functions that belong to the
          // instance are found by the second lookup.
          if (PFN_vkVoidFunction f = vkGetDeviceProcAddr(dev->device, name)) return f;
          if (PFN_vkVoidFunction f = vkGetInstanceProcAddr(dev->instance, name)) return f;
          // The surface and swapchain calls serve only the back end's own
          // window helpers, which the overlay never uses; a headless device
          // has none of them.
          return reinterpret_cast<PFN_vkVoidFunction>(&unused_entry);
        },
        d);
    if (!loaded || !m->init_backend(m->format, m->use_composite)) {
      if (error) *error = "ImGui_ImplVulkan_Init failed";
      // Dropping the Impl runs its shutdown, which copes with a half-made overlay because it tests
      // each handle before destroying it.
      return nullptr;
    }
  }
  m->apply_snapshot();
  logf(LogLevel::info, kOverlayUiTag, "overlay ready (toggle key %s)", SDL_GetScancodeName(SDL_Scancode(m->toggle_key)));
  return std::unique_ptr<OverlayUi>(new OverlayUi(std::move(m)));
}

// The context has neither device nor renderer, so the Vulkan half of shutdown is skipped. A null
// clock leaves the steady clock in place.
std::unique_ptr<OverlayUi> OverlayUi::make_headless(Clock clock) {
  auto m = std::make_unique<Impl>();
  if (clock) m->clock = clock;
  m->make_context(1280, 720);
  {
    ContextScope scope(m->imgui);
    m->build_fonts(1.0f);
  }
  return std::unique_ptr<OverlayUi>(new OverlayUi(std::move(m)));
}

void OverlayUi::add_panel(const char* name, void (*draw)(void* user), void* user) {
  impl_->panels.push_back({name ? name : "", draw, user});
}

void OverlayUi::install_on_renderer() {
  // The hook keeps a pointer to this overlay, so the overlay has to live as long as the renderer
  // may still call it.
  if (impl_->ctx.renderer) impl_->ctx.renderer->set_overlay_hook([this](const FrameInfo& f) { draw(f); });
}

void OverlayUi::set_visible(bool on) {
  Impl& m = *impl_;
  // More than a shortcut: a second call to show would read the mouse mode after the first had
  // already turned it off, and hiding would then no longer restore it.
  if (m.visible.load() == on) return;
  const bool window = platform::has_window();
  if (on) {
    if (window) {
      m.restore_relative = platform::relative_mouse();
      platform::set_relative_mouse(false);
    }
    m.visible.store(true);
  } else {
    m.visible.store(false);
    if (m.restore_relative && window) platform::set_relative_mouse(true);
    m.restore_relative = false;
    // Takes mu, so hiding must not be called from inside a drawn frame. Keys and buttons still
    // down go up here, since with the panels closed their releases are no longer fed.
    m.clear_input();
  }
  logf(LogLevel::info, kOverlayUiTag, "overlay %s", on ? "shown" : "hidden");
}

bool OverlayUi::visible() const { return impl_->visible.load(); }
void OverlayUi::toggle() { set_visible(!visible()); }
// The poll can take up a waiting question, so asking may itself open the keyboard. It is skipped
// when the panels or the prompt already block the game.
bool OverlayUi::blocks_game() const { return visible() || quit_prompt_open() || impl_->kb.poll(); }
bool OverlayUi::keyboard_open() const { return impl_->kb.poll(); }

void OverlayUi::open_quit_prompt() {
  if (!impl_->quit_open.exchange(true)) logf(LogLevel::info, kOverlayUiTag, "quit prompt opened");
}

bool OverlayUi::quit_prompt_open() const { return impl_->quit_open.load(); }
void OverlayUi::set_touch_button(bool on) { impl_->touch.store(on); }

// Stored twice because the prompt picks its button labels from one copy and the keyboard works
// from its own.
void OverlayUi::set_keyboard_abxy(bool on) {
  impl_->abxy.store(on, std::memory_order_relaxed);
  impl_->kb.set_abxy(on);
}

uint64_t OverlayUi::set_keyboard_pad(uint64_t buttons, int32_t x, int32_t y) {
  Impl& m = *impl_;
  uint64_t cur = buttons;
  // A stick direction counts from about half of the full range: x = 20000 sets kSRight and x =
  // 10000 sets nothing.
  if (x < -16383) cur |= kSLeft;
  if (x >= 16384) cur |= kSRight;
  if (y >= 16384) cur |= kSUp;
  if (y < -16383) cur |= kSDown;
  const uint64_t prev = m.pad_prev.exchange(cur);
  // Buttons that are down now and were not in the last call, so holding A answers a prompt only
  // once.
  const uint64_t fresh = cur & ~prev;
  uint64_t hide;
  const bool kb_open = m.kb.poll();
  // The prompt outranks the panels and the keyboard. The tests are chained, so A wins when several
  // buttons go down together, and after a confirmation no button changes anything.
  if (m.quit_open.load()) {
    if (!m.quit_confirmed.load()) {
      if (fresh & kA) {
        m.quit_confirmed.store(true);
      } else if (fresh & kB) {
        m.quit_open.store(false);
      } else if (fresh & kX) {
        m.settings_wanted.store(true);
        m.quit_open.store(false);
      }
    }
    m.nav.store(0);
    // While the overlay has the pad, the game sees no button at all, not even those the overlay
    // has no use for.
    hide = ~uint64_t{0};
  } else if (m.visible.load() && !kb_open) {
    m.nav.store(cur & (kDUp | kSUp | kDDown | kSDown | kDLeft | kSLeft | kDRight | kSRight | kA | kB));
    if (fresh & kPlus) set_visible(false);
    hide = ~uint64_t{0};
  } else if (kb_open) {
    m.nav.store(0);
    m.kb.set_pad(cur, fresh);
    hide = ~uint64_t{0};
  } else {
    m.nav.store(0);
    m.kb.set_pad(cur, 0);
    // Buttons still down from the overlay's time stay hidden until released. If B closed the
    // prompt and is still held, its bit is returned call after call; once it is let go, hold loses
    // the bit and the next press of B reaches the game.
    const uint64_t held = cur & m.hold.load();
    m.hold.store(held);
    return held;
  }
  m.kb.set_pad(cur, 0);
  // Replaced on each call while the overlay has the pad, so when it closes, this holds what was
  // down at the last such call.
  m.hold.store(cur);
  return hide;
}

bool OverlayUi::handle_event(const input::Event& e) {
  // Tests run by priority: the toggle key, the quit prompt, the software keyboard, the touch
  // button, then the panels. The first that applies decides whether the game gets the event.
  Impl& m = *impl_;
  const bool key = e.type == input::kKeyDown || e.type == input::kKeyUp;
  const bool repeat = (e.flags & input::kFlagRepeat) != 0;
  if (key && e.key.scancode == m.toggle_key) {
    // The release and the repeats are swallowed as well, so the game never sees half of a key
    // press, and holding the key toggles once.
    if (e.type == input::kKeyDown && !repeat) toggle();
    return true;
  }
  const bool quit = m.quit_open.load();
  if (quit && is_key(e.type)) {
    // Once confirmed, Escape no longer cancels, but keys are still kept from the game.
    if (e.type == input::kKeyDown && !repeat && !m.quit_confirmed.load()) {
      const uint32_t sc = e.key.scancode;
      if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_SPACE || sc == SDL_SCANCODE_KP_ENTER)
        m.quit_confirmed.store(true);
      else if (sc == SDL_SCANCODE_ESCAPE)
        m.quit_open.store(false);
    }
    return true;
  }
  const bool kb_open = !quit && m.kb.poll();
  if (kb_open && is_key(e.type)) {
    // Cleared only after key_event has returned and let go of the keyboard's mutex, because the
    // ImGui mutex must be taken before it, never after.
    if (m.kb.key_event(e)) m.clear_input();
    return true;
  }
  if (kb_open || quit) {
    m.feed(e);
    // Mouse events are kept from the game even where ImGui does not want them, so a click beside
    // the keyboard or the prompt does nothing in the game.
    return is_mouse(e.type);
  }
  const bool panels = m.visible.load();
  if (!panels && m.touch.load() && (e.flags & input::kFlagTouch) &&
      (e.type == input::kMouseMotion || e.type == input::kMouseDown || e.type == input::kMouseUp)) {
    if (m.last_h.load(std::memory_order_relaxed) <= 0) return false;
    if (e.type == input::kMouseDown && e.button.button == 1) {
      // The press is remembered so that its motion and release are swallowed too; a touch that
      // starts elsewhere goes to the game in full.
      m.touch_press = m.touch_rect_holds(e.button.x, e.button.y);
      return m.touch_press;
    }
    if (e.type == input::kMouseUp && e.button.button == 1 && m.touch_press) {
      m.touch_press = false;
      // Sliding off the button before letting go cancels it. The toggle itself waits for
      // apply_present_pending.
      if (m.touch_rect_holds(e.button.x, e.button.y)) m.touch_request.store(true);
      return true;
    }
    if (e.type == input::kMouseMotion) return m.touch_press;
    return false;
  }
  if (!panels) return false;
  return m.feed(e);
}

// Clears the confirmation but leaves quit_open set, so if the program carries on, the prompt is
// still there and can be answered again.
bool OverlayUi::take_quit_confirmed() { return impl_->quit_confirmed.exchange(false); }
bool OverlayUi::take_settings_wanted() { return impl_->settings_wanted.exchange(false); }

void OverlayUi::set_counter(bool show, int corner, int detail, bool in_screenshots) {
  impl_->counter_show.store(show, std::memory_order_relaxed);
  // Clamped here so that the drawing code can rely on corners 0 to 3 and details 0 to 2.
  impl_->counter_corner.store(std::clamp(corner, 0, 3), std::memory_order_relaxed);
  impl_->counter_detail.store(std::clamp(detail, 0, 2), std::memory_order_relaxed);
  impl_->counter_shots.store(in_screenshots, std::memory_order_relaxed);
}

void OverlayUi::set_pointer(bool shown, float x, float y, bool in_screenshots) {
  impl_->pointer_x.store(x, std::memory_order_relaxed);
  impl_->pointer_y.store(y, std::memory_order_relaxed);
  impl_->pointer_shots.store(in_screenshots, std::memory_order_relaxed);
  impl_->pointer_shown.store(shown, std::memory_order_relaxed);
}

void OverlayUi::apply_present_pending() {
  // Each flag is exchanged for false, so a request is carried out once. Of several made between
  // two calls, only the last value counts.
  Impl& m = *impl_;
  if (m.present_pending.exchange(false) && m.ctx.renderer)
    m.ctx.renderer->set_present_mode(PresentMode(m.present_mode.load()));
  if (m.window_pending.exchange(false)) platform::set_fullscreen(m.window_mode.load(), 0, 0, 0);
  if (m.raw_pending.exchange(false)) platform::set_relative_mouse(m.raw_value.load());
  // The touch button stands for the menu key.
  if (m.touch_request.exchange(false)) toggle();
  // Comes last so that the snapshot already reflects the changes just made.
  m.apply_snapshot();
}

int32_t OverlayUi::toggle_scancode() const { return int32_t(impl_->toggle_key); }
void OverlayUi::draw(const FrameInfo& frame) { impl_->draw(frame); }

OverlayFrame OverlayUi::frame_headless(uint32_t width, uint32_t height, bool capture_pending) {
  return impl_->headless_frame(width, height, capture_pending);
}

OverlayFrame OverlayUi::last_frame() const {
  // The report is rewritten during the frame, so it is copied under the same mutex.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->report;
}

Keyboard& OverlayUi::keyboard() { return impl_->kb; }

}  // namespace zolt::gfx
