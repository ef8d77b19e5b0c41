# Game build, preflight checks, the setup run and its shader, warm-up and
# pipeline stages.
target_sources(brv_launcher PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gamebuild.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preflight.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_run.cpp
)
