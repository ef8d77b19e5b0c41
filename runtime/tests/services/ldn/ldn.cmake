# The local-wireless front with a scripted co-op module, and "ldn:u" through
# IPC; the native back end on real co-op nodes on 127.0.0.1, through IPC; the
# link-play back end on a scripted relay client.
brv_add_test(services_ldn_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ldn_front_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ldn_native_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ldn_linkplay_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 120)
# Two game processes over "ldn:u" and the co-op protocol on 127.0.0.1; their
# datagrams through "bsd:u" on the co-op node; and the two on link-play
# through a relay the test runs on 127.0.0.1.
brv_add_test(services_ldn_two_process_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ldn_two_process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bsd_two_process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ldn_linkplay_two_process_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 150)
# Link-play's room events and late scan threads under ThreadSanitizer: the
# back end is compiled again, instrumented, into this test.
brv_add_test(services_ldn_linkplay_tsan_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ldn_linkplay_tsan_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/services/ldn/linkplay.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 120)
brv_target_sanitize(services_ldn_linkplay_tsan_test thread)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/ldn_linkplay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldn_linkplay_two_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldn_native_test.cpp
)
