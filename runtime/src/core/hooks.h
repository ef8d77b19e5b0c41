// Host callbacks at the hook sites the recompiler placed in lifted code. A
// site is an absolute guest address (callers add the module base to the
// offset they know). Sites run without a lock while hooks come and go.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace zolt {

enum class HookKind : uint8_t { inline_site = 0, mid = 1, entry = 2 };

using InlineHookFn = void (*)(Ctx* ctx, uint64_t site, void* user);
// Non-zero: the guest function returns at once with the registers as left.
using ConditionalHookFn = int (*)(Ctx* ctx, uint64_t site, void* user);

// Each appends to the site's list of its kind; a null callback adds nothing
// and returns 0. Ids count from 1 and are never reused.
uint32_t hook_add_inline(uint64_t site, InlineHookFn fn, void* user);
uint32_t hook_add_mid(uint64_t site, ConditionalHookFn fn, void* user);
uint32_t hook_add_entry(uint64_t site, ConditionalHookFn fn, void* user);
// False when no live hook has `id`.
bool hook_remove(uint32_t id);
uint64_t hook_count();
// Calls of the kind's site export, with or without hooks at the site.
uint64_t hook_site_calls(HookKind kind);

}  // namespace zolt

// The site exports the recompiled code calls.
extern "C" {
void nx_site_inline(Ctx* ctx, uint64_t site);
int nx_site_midhook(Ctx* ctx, uint64_t site);
int nx_hook_entry(Ctx* ctx, uint64_t site);
}
