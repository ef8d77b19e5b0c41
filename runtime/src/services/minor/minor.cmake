# Minor ports: registry, guest log, fatal reports, random bytes, clock requests.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stateless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fatal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/csrng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mm.cpp
)
