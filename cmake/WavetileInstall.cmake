# Installs the shared library, the host API headers under include/wavetile/
# (the umbrella header <wavetile/wavetile.hpp> and what it includes), a CMake
# package config and a pkg-config file. The library's other headers stay in
# the source tree: hosts never see the engine, the coders or the test hooks.
include(CMakePackageConfigHelpers)

install(TARGETS wavetile EXPORT wavetileTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Paths under src/, kept under include/wavetile/ so that the headers' own
# includes resolve. tests/install/check_install.sh checks that this set is
# self-contained.
set(WAVETILE_HOST_HEADERS
  wavetile.hpp
  codec/WaveletCompressor.hpp
  codec/WaveletCompressorParams.hpp
  codec/TileMeasure.hpp
  platform/BaseCodec.hpp
  platform/Dimension2D.hpp
  platform/LocalizationManager.hpp
  platform/MessageBox.hpp
  platform/ObjectsEnum.hpp
  store/MessageTexts.hpp
  store/RecordHeader.hpp)
foreach(header ${WAVETILE_HOST_HEADERS})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wavetile/${header_dir})
endforeach()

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
