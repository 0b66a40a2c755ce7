# The agent core: protocol messages and framing, the agent state and request
# processing shared by the agents, the CA-signed principal keys, and its view of the
# server clients.
# Not in a build whose authorizer or PKCE modules do not exist yet.
if("authorizer" IN_LIST KOVRA_UNPORTED_MODULES OR "pkce" IN_LIST KOVRA_UNPORTED_MODULES)
  return()
endif()
kovra_module(agent_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/messages.cc
    ${CMAKE_CURRENT_LIST_DIR}/agent.cc
    ${CMAKE_CURRENT_LIST_DIR}/ssh_proxy_key.cc
    ${CMAKE_CURRENT_LIST_DIR}/clients/server_services.cc
  DEPS kovra_secsh kovra_ssh_signing kovra_errors kovra_crypto kovra_encoding kovra_authorizer kovra_ca_client kovra_agent_https kovra_agent_oauth kovra_agent_rest
       kovra_logging fmt::fmt)

kovra_test(agent_messages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cc
  DEPS kovra_agent_core)

kovra_test(agent_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cc
  DEPS kovra_agent_core)
