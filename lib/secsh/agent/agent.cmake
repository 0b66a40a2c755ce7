# The agent core: protocol messages and framing, the agent state and request
# processing shared by the agents.
kovra_module(agent_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/messages.cc
  DEPS kovra_secsh kovra_errors)

kovra_test(agent_messages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cc
  DEPS kovra_agent_core)
