# Installation under the usual prefixes (GNUInstallDirs): the programs (each
# folder's own install rule), their manual pages, the shell completions of
# kovra-agent-ctl, the systemd user unit of the agent and a short doc folder.
# Then the Debian package (cpack -G DEB, or scripts/package) and the tests of
# the pages and of the installed package.

set(kovra_programs kovra-agent-unix kovra-agent-ctl kovra-nc kovra-cmd)
# Everything the package holds, built by scripts/package.
add_custom_target(kovra-programs)
foreach(program ${kovra_programs})
  if(TARGET ${program})
    add_dependencies(kovra-programs ${program})
  endif()
endforeach()

# kovra-cmd is built from its own folder; its rule lives here.
if(TARGET kovra-cmd)
  install(TARGETS kovra-cmd)
endif()

# Manual pages: one per program that is built, and the configuration file's.
set(kovra_man_dir ${PROJECT_SOURCE_DIR}/docs/man)
foreach(program ${kovra_programs})
  if(TARGET ${program})
    install(FILES ${kovra_man_dir}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(FILES ${kovra_man_dir}/kovra-agent.json.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# Shell completions where bash-completion and zsh look for them.
install(FILES ${PROJECT_SOURCE_DIR}/dist/completions/kovra-agent-ctl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kovra-agent-ctl)
# zsh: Debian's own packages use vendor-completions, the ones under
# /usr/local site-functions; the prefix is known only when installing.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(kovra_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  else()
    set(kovra_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/dist/completions/_kovra-agent-ctl\" DESTINATION \"\${kovra_zsh_dir}\")")

# The systemd user unit names the daemon by its installed path, which is
# known only when installing (cpack installs under its own prefix).
install(CODE "set(KOVRA_UNIT_IN \"${PROJECT_SOURCE_DIR}/dist/systemd/kovra-agent.service.in\")
  set(KOVRA_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/PROTOCOL.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its dependencies are computed by dpkg-shlibdeps from
# the libraries the programs link.
set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR Kovra)
set(CPACK_PACKAGE_CONTACT "Kovra developers <dev@kovra.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kovra privileged-access clients: SSH agent, control tool and ProxyCommand relay")
set(CPACK_PACKAGE_DESCRIPTION "Users of a Kovra access server keep no long-term SSH keys: kovra-agent-unix
holds an ephemeral key and the short-lived certificates the server issues for
it, kovra-agent-ctl logs in, selects roles and targets and writes OpenSSH
client configuration for them, and kovra-nc relays connections to targets
behind a relay.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)

# Tests: the pages are clean for mandoc and document every option each
# program's -h shows; the package installs and its contents work (label
# "package", skipped locally with ctest -LE package).
if(KOVRA_BUILD_TESTS)
  add_test(NAME man_pages_lint
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check-man-pages lint ${kovra_man_dir})
  set_tests_properties(man_pages_lint PROPERTIES LABELS man TIMEOUT 60)
  foreach(program ${kovra_programs})
    set(path "")
    if(TARGET ${program})
      set(path $<TARGET_FILE:${program}>)
    endif()
    add_test(NAME man_page_options_${program}
      COMMAND ${KOVRA_TEST_LAUNCHER} ${PROJECT_SOURCE_DIR}/tests/install/check-man-pages options
              ${kovra_man_dir}/${program}.1 ${program} "${path}")
    set_tests_properties(man_page_options_${program} PROPERTIES
      LABELS man TIMEOUT 60 SKIP_RETURN_CODE 77)
  endforeach()
  add_test(NAME package_installs
    COMMAND ${KOVRA_TEST_LAUNCHER} ${PROJECT_SOURCE_DIR}/tests/install/check-package ${PROJECT_BINARY_DIR})
  set_tests_properties(package_installs PROPERTIES LABELS package TIMEOUT 120 RUN_SERIAL ON)
endif()
