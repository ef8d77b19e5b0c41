# The shared-font ports through IPC, with DejaVu Sans (fonts-dejavu-core)
# as the TrueType font. Every case runs in a process of its own (the block
# is built once per process).
brv_add_test(services_font_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
target_compile_definitions(services_font_test PRIVATE
  BRV_DEJAVU_SANS="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
