# Guest module loader, NSO images and .nup packages. Every test case runs in
# its own process (ctest), so each starts with an empty module list.
foreach(t nup nso elf)
  brv_add_test(loader_${t}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_${t}_test.cpp
    LIBS brv_core brv_kernel brv_fixtures TIMEOUT 60 LABELS loader)
endforeach()
