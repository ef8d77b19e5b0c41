# The shared-font ports through IPC, with DejaVu Sans (fonts-dejavu-core)
# as the TrueType font. Every case runs in a process of its own (the block
# is built once per process).
target_sources(services_ipc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp)
