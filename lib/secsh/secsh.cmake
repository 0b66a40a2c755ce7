# SSH wire encoding, public keys and certificates.
kovra_module(secsh
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer.cc
  DEPS kovra_errors)

kovra_test(secsh_buffer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_test.cc
  DEPS kovra_secsh)
