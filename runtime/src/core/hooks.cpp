/*
 * Maps guest addresses to host callbacks and runs them when lifted code reaches a site. Writers
 * take g_writers, copy the whole table, change the copy and publish it with a release store; site
 * calls load the pointer and walk the lists without a lock. A walker therefore finishes on the
 * table it started with, even if hooks change meanwhile.
 */
#include "core/hooks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zolt {
namespace {

struct Hook {
  uint32_t id = 0;
  HookKind kind = HookKind::inline_site;
  uint64_t site = 0;
  InlineHookFn inline_fn = nullptr;
  ConditionalHookFn conditional_fn = nullptr;
  void* user = nullptr;
};

// Indexed by HookKind. Table copies share the Hook objects, which do not change after they are
// published.
struct Chain {
  std::vector<std::shared_ptr<Hook>> lists[3];
};

using SiteTable = std::unordered_map<uint64_t, Chain>;

// Published tables are never changed and never freed: a guest thread may
// still be walking an old one.
constinit std::atomic<const SiteTable*> g_table{nullptr};
constinit std::atomic<uint64_t> g_site_calls[3]{};
constinit std::mutex g_writers;
std::vector<SiteTable*>* g_published = nullptr;
std::vector<std::shared_ptr<Hook>>* g_all = nullptr;
uint32_t g_next_id = 1;

// Writers' lock held.
void publish(SiteTable* t) {
  if (!g_published) g_published = new std::vector<SiteTable*>;
  g_published->push_back(t);
  g_table.store(t, std::memory_order_release);
}

// A relaxed load is enough, because the caller holds g_writers and so already sees the last
// publish.
SiteTable* copy_current() {
  const SiteTable* t = g_table.load(std::memory_order_relaxed);
  return t ? new SiteTable(*t) : new SiteTable;
}

// New hooks go to the end of the list, so hooks of one kind at a site run in the order they were
// added.
uint32_t add(HookKind kind, uint64_t site, InlineHookFn inline_fn, ConditionalHookFn conditional_fn, void* user) {
  if (!inline_fn && !conditional_fn) return 0;
  std::lock_guard<std::mutex> hold(g_writers);
  auto hook = std::make_shared<Hook>();
  hook->id = g_next_id++;
  hook->kind = kind;
  hook->site = site;
  hook->inline_fn = inline_fn;
  hook->conditional_fn = conditional_fn;
  hook->user = user;

  SiteTable* t = copy_current();
  (*t)[site].lists[static_cast<int>(kind)].push_back(hook);
  publish(t);
  if (!g_all) g_all = new std::vector<std::shared_ptr<Hook>>;
  g_all->push_back(hook);
  return hook->id;
}

// Null means no table or no hooks at the site; an empty list means the site has hooks of other
// kinds only. The pointer stays valid without a lock.
const std::vector<std::shared_ptr<Hook>>* hooks_at(HookKind kind, uint64_t site) {
  g_site_calls[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
  const SiteTable* t = g_table.load(std::memory_order_acquire);
  if (!t) return nullptr;
  auto it = t->find(site);
  if (it == t->end()) return nullptr;
  return &it->second.lists[static_cast<int>(kind)];
}

// The first callback that returns non-zero ends the walk, so later hooks at the site are not
// called.
int run_conditional(HookKind kind, Ctx* ctx, uint64_t site) {
  const auto* list = hooks_at(kind, site);
  if (!list) return 0;
  for (const auto& h : *list) {
    if (h->conditional_fn(ctx, site, h->user) != 0) return 1;
  }
  return 0;
}

}  // namespace

uint32_t hook_add_inline(uint64_t site, InlineHookFn fn, void* user) {
  return fn ? add(HookKind::inline_site, site, fn, nullptr, user) : 0;
}

uint32_t hook_add_mid(uint64_t site, ConditionalHookFn fn, void* user) {
  return fn ? add(HookKind::mid, site, nullptr, fn, user) : 0;
}

uint32_t hook_add_entry(uint64_t site, ConditionalHookFn fn, void* user) {
  return fn ? add(HookKind::entry, site, nullptr, fn, user) : 0;
}

// A thread still walking an older table can call the hook after this returns, so its function and
// user data must stay valid.
bool hook_remove(uint32_t id) {
  std::lock_guard<std::mutex> hold(g_writers);
  if (!g_all) return false;
  auto found = std::find_if(g_all->begin(), g_all->end(), [id](const auto& h) { return h->id == id; });
  if (found == g_all->end()) return false;
  const std::shared_ptr<Hook> hook = *found;

  SiteTable* t = copy_current();
  auto site = t->find(hook->site);
  if (site != t->end()) {
    auto& list = site->second.lists[static_cast<int>(hook->kind)];
    list.erase(std::remove(list.begin(), list.end(), hook), list.end());
    const auto& lists = site->second.lists;
    // The site entry goes only when all three kinds are empty; otherwise removing a mid hook would
    // also drop the entry hooks there.
    if (lists[0].empty() && lists[1].empty() && lists[2].empty()) t->erase(site);
  }
  publish(t);
  g_all->erase(found);
  return true;
}

uint64_t hook_count() {
  std::lock_guard<std::mutex> hold(g_writers);
  return g_all ? g_all->size() : 0;
}

uint64_t hook_site_calls(HookKind kind) {
  const auto k = static_cast<unsigned>(kind);
  return k < 3 ? g_site_calls[k].load(std::memory_order_relaxed) : 0;
}

}  // namespace zolt

using zolt::HookKind;

void nx_site_inline(Ctx* ctx, uint64_t site) {
  const auto* list = zolt::hooks_at(HookKind::inline_site, site);
  if (!list) return;
  for (const auto& h : *list) h->inline_fn(ctx, site, h->user);
}

int nx_site_midhook(Ctx* ctx, uint64_t site) { return zolt::run_conditional(HookKind::mid, ctx, site); }

int nx_hook_entry(Ctx* ctx, uint64_t site) { return zolt::run_conditional(HookKind::entry, ctx, site); }
