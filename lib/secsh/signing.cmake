# Private keys, signature schemes and SSH signature blobs (made and checked).
kovra_module(ssh_signing
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/signature_algorithm.cc
    ${CMAKE_CURRENT_LIST_DIR}/private_key.cc
    ${CMAKE_CURRENT_LIST_DIR}/sign_ssh.cc
    ${CMAKE_CURRENT_LIST_DIR}/verify_ssh.cc
  DEPS kovra_secsh kovra_crypto kovra_errors fmt::fmt)

kovra_test(secsh_signing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_ssh_test.cc ${CMAKE_CURRENT_LIST_DIR}/verify_ssh_test.cc
  DEPS kovra_ssh_signing kovra_encoding kovra_host_command)
