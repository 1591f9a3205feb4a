# Install rules and the CMake package.
#
#   cmake --install build/default --prefix /opt/tarnwick
#
# installs
#   lib/libtarnwick_control_plane.a                      the library
#   include/tarnwick_platform/**.hpp                     its public headers, core/ included; not
#                                                        internal/ (the JSON reader's helpers),
#                                                        foreign/ (the seams over other libraries'
#                                                        private layouts), json_selection/ (the
#                                                        walk behind select_test_targets) nor
#                                                        detail/: no public header includes them
#   lib/cmake/tarnwick_platform/                         the package: find_package(tarnwick_platform CONFIG)
#   bin/tarnwick-control-plane                           the host program (component "program",
#   share/man/man1/tarnwick-control-plane.1.gz           with its man page and bash completion;
#   share/bash-completion/completions/tarnwick-control-plane  the Debian package holds these,
#                                                        cmake/debian_package.cmake)
#   lib/python3/dist-packages/tarnwick_platform/control_plane.py, .pyi, _control_plane*.so, py.typed
#                                                        the Python module (component "python",
#                                                        python/CMakeLists.txt; the wheel's build
#                                                        installs that component alone)
#
# A consumer writes
#   find_package(tarnwick_platform 0.1 CONFIG REQUIRED)
#   target_link_libraries(my_host PRIVATE tarnwick_platform::control_plane)
# and gets the include path, C++20 and the library's own dependencies (simdjson, Threads).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNWICK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnwick_platform)

install(TARGETS tarnwick_control_plane
  EXPORT tarnwick_platform_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/tarnwick_platform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN internal EXCLUDE
  PATTERN foreign EXCLUDE
  PATTERN json_selection EXCLUDE
  PATTERN detail EXCLUDE)

install(EXPORT tarnwick_platform_targets
  NAMESPACE tarnwick_platform::
  FILE tarnwick_platformTargets.cmake
  DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})

# The package's entry point: the library's public dependencies first, then its target. The
# template is written here (only when it changes) so that this file holds the whole package;
# configure_package_config_file then fills in @PACKAGE_INIT@.
set(_tarnwick_package_init "@PACKAGE_INIT@")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package/tarnwick_platformConfig.cmake.in @ONLY
  CONTENT [=[
@_tarnwick_package_init@

include(CMakeFindDependencyMacro)
find_dependency(simdjson 3.0 CONFIG)
find_dependency(Threads)

include("${CMAKE_CURRENT_LIST_DIR}/tarnwick_platformTargets.cmake")
check_required_components(tarnwick_platform)
]=])
configure_package_config_file(
  ${PROJECT_BINARY_DIR}/package/tarnwick_platformConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tarnwick_platformConfig.cmake
  INSTALL_DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/tarnwick_platformConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/tarnwick_platformConfig.cmake
  ${PROJECT_BINARY_DIR}/package/tarnwick_platformConfigVersion.cmake
  DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})

# The host program, when it is built (the top level reads apps/ before this file), with its man
# page when help2man made one.
if(TARGET tarnwick-control-plane)
  install(TARGETS tarnwick-control-plane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT program)
  if(TARNWICK_MAN_PAGE)
    install(FILES ${TARNWICK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/tarnwick-control-plane
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT program)
endif()
