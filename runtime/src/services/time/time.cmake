# Time services: "time:u", "time:a", "time:s", "time:r" and the time-zone rules.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tz_service.cpp
)
