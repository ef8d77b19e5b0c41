# Save volume, open files, commit journal and recovery.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/volume_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commit.cpp
)
