# The server clients above the HTTPS client: the OAuth session client and the
# REST client of the role and host stores.
# Not in a build whose authorizer or PKCE modules do not exist yet.
if("authorizer" IN_LIST KOVRA_UNPORTED_MODULES OR "pkce" IN_LIST KOVRA_UNPORTED_MODULES)
  return()
endif()
kovra_module(agent_oauth
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oauth_client.cc
  DEPS kovra_agent_https kovra_authorizer kovra_pkce kovra_crypto kovra_encoding kovra_logging kovra_model kovra_response
       Boost::url fmt::fmt)

kovra_module(agent_rest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rest_client.cc
  DEPS kovra_agent_https kovra_authorizer kovra_model kovra_response kovra_hostport kovra_logging fmt::fmt)

# Against the test server over HTTPS on loopback.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/support/CMakeLists.txt)
  kovra_server_test(agent_oauth_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/oauth_client_test.cc
    DEPS kovra_agent_oauth kovra_test_support Boost::url
    TIMEOUT 180)
  kovra_server_test(agent_rest_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_client_test.cc
    DEPS kovra_agent_rest kovra_agent_oauth kovra_test_support
    TIMEOUT 180)
endif()

# The forwarder tunnel over the websocket of the HTTP stack (Unix agent only).
if(KOVRA_WINDOWS)
  return()
endif()
kovra_module(agent_forwarder
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proxy_connection.cc
  DEPS kovra_agent_rest kovra_agent_websocket kovra_secsh kovra_logging fmt::fmt Threads::Threads)

if(EXISTS ${PROJECT_SOURCE_DIR}/tests/support/CMakeLists.txt)
  kovra_test(agent_forwarder_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_connection_test.cc
    DEPS kovra_agent_forwarder kovra_agent_oauth kovra_test_support
    LABELS server TIMEOUT 180)
endif()
