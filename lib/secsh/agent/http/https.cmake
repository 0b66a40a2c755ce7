# The HTTPS client of the server clients: transport (libcurl), trust roots,
# the two redirect policies and the cookie jar.
kovra_module(agent_https
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cookie_jar.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_transport.cc
    ${CMAKE_CURRENT_LIST_DIR}/https_client.cc
  DEPS kovra_errors kovra_encoding kovra_crypto kovra_logging CURL::libcurl OpenSSL::SSL OpenSSL::Crypto Boost::url nlohmann_json::nlohmann_json)

kovra_test(agent_https_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cookie_jar_test.cc
  DEPS kovra_agent_https kovra_encoding kovra_logging)

# Against the test server over HTTPS on loopback.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/support/CMakeLists.txt)
  kovra_test(agent_https_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/https_client_test.cc
    DEPS kovra_agent_https kovra_crypto kovra_encoding kovra_test_support
    LABELS server TIMEOUT 120)
endif()
