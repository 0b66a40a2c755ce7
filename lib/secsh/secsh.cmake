# SSH wire encoding, public keys and certificates.
kovra_module(secsh
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer.cc
    ${CMAKE_CURRENT_LIST_DIR}/marshal.cc
  DEPS kovra_errors)

kovra_test(secsh_wire_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/marshal_test.cc
  DEPS kovra_secsh)
