# Minor ports: registry, guest log, fatal reports, random bytes, clock
# requests, Opus, add-on content, NFC and NFP, stream play and save backup.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stateless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fatal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/csrng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aoc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nfc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/streamplay.cpp
)
