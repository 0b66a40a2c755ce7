# The Windows (mingw-w64) side of the build, included by the top-level
# CMakeLists in place of the native package look-ups.
#
# Header-only libraries (Boost.Asio/Beast/URL, nlohmann-json, fmt) come from
# the build machine's /usr/include through a folder that holds only symlinks
# to them: Debian's package configs point at /usr/include as a whole and at
# Linux libraries, so they are not used here. Cryptography is libgcrypt
# (Debian's static mingw build), X.509 is crypt32. Tests run under wine
# through the emulator script written below (see scripts/test-windows).

set(KOVRA_WINDOWS ON)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
# One self-contained program: without -static it needs libstdc++, libgcc and
# winpthread DLLs, and under wine a missing DLL shows only as exit code 53.
add_link_options(-static)
# Some objects (GoogleTest, Asio) have too many sections for the default COFF.
add_compile_options(-Wa,-mbig-obj)

set(kovra_host_include ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${kovra_host_include})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS ${kovra_host_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${kovra_host_include}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(kovra_host_headers INTERFACE)
target_include_directories(kovra_host_headers SYSTEM INTERFACE ${kovra_host_include})

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_link_libraries(fmt::fmt INTERFACE kovra_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE kovra_host_headers)
# Asio and Beast need Winsock. Boost.URL's compiled part is built from its
# headers once (cmake/windows/boost_url.cc).
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_link_libraries(Boost::headers INTERFACE kovra_host_headers ws2_32 mswsock)
add_library(kovra_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/boost_url.cc)
target_link_libraries(kovra_boost_url PUBLIC Boost::headers)
target_compile_options(kovra_boost_url PRIVATE -w)
add_library(Boost::url ALIAS kovra_boost_url)

find_package(Threads REQUIRED)

# libgcrypt and libgpg-error, static; libgpg-error needs Winsock.
find_library(KOVRA_GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
find_library(KOVRA_GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
find_path(KOVRA_GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
add_library(kovra::gcrypt INTERFACE IMPORTED GLOBAL)
target_include_directories(kovra::gcrypt INTERFACE ${KOVRA_GCRYPT_INCLUDE_DIR})
target_link_libraries(kovra::gcrypt INTERFACE ${KOVRA_GCRYPT_LIBRARY} ${KOVRA_GPG_ERROR_LIBRARY} ws2_32)

# Module folders (relative to lib/, or kovra-agent-util) whose Windows backends do not exist yet;
# lib/ and lib/utils/ skip them. Remove an entry when its backend lands.
set(KOVRA_UNPORTED_MODULES)
set(KOVRA_WINDOWS_PROGRAM_DIRS tests/support)
# Test programs of ported modules that do not run on Windows (the shell
# quoting tests start sh and tcsh as this program's own children, which the
# host-command bridge does not do); kovra_test skips them here.
set(KOVRA_UNPORTED_TESTS encoding_shell_test)

if(KOVRA_BUILD_TESTS)
  # GoogleTest from Debian's sources, built for Windows.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # It defines the GTest:: targets itself.
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -w)
  endforeach()

  # Wine runs the tests: one prefix inside the build folder, never ~/.wine.
  set(KOVRA_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix CACHE PATH "The wine prefix of the Windows tests")
  configure_file(${PROJECT_SOURCE_DIR}/scripts/wine-run.in ${PROJECT_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
endif()

# kovra_windows_server_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   A Windows test program that talks to the Python test server. The server
#   runs on the Linux side: a CTest fixture starts it before the program's
#   tests and stops it after them (scripts/windows-test-server), and the
#   tests read its address and CA from the file named by KOVRA_TEST_SERVER_INFO.
function(kovra_windows_server_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  set(info ${PROJECT_BINARY_DIR}/test-server/${name}.json)
  if(NOT TEST kovra_windows_server_start_${name})
    add_test(NAME kovra_windows_server_start_${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-test-server start ${info})
    add_test(NAME kovra_windows_server_stop_${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-test-server stop ${info})
    set_tests_properties(kovra_windows_server_start_${name} PROPERTIES FIXTURES_SETUP server_${name} TIMEOUT 60)
    set_tests_properties(kovra_windows_server_stop_${name} PROPERTIES FIXTURES_CLEANUP server_${name} TIMEOUT 60)
  endif()
  kovra_test(${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS} LABELS server ${A_LABELS} TIMEOUT ${A_TIMEOUT}
             FIXTURES server_${name} SERVER_INFO ${info})
endfunction()
