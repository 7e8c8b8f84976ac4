# Installs the shared library, its headers under include/wavetile/, the
# umbrella header <wavetile/wavetile.hpp>, a CMake package config and a
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS wavetile EXPORT wavetileTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wavetile
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT wavetileTargets
  NAMESPACE wavetile::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/wavetile)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/wavetileConfig.cmake.in
  ${PROJECT_BINARY_DIR}/wavetileConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/wavetile)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wavetileConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wavetileConfig.cmake ${PROJECT_BINARY_DIR}/wavetileConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/wavetile)

# The .pc file finds its prefix relative to itself, so an installed tree can move.
file(RELATIVE_PATH WAVETILE_PC_PREFIX_REL ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" WAVETILE_PC_PREFIX_REL "${WAVETILE_PC_PREFIX_REL}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/wavetile.pc.in ${PROJECT_BINARY_DIR}/wavetile.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wavetile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
