# The HTTP stack of the server clients: messages, the portable HTTP client
# (redirects, limits, cookies, certificate hook), the backend (Boost.Beast's
# parser over a TCP connection and the platform's TLS stream: the crypto
# layer's TLS and POSIX sockets on Unix; Schannel, crypt32's chain checks and
# Winsock on Windows), the RFC 6265 cookie store with its public-suffix list,
# and the agent's HTTPS client with its trust roots and cookie jar.
if(KOVRA_WINDOWS)
  set(agent_https_platform
    ${CMAKE_CURRENT_LIST_DIR}/schannel_tls_windows.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_trust_windows.cc
    ${CMAKE_CURRENT_LIST_DIR}/tcp_connection_windows.cc)
  set(agent_https_platform_deps secur32 crypt32 ws2_32)
else()
  set(agent_https_platform
    ${CMAKE_CURRENT_LIST_DIR}/crypto_tls_stream.cc
    ${CMAKE_CURRENT_LIST_DIR}/tcp_connection_posix.cc)
  set(agent_https_platform_deps)
endif()
kovra_module(agent_https
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/public_suffix_list.cc
    ${CMAKE_CURRENT_LIST_DIR}/cookie_store.cc
    ${CMAKE_CURRENT_LIST_DIR}/cookie_jar.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_message.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_backend.cc
    ${agent_https_platform}
    ${CMAKE_CURRENT_LIST_DIR}/https_client.cc
  DEPS kovra_errors kovra_encoding kovra_crypto kovra_logging kovra_model ${agent_https_platform_deps} Boost::url
       nlohmann_json::nlohmann_json)

kovra_test(agent_https_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cookie_jar_test.cc ${CMAKE_CURRENT_LIST_DIR}/cookie_store_test.cc
  DEPS kovra_agent_https kovra_encoding kovra_logging)

# Against the test server over HTTPS on loopback.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/support/CMakeLists.txt)
  kovra_server_test(agent_https_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/https_client_test.cc
    DEPS kovra_agent_https kovra_crypto kovra_encoding kovra_test_support
    TIMEOUT 120)
endif()
