# `make package`: one Debian package with the agent, the launcher, their data
# directory and the desktop entry. Library dependencies are read off the
# built programs by dpkg-shlibdeps; avrdude is named, since the agent runs it
# rather than linking it.
#
# The maintainer's address is a placeholder in a reserved domain until the
# project has one; packagers set theirs. It also signs the changelog.
set(QUORVANE_PACKAGE_MAINTAINER "The quorvane developers <quorvane@example.org>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "The quorvane developers")
set(CPACK_PACKAGE_CONTACT "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVANE_PACKAGE_MAINTAINER}")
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
# What the package puts under /etc (the autostart entry) is the
# administrator's to change, and kept on upgrade.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/xdg/autostart/quorvane_gui.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)

# /usr/share/doc/quorvane: the copyright file and the changelog, compressed
# the way Debian wants it (gzip -9n: no name or time stamp inside, so that
# the same changelog gives the same bytes).
if(NOT WIN32)
    find_program(GZIP gzip REQUIRED)
    set(doc_dir ${CMAKE_BINARY_DIR}/packaging/doc)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${doc_dir}/changelog @ONLY)
    add_custom_command(
        OUTPUT ${doc_dir}/changelog.gz
        COMMAND ${GZIP} -9n -c ${doc_dir}/changelog > ${doc_dir}/changelog.gz
        DEPENDS ${doc_dir}/changelog
        VERBATIM)
    # The README as documentation, and a manual page for each program.
    add_custom_command(
        OUTPUT ${doc_dir}/README.md.gz
        COMMAND ${GZIP} -9n -c ${CMAKE_SOURCE_DIR}/README.md > ${doc_dir}/README.md.gz
        DEPENDS ${CMAKE_SOURCE_DIR}/README.md
        VERBATIM)
    set(man_pages)
    foreach(page quorvane quorvane_gui)
        configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 ${doc_dir}/${page}.1 @ONLY)
        add_custom_command(
            OUTPUT ${doc_dir}/${page}.1.gz
            COMMAND ${GZIP} -9n -c ${doc_dir}/${page}.1 > ${doc_dir}/${page}.1.gz
            DEPENDS ${doc_dir}/${page}.1
            VERBATIM)
        list(APPEND man_pages ${doc_dir}/${page}.1.gz)
    endforeach()
    add_custom_target(package_docs ALL
        DEPENDS ${doc_dir}/changelog.gz ${doc_dir}/README.md.gz ${man_pages})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${doc_dir}/changelog.gz
                  ${doc_dir}/README.md.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

    # Builds the package once more into a scratch directory (some 20 s); a
    # sanitizer build is never packaged.
    if(QUORVANE_TESTS)
        add_test(NAME debian_package_docs
                 COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/debian/check_package.sh ${CMAKE_BINARY_DIR})
        set_tests_properties(debian_package_docs PROPERTIES LABELS "package;nosan" TIMEOUT 300)
    endif()
endif()
