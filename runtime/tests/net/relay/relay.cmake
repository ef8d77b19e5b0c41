# The relay client, the relay server and the LAN search, on 127.0.0.1 only.
brv_add_test(net_relay_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_server_test.cpp LIBS brv_net TIMEOUT 120)
brv_add_test(net_relay_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_client_test.cpp LIBS brv_net TIMEOUT 120)

# The client's and the server's threads, teardown from the client's own
# callbacks and hostile input, under ThreadSanitizer and under
# AddressSanitizer with UBSan.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  foreach(kind IN ITEMS thread address)
    set(t net_relay_client_${kind}_test)
    brv_add_test(${t}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/relay_server_test.cpp
      LIBS brv_net_${kind}
      PREFIX ${kind}.
      TIMEOUT 240)
    brv_area_headers(${t} net)
  endforeach()
  brv_target_sanitize(net_relay_client_thread_test thread)
  brv_target_sanitize(net_relay_client_address_test address,undefined)
endif()
brv_add_test(net_relay_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_e2e_test.cpp LIBS brv_net TIMEOUT 120)
