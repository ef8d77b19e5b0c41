# The relay client, the relay server and the LAN search, on 127.0.0.1 only.
brv_add_test(net_relay_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_server_test.cpp LIBS brv_net TIMEOUT 120)
brv_add_test(net_relay_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_client_test.cpp LIBS brv_net TIMEOUT 120)
