# Crash and freeze reports, watchdog, memory guard, profiler, symbols, trace sites.
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/symbols.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profiler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frametimes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memguard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tracesite.cpp
)
# dladdr for host symbol lookup.
target_link_libraries(brv_core PUBLIC ${CMAKE_DL_LIBS})
