# The target's toolchain as this machine has it: clang with LLVM's libc++.
#   cmake -S . -B build-clang -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
# Debian's libc++abi brings LLVM's libunwind, while glibc's thread exit
# unwinds through libgcc's: with two unwinders in one process, a thread that
# exits mid-call crashes. libgcc_s is put first, so every unwind is libgcc's.
set(_brv_link "-stdlib=libc++ -Wl,--push-state,--no-as-needed -lgcc_s -Wl,--pop-state")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_brv_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_brv_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_brv_link}")
