# Host replacements of the SDK's C string and memory functions, installed
# over the loaded modules' symbols.
target_sources(brv_kernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hle_libc.cpp)
