# Cross build for ARM64 Linux (Debian's aarch64-linux-gnu compilers and the
# arm64 libraries installed beside the native ones). Tests run under the
# user-mode emulator with 16 KiB pages, the target's page size:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Libraries and packages only from the arm64 folders; programs (glslc,
# spirv-as, astcenc, node) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# GCC finds mold (-fuse-ld=mold) as ld.mold beside the target's own tools,
# where Debian installs none for a cross compiler: a link to it in the build
# folder stands there.
find_program(BRV_CROSS_MOLD mold)
if(BRV_CROSS_MOLD)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/cross-ld/ld.mold)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/cross-ld)
    file(CREATE_LINK ${BRV_CROSS_MOLD} ${CMAKE_BINARY_DIR}/cross-ld/ld.mold SYMBOLIC)
  endif()
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${CMAKE_BINARY_DIR}/cross-ld")
  endforeach()
endif()

# The arm64 libraries are the multiarch ones (whose loader is
# /lib/ld-linux-aarch64.so.1), never the cross compiler's own C library in
# /usr/aarch64-linux-gnu: a loader of one with the other's libc hangs threads.
set(BRV_EMULATOR_ROOT / CACHE PATH "The emulated programs' library root")
set(BRV_EMULATOR_PAGE 16384 CACHE STRING "The emulated programs' page size")
# The players' processors have no SVE, and the emulator's SVE loads check
# its own page table, which with 16 KiB pages misses the tail of the
# loader's last page where the library list lives (dladdr then faults).
set(BRV_EMULATOR_CPU "max,sve=off" CACHE STRING "The emulated processor")
find_program(BRV_EMULATOR qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRV_EMULATOR} -cpu ${BRV_EMULATOR_CPU} -p ${BRV_EMULATOR_PAGE} -L ${BRV_EMULATOR_ROOT})

# What the ARM64 build leaves out: the launcher (its window's libraries are
# not installed for arm64), the benchmarks and the fuzz replays.
set(BRV_LAUNCHER OFF CACHE BOOL "")
set(BRV_BENCH OFF CACHE BOOL "")
