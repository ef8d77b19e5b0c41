// The one way the runtime ends its process once it has started threads:
// the end hooks run, the log and the standard streams are flushed, then the
// process ends at once, so no static destructor runs under a thread that
// still uses it.
#pragma once

#include <cstdint>

namespace zolt {

[[noreturn]] void end_process(uint32_t code);

// Work that must reach the disk however the process ends (svcExitProcess,
// the run deadline, a fatal start-up error, the entry's return): the first
// end_process runs each hook once, newest first, before the log is
// flushed. A hook must not wait for guest threads; should the hooks take
// longer than 10 s, the process ends without them.
void add_end_process_hook(void (*hook)());

// The runtime's own end work when the game ends the process itself
// (svcExitProcess): set at start-up; answers the code to end with.
using ExitWork = uint32_t (*)(uint32_t code);
void set_exit_work(ExitWork work);
// Runs the end work once, then ends the process with the code it answers;
// a second caller waits for the first to end the process.
[[noreturn]] void exit_runtime(uint32_t code);

}  // namespace zolt
