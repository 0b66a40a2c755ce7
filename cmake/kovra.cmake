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
  if(A_SERVER_INFO)
    # The cases share that one server: one at a time.
    list(APPEND props RESOURCE_LOCK "${A_SERVER_INFO}")
  endif()
  set(env "KOVRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(A_SERVER_INFO)
    # A property of its own: a second variable in ENVIRONMENT would not
    # survive the list of properties gtest_discover_tests hands on.
    list(APPEND props ENVIRONMENT_MODIFICATION "KOVRA_TEST_SERVER_INFO=set:${A_SERVER_INFO}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${A_TEST_PREFIX}"
    PROPERTIES ${props}
      ENVIRONMENT "${env}")
endfunction()

# kovra_server_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   A test program that talks to the Python test server (label "server"):
#   natively each suite starts its own server (tests/support/test_server.h);
#   in the Windows build a CTest fixture starts one on the Linux side for the
#   program (kovra_windows_server_test).
function(kovra_server_test name)
  if(KOVRA_WINDOWS)
    kovra_windows_server_test(${name} ${ARGN})
  else()
    cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
    kovra_test(${name} ${A_UNPARSED_ARGUMENTS} LABELS server ${A_LABELS})
  endif()
endfunction()

# kovra_test_uses_fake_program(<test>)
#   The test copies tests/support's fake helper program (fake_program.h):
#   it is built first and its path reaches the test as KOVRA_FAKE_PROGRAM.
function(kovra_test_uses_fake_program name)
  if(TARGET ${name})
    add_dependencies(${name} kovra-fake-program)
    target_compile_definitions(${name} PRIVATE KOVRA_FAKE_PROGRAM="$<TARGET_FILE:kovra-fake-program>")
  endif()
endfunction()
