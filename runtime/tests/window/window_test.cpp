// The SDL2 window layer on an X server of the test's own: nothing before
// SDL starts, then the window's events as play mode's records (text cut on
// a character boundary, keys, wheel, close, focus), and the video memory
// the device reports for the render-size cap.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/gpu_kit.h"
#include "play/state.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using namespace zolt;

// Sized to the queue's capacity, so one drain takes everything the pump queued, in order.
std::vector<input::Event> pump_and_drain() {
  platform::pump_events(false, 0);
  std::vector<input::Event> out(input::kQueueCapacity);
  out.resize(input::queue_drain(out.data(), out.size()));
  return out;
}

// The event starts zeroed and the copy stops one byte short of the field, so the text is always
// terminated.
void push_text(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::strncpy(e.text.text, text, sizeof e.text.text - 1);
  SDL_PushEvent(&e);
}

// Runs first: SDL has not started in this process yet.
TEST(WindowLayer, APumpBeforeSdlStartsTakesNothing) {
  // Zero events taken, both without waiting and with the wait arguments set. The calls after it
  // must likewise fail or answer the windowed default without SDL or a window.
  EXPECT_EQ(platform::pump_events(false, 0), 0);
  EXPECT_EQ(platform::pump_events(true, 10), 0);
  EXPECT_FALSE(platform::focused());
  EXPECT_EQ(platform::fullscreen_mode(), platform::kWindowed);
  EXPECT_FALSE(platform::set_fullscreen(platform::kBorderless, 0, 0, 0));
  EXPECT_FALSE(platform::move_to_display(1));
  platform::GamepadRaw raw;
  EXPECT_FALSE(platform::gamepad_poll(0, &raw));
  EXPECT_FALSE(platform::gamepad_rumble(0, 1, 1, 10));
}

TEST(WindowLayer, WindowEventsBecomePlayModesRecords) {
  ASSERT_FALSE(gputest::XServer::get().display().empty());
  platform::InitOptions init;
  init.game_controllers = true;
  ASSERT_TRUE(platform::init(init));
  platform::WindowDesc desc;
  desc.title = "play test";
  desc.width = 320;
  desc.height = 200;
  ASSERT_TRUE(platform::create_window(desc));
  // Leaves the server time to send the new window's first events, which are then discarded so that
  // they do not mix with the pushed ones.
  SDL_Delay(50);
  pump_and_drain();

  // The record keeps 15 bytes and a terminator, so the text ends at "o".
  push_text("abcdefghijklmnopqrst");                 // 20 bytes
  // Cutting at 15 bytes would keep the first half of the é. The whole character is dropped
  // instead, which leaves 14 bytes, and the z behind it goes too.
  push_text("aaaaaaaaaaaaaa\xc3\xa9z");              // é spans bytes 15 and 16
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.scancode = SDL_SCANCODE_W;
  key.key.keysym.sym = SDLK_w;
  key.key.keysym.mod = KMOD_LALT;
  key.key.repeat = 1;
  SDL_PushEvent(&key);
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.preciseY = 2.5f;
  // A flipped wheel reports the opposite sign, so 2.5 has to arrive as -2.5.
  wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  SDL_PushEvent(&wheel);
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  SDL_PushEvent(&close);
  SDL_Event focus{};
  focus.type = SDL_WINDOWEVENT;
  focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  SDL_PushEvent(&focus);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  SDL_Event pad_gone{};
  pad_gone.type = SDL_CONTROLLERDEVICEREMOVED;
  pad_gone.cdevice.which = 77;  // never opened: nothing queued
  SDL_PushEvent(&pad_gone);

  const std::vector<input::Event> got = pump_and_drain();
  // Leaves out kinds the window system may send by itself at any moment. What remains keeps the
  // order in which it was pushed.
  std::vector<input::Event> mine;
  for (const input::Event& e : got)
    if (e.type != input::kResized && e.type != input::kFocusGained && e.type != input::kRestored &&
        e.type != input::kFullscreen && e.type != input::kMouseMotion)
      mine.push_back(e);
  // Two texts, key, wheel, close, focus loss and quit. The pad removal adds nothing, and both the
  // close and SDL_QUIT become kQuit.
  ASSERT_EQ(mine.size(), 7u);
  EXPECT_EQ(mine[0].type, input::kText);
  EXPECT_STREQ(mine[0].text.text, "abcdefghijklmno");
  EXPECT_STREQ(mine[1].text.text, "aaaaaaaaaaaaaa");
  EXPECT_EQ(mine[2].type, input::kKeyDown);
  EXPECT_EQ(mine[2].key.scancode, static_cast<uint32_t>(SDL_SCANCODE_W));
  EXPECT_EQ(mine[2].key.keycode, static_cast<uint32_t>(SDLK_w));
  EXPECT_EQ(mine[2].flags, input::kFlagRepeat);
  EXPECT_EQ(mine[2].mods, KMOD_LALT);
  EXPECT_EQ(mine[3].type, input::kWheel);
  EXPECT_EQ(mine[3].wheel.y, -2.5f);
  EXPECT_EQ(mine[4].type, input::kQuit);
  EXPECT_EQ(mine[5].type, input::kFocusLost);
  EXPECT_EQ(mine[6].type, input::kQuit);

  int w = 0, h = 0;
  platform::pixel_size(&w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
  // Borderless and back; each switch waits for the window system's answer.
  EXPECT_TRUE(platform::set_fullscreen(platform::kBorderless, 0, 0, 0));
  EXPECT_EQ(platform::fullscreen_mode(), platform::kBorderless);
  // Kept and not thrown away, because the fullscreen events of both switches are counted together
  // below.
  std::vector<input::Event> changed = pump_and_drain();
  EXPECT_TRUE(platform::set_fullscreen(platform::kWindowed, 0, 0, 0));
  EXPECT_EQ(platform::fullscreen_mode(), platform::kWindowed);
  EXPECT_TRUE(platform::set_fullscreen(platform::kWindowed, 0, 0, 0));  // already
  // An unknown mode is refused.
  EXPECT_FALSE(platform::set_fullscreen(7, 0, 0, 0));
  for (const input::Event& e : pump_and_drain()) changed.push_back(e);
  int entered = 0, left = 0;
  for (const input::Event& e : changed)
    if (e.type == input::kFullscreen) ++((e.flags & input::kFlagEntered) ? entered : left);
  // One event for each real change: asking for windowed mode a second time succeeds but adds none,
  // and neither does the refused mode.
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(left, 1);
  EXPECT_GE(platform::display_count(), 1);
  EXPECT_TRUE(platform::move_to_display(1));  // already there
  EXPECT_FALSE(platform::move_to_display(99));
}

// The fixture supplies the Vulkan device that dev() returns.
class VideoMemory : public gputest::GpuTest {};

TEST_F(VideoMemory, TheCapReadsTheLargestDeviceLocalHeap) {
  VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
  vkGetPhysicalDeviceMemoryProperties2(dev().physical, &props);
  // The largest single heap counts, not the sum. Heaps without the device-local flag are passed
  // over even if they are larger, since they are not the device's own memory.
  uint64_t largest = 0;
  for (uint32_t i = 0; i < props.memoryProperties.memoryHeapCount; ++i) {
    const VkMemoryHeap& heap = props.memoryProperties.memoryHeaps[i];
    if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && heap.size > largest) largest = heap.size;
  }
  ASSERT_GT(largest, 0u);
  EXPECT_EQ(play::detail::vram_bytes(&dev()), largest);
  // With no device the answer is 0.
  EXPECT_EQ(play::detail::vram_bytes(nullptr), 0u);
}

}  // namespace
