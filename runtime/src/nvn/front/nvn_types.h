// The game's NVN types as the front-end's entry points see them: every
// object lives in game memory, in a block whose layout the game decides, so
// on the host side they are only names for pointers.
#pragma once

#include <cstdint>

struct NVNdevice;
struct NVNqueue;
struct NVNcommandBuffer;
struct NVNmemoryPool;
struct NVNtexture;
struct NVNprogram;
struct NVNsync;
struct NVNevent;
struct NVNwindow;
struct NVNtexturePool;
struct NVNsamplerPool;

// A recorded command list as the game holds it (0 is none).
using NVNcommandHandle = uint64_t;
