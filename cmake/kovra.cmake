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

# kovra_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s]
#            [FIXTURES name] [SERVER_INFO file] [TEST_PREFIX prefix])
#   A GoogleTest executable registered with CTest, one CTest test per case.
#   FIXTURES names CTest fixtures every case requires; SERVER_INFO is passed
#   as KOVRA_TEST_SERVER_INFO (see kovra_windows_server_test). TEST_PREFIX
#   goes before every case's name (one suite built twice, e.g. per backend).
function(kovra_test name)
  if(NOT KOVRA_BUILD_TESTS)
    return()
  endif()
  if(name IN_LIST KOVRA_UNPORTED_TESTS)
    return()  # not yet a Windows program (cmake/windows.cmake)
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;FIXTURES;SERVER_INFO;TEST_PREFIX" "SOURCES;DEPS;LABELS" ${ARGN})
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
  if(A_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  set(env "KOVRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(A_SERVER_INFO)
    list(APPEND env "KOVRA_TEST_SERVER_INFO=${A_SERVER_INFO}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${A_TEST_PREFIX}"
    PROPERTIES ${props}
      ENVIRONMENT "${env}")
endfunction()
