# The peer codec libraries of bench_peers and bench_tool_lossless_payloads
# (Debian: zlib1g-dev libpng-dev libwebp-dev libcharls-dev liblerc-dev
# libjpeg-dev libopenjp2-7-dev libzfp-dev). Sets WAVETILE_PEERS_FOUND; the
# targets are global, so any directory may include this file.
set(WAVETILE_PEER_PACKAGES zlib1g-dev libpng-dev libwebp-dev libcharls-dev liblerc-dev libjpeg-dev libopenjp2-7-dev
    libzfp-dev)
pkg_check_modules(WAVETILE_PEER_PKGS QUIET IMPORTED_TARGET GLOBAL zlib libpng libwebp charls Lerc libjpeg libopenjp2)
# zfp ships no pkg-config file, and its CMake package wants OpenMP for C.
find_path(WAVETILE_ZFP_INCLUDE_DIR zfp.h)
find_library(WAVETILE_ZFP_LIBRARY zfp)
if(WAVETILE_ZFP_INCLUDE_DIR AND WAVETILE_ZFP_LIBRARY AND NOT TARGET wavetile_zfp)
  add_library(wavetile_zfp UNKNOWN IMPORTED GLOBAL)
  set_target_properties(wavetile_zfp PROPERTIES IMPORTED_LOCATION ${WAVETILE_ZFP_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${WAVETILE_ZFP_INCLUDE_DIR})
endif()
if(WAVETILE_PEER_PKGS_FOUND AND TARGET wavetile_zfp)
  set(WAVETILE_PEERS_FOUND TRUE)
else()
  set(WAVETILE_PEERS_FOUND FALSE)
endif()
