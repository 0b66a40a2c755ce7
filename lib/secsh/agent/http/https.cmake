# The HTTP stack of the server clients: messages, the portable HTTP client
# (redirects, limits, cookies, certificate hook), the backend of the platform
# (libcurl in its one file on Unix; on Windows Boost.Beast's parser over a
# TLS stream of our own on Schannel, crypt32's chain checks and Winsock), the
# RFC 6265 cookie store with its public-suffix list, and the agent's HTTPS
# client with its trust roots and cookie jar.
if(KOVRA_WINDOWS)
  set(agent_https_backend
    ${CMAKE_CURRENT_LIST_DIR}/schannel_backend.cc
    ${CMAKE_CURRENT_LIST_DIR}/schannel_tls_windows.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_trust_windows.cc
    ${CMAKE_CURRENT_LIST_DIR}/tcp_connection_windows.cc)
  set(agent_https_backend_deps secur32 crypt32 ws2_32)
else()
  set(agent_https_backend ${CMAKE_CURRENT_LIST_DIR}/curl_backend.cc)
  set(agent_https_backend_deps CURL::libcurl)
endif()
kovra_module(agent_https
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/public_suffix_list.cc
    ${CMAKE_CURRENT_LIST_DIR}/cookie_store.cc
    ${CMAKE_CURRENT_LIST_DIR}/cookie_jar.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_message.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
    ${agent_https_backend}
    ${CMAKE_CURRENT_LIST_DIR}/https_client.cc
  DEPS kovra_errors kovra_encoding kovra_crypto kovra_logging kovra_model ${agent_https_backend_deps} Boost::url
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
