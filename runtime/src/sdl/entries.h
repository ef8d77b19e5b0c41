#pragma once
// The SDL entry points the runtime calls, each as (return type, name,
// parameters, arguments), from SDL 2's declarations: the compiler checks
// every stub against SDL's own header. A new call into SDL adds its line.

// Those whose stub is the plain forward.
#define BRV_SDL_ENTRIES(X) \
  X(int, SDL_CaptureMouse, (SDL_bool enabled), (enabled)) \
  X(void, SDL_CloseAudioDevice, (SDL_AudioDeviceID dev), (dev)) \
  X(SDL_Cursor*, SDL_CreateSystemCursor, (SDL_SystemCursor id), (id)) \
  X(SDL_Window*, SDL_CreateWindow, (const char* title, int x, int y, int w, int h, Uint32 flags), (title, x, y, w, h, flags)) \
  X(void, SDL_Delay, (Uint32 ms), (ms)) \
  X(void, SDL_DestroyWindow, (SDL_Window* window), (window)) \
  X(void, SDL_FreeCursor, (SDL_Cursor* cursor), (cursor)) \
  X(void, SDL_GL_GetDrawableSize, (SDL_Window* window, int* w, int* h), (window, w, h)) \
  X(void, SDL_GameControllerClose, (SDL_GameController* gamecontroller), (gamecontroller)) \
  X(Sint16, SDL_GameControllerGetAxis, (SDL_GameController* gamecontroller, SDL_GameControllerAxis axis), (gamecontroller, axis)) \
  X(Uint8, SDL_GameControllerGetButton, (SDL_GameController* gamecontroller, SDL_GameControllerButton button), (gamecontroller, button)) \
  X(int, SDL_GameControllerGetSensorData, (SDL_GameController* gamecontroller, SDL_SensorType type, float* data, int num_values), (gamecontroller, type, data, num_values)) \
  X(SDL_GameControllerType, SDL_GameControllerGetType, (SDL_GameController* gamecontroller), (gamecontroller)) \
  X(Uint16, SDL_GameControllerGetVendor, (SDL_GameController* gamecontroller), (gamecontroller)) \
  X(SDL_bool, SDL_GameControllerHasRumble, (SDL_GameController* gamecontroller), (gamecontroller)) \
  X(SDL_bool, SDL_GameControllerHasSensor, (SDL_GameController* gamecontroller, SDL_SensorType type), (gamecontroller, type)) \
  X(SDL_bool, SDL_GameControllerIsSensorEnabled, (SDL_GameController* gamecontroller, SDL_SensorType type), (gamecontroller, type)) \
  X(const char*, SDL_GameControllerName, (SDL_GameController* gamecontroller), (gamecontroller)) \
  X(SDL_GameController*, SDL_GameControllerOpen, (int joystick_index), (joystick_index)) \
  X(int, SDL_GameControllerRumble, (SDL_GameController* gamecontroller, Uint16 low_frequency_rumble, Uint16 high_frequency_rumble, Uint32 duration_ms), (gamecontroller, low_frequency_rumble, high_frequency_rumble, duration_ms)) \
  X(int, SDL_GameControllerSetSensorEnabled, (SDL_GameController* gamecontroller, SDL_SensorType type, SDL_bool enabled), (gamecontroller, type, enabled)) \
  X(const char*, SDL_GetAudioDeviceName, (int index, int iscapture), (index, iscapture)) \
  X(char*, SDL_GetClipboardText, (), ()) \
  X(SDL_DisplayMode*, SDL_GetClosestDisplayMode, (int displayIndex, const SDL_DisplayMode* mode, SDL_DisplayMode* closest), (displayIndex, mode, closest)) \
  X(const char*, SDL_GetCurrentVideoDriver, (), ()) \
  X(int, SDL_GetDesktopDisplayMode, (int displayIndex, SDL_DisplayMode* mode), (displayIndex, mode)) \
  X(const char*, SDL_GetDisplayName, (int displayIndex), (displayIndex)) \
  X(Uint32, SDL_GetGlobalMouseState, (int* x, int* y), (x, y)) \
  X(SDL_Keycode, SDL_GetKeyFromScancode, (SDL_Scancode scancode), (scancode)) \
  X(SDL_Window*, SDL_GetKeyboardFocus, (), ()) \
  X(SDL_Keymod, SDL_GetModState, (), ()) \
  X(SDL_Window*, SDL_GetMouseFocus, (), ()) \
  X(Uint32, SDL_GetMouseState, (int* x, int* y), (x, y)) \
  X(int, SDL_GetNumAudioDevices, (int iscapture), (iscapture)) \
  X(int, SDL_GetNumTouchDevices, (), ()) \
  X(int, SDL_GetNumVideoDisplays, (), ()) \
  X(Uint64, SDL_GetPerformanceCounter, (), ()) \
  X(Uint64, SDL_GetPerformanceFrequency, (), ()) \
  X(Uint32, SDL_GetQueuedAudioSize, (SDL_AudioDeviceID dev), (dev)) \
  X(SDL_bool, SDL_GetRelativeMouseMode, (), ()) \
  X(SDL_Scancode, SDL_GetScancodeFromName, (const char* name), (name)) \
  X(const char*, SDL_GetScancodeName, (SDL_Scancode scancode), (scancode)) \
  X(Uint32, SDL_GetTicks, (), ()) \
  X(Uint64, SDL_GetTicks64, (), ()) \
  X(SDL_TouchID, SDL_GetTouchDevice, (int index), (index)) \
  X(SDL_TouchDeviceType, SDL_GetTouchDeviceType, (SDL_TouchID touchID), (touchID)) \
  X(void, SDL_GetVersion, (SDL_version* ver), (ver)) \
  X(int, SDL_GetWindowDisplayIndex, (SDL_Window* window), (window)) \
  X(Uint32, SDL_GetWindowFlags, (SDL_Window* window), (window)) \
  X(SDL_Window*, SDL_GetWindowFromID, (Uint32 id), (id)) \
  X(void, SDL_GetWindowPosition, (SDL_Window* window, int* x, int* y), (window, x, y)) \
  X(void, SDL_GetWindowSize, (SDL_Window* window, int* w, int* h), (window, w, h)) \
  X(SDL_bool, SDL_IsTextInputActive, (), ()) \
  X(int, SDL_JoystickAttachVirtualEx, (const SDL_VirtualJoystickDesc* desc), (desc)) \
  X(void, SDL_JoystickClose, (SDL_Joystick* joystick), (joystick)) \
  X(int, SDL_JoystickDetachVirtual, (int device_index), (device_index)) \
  X(SDL_Joystick*, SDL_JoystickFromInstanceID, (SDL_JoystickID instance_id), (instance_id)) \
  X(Sint16, SDL_JoystickGetAxis, (SDL_Joystick* joystick, int axis), (joystick, axis)) \
  X(Uint8, SDL_JoystickGetButton, (SDL_Joystick* joystick, int button), (joystick, button)) \
  X(SDL_JoystickID, SDL_JoystickGetDeviceInstanceID, (int device_index), (device_index)) \
  X(SDL_JoystickID, SDL_JoystickInstanceID, (SDL_Joystick* joystick), (joystick)) \
  X(const char*, SDL_JoystickName, (SDL_Joystick* joystick), (joystick)) \
  X(SDL_Joystick*, SDL_JoystickOpen, (int device_index), (device_index)) \
  X(int, SDL_JoystickRumble, (SDL_Joystick* joystick, Uint16 low_frequency_rumble, Uint16 high_frequency_rumble, Uint32 duration_ms), (joystick, low_frequency_rumble, high_frequency_rumble, duration_ms)) \
  X(int, SDL_JoystickSetVirtualAxis, (SDL_Joystick* joystick, int axis, Sint16 value), (joystick, axis, value)) \
  X(int, SDL_JoystickSetVirtualButton, (SDL_Joystick* joystick, int button, Uint8 value), (joystick, button, value)) \
  X(void, SDL_JoystickUpdate, (), ()) \
  X(int, SDL_NumJoysticks, (), ()) \
  X(SDL_AudioDeviceID, SDL_OpenAudioDevice, (const char* device, int iscapture, const SDL_AudioSpec* desired, SDL_AudioSpec* obtained, int allowed_changes), (device, iscapture, desired, obtained, allowed_changes)) \
  X(void, SDL_PauseAudioDevice, (SDL_AudioDeviceID dev, int pause_on), (dev, pause_on)) \
  X(int, SDL_PollEvent, (SDL_Event* event), (event)) \
  X(void, SDL_PumpEvents, (), ()) \
  X(int, SDL_PushEvent, (SDL_Event* event), (event)) \
  X(int, SDL_QueueAudio, (SDL_AudioDeviceID dev, const void* data, Uint32 len), (dev, data, len)) \
  X(void, SDL_QuitSubSystem, (Uint32 flags), (flags)) \
  X(int, SDL_SetClipboardText, (const char* text), (text)) \
  X(void, SDL_SetCursor, (SDL_Cursor* cursor), (cursor)) \
  X(SDL_bool, SDL_SetHint, (const char* name, const char* value), (name, value)) \
  X(int, SDL_SetRelativeMouseMode, (SDL_bool enabled), (enabled)) \
  X(int, SDL_SetWindowDisplayMode, (SDL_Window* window, const SDL_DisplayMode* mode), (window, mode)) \
  X(int, SDL_SetWindowFullscreen, (SDL_Window* window, Uint32 flags), (window, flags)) \
  X(void, SDL_SetWindowPosition, (SDL_Window* window, int x, int y), (window, x, y)) \
  X(void, SDL_SetWindowSize, (SDL_Window* window, int w, int h), (window, w, h)) \
  X(int, SDL_ShowCursor, (int toggle), (toggle)) \
  X(void, SDL_StartTextInput, (), ()) \
  X(void, SDL_StopTextInput, (), ()) \
  X(SDL_bool, SDL_Vulkan_CreateSurface, (SDL_Window* window, VkInstance instance, VkSurfaceKHR* surface), (window, instance, surface)) \
  X(void, SDL_Vulkan_GetDrawableSize, (SDL_Window* window, int* w, int* h), (window, w, h)) \
  X(SDL_bool, SDL_Vulkan_GetInstanceExtensions, (SDL_Window* window, unsigned int* pCount, const char* * pNames), (window, pCount, pNames)) \
  X(void*, SDL_Vulkan_GetVkGetInstanceProcAddr, (), ()) \
  X(int, SDL_Vulkan_LoadLibrary, (const char* path), (path)) \
  X(int, SDL_WaitEvent, (SDL_Event* event), (event)) \
  X(int, SDL_WaitEventTimeout, (SDL_Event* event, int timeout), (event, timeout)) \
  X(void, SDL_WarpMouseInWindow, (SDL_Window* window, int x, int y), (window, x, y)) \
  X(Uint32, SDL_WasInit, (Uint32 flags), (flags)) \
  X(void, SDL_free, (void* mem), (mem))

// Those calls.cpp writes by hand: the start and the error text answer for a
// library that is not there, and the formatted error forwards its text.
#define BRV_SDL_OWN_ENTRIES(X) \
  X(int, SDL_Init, (Uint32 flags), (flags)) \
  X(int, SDL_InitSubSystem, (Uint32 flags), (flags)) \
  X(const char*, SDL_GetError, (), ()) \
  X(int, SDL_SetError, (const char* fmt, ...), ())
