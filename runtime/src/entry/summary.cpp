/*
 * Builds the summary as one string by asking the subsystems for their counters in turn and
 * appending a line or block for each. The values are read one after another, so while other
 * threads run, different lines can reflect slightly different moments.
 */
#include "entry/summary.h"

#include "audio/sink.h"
#include "core/cxx_eh.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/modules.h"
#include "core/replace.h"
#include "kernel/kobject.h"
#include "kernel/loader.h"
#include "kernel/service.h"
#include "kernel/svc.h"
#include "kernel/thread.h"

namespace zolt {

std::string summary() {
  using std::to_string;
  std::string out = svc_summary();
  out += "\n";
  out += ipc::ipc_summary();
  // The IPC text ends without a newline; the audio line must not run onto it.
  if (!out.empty() && out.back() != '\n') out += "\n";
  out += "audio: " + audio::stats_report() + "\n";

  uint64_t stubs = 0, stubs_called = 0;
  // Stubs that were called get a line of their own ahead of the totals. Three stubs with 0, 4 and
  // 0 calls give one "called 4x" line, then "3 logging stubs (1 called)".
  for (const HleInfo& h : hle_list()) {
    if (!h.stub) continue;
    ++stubs;
    if (h.calls == 0) continue;
    ++stubs_called;
    out += "hle stub called " + to_string(h.calls) + "x: " + h.name + "\n";
  }
  out += "hle: " + to_string(hle_count()) + " thunks, " + to_string(stubs) + " logging stubs (" +
         to_string(stubs_called) + " called)\n";

  out += "lifted modules: " + to_string(nxmodules().size()) + ", imports through the registry: " +
         to_string(import_calls()) + ", site hooks: " + to_string(hook_count()) +
         " (calls: inline " + to_string(hook_site_calls(HookKind::inline_site)) + ", mid " +
         to_string(hook_site_calls(HookKind::mid)) + ", entry " + to_string(hook_site_calls(HookKind::entry)) + ")\n";

  // One copy supplies all six numbers. The local shares its name with the namespace, which works
  // because a name before :: is looked up only among namespaces, types and templates.
  const eh::Stats eh = eh::stats();
  out += "c++ exceptions: " + to_string(eh.raised) + " raised, " + to_string(eh.resumed) + " resumed, " +
         to_string(eh.caught) + " caught, " + to_string(eh.cleanup_landings) + " cleanup landings, " +
         to_string(eh.uncaught) + " uncaught, " + to_string(eh.frames_walked) + " frames walked\n";

  out += "lifted functions: " + to_string(fn_count()) + ", modules: " + to_string(modules().size()) +
         ", live threads: " + to_string(kernel::thread_count_running()) +
         ", handles open: " + to_string(kernel::handle_count()) + "\n";
  return out;
}

}  // namespace zolt
