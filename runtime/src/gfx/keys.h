// The settings gfx/ reads (the Vulkan device, the renderer and the picture
// extras), each declared once.
#pragma once

#include "core/setting.h"
#include "gfx/frames_in_flight.h"

namespace zolt::keys {

// [gfx]
// default: the renderer's record
inline constexpr IntKeyFrom kGfxFramesInFlight{"gfx", "frames_in_flight", 1, gfx::kMaxFramesInFlight};
inline constexpr TextKey kGfxGpu{"gfx", "gpu", ""};
inline constexpr TextKey kGfxGpuCheckpoints{"gfx", "gpu_checkpoints", "dispatch"};
inline constexpr BoolKey kGfxHeadless{"gfx", "headless", false};
inline constexpr BoolKey kGfxLogFps{"gfx", "log_fps", false};
inline constexpr BoolKey kGfxMetalMaxCompile{"gfx", "metal_max_compile", true};
inline constexpr TextKey kGfxPresentMode{"gfx", "present_mode", ""};
inline constexpr BoolKey kGfxValidation{"gfx", "validation", false};
inline constexpr TextKey kGfxVulkanDriver{"gfx", "vulkan_driver", "kosmickrisp"};

// [hdr]
inline constexpr TextKey kHdrFormat{"hdr", "format", "auto"};
// The numbers are the default, then the lowest and highest value; the other bounded keys in this
// header use the same order.
inline constexpr RealKey kHdrHighlightBoost{"hdr", "highlight_boost", 1.0, 0.0, 2.0};
inline constexpr TextKey kHdrMode{"hdr", "mode", "auto"};
inline constexpr RealKey kHdrPaperWhiteNits{"hdr", "paper_white_nits", 0.0, 0.0, 500.0};
inline constexpr RealKey kHdrPeakNits{"hdr", "peak_nits", 0.0, 0.0, 10000.0};

// [latency]
inline constexpr RealKey kLatencyAbToggleS{"latency", "ab_toggle_s", 0.0};
// How many begun but unpresented frames LowLatency allows before it holds the next one. 0 waits
// until all have been presented and -1 turns that wait off.
inline constexpr IntKey kLatencyFramesAhead{"latency", "frames_ahead", 1, -1, 3};
// Passed to the GPU wait callback before each simulation; -1 skips the call. It is read once per
// process, so a later change has no effect until restart.
inline constexpr IntKey kLatencyGpuFramesAhead{"latency", "gpu_frames_ahead", 2, -1, 3};
// Also switches on the frame markers when nothing else needs them, and logs the averages at most
// about once a second.
inline constexpr BoolKey kLatencyLogTimings{"latency", "log_timings", false};
inline constexpr TextKey kLatencyMode{"latency", "mode", "off"};
inline constexpr TextKey kLatencyPace{"latency", "pace", "main"};
// When true, LowLatency::paces_frames() answers false even while the driver sleep is active, so
// callers do not count on the driver to hold the cap. Read once per process.
inline constexpr BoolKey kLatencyReflexLimiter{"latency", "reflex_limiter", false};

// [picture]: the four numbers default to the preset's and are clamped together.
inline constexpr RealKeyFrom kPictureBlack{"picture", "black"};
inline constexpr RealKeyFrom kPictureContrast{"picture", "contrast"};
inline constexpr RealKeyFrom kPictureGamma{"picture", "gamma"};
inline constexpr TextKey kPicturePreset{"picture", "preset", "neutral"};
// Like the other three numbers it carries no default here, because that depends on the preset; the
// reader has to supply it.
inline constexpr RealKeyFrom kPictureSaturation{"picture", "saturation"};

// [upscale]
inline constexpr IntKey kUpscaleCutDistance{"upscale", "cut_distance", 600};
inline constexpr TextKey kUpscaleDlssDll{"upscale", "dlss_dll", ""};
inline constexpr BoolKey kUpscaleFrameGeneration{"upscale", "frame_generation", false};
inline constexpr TextKey kUpscaleFsrDll{"upscale", "fsr_dll", ""};
inline constexpr IntKey kUpscaleJitter{"upscale", "jitter", 1};
inline constexpr IntKey kUpscaleJitterSign{"upscale", "jitter_sign", 0};
inline constexpr IntKey kUpscaleMetalfxCheck{"upscale", "metalfx_check", 0};
inline constexpr TextKey kUpscaleMetalfxCommit{"upscale", "metalfx_commit", "late"};
inline constexpr TextKey kUpscaleMetalfxInterop{"upscale", "metalfx_interop", "auto"};
inline constexpr IntKey kUpscaleMetalfxStallEvery{"upscale", "metalfx_stall_every", 600};
inline constexpr IntKey kUpscaleMetalfxStallMs{"upscale", "metalfx_stall_ms", 0};
inline constexpr TextKey kUpscaleMetalfxSync{"upscale", "metalfx_sync", "auto"};
inline constexpr IntKey kUpscaleMetalfxTrace{"upscale", "metalfx_trace", 0};
inline constexpr TextKey kUpscaleMode{"upscale", "mode", "metalfx"};
inline constexpr TextKey kUpscaleQuality{"upscale", "quality", "quality"};
// The default is also the upper bound, so this setting can only lower the scale, down to 25.
inline constexpr IntKey kUpscaleSceneScale{"upscale", "scene_scale", 100, 25, 100};
inline constexpr RealKey kUpscaleSharpness{"upscale", "sharpness", 0.8, 0.0, 1.0};
inline constexpr IntKey kUpscaleTestBusyClears{"upscale", "test_busy_clears", 0};
inline constexpr IntKey kUpscaleTestBusyEvery{"upscale", "test_busy_every", 300};
inline constexpr TextKey kUpscaleXessDll{"upscale", "xess_dll", ""};

}  // namespace zolt::keys
