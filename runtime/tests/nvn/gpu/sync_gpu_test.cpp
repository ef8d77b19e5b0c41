// Sync objects against the real timeline: a fence stores the last issued
// serial, and waits answer by what the GPU has finished.
#include <gtest/gtest.h>

#include <thread>

#include "device_fixture.h"
#include "nvn/front/front_game_calls.h"

namespace front = zolt::nvn::front;

namespace nvndevice {
namespace {

using zolt::nvn::test_calls::Block;
using zolt::nvn::test_calls::Game;

TEST_F(DeviceGpuTest, SyncWaitsAnswerByWhatTheGpuFinished) {
  up();
  Game g;
  Block<64> device, queue, sync;
  ASSERT_EQ(static_cast<uint32_t>(g("nvnDeviceInitialize", {device.p(), nullptr})), 1u);
  ASSERT_EQ(static_cast<uint32_t>(g("nvnQueueInitialize", {queue.p(), nullptr})), 1u);
  ASSERT_EQ(static_cast<uint32_t>(g("nvnSyncInitialize", {sync.p(), device.p()})), 1u);

  const uint64_t held = hold_gpu();
  g("nvnQueueSubmitCommands", {queue.p(), 0, nullptr});
  g("nvnQueueFenceSync", {queue.p(), sync.p(), 0, 0});
  const gpu::Sync* s = gpu::live<gpu::Sync>(sync.p());
  EXPECT_EQ(s->serial.load(), held + 1);
  EXPECT_EQ(g("nvnSyncWait", {sync.p(), 0}), 2u);
  EXPECT_EQ(g("nvnSyncWait", {sync.p(), 20000000}), 2u);  // 20 ms, the GPU still held

  // A wait the GPU beats.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release();
  });
  EXPECT_EQ(g("nvnSyncWait", {sync.p(), 5 * kSecond}), 1u);
  later.join();
  EXPECT_EQ(g("nvnSyncWait", {sync.p(), 0}), 0u);
  EXPECT_EQ(static_cast<uint32_t>(g("nvnQueueWaitSync", {queue.p(), sync.p()})), 1u);
  g("nvnQueueFinish", {queue.p()});
  g("nvnQueueFinalize", {queue.p()});
  g("nvnSyncFinalize", {sync.p()});
}

}  // namespace
}  // namespace nvndevice
