#pragma once
// SDL's library, opened once, at the first call a stub in calls.cpp takes.

#include <string>
#include <vector>

namespace zolt::sdl {

// Every entry point the runtime calls, by name; a null one the library lacks.
struct Library {
  void* handle = nullptr;
  std::vector<void*> entries;  // in the order of entry_names()
  std::string error;           // why it is not open, empty when it is
};

const std::vector<const char*>& entry_names();

// Opens the first candidate that loads; an entry point it lacks stays null.
Library open_library(const std::vector<std::string>& candidates);

// The process's library: beside the program, then where the system looks.
const Library& library();

}  // namespace zolt::sdl
