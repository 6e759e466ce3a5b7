# `make package`: one Debian package with the agent, the launcher, their data
# directory and the desktop entry. Library dependencies are read off the
# built programs by dpkg-shlibdeps; avrdude is named, since the agent runs it
# rather than linking it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "The quorvane developers")
set(CPACK_PACKAGE_CONTACT "The quorvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Local agent linking a web page to an ATmega328P board over USB serial")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A web page talks to the agent over a loopback WebSocket; the agent finds the\nboard, checks its firmware, relays its events and flashes firmware with\navrdude. quorvane_gui is a small window that starts and stops the agent.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS avrdude)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
