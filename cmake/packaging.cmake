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
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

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

set(ORVO_PACKAGE_MAINTAINER "Orvo Roduzoriri operators <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORVO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvo Roduzoriri support and ticketing server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "JSON-RPC server behind the orvo_proxy authenticating proxy: \
one SQLite file plus blob files, events on a Unix socket.\nWith its systemd unit and the tools \
orvo_admin and orvo_events_tail.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends comes from the libraries the binaries link, as dpkg-shlibdeps reads them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
