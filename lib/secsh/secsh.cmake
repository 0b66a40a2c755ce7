# SSH wire encoding, public keys and certificates.
kovra_module(secsh
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer.cc
    ${CMAKE_CURRENT_LIST_DIR}/marshal.cc
    ${CMAKE_CURRENT_LIST_DIR}/public_key.cc
    ${CMAKE_CURRENT_LIST_DIR}/decode_public_key.cc
    ${CMAKE_CURRENT_LIST_DIR}/public_key_cache.cc
    ${CMAKE_CURRENT_LIST_DIR}/authorized_key.cc
    ${CMAKE_CURRENT_LIST_DIR}/openssh_certificate.cc
    ${CMAKE_CURRENT_LIST_DIR}/x509_certificate.cc
  DEPS kovra_errors kovra_encoding kovra_crypto kovra_logging kovra_platform fmt::fmt)

kovra_test(secsh_wire_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/marshal_test.cc
  DEPS kovra_secsh)

# Keys and certificates made by ssh-keygen and openssl.
kovra_test(secsh_keys_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/public_key_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/certificate_test.cc
  DEPS kovra_secsh kovra_encoding kovra_host_command)
