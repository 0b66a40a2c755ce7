# kovra_module(<name> SOURCES ... [DEPS ...])
#   A static module of the core library, target kovra_<name>. Headers are
#   included as "<dir under lib/>/<file>.h" or "kovra-agent-util/<file>.h".
function(kovra_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kovra_${name} STATIC ${A_SOURCES})
  target_include_directories(kovra_${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR})
  target_link_libraries(kovra_${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KOVRA_CORE_MODULES kovra_${name})
endfunction()

# kovra_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest executable registered with CTest, one CTest test per case.
function(kovra_test name)
  if(NOT KOVRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Where the tests find the tree's own files (test server, scripts).
  target_compile_definitions(${name} PRIVATE KOVRA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
      ENVIRONMENT "KOVRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
