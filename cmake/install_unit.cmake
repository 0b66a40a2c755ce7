# Install-time part of the systemd user unit: fills in the daemon's path
# under the prefix being installed to and installs the unit. KOVRA_UNIT_IN,
# KOVRA_UNIT_OUT and KOVRA_BINDIR_REL are set just before (install.cmake).
if(IS_ABSOLUTE "${KOVRA_BINDIR_REL}")
  set(KOVRA_BINDIR "${KOVRA_BINDIR_REL}")
else()
  set(KOVRA_BINDIR "${CMAKE_INSTALL_PREFIX}/${KOVRA_BINDIR_REL}")
endif()
configure_file("${KOVRA_UNIT_IN}" "${KOVRA_UNIT_OUT}" @ONLY)
file(INSTALL "${KOVRA_UNIT_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
