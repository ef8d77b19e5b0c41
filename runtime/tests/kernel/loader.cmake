# Guest module loader, NSO images and .nup packages. Every test case runs in
# its own process (ctest), so each starts with an empty module list.
brv_add_test(loader_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/loader_nup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loader_nso_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loader_elf_test.cpp
  LIBS brv_core brv_kernel brv_fixtures TIMEOUT 60 LABELS loader)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/loader_elf_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader_nso_test.cpp
)
