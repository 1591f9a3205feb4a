# The Debian package of the host program, made by CPack's DEB generator (scripts/package.sh runs
# it in a build of its own and checks the result with lintian):
#
#   /usr/bin/tarnwick-control-plane                           the program
#   /usr/share/man/man1/tarnwick-control-plane.1.gz           its man page (help2man)
#   /usr/share/bash-completion/completions/tarnwick-control-plane
#   /lib/systemd/system/tarnwick-control-plane.service        the unit, installed disabled
#   /etc/tarnwick/control-plane.json                          sample settings, a conffile
#   /usr/share/doc/tarnwick-control-plane/                    copyright, changelog
#
# The package holds the component "program" (cmake/install.cmake; a plain `cmake --install`
# installs it too, under its prefix) and the component "debian", the files with a place of their own outside the prefix,
# installed only into the package (EXCLUDE_FROM_ALL).
if(NOT TARGET tarnwick-control-plane)
  return()
endif()

set(TARNWICK_DEB_NAME tarnwick-control-plane)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/tarnwick-control-plane.service
  DESTINATION /lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.json DESTINATION /etc/tarnwick
  RENAME control-plane.json COMPONENT debian EXCLUDE_FROM_ALL)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(tarnwick-deb-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION /usr/share/doc/${TARNWICK_DEB_NAME} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARNWICK_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnwick platform developers <platform@tarnwick.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fleet inventory sync and scheduled node tests")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME ${TARNWICK_DEB_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# procps: /bin/kill, for the unit's ExecReload= (a minimal system may lack it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[The Tarnwick control plane keeps a fleet inventory fresh from a fleet file
or a SQLite or PostgreSQL registry, and schedules tests of the nodes whose
agents report fresh heartbeats, handing each dispatch to a command, a URL or
standard output. It runs as a hardened systemd service with a status page
and Prometheus metrics on the loopback interface.]=])
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/deb)
include(CPack)
