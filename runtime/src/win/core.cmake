target_sources(brv_win PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
)
