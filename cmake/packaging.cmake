# Installation under the GNU directories and the Debian package made from it (scripts/package.sh).
# Included after every program target is defined.

set(ORVO_PACKAGE_NAME orvo-roduzoriri)  # Debian package names take no underscore
# Debian keeps a package's documents under the package's name.
set(CMAKE_INSTALL_DOCDIR "share/doc/${ORVO_PACKAGE_NAME}" CACHE PATH "Documentation")
include(GNUInstallDirs)

set(ORVO_PROGRAMS orvo_roduzoriri orvo_events_tail)
if(TARGET orvo_admin)
  list(APPEND ORVO_PROGRAMS orvo_admin)
endif()
install(TARGETS ${ORVO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(ORVO_MAINTAINER "Orvo Roduzoriri developers <developers@orvo-roduzoriri.invalid>"
    CACHE STRING "Maintainer field of the Debian package and of its changelog's build entry")

# Generated at build time, because they name the build's version, which changes with each
# commit without a new configure.
find_program(HELP2MAN_PROGRAM help2man REQUIRED)
set(ORVO_PACKAGE_DOCS ${CMAKE_CURRENT_BINARY_DIR}/package-docs)
set(manual_summary_orvo_roduzoriri "peer-to-peer support and ticketing platform server")
set(manual_summary_orvo_admin "back up, restore and check the data of orvo_roduzoriri")
set(manual_summary_orvo_events_tail "print the events orvo_roduzoriri publishes")
set(generated_docs ${ORVO_PACKAGE_DOCS}/changelog.gz)
add_custom_command(
  OUTPUT ${ORVO_PACKAGE_DOCS}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DVERSION_FILE=${ORVO_BUILD_VERSION_FILE}
          -DRELEASES=${PROJECT_SOURCE_DIR}/deploy/debian/changelog
          "-DMAINTAINER=${ORVO_MAINTAINER}" -DOUTPUT=${ORVO_PACKAGE_DOCS}/changelog.gz
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  DEPENDS ${ORVO_BUILD_VERSION_FILE} ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
          ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  VERBATIM)
foreach(program ${ORVO_PROGRAMS})
  set(page ${ORVO_PACKAGE_DOCS}/${program}.1.gz)
  list(APPEND generated_docs ${page})
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN_PROGRAM} -DPROGRAM=$<TARGET_FILE:${program}>
            "-DSUMMARY=${manual_summary_${program}}" -DVERSION_FILE=${ORVO_BUILD_VERSION_FILE}
            -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/manual_page.cmake
    DEPENDS ${program} ${ORVO_BUILD_VERSION_FILE} ${PROJECT_SOURCE_DIR}/cmake/manual_page.cmake
    VERBATIM)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(orvo_package_docs ALL DEPENDS ${generated_docs})
install(FILES ${ORVO_PACKAGE_DOCS}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# systemd reads units and sysusers.d files under lib/ of /usr and of /usr/local alike, never
# under a multiarch library directory.
install(FILES deploy/orvo_roduzoriri.sysusers DESTINATION lib/sysusers.d
        RENAME orvo_roduzoriri.conf)
# The unit in deploy/ names the server as /usr/bin/orvo_roduzoriri; the installed copy names
# it under the prefix of this install (cmake --install --prefix, /usr in the package).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/deploy/orvo_roduzoriri.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\"
         unit \"\${unit}\")
  set(unit_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/orvo_roduzoriri.service\")
  message(STATUS \"Installing: \${unit_path}\")
  file(WRITE \"\${unit_path}\" \"\${unit}\")
  file(CHMOD \"\${unit_path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_path}\")")
# The unit reads exactly this path, whatever the prefix.
install(FILES deploy/orvo_roduzoriri.default DESTINATION /etc/default RENAME orvo_roduzoriri)
install(FILES deploy/orvo_roduzoriri.logrotate DESTINATION /etc/logrotate.d RENAME orvo_roduzoriri)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORVO_PACKAGE_NAME})
# The version is the build's, read when cpack runs (cmake/cpack_project.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
set(CPACK_ORVO_BUILD_VERSION_FILE ${ORVO_BUILD_VERSION_FILE})
set(CPACK_PACKAGE_CONTACT ${ORVO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvo Roduzoriri support and ticketing server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "JSON-RPC server behind the orvo_proxy authenticating \
proxy:\none SQLite file plus blob files, events on a Unix socket. With its systemd\nunit and \
the tools orvo_admin and orvo_events_tail.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends comes from the libraries the binaries link, as dpkg-shlibdeps reads them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the account with adduser where systemd-sysusers is missing; --comment is new in
# Debian 12's adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser (>= 3.134)")
# Installed with DESTDIR under the real prefix, so the unit names /usr/bin and /etc/default
# lands at /etc/default.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
  add_subdirectory(tests/deploy)
endif()
