# Install-time part of the systemd user unit: fills in the daemon's path
# under the prefix being installed to (cpack installs under its own) and
# writes the unit straight into place. KOVRA_UNIT_IN and KOVRA_BINDIR_REL
# are set just before (install.cmake).
if(IS_ABSOLUTE "${KOVRA_BINDIR_REL}")
  set(KOVRA_BINDIR "${KOVRA_BINDIR_REL}")
else()
  set(KOVRA_BINDIR "${CMAKE_INSTALL_PREFIX}/${KOVRA_BINDIR_REL}")
endif()
set(kovra_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/kovra-agent.service")
message(STATUS "Installing: ${kovra_unit}")
file(READ "${KOVRA_UNIT_IN}" kovra_unit_text)
file(CONFIGURE OUTPUT "${kovra_unit}" CONTENT "${kovra_unit_text}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kovra_unit}")
