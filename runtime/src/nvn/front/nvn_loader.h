// The NVN entry points the game can ask for by name: the fixed table of
// 544 names, their guest thunks, the two loader calls, the logging stub
// behind every entry point until its implementation registers, and the
// call statistics of the in-game diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Ctx;

namespace zolt::nvn::front {

// One row of the entry table. Classes: v void, i 32-bit integer, enum or
// boolean, l 64-bit integer, p pointer, S 8-byte structure in a general
// register, f 32-bit float, d 64-bit float; "?" when unknown.
struct Entry {
  const char* name;
  uint64_t result;  // the class character in the low byte
  const char* args;
  uint64_t source;  // bit 0: the classes are known
};

struct CallStat {
  const Entry* entry;
  uint64_t count;  // calls that reached the logging stub
  bool implemented;
};

size_t entry_count();
// Row 0 for an index past the table.
const Entry& entry_at(size_t i);
// -1 for null or a name outside the table.
int entry_index(const char* name);

// Once per process: every table name gets its thunk (the two loaders their
// handlers, the rest the logging stub).
void install();
// The guest address that answers `name`, or 0.
uint64_t proc_address(const char* name);

// False for a null handler or a name outside the table.
bool register_impl(const char* name, void (*fn)(Ctx*));
// For an entry point outside the table; false for null arguments or a
// table name. Callable once the game asks for the name.
bool register_extra_impl(const char* name, void (*fn)(Ctx*));
// Registers every entry-point family once.
void register_all_impls();

size_t implemented_count();
uint64_t stub_calls_total();
size_t stubs_called_distinct();
// Rows with stub calls, most called first.
std::vector<CallStat> called_entries();

// The text of a call's arguments for the stub's log lines.
std::string describe_args(const Entry& entry, const Ctx* ctx);

}  // namespace zolt::nvn::front
