# The client websocket of the HTTP stack (Beast over TCP or TLS), apart from
# the HTTP backend; websocket_tls.cc is its only TLS-facing file, and
# reaches the TLS library only through the crypto module. The
# forwarder tunnel it carries is for the Unix agent only.
if(KOVRA_WINDOWS)
  return()
endif()
kovra_module(agent_websocket
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/environment_proxy.cc
    ${CMAKE_CURRENT_LIST_DIR}/websocket.cc
    ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cc
  DEPS kovra_errors kovra_encoding kovra_crypto Boost::url Threads::Threads)

kovra_test(agent_websocket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/environment_proxy_test.cc
  DEPS kovra_agent_websocket)
