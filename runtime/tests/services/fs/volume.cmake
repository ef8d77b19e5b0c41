# Save volume and open files; save commit, journal and recovery. Every case
# runs in a process of its own (fresh save-failure record and seams).
add_executable(volume_crash_child ${CMAKE_CURRENT_LIST_DIR}/volume_crash_child.cpp)
target_link_libraries(volume_crash_child PRIVATE brv_services)

brv_add_test(volume_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/volume_path_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/volume_view_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_commit_test.cpp
  LIBS brv_services
  TIMEOUT 120)

# Hundreds of short child processes: slow on a loaded machine, not stuck.
brv_add_test(volume_crash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_crash_test.cpp
  LIBS brv_services
  TIMEOUT 280
  PROCESSORS 2)
target_compile_definitions(volume_crash_test PRIVATE VOLUME_CRASH_CHILD="$<TARGET_FILE:volume_crash_child>")
add_dependencies(volume_crash_test volume_crash_child)

# A save and its journal on a full disk and in a read-only folder, each on a
# small tmpfs the test mounts.
brv_add_test(volume_full_disk_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/volume_full_disk_test.cpp
  LIBS brv_services brv_test_guest brv_fixtures
  TIMEOUT 120)
